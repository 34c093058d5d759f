/*
 * Registers customer devices for push messages and queues messages to them. fcmHandlers sets up
 * the logger and dispatches through the table. Both handlers then follow the same order: decode
 * the JSON body, check the portal, check the required fields, and call the fcm library with the
 * database. A failed step writes its answer and ends the request.
 */
#include "http/handlers/fcm.h"

#include <string>

#include "database/systemusers.h"
#include "fcm/message.h"
#include "http/handlers/helpers.h"
#include "http/handlers/portal_access.h"

namespace handlers {
namespace {

// The body's portal: known, and the caller's own unless the caller is "system".
bool checkPortal(const Env& env, const clog::Logger& log, http::Request& req, http::Reply& reply,
                 const std::string& portal) {
  // Existence is checked before ownership, so an unknown portal gets this 400 whoever asks. When
  // the result is false an answer has already been written, and the caller must return without
  // writing another.
  if (const PortalCheck known = portalExists(env, req, portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return false;
  }
  return allowPortal(req, reply, portal);
}

void registerFCMDevice(const Env& env, http::Request& req, http::Reply& reply) {
  // Reads the logger from the context, which relies on fcmHandlers having called getLogger first.
  const clog::Logger& log = clog::From(req.ctx);
  fcm::FCMdevice dev;
  auto decoded = core::DecodeJson(req.body, core::JsonStyle::kStream, "fcm.FCMdevice",
                                  [&](core::JsonObject& o) { dev.Bind(o); });
  if (!decoded) {
    log.Error("failed to read JSON from request body", {clog::Err(decoded.error())});
    http::WriteError(req, reply, 400, http::kCodeBadBody, "failed to read JSON from request body");
    return;
  }
  // Comes before the field checks, so a caller naming a portal it may not use is refused whatever
  // the rest of the body holds.
  if (!checkPortal(env, log, req, reply, dev.Portal)) return;
  if (dev.Account.empty()) {
    log.Error("no customer account number given", {clog::Raw("request", dev.LogObject())});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "customer account number is required");
    return;
  }
  if (dev.FCMID.empty()) {
    log.Error("no FCM device ID given", {clog::Raw("request", dev.LogObject())});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "device ID is required");
    return;
  }
  if (auto st = fcm::RegisterFCMID(req.ctx, *env.db, dev); !st) {
    // The cause goes to the log; the client gets the fixed text without it.
    log.Error("failed registering device", {clog::Err(st.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed, "failed registering device");
    return;
  }
  answer(log, req, reply, 200, http::Response{http::kCodeOK, "", nullptr});
}

void sendFCMMessage(const Env& env, http::Request& req, http::Reply& reply) {
  const clog::Logger& log = clog::From(req.ctx);
  fcm::MsgReq m;
  auto decoded = core::DecodeJson(req.body, core::JsonStyle::kStream, "fcm.MsgReq",
                                  [&](core::JsonObject& o) { m.Bind(o); });
  if (!decoded) {
    log.Error("failed to read JSON from request body", {clog::Err(decoded.error())});
    http::WriteError(req, reply, 400, http::kCodeBadBody, "failed to read JSON from request body");
    return;
  }
  if (!checkPortal(env, log, req, reply, m.Portal)) return;
  // value is a reference into m, so the table must not outlive m.
  struct Required {
    const std::string& value;
    const char* logged;
    const char* answer;
  };
  // The order here decides which error is reported: with an account given but title and body both
  // empty, the answer is "message title is required".
  const Required required[] = {
      {m.Account, "no customer account number given", "customer account number is required"},
      {m.Title, "no message title given", "message title is required"},
      {m.Body, "no message body given", "message body is required"},
  };
  for (const auto& r : required) {
    if (!r.value.empty()) continue;
    log.Error(r.logged, {clog::Raw("request", m.LogObject())});
    http::WriteError(req, reply, 400, http::kCodeBadParam, r.answer);
    return;
  }
  auto queued = fcm::SendFCM(req.ctx, *env.db, m);
  // On failure this is a default-made message, so the 400 below still has a data part beside its
  // error code and text. The writer refers to out, which lives until answer has encoded it.
  const fcm::Msg out = queued ? *queued : fcm::Msg{};
  if (!queued) {
    log.Error("failed to queue message for delivery", {clog::Err(queued.error())});
  }
  answer(log, req, reply, queued ? 200 : 400,
         http::Response{queued ? http::kCodeOK : http::kCodeFailed,
                        queued ? "" : "failed to queue message for delivery",
                        [&out](core::JsonWriter& w) { out.WriteJson(w); }});
}

constexpr SubPath kFCMSubPaths[] = {
    {"/messaging/fcm/send", "POST", sendFCMMessage},
    {"/messaging/fcm/register", "POST", registerFCMDevice},
};

}  // namespace

void fcmHandlers(const Env& env, http::Request& req, http::Reply& reply) {
  const clog::Logger& log = getLogger(env, req);
  LogHandling(log, req, req.URL());
  serveSubPath(kFCMSubPaths, req.path, log, env, req, reply);
}

}  // namespace handlers
