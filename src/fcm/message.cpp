/*
 * Queues push messages and delivers them over HTTP. SendFCM only stores a row in the state kSend;
 * RunProcessor takes a picked-up message, reads the customer's device list, posts a request per
 * device through Exchange and writes the outcome to the row through updateMessage. A message held
 * by a claim is marked as going out before its first request; up to that point a database failure
 * lets it return to the queue instead of ending it. RegisterFCMID adds to the device list that
 * delivery reads, and delivery removes devices the service reports as gone.
 */
#include "fcm/message.h"

#include <chrono>
#include <thread>

#include "clog/clog.h"
#include "config/config.h"
#include "core/json_in.h"
#include "core/uuid.h"
#include "database/customers.h"
#include "database/kept_hand_backs.h"
#include "database/portals.h"
#include "outbound/http_client.h"

namespace fcm {
namespace {

constexpr std::string_view kIcon = "/images/icons/icon-40x40.png";
// The pauses between four attempts add up to 100 + 400 + 900 = 1400 ms. If each attempt also uses
// its full 15 s, one device holds the calling thread for about 61.4 s, which matters for the
// length of a claim's lease.
constexpr int kAttempts = 4;
constexpr std::chrono::milliseconds kConnectLimit{5000};
constexpr std::chrono::milliseconds kTotalLimit{15000};

// Device IDs that the push service reports as gone for good.
bool DeadDevice(std::string_view code) {
  return code == "InvalidRegistration" || code == "NotRegistered" || code == "MismatchSenderId" ||
         code == "MissingRegistration";
}

// Sets the outcome on the caller's m and then writes the row. A failed write is logged and not
// returned, so the caller goes on as if the outcome were stored.
void updateMessage(const core::Context& ctx, database::Database& h, database::FCM& m,
                   database::FCMAction status) {
  m.Action = status;
  m.LastMod = ctx.Now();
  if (auto st = database::UpdateFCM(h, m); !st) {
    clog::From(ctx).Error("failed to update the FCM record", {clog::Err(st.error())});
  }
}

// Hands a claimed message whose requests never went out back to the queue
// ("SEND"); what became of it, for the log. unsent: its going-out mark was
// tried (it may be stored). One the database cannot take back now is kept
// for the next pass; one not picked up by a claim is left as it is.
std::string Requeue(db::Pool& pool, const database::FCM& m, bool unsent) {
  // Without a claim there is no holder to hand back for, so the row keeps its present action.
  if (m.ClaimedBy.empty()) return "left as it is";
  return database::HandBackOne(
      pool, database::Queue::kPush, "", m.ClaimedBy,
      {m.Uniq, std::string(database::String(database::FCMAction::kSend)), unsent});
}

// The request's body; for_log: its log form, the texts cut.
std::string PushBody(const database::FCM& m, const std::string& to, bool for_log = false) {
  core::JsonWriter w = for_log ? core::JsonWriter::ForLog() : core::JsonWriter();
  w.BeginObject();
  // Empty texts are left out of the JSON instead of being sent as empty strings; icon and
  // click_action are written in either case.
  if (!to.empty()) w.Field("to", to);
  if (!m.Priority.empty()) w.Field("priority", m.Priority);
  w.Key("notification").BeginObject();
  if (!m.Title.empty()) w.Field("title", m.Title);
  if (!m.Body.empty()) w.Field("body", m.Body);
  w.Field("icon", kIcon);
  w.Field("click_action", m.ClickAction());
  w.EndObject();
  w.EndObject();
  return w.Take();
}

// The push service's reply to a request answered 200, decoded as the
// service's reply record: keys match exactly or else without regard to
// letter case, a value of the wrong type makes the reply undecodable.
struct ReplyResult {
  std::string MessageID;
  std::string RegistrationID;
  // Matched against the codes in DeadDevice to decide whether the device's registration is
  // deleted.
  std::string Error;
};

// A request names a single device, so RunProcessor compares Success and Failure with 1 and uses
// them much like flags.
struct Reply {
  int64_t MulticastID = 0;
  int64_t Success = 0;
  int64_t Failure = 0;
  int64_t CanonicalIDs = 0;
  std::vector<ReplyResult> Results;
  std::string ErrorCode;

  // The peer's list: the first entries, texts cut.
  static std::string ResultsLog(const std::vector<ReplyResult>& results) {
    // Each entry becomes a finished JSON object of its own, which is why LogObject inserts the
    // joined list with Raw.
    return clog::JsonHead(results.size(), clog::kListHead, [&results](size_t i) {
      core::JsonWriter w = core::JsonWriter::ForLog();
      w.BeginObject()
          .Field("message_id", results[i].MessageID)
          .Field("registration_id", results[i].RegistrationID)
          .Field("error", results[i].Error)
          .EndObject();
      return w.Take();
    });
  }

