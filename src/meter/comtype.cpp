/*
 * Lists meters by communication type, switches a meter's type and checks reported prepayment
 * states against it. A switch is written inside a transaction by updateComType; only after the
 * commit does postComTypeSwitch send the enrolment commands through sendCmd, because a command
 * cannot be rolled back. UpdateMeterComType does both in one call, whereas TrinityUpdateCom leaves
 * the commands in OwedCommands until its caller has committed and calls SendOwedCommands. The
 * credit that follows an enrolment runs later on the executor, from copies of the data.
 */
#include "meter/comtype.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "clog/clog.h"
#include "config/config.h"
#include "connector/connector.h"
#include "core/context.h"
#include "core/executor.h"
#include "database/ami.h"
#include "database/com.h"
#include "database/customers.h"
#include "database/systemusers.h"
#include "database/unitwallet.h"
#include "life/life.h"
#include "meter/coms.h"

namespace meter {
namespace {

using std::chrono::milliseconds;

// One command to one meter in a request of its own: the mq row, then the
// line into the pipe of the meter's type. A credit carries the balance of
// the customer's unit wallet; when that cannot be read (for any reason but
// a missing customer) the credit is not sent, as it would set the meter's
// credit to 0.
void sendCmd(const core::Context& ctx, db::Database& h, std::string_view portal,
             const database::Meter& meter, std::string_view command) {
  const auto& log = clog::From(ctx);
  connector::Request req = connector::New();
  // The request holds lists, and this function puts one entry into each, so the account, the
  // location and the meter at the same position belong together.
  req.Account.push_back(meter.Account);
  req.LocID.push_back(meter.LocID);
  req.Meter.push_back(connector::Meter{meter.SerialNumber, meter.ID, meter.Server});
  req.Cmd = command;
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("request to send to connector", {clog::Raw("req", req.LogObject())});
  }
  if (command == connector::kSetCredit) {
    auto cust = database::GetCustomer(h, portal, meter.Account);
    if (cust) {
      auto wallet = database::GetUnitWalletOfCustomer(h, *cust, meter.Units);
      if (!wallet) {
        log.Error("failed reading the unit wallet, credit not sent",
                  {clog::StrCut("serial_number", meter.SerialNumber), clog::Err(wallet.error())});
        return;
      }
      // For a customer that does not exist this line is passed over, and the request goes out with
      // the units that connector::New gave it.
      req.Units = static_cast<float>(wallet->Balance);
    } else if (!cust.error().Is(core::ErrorKind::kNoRows)) {
      log.Error("failed looking up the customer, credit not sent",
                {clog::StrCut("serial_number", meter.SerialNumber), clog::Err(cust.error())});
      return;
    }
    // 64 bytes hold the longest finite float under "%f": a sign, 39 digits, the point, 6 decimals
    // and the closing zero make 48. A balance of 12.5 is written as "12.500000".
    char units[64];
    std::snprintf(units, sizeof units, "%f", static_cast<double>(req.Units));
    if (auto note = life::NewNote(portal, meter.Account, meter.LocID, meter.SerialNumber,
                                  "unit-adjustment")) {
      note->Login.clear();
      note->Description =
          std::string("SETCREDIT ") + units + " units sent to meter " + meter.SerialNumber;
      (void)life::RecordLifeNote(ctx, h, *note);  // a failure is logged there
    }
  }
  // The row comes before the pipe: when it cannot be written, nothing is sent.
  if (auto st = connector::AddToMQ(h, req, meter); !st) {
    log.Error("failed to write to the MQ table",
              {clog::Raw("cmd", req.LogObject()), clog::Err(st.error())});
    return;
  }
  (void)connector::SendQueued(ctx, h, req, meter.Com);  // failures are logged there
}

// The enrolment that a switch brings, sent on the pool.
void postComTypeSwitch(const core::Context& ctx, db::Pool& pool, const database::Meter& meter,
                       std::string_view portal, std::string_view old_com) {
  const auto& log = clog::From(ctx);
  // Only the two directions between these types bring a command; a switch from or to another type
  // passes both tests and sends nothing.
  if (old_com == kComMultiSpeak && meter.Com == kComMLPP) {
    log.Debug("enrolling meter into meter level PrePaid", {clog::StrCut("sn", meter.SerialNumber)});
    sendCmd(ctx, pool, portal, meter, connector::kEnrollPPM);
    // The credit follows after the portal's delay, on the executor; the job
    // keeps copies of what it reads. A stop of the service drops it.
    core::Executor* ex = ctx.Rt().executor;
    // The job runs after this function has returned, so context, portal and meter are captured by
    // value. The pool is held by pointer and must still exist when the job runs.
    auto job = [ctx, pool = &pool, portal = std::string(portal), meter](std::stop_token) {
      sendCmd(ctx, *pool, portal, meter, connector::kSetCredit);
      return core::Status{};
    };
    // Without an executor, or when it refuses the job, the failure is logged and the enrolment
    // already sent stands.
    if (!ex || !ex->After("delayed credit of meter " + meter.SerialNumber, CreditDelay(ctx, portal),
                          std::move(job))) {
      log.Error("failed to start the delayed credit of an enrolment",
                {clog::StrCut("serial_number", meter.SerialNumber)});
    }
    return;
  }
  if (old_com == kComMLPP && meter.Com == kComMultiSpeak) {
    log.Debug("unenrolling meter from meter level PrePaid",
              {clog::StrCut("sn", meter.SerialNumber)});
    // The meter passed in already carries its new type, and sendCmd picks the pipe by meter.Com,
    // so a copy with the old type is needed to reach the right one.
    database::Meter leaving = meter;
    leaving.Com = std::string(kComMLPP);  // through the pipe of the type it leaves
    sendCmd(ctx, pool, portal, leaving, connector::kUnenrollPPM);
  }
}

// Takes any database handle, here a transaction, and finds the row by m.Uniq. The cause of a
// failure goes to the log, while the caller gets a message naming the meter and the type.
core::Status updateComType(const core::Context& ctx, db::Database& h, const database::Meter& m,
                           std::string_view new_com) {
  if (auto st = database::UpdateMeterCom(h, m.Uniq, new_com); !st) {
    clog::From(ctx).Error("failed to update meter record",
                          {clog::StrCut("serial_number", m.SerialNumber), clog::Err(st.error())});
    return core::Fail(
        core::ErrorKind::kInternal,
        "failed to update com-type for meter " + m.SerialNumber + " to " + std::string(new_com));
  }
  return {};
}

}  // namespace

