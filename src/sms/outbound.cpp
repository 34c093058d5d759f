/*
 * Takes one message through a single attempt: find the portal's settings, make the gateway,
 * validate, mark a claimed row as going out, send, write the outcome. The gateway and the error
 * path change one local copy of the message in place, and the returned Msg is built from that
 * copy, so it can differ from the row when a write fails. An exception in Validate and a failed
 * Send both end in handleSMSError, which counts them and picks retry or give-up. A mark that fails
 * or finds the claim gone ends the attempt uncounted.
 */
#include "sms/outbound.h"

#include <chrono>
#include <exception>
#include <string>

#include "clog/clog.h"
#include "config/config.h"
#include "database/kept_hand_backs.h"

namespace sms {
namespace {

using database::SMSAction;

// Stored in MomsGID by the processor and compared in handleSMSError; both must use this same text
// for a refused number to skip its retries.
constexpr std::string_view kInvalidToNumber = "invalid to number";

clog::Field MessageField(const database::SMS& m) { return clog::Raw("message", m.LogObject()); }

core::TimePoint Now(const core::Context& ctx) { return ctx.Now(); }

// Runs one gateway step; a fault inside it becomes an error.
template <class Step>
core::Result<bool> Guarded(Step&& step) {
  // Only exceptions are translated; an error or a false that the step returns passes through
  // unchanged.
  try {
    return step();
  } catch (const std::exception& e) {
    return core::Fail(core::ErrorKind::kInternal, std::string("gateway fault: ") + e.what());
  } catch (...) {
    return core::Fail(core::ErrorKind::kInternal, "gateway fault: unknown exception");
  }
}

}  // namespace

core::Status handleSMSError(const core::Context& ctx, database::Database& h,
                            database::SMS& message) {
  const clog::Logger& log = clog::From(ctx);
  // Jumping to 3 makes the increment below give 4, so a refused number ends as kInvalid at once,
  // whatever its count was. The text alone decides, so a gateway that sets it during Send has the
  // same effect.
  if (message.MomsGID == kInvalidToNumber) message.ErrorCount = 3;
  // The count stops at 127. Below that, 0 becomes 1 and is retried, while 2 becomes 3 and is given
  // up.
  if (message.ErrorCount < 127) ++message.ErrorCount;
  if (message.ErrorCount >= 3) {
    message.Action = SMSAction::kInvalid;
    log.Warn("message has failed to many times, giving up trying to send", {MessageField(message)});
  } else {
    message.Action = SMSAction::kErrorWithRetry;
    log.Info("scheduling message to be retried", {MessageField(message)});
  }
  message.LastMod = Now(ctx);
  if (auto st = database::UpdateSMSRecord(h, message); !st) {
    log.Error("failed updating SMS entry in the database",
              {MessageField(message), clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to update SMS record"));
  }
  return {};
}

Msg RunOutboundProcessor(const core::Context& ctx, database::Database& h, std::string_view portal,
                         database::SMS message) {
  return RunOutboundProcessor(ctx, h, portal, std::move(message), NewGateway);
}

Msg RunOutboundProcessor(const core::Context& ctx, database::Database& h, std::string_view portal,
                         database::SMS message, const GatewayFactory& factory) {
  const clog::Logger& log = clog::From(ctx);
  const config::Config& cfg = config::FromContext(ctx);
  auto it = cfg.Coms.SMS.find(std::string(portal));
  // A portal without an entry gets default settings, and the factory decides what their SendMethod
  // yields.
  const config::SMSConfig settings = it == cfg.Coms.SMS.end() ? config::SMSConfig{} : it->second;

  std::unique_ptr<Gateway> gw = factory ? factory(settings.SendMethod, settings) : nullptr;
  if (!gw) {
    message.Action = SMSAction::kInvalid;
    message.LastMod = Now(ctx);
    message.MomsGID = "Unknown Gateway";
    if (auto st = database::UpdateSMSRecord(h, message); !st) {
      // The row keeps "SENDING"; the service goes on with the other messages.
      log.Error("failed updating record in the database", {clog::Err(st.error())});
    }
    return MsgOf(message);
  }

  // Three outcomes: true goes on to sending, false is a refused number, and an error skips the
  // sending and is counted as a failed attempt below.
  auto valid = Guarded([&] { return gw->Validate(ctx, message); });
  if (valid && !*valid) {
    log.Error("failed to validate phone number to send message to");
    message.MomsGID = std::string(kInvalidToNumber);
    if (auto st = handleSMSError(ctx, h, message); !st) {
      log.Error("failed updating record in the database", {clog::Err(st.error())});
      return MsgOf(message);
    }
    message.Action = SMSAction::kInvalid;
    message.LastMod = Now(ctx);
    if (auto st = database::UpdateSMSRecord(h, message); !st) {
      log.Error("failed marking message as being INVALID",
                {MessageField(message), clog::Err(st.error())});
    }
    return MsgOf(message);
  }

  core::Result<bool> sent = core::Fail(core::ErrorKind::kInternal, "");
  if (!valid) {
    sent = core::Fail(valid.error());
  } else {
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("sending message via gateway",
                {MessageField(message), clog::Raw("gateway", config::LogObject(settings))});
    }
    // Committed before the call: a claim taken over while the request may be
    // out records the message as sent instead of sending it again; a claim
    // lost or lapsed by now sends nothing and leaves the row to its taker.
    // A mark whose answer is lost sends nothing either: the message goes
    // back, or, the database away, at the portal's next pass once it
    // answers (also when another instance has recorded it as sent on the
    // mark by then).
    if (!message.ClaimedBy.empty()) {
      auto going = database::MarkSMSGoingOut(h.pool(), message);
      if (!going) {
        // The hand-back runs as an argument of this log call, so dropping the call would also drop
        // the hand-back. The return below bypasses handleSMSError because nothing was sent and the
        // error count must stay as it was.
        log.Warn(
            "SMS not sent: failed to record that it is going out",
            {MessageField(message), clog::Err(going.error()),
             clog::StrCut("outcome", database::HandBackOne(
                                         h.pool(), database::Queue::kSMS, portal, message.ClaimedBy,
                                         {message.Uniq,
                                          std::string(database::String(message.Action)), true}))});
        return MsgOf(message);
      }
      if (!*going) {
        log.Warn("SMS not sent: its claim was taken over or lapsed, left to its new holder",
                 {MessageField(message)});
        return MsgOf(message);
      }
    }
    sent = Guarded([&]() -> core::Result<bool> {
      auto st = gw->Send(ctx, message);
      if (!st) return core::Fail(st.error());
      return true;
    });
  }
  if (!sent) {
    log.Error("error sending SMS", {MessageField(message), clog::Err(sent.error())});
    if (auto st = handleSMSError(ctx, h, message); !st) {
      log.Error("failed updating record in the database", {clog::Err(st.error())});
    }
    return MsgOf(message);
  }
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("updating message action to SENT", {MessageField(message)});
  }
  message.Action = SMSAction::kSent;
  message.LastMod = Now(ctx);
  // A failed write is only logged: going through handleSMSError could schedule a retry of a
  // message that has already gone out.
  if (auto st = database::UpdateSMSRecord(h, message); !st) {
    log.Error("failed marking message as being SENT",
              {MessageField(message), clog::Err(st.error())});
  }
  return MsgOf(message);
}

}  // namespace sms
