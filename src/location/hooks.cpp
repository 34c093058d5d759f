// Prepayment enrolment commands after a committed change of a location or meter.
#include <memory>
#include <string>

#include "clog/clog.h"
#include "config/config.h"
#include "connector/connector.h"
#include "core/context.h"
#include "core/executor.h"
#include "core/json_writer.h"
#include "database/customers.h"
#include "database/mq.h"
#include "database/unitwallet.h"
#include "location/internal.h"
#include "location/location.h"

namespace location {
namespace {

using std::chrono::milliseconds;

// The credit of an enrolment, sent once the delay has passed, and only when
// the meter still has the account and location it was enrolled with (a move
// or meter change during the delay makes the credit stale).
core::Status SendDelayedCredit(const core::Context& ctx, db::Pool& pool, const std::string& portal,
                               const database::Meter& meter) {
  const auto& log = clog::From(ctx);
  auto now = database::GetMeter(pool, meter.SerialNumber, "", portal);
  if (!now) {
    log.Error("failed to re-read meter before sending its credit",
              {clog::StrCut("serial_number", meter.SerialNumber), clog::Err(now.error())});
    return {};
  }
  if (now->Account != meter.Account || now->LocID != meter.LocID || now->Com != internal::kMLPP) {
    log.Info("meter changed during the credit delay, credit not sent",
             {clog::Raw("enrolled", meter.LogObject()), clog::Raw("meter", now->LogObject())});
    return {};
  }
  // The result is logged by sendCmd and Send; nobody waits for it.
  (void)sendCmd(ctx, pool, portal, *now, connector::kSetCredit);
  return {};
}

// Puts the credit on the executor's timer. The job holds copies of
// everything it reads: the context (with the shared, read-only configuration
// and the request's logger), the meter and the portal; the pool lives as
// long as the process. A stop of the service before the delay has passed
// drops the credit.
void StartDelayedCredit(const core::Context& ctx, db::Pool& pool, std::string_view portal,
                        const database::Meter& meter) {
  core::Context task = ctx;
  if (!task.config) task.config = std::make_shared<const config::Config>();
  const milliseconds delay =
      SetcreditDelay(config::FromContext(task), portal, ctx.Rt().setcredit_delay_unit);
  core::Executor* ex = ctx.Rt().executor;
  auto job = [task, pool = &pool, portal = std::string(portal), meter](std::stop_token) {
    return SendDelayedCredit(task, *pool, portal, meter);
  };
  if (!ex || !ex->After("delayed credit of meter " + meter.SerialNumber, delay, std::move(job))) {
    clog::From(ctx).Error(
        "failed to start the delayed credit of an enrolment",
        {clog::StrCut("serial_number", meter.SerialNumber),
         clog::Err(std::string_view(ex ? "the service is stopping" : "no executor"))});
  }
}

}  // namespace

milliseconds SetcreditDelay(const config::Config& cfg, std::string_view portal, milliseconds unit) {
  auto it = cfg.AmiConfig.find(std::string(portal));
  if (it == cfg.AmiConfig.end() || it->second.MlppSetcreditDelay <= 0) return milliseconds(0);
  return it->second.MlppSetcreditDelay * unit;
}

core::Status sendCmd(const core::Context& ctx, db::Pool& pool, std::string_view portal,
                     const database::Meter& meter, const connector::Command& command) {
  const auto& log = clog::From(ctx);
  connector::Request req = connector::New();
  req.Account.push_back(meter.Account);
  req.LocID.push_back(meter.LocID);
  req.Meter.push_back(connector::Meter{meter.SerialNumber, meter.ID, meter.Server});
  req.Cmd = command;
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("request to send to connector", {clog::Raw("req", req.LogObject())});
  }

  if (command == connector::Command(connector::kSetCredit)) {
    // Without a customer or wallet the credit goes out without units.
    if (auto cust = database::GetCustomer(pool, portal, meter.Account)) {
      if (auto wallet = database::GetUnitWalletOfCustomer(pool, *cust, meter.Units)) {
        req.Units = static_cast<float>(wallet->Balance);
      }
    }
  }

  const std::string what = command.String() + " for meter " + meter.SerialNumber;
  if (auto st = connector::AddToMQ(pool, req, meter); !st) {
    log.Error("failed to write to the MQ table",
              {clog::Raw("cmd", req.LogObject()), clog::Err(st.error())});
    return core::Fail(core::Wrap(core::Wrap(st.error(), "failed to write to the MQ table"), what));
  }
  if (auto st = connector::SendQueued(ctx, pool, req, meter.Com); !st) {
    return core::Fail(core::Wrap(st.error(), what));
  }
  return {};
}

core::Status postMoveHooks(const core::Context& ctx, db::Pool& pool, database::Meter meter,
                           std::string_view portal, moveAction action) {
  if (meter.Com != internal::kMLPP) return {};
  switch (action) {
    case kMoveOut:
    case kMeterRemoved:
      return sendCmd(ctx, pool, portal, meter, connector::kUnenrollPPM);
    case kMoveIn:
    case kMeterAdded: {
      auto st = sendCmd(ctx, pool, portal, meter, connector::kEnrollPPM);
      StartDelayedCredit(ctx, pool, portal, meter);
      return st;
    }
  }
  return {};
}

}  // namespace location
