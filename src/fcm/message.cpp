#include "fcm/message.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "clog/clog.h"
#include "config/config.h"
#include "core/uuid.h"
#include "database/customers.h"
#include "database/portals.h"
#include "outbound/http_client.h"

namespace fcm {
namespace {

constexpr std::string_view kIcon = "/images/icons/icon-40x40.png";
constexpr int kAttempts = 4;
constexpr std::chrono::milliseconds kConnectLimit{5000};
constexpr std::chrono::milliseconds kTotalLimit{15000};

// Device IDs that the push service reports as gone for good.
bool DeadDevice(std::string_view code) {
  return code == "InvalidRegistration" || code == "NotRegistered" || code == "MismatchSenderId" ||
         code == "MissingRegistration";
}

void updateMessage(const core::Context& ctx, database::Database& h, database::FCM& m,
                   database::FCMAction status) {
  m.Action = status;
  m.LastMod = ctx.Now();
  if (auto st = database::UpdateFCM(h, m); !st) {
    clog::From(ctx).Error("failed to update the FCM record", {clog::Err(st.error())});
  }
}

std::string PushBody(const database::FCM& m, const std::string& to) {
  core::JsonWriter w;
  w.BeginObject();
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

struct Reply {
  int64_t success = 0;
  int64_t failure = 0;
  std::vector<std::string> errors;  // per result entry, "" when none
};

// One request with its repetitions; the last attempt's outcome counts.
// retryable is false for a failure that is not repeated (an undecodable reply).
core::Result<Reply> Exchange(const core::Context& ctx, const outbound::Request& req) {
  core::Error last(core::ErrorKind::kUnavailable, "");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt * attempt));
    }
    auto res = outbound::Do(req);
    if (!res) {
      last = res.error();
      clog::From(ctx).Warn("FCM send attempt failed", {clog::Err(last)});
      continue;
    }
    if (res->status != 200) {
      last = core::Error(core::ErrorKind::kUnavailable,
                         std::to_string(res->status) + " error: " + res->status_text);
      continue;
    }
    try {
      auto j = nlohmann::json::parse(res->body);
      Reply r;
      if (j.contains("success") && j["success"].is_number_integer()) r.success = j["success"];
      if (j.contains("failure") && j["failure"].is_number_integer()) r.failure = j["failure"];
      if (j.contains("results") && j["results"].is_array()) {
        for (const auto& e : j["results"]) {
          r.errors.push_back(e.is_object() && e.contains("error") && e["error"].is_string()
                                 ? e["error"].get<std::string>()
                                 : std::string());
        }
      }
      return r;
    } catch (const nlohmann::json::exception& e) {
      return core::Fail(core::ErrorKind::kInvalid,
                        std::string("failed to decode FCM reply: ") + e.what());
    }
  }
  return core::Fail(last);
}

}  // namespace

void MsgReq::Bind(core::JsonObject& o) {
  o.Field("portal", Portal);
  o.Field("account", Account);
  o.Field("title", Title);
  o.Field("body", Body);
  o.Field("transaction", Transaction);
  o.Field("priority", Priority);
}

std::string MsgReq::LogObject() const {
  core::JsonWriter w;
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
  core::JsonWriter w;
  w.BeginObject()
      .Field("portal", Portal)
      .Field("account", Account)
      .Field("fcmid", FCMID)
      .EndObject();
  return w.Take();
}

core::Result<Msg> SendFCM(const core::Context& ctx, database::Database& h, const MsgReq& req) {
  const auto& log = clog::From(ctx);
  auto c = database::GetCustomer(h, req.Portal, req.Account);
  if (!c) {
    log.Error(
        "failed to lookup customer account",
        {clog::Str("portal", req.Portal), clog::Str("account", req.Account), clog::Err(c.error())});
    return core::Fail(core::Wrap(c.error(), "failed to lookup customer information"));
  }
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
  if (m.APIID.empty()) {
    return core::Fail(core::ErrorKind::kInternal,
                      "failed to send FCM: failed to generate UUID: no random source");
  }
  m.Created = ctx.Now();
  m.LastMod = ctx.Now();
  m.Title = req.Title;
  m.Body = req.Body;
  m.Transaction = req.Transaction;
  m.Priority = req.Priority == "high" ? "high" : "normal";
  log.Info("FCM to send", {clog::Raw("message", m.LogObject())});
  if (auto st = database::InsertFCM(h, m); !st) {
    log.Error("failed to queue message for sending", {clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to send FCM"));
  }
  return Msg{m.Uniq, m.APIID, c->Account, std::string(database::String(m.Action))};
}

core::Status RegisterFCMID(const core::Context& ctx, db::Pool& pool, const FCMdevice& dev) {
  const auto& log = clog::From(ctx);
  log.Info("registering device to customer for push notifications",
           {clog::Str("portal", dev.Portal), clog::Str("customer", dev.Account),
            clog::Str("id", dev.FCMID)});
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
    if (auto st = database::SetCustomerPhoneNotify(pool, c->Portal, c->Account, true); !st) {
      log.Error("failed to update customer fcmnotify setting", {clog::Err(st.error())});
      return core::Fail(core::Wrap(st.error(), "failed to update customer FCM notify setting"));
    }
  }
  return {};
}

core::Status RunProcessor(const core::Context& ctx, database::Database& h, database::FCM m) {
  const auto& log = clog::From(ctx);
  auto devices = database::GetFCMDevicesForCust(h, m.Portal, m.Account);
  if (!devices) {
    updateMessage(ctx, h, m, database::FCMAction::kError);
    return core::Fail(devices.error());
  }
  if (devices->empty()) {
    updateMessage(ctx, h, m, database::FCMAction::kInvalid);
    return core::Fail(core::ErrorKind::kNotFound, "no FCM devices registered for account");
  }
  const config::Config& cfg = config::FromContext(ctx);
  if (cfg.FcmToken.empty()) {
    updateMessage(ctx, h, m, database::FCMAction::kInvalid);
    return core::Fail(core::ErrorKind::kInvalid, "no FCM client token, can't send notifications");
  }
  const std::string url = cfg.FcmURL.empty() ? std::string(kDefaultURL) : cfg.FcmURL;
  for (const std::string& device : *devices) {
    if (device.empty()) {
      updateMessage(ctx, h, m, database::FCMAction::kInvalid);
      return core::Fail(core::ErrorKind::kInvalid, "invalid FCM message: no recipient device");
    }
    outbound::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "key=" + cfg.FcmToken}};
    req.body = PushBody(m, device);
    req.connect_timeout = kConnectLimit;
    req.total_timeout = kTotalLimit;
    auto reply = Exchange(ctx, req);
    if (!reply) {
      updateMessage(ctx, h, m, database::FCMAction::kError);
      return core::Fail(reply.error());
    }
    if (reply->failure > 0) {
      for (const std::string& code : reply->errors) {
        if (code.empty()) continue;
        log.Error("FCM device refused the message", {clog::Str("error", code)});
        if (DeadDevice(code)) {
          if (auto st = database::DeleteFCMDevice(h, device); !st) {
            log.Error("failed to remove dead FCM device", {clog::Err(st.error())});
          }
        }
      }
      updateMessage(ctx, h, m, database::FCMAction::kError);
    } else if (reply->success > 0) {
      updateMessage(ctx, h, m, database::FCMAction::kSent);
    }
  }
  return {};
}

}  // namespace fcm