milliseconds CreditDelay(const core::Context& ctx, std::string_view portal) {
  // A missing configuration, a portal without an entry and a delay of 0 or less all mean no wait.
  // A setting of 5 with a unit of one minute gives five minutes.
  if (!ctx.config) return milliseconds(0);
  auto it = ctx.config->AmiConfig.find(std::string(portal));
  if (it == ctx.config->AmiConfig.end() || it->second.MlppSetcreditDelay <= 0) {
    return milliseconds(0);
  }
  return it->second.MlppSetcreditDelay * ctx.Rt().setcredit_delay_unit;
}

Data GetMetersWithComs(const core::Context& ctx, db::Database& h, std::string_view portal,
                       std::string_view com) {
  const auto& log = clog::From(ctx);
  log.Debug("fetching all meters and com types", {clog::StrCut("portal", portal)});
  Data data;
  auto meters = database::GetAllMetersForPortal(h, portal);
  if (!meters) {
    log.Error("failed fetching list of meters for portal",
              {clog::StrCut("portal", portal), clog::Err(meters.error())});
    // The failure travels inside the result, so callers must look at its errors to tell a failed
    // read from a portal without meters.
    data.AddError("", meters.error().message());
    return data;
  }
  for (const auto& m : *meters) {
    if (com == "all" || m.Com == com) data.Meters.push_back(MeterCom{m.SerialNumber, m.Com});
  }
  return data;
}

core::Status GetMetersWithComsEach(const core::Context& ctx, db::Database& h,
                                   std::string_view portal, std::string_view com,
                                   const std::function<core::Status(const MeterCom&)>& each) {
  const auto& log = clog::From(ctx);
  log.Debug("fetching all meters and com types", {clog::StrCut("portal", portal)});
  bool passed = false;  // each failed: its failure goes back unchanged
  // One entry is reused for all meters and its strings are overwritten by the next match, so each
  // must copy what it wants to keep.
  MeterCom entry;
  auto st = database::ForEachMeterOfPortal(h, portal, [&](database::Meter& m) -> core::Status {
    if (com != "all" && m.Com != com) return {};
    entry.SerialNumber = std::move(m.SerialNumber);
    entry.ComType = std::move(m.Com);
    auto done = each(entry);
    if (!done) passed = true;
    return done;
  });
  // A failure of each is left to the caller to log; only a failed read is logged here.
  if (!st && !passed) {
    log.Error("failed fetching list of meters for portal",
              {clog::StrCut("portal", portal), clog::Err(st.error())});
  }
  return st;
}