  // results_count gives the full number of entries, since the list beside it may be cut to its
  // head.
  std::string LogObject() const {
    core::JsonWriter w = core::JsonWriter::ForLog();
    w.BeginObject()
        .Field("multicast_id", MulticastID)
        .Field("success", Success)
        .Field("failure", Failure)
        .Field("canonical_ids", CanonicalIDs)
        .Field("results_count", static_cast<int64_t>(Results.size()))
        .Key("results")
        .Raw(ResultsLog(Results))
        .Field("error_code", ErrorCode)
        .EndObject();
    return w.Take();
  }
};

core::Result<Reply> DecodeReply(std::string_view body) {
  Reply r;
  auto st = core::DecodeJson(
      body, core::JsonStyle::kUnmarshal, "fcm.Response", [&r](core::JsonObject& o) {
        o.Field("multicast_id", r.MulticastID);
        o.Field("success", r.Success, "int");
        o.Field("failure", r.Failure, "int");
        o.Field("canonical_ids", r.CanonicalIDs, "int");
        o.List("results", "fcm.Result", r.Results, [](core::JsonObject& e, ReplyResult& res) {
          e.Field("message_id", res.MessageID);
          e.Field("registration_id", res.RegistrationID);
          e.Field("error", res.Error);
        });
        o.Field("error_code", r.ErrorCode);
      });
  // The decoder's message is kept, but the kind is set to kInvalid whatever it was: the service
  // did answer, so this is not reported as unavailability.
  if (!st) return core::Fail(core::ErrorKind::kInvalid, st.error().message());
  return r;
}

// One request with its repetitions; the last attempt's outcome counts. A
// reply that cannot be decoded fails at once, without repetition.
core::Result<Reply> Exchange(const core::Context& ctx, const outbound::Request& req) {
  // The empty text is a placeholder: a pass of the loop either returns or replaces it, so the
  // error returned at the end is that of the fourth attempt.
  core::Error last(core::ErrorKind::kUnavailable, "");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      // The pause grows with the square of the attempt number: 100 ms, 400 ms, then 900 ms. The
      // first attempt starts without one.
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt * attempt));
    }
    auto res = outbound::Do(req);
    if (!res) {
      last = res.error();
      clog::From(ctx).Warn("FCM send attempt failed", {clog::Err(last)});
      continue;
    }
    // Any status but 200 counts as a failed attempt and is repeated, a redirect that was not
    // followed included. The error holds the code and status text, not the reply's body.
    if (res->status != 200) {
      last = core::Error(core::ErrorKind::kUnavailable,
                         std::to_string(res->status) + " error: " + res->status_text);
      continue;
    }
    return DecodeReply(res->body);
  }
  return core::Fail(last);
}

}  // namespace

// Priority is taken as the caller wrote it; SendFCM narrows it to the two accepted values.
void MsgReq::Bind(core::JsonObject& o) {
  o.Field("portal", Portal);
  o.Field("account", Account);
  o.Field("title", Title);
  o.Field("body", Body);
  o.Field("transaction", Transaction);
  o.Field("priority", Priority);
}

std::string MsgReq::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("portal", Portal)
      .Field("account", Account)
      .Field("title", Title)
      .Field("body", Body)
      .Field("transaction", Transaction)
      .Field("priority", Priority)
      .EndObject();
  return w.Take();
}

void Msg::WriteJson(core::JsonWriter& w) const {
  w.BeginObject()
      .Field("msg_uniq", MsgUniq)
      .Field("msg_id", MsgID)
      .Field("account", Account)
      .Field("action", Action)
      .EndObject();
}

void FCMdevice::Bind(core::JsonObject& o) {
  o.Field("portal", Portal);
  o.Field("account", Account);
  o.Field("fcmid", FCMID);
}

std::string FCMdevice::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("portal", Portal)
      .Field("account", Account)
      .Field("fcmid", FCMID)
      .EndObject();
  return w.Take();
}