core::Result<Data> UpdateMeterComType(const core::Context& ctx, db::Pool& pool,
                                      std::string_view portal, std::string_view serial,
                                      std::string_view new_com,
                                      const database::SystemUser& caller) {
  const auto& log = clog::From(ctx);
  auto coms = SupportedComs(ctx, pool);
  if (!coms) {
    log.Error("failed fetching list of supported com-types", {clog::Err(coms.error())});
    return core::Fail(core::ErrorKind::kInternal, "failed fetching list of supported com-types");
  }
  bool known = false;
  // The type is compared with the entry's Com and not with the key of the catalogue.
  for (const auto& [name, c] : *coms) known = known || c.Com == new_com;
  if (!known) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "invalid or unsupported com-type: " + std::string(new_com));
  }
  auto m = database::GetMeter(pool, serial, "");
  if (!m) {
    log.Error("failed to fetch meter information",
              {clog::StrCut("serial_number", serial), clog::Err(m.error())});
    return core::Fail(m.error().kind(),
                      "failed fetching information for meter " + std::string(serial));
  }
  // This test comes before the transaction, so asking for the current type writes no row, sends no
  // command and records no note.
  if (m->Com == new_com) {
    log.Info("new com-type matchs current com-type, not updating",
             {clog::StrCut("current_ct", m->Com), clog::StrCut("new_ct", new_com)});
    return Data{};
  }
  // The old type must be copied before the next line overwrites it; the enrolment and the note
  // both need it.
  const std::string old_com = m->Com;
  m->Com = std::string(new_com);
  auto done = database::InTx(pool, [&](db::Tx& tx) { return updateComType(ctx, tx, *m, new_com); });
  if (!done) {
    const auto& f = done.error();
    // Only begin and commit failures are logged here, since updateComType has already logged its
    // own.
    if (f.step == database::TxStep::kBegin) {
      log.Error("could not start database transaction", {clog::Err(f.error)});
    } else if (f.step == database::TxStep::kCommit) {
      log.Error("failed committing the transaction", {clog::Err(f.error)});
    }
    return core::Fail(f.error);
  }
  // Reached only after the commit, so a switch that was rolled back sends nothing to the meter.
  postComTypeSwitch(ctx, pool, *m, portal, old_com);
  if (auto note = life::NewNote(portal, m->Account, m->LocID, m->SerialNumber, "comchange")) {
    note->Login = caller.Login;
    note->Description = "com-type for meter changed from " + old_com + " to " + m->Com;
    // The type is already committed at this point, so a note that fails is a warning and the call
    // still succeeds.
    if (auto st = life::RecordLifeNote(ctx, pool, *note); !st) {
      log.Warn("failed to record life note", {clog::Err(st.error())});
    }
  }
  Data data;
  data.Meters.push_back(MeterCom{m->SerialNumber, m->Com});
  return data;
}

core::Status TrinityUpdateCom(const core::Context& ctx, db::Tx& tx, const database::Meter& meter,
                              std::string_view new_com, OwedCommands& owed) {
  if (!database::ValidateComTypeTx(tx, new_com)) {
    return core::Fail(core::ErrorKind::kInvalid, std::string(new_com) + " is not a valid com-type");
  }
  // The caller's meter stays as it was; its Com is still the old type and becomes old_com below.
  database::Meter switched = meter;
  switched.Com = std::string(new_com);
  if (auto st = updateComType(ctx, tx, switched, new_com); !st) return st;
  // Added only once the write has succeeded. The entry remains in owed if the transaction fails
  // later, so the caller must then discard it.
  owed.switches.push_back(OwedCommands::Owed{meter.Portal, std::move(switched), meter.Com});
  return {};
}

void SendOwedCommands(const core::Context& ctx, db::Pool& pool, const OwedCommands& owed) {
  // Commands go out in the order of the switches; a failure for one is logged and the rest still
  // follow.
  for (const auto& o : owed.switches) postComTypeSwitch(ctx, pool, o.meter, o.portal, o.old_com);
}

void VerifyPPMState(const core::Context& ctx, db::Database& h, const std::vector<PPMState>& list) {
  const auto& log = clog::From(ctx);
  for (const auto& s : list) {
    auto m = database::GetMeter(h, s.SerialNumber, "");
    if (!m) {
      log.Error("failed looking up meter info",
                {clog::StrCut("serial_number", s.SerialNumber), clog::Err(m.error())});
      continue;
    }
    // The source is matched exactly in lower case, unlike the type name "MultiSpeak" used for the
    // meter itself.
    if (s.ComTypeSource != "multispeak") continue;
    std::string text;
    // A meter of type MultiSpeak_MLPP reported inactive gets a note, as does a MultiSpeak meter
    // reported active. Pairs that agree, and meters of other types, are passed over.
    if (m->Com == kComMLPP && !s.PPMActive) {
      text = "meter " + s.SerialNumber + " set to MultiSpeak_MLPP, but not in MLPP mode";
    } else if (m->Com == kComMultiSpeak && s.PPMActive) {
      text = "meter " + s.SerialNumber + " set to MultiSpeak, but is currently in MLPP mode";
    } else {
      continue;
    }
    auto note =
        life::NewNote(m->Portal, m->Account, m->LocID, m->SerialNumber, "com-type-mismatch");
    if (!note) continue;
    note->Login.clear();
    note->Description = std::move(text);
    if (auto st = database::InsertLifeNote(h, *note); !st) {
      log.Error("failed adding life note",
                {clog::Raw("life_note", note->LogObject()), clog::Err(st.error())});
    }
  }
}

}  // namespace meter