// Nothing is sent here. The customer is looked up first because the row stores numeric keys for
// portal and account, while the request names them by text.
core::Result<Msg> SendFCM(const core::Context& ctx, database::Database& h, const MsgReq& req) {
  const auto& log = clog::From(ctx);
  auto c = database::GetCustomer(h, req.Portal, req.Account);
  if (!c) {
    log.Error("failed to lookup customer account",
              {clog::StrCut("portal", req.Portal), clog::StrCut("account", req.Account),
               clog::Err(c.error())});
    return core::Fail(core::Wrap(c.error(), "failed to lookup customer information"));
  }
  // Looks the portal up by the name in the customer's record, not by the one in the request.
  auto portal_id = database::GetPortalUniq(h, c->Portal);
  if (!portal_id) {
    return core::Fail(core::Wrap(core::Wrap(portal_id.error(), "failed to get portal information"),
                                 "failed to send FCM"));
  }
  database::FCM m;
  m.Portal = *portal_id;
  m.Account = c->Uniq;
  m.Action = database::FCMAction::kSend;
  m.APIID = core::NewUUID();
  // An empty ID means that no UUID could be made. Going on would store the message, and answer the
  // caller, without a usable msg_id.
  if (m.APIID.empty()) {
    return core::Fail(core::ErrorKind::kInternal,
                      "failed to send FCM: failed to generate UUID: no random source");
  }
  m.Created = ctx.Now();
  m.LastMod = ctx.Now();
  m.Title = req.Title;
  m.Body = req.Body;
  m.Transaction = req.Transaction;
  // Only the exact lower-case "high" is kept; "HIGH", an empty value or any other word becomes
  // "normal".
  m.Priority = req.Priority == "high" ? "high" : "normal";
  log.Info("FCM to send", {clog::Raw("message", m.LogObject())});
  if (auto st = database::InsertFCM(h, m); !st) {
    log.Error("failed to queue message for sending", {clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to send FCM"));
  }
  // m.Uniq is filled in by InsertFCM, so the answer can be built only after the insert has
  // succeeded.
  return Msg{m.Uniq, m.APIID, c->Account, std::string(database::String(m.Action))};
}

// Works in two steps: the device is registered in a transaction, then the customer's notify
// setting is switched on if it was off.
core::Status RegisterFCMID(const core::Context& ctx, db::Pool& pool, const FCMdevice& dev) {
  const auto& log = clog::From(ctx);
  log.Info("registering device to customer for push notifications",
           {clog::StrCut("portal", dev.Portal), clog::StrCut("customer", dev.Account),
            clog::StrCut("id", dev.FCMID)});
  auto c = database::GetCustomer(pool, dev.Portal, dev.Account);
  if (!c) {
    log.Error("failed looking up customer information", {clog::Err(c.error())});
    return core::Fail(core::Wrap(c.error(), "failed to get customer information"));
  }
  auto done =
      database::InTx(pool, [&](db::Tx& tx) { return database::RegisterFCMID(tx, *c, dev.FCMID); });
  if (!done) {
    log.Error("failed to register new device to customer", {clog::Err(done.error().error)});
    return core::Fail(core::Error(done.error().error.kind(),
                                  "failed to register FCM device " + done.error().error.message()));
  }
  if (!c->PhoneNotify) {
    // This runs after the transaction has ended, so a failure here returns an error although the
    // device is already registered.
    if (auto st = database::SetCustomerPhoneNotify(pool, c->Portal, c->Account, true); !st) {
      log.Error("failed to update customer fcmnotify setting", {clog::Err(st.error())});
      return core::Fail(core::Wrap(st.error(), "failed to update customer FCM notify setting"));
    }
  }
  return {};
}

// Takes m by value, so the changes updateMessage makes to it stay in this call. A good status does
// not prove that the message went out: it is also returned when the going-out mark could not be
// set. The row's action holds the outcome.
core::Status RunProcessor(const core::Context& ctx, database::Database& h, database::FCM m) {
  const auto& log = clog::From(ctx);
  log.Info("attempting delivery of FCM", {clog::Raw("message", m.LogObject())});
  auto devices = database::GetFCMDevicesForCust(h, m.Portal, m.Account);
  if (!devices) {
    // A list the database could not give is no fault of the message: it
    // waits in the queue for the database, nothing sent.
    const bool waits = db::IsDatabaseCause(devices.error());
    // Requeue is called while the fields of this log entry are built, so the hand-back depends on
    // this statement: dropping the entry or its outcome field would also drop the hand-back. The
    // last argument is false because no going-out mark has been tried yet.
    log.Error("failed to get list of FCM devices for customer",
              {clog::Int("portalID", m.Portal), clog::Int("accountID", m.Account),
               clog::Err(devices.error()),
               clog::StrCut("outcome", waits ? Requeue(h.pool(), m, false) : "ERROR")});
    // A cause that does not lie with the database would not be cured by waiting, so the message
    // ends as kError instead of returning to the queue.
    if (!waits) updateMessage(ctx, h, m, database::FCMAction::kError);
    return core::Fail(core::Wrap(devices.error(), "failed to run FCM processor"));
  }
  if (devices->empty()) {
    log.Warn("customer account does not have any FCM capable devices registered",
             {clog::Int("accountID", m.Account)});
    // With no device to send to, the message ends as kInvalid; it is not kept waiting for a later
    // registration.
    updateMessage(ctx, h, m, database::FCMAction::kInvalid);
    return core::Fail(core::ErrorKind::kNotFound, "no FCM devices registered for account");
  }
  const config::Config& cfg = config::FromContext(ctx);
  // Checked after the device list, so a customer without devices is reported as such even when no
  // token is configured.
  if (cfg.FcmToken.empty()) {
    const core::Error no_client(core::ErrorKind::kInvalid,
                                "no FCM client token, can't send notifications");
    log.Error("failed to create new FCM client", {clog::Err(no_client)});
    updateMessage(ctx, h, m, database::FCMAction::kInvalid);
    return core::Fail(no_client);
  }
  const std::string url = cfg.FcmURL.empty() ? std::string(kDefaultURL) : cfg.FcmURL;
  bool marked = m.ClaimedBy.empty();  // a message not picked up by a claim needs no mark
  for (const std::string& device : *devices) {
    const std::string body = PushBody(m, device);
    // PushBody leaves out "to" for an empty device, so the request would name no target. The check
    // stands before the mark and the request, so neither is made for such an entry.
    if (device.empty()) {
      log.Error("message does not pass validation",
                {clog::Raw("message", PushBody(m, device, true)),
                 clog::Err("the message has no target device")});
      updateMessage(ctx, h, m, database::FCMAction::kInvalid);
      return core::Fail(core::ErrorKind::kInvalid,
                        "message does not pass validation, will not attempt delivery");
    }
    outbound::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "key=" + cfg.FcmToken}};
    req.body = body;
    req.connect_timeout = kConnectLimit;
    req.total_timeout = kTotalLimit;
    // The level is tested first so that the log form of the body is not built for nothing. The
    // entry holds the body alone, not the headers, which carry the token.
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("sending message to device", {clog::Raw("msg", PushBody(m, device, true))});
    }
    // Committed before the first request: a claim taken over while requests
    // may be out records the message as sent instead of sending it again; a
    // claim lost or lapsed by now sends nothing and leaves it to its taker.
    if (!marked) {
      // The result has three outcomes: an error leaves open whether the mark was stored, false
      // means the claim no longer holds, and true allows the requests to start.
      auto going = database::MarkFCMGoingOut(h.pool(), m);
      if (!going) {
        // As above, the hand-back happens while the entry's fields are built. Here the last
        // argument is true, since the failed call may still have stored the mark.
        log.Warn("FCM not sent: failed to record that it is going out",
                 {clog::Raw("message", m.LogObject()), clog::Err(going.error()),
                  clog::StrCut("outcome", Requeue(h.pool(), m, true))});
        return {};
      }
      if (!*going) {
        log.Warn("FCM not sent: its claim was taken over or lapsed, left to its new holder",
                 {clog::Raw("message", m.LogObject())});
        return {};
      }
      // One mark covers the whole message, so the requests to the remaining devices skip this
      // step.
      marked = true;
    }
    auto reply = Exchange(ctx, req);
    // Reached after four failed attempts, or at once when a reply could not be decoded. It ends
    // the run, so devices later in the list are not tried.
    if (!reply) {
      log.Warn("failed to send FCM to device " + device, {clog::Err(reply.error())});
      updateMessage(ctx, h, m, database::FCMAction::kError);
      return core::Fail(core::Wrap(reply.error(), "failed to send FCM to device"));
    }
    // The service can answer 200 and still refuse the device, so the counts in the reply decide.
    // Unlike a failed Exchange, such a refusal lets the loop go on to the next device.
    if (reply->Failure == 1) {
      log.Warn("failed to send FCM to device " + device, {clog::Raw("resp", reply->LogObject())});
      if (!reply->Results.empty()) {
        log.Warn("error response", {clog::Count("results_count", reply->Results.size()),
                                    clog::Raw("results", Reply::ResultsLog(reply->Results))});
      }
      // The request had one target, so a dead code in any entry refers to device. Other error
      // codes leave the registration in place.
      for (const auto& r : reply->Results) {
        if (!DeadDevice(r.Error)) continue;
        log.Info("unregistering invalid device", {clog::StrCut("token", device)});
        (void)database::DeleteFCMDevice(h, device);  // a failed removal is ignored
      }
      updateMessage(ctx, h, m, database::FCMAction::kError);
    }
    // For example, a reply of {"success":1,"failure":0} passes over the failure branch and records
    // kSent here.
    if (reply->Success == 1) {
      if (log.Enabled(clog::Level::kDebug)) {
        log.Debug("message successfully sent", {clog::Raw("msg", PushBody(m, device, true)),
                                                clog::Raw("resp", reply->LogObject())});
      }
      updateMessage(ctx, h, m, database::FCMAction::kSent);
    }
  }
  return {};
}

}  // namespace fcm
