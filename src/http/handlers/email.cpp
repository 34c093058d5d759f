/*
 * Serves the two e-mail routes, one that queues a message and one that checks an address.
 * emailHandlers prepares the request's logger and lets the sub-path table pick the handler. Both
 * handlers take their input from the query string and answer 400 at the first value that fails, so
 * one request reports one problem at a time.
 */
#include "http/handlers/email.h"

#include <optional>
#include <string>

#include "access/access.h"
#include "email/email.h"
#include "http/handlers/helpers.h"
#include "http/handlers/portal_access.h"

namespace handlers {
namespace {

// Declared ahead of their bodies because the table below takes their addresses.
void sendEmail(const Env& env, http::Request& req, http::Reply& reply);
void validateEmailAddr(const Env& env, http::Request& req, http::Reply& reply);

constexpr SubPath kEmailSubPaths[] = {
    {"/messaging/email/send", "GET", sendEmail},
    {"/messaging/email/validate", "GET", validateEmailAddr},
};

// The value of a parameter given exactly once; none when it is missing or repeated.
std::optional<std::string> Once(const http::Request& req, std::string_view name) {
  auto all = req.QueryAll(name);
  // With "to=a&to=b" the list holds two values, so the result is empty and sendEmail answers 400
  // instead of picking one of them.
  if (all.size() != 1) return std::nullopt;
  return std::move(all.front());
}

void sendEmail(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const auto& caller = callerOf(req);
  log.Info("handling request for /messaging/email/send", {clog::Str("user", caller.Login)});

  const auto to = Once(req, "to");
  if (!to) {
    log.Error("no email address given");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "no email address given");
    return;
  }
  const auto subject = Once(req, "subject");
  if (!subject || subject->empty()) {
    log.Error("no subject given");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "no subject given");
    return;
  }
  const auto body = Once(req, "body");
  if (!body || body->empty()) {
    log.Error("no email body given");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "no email body given");
    return;
  }
  // Optional, unlike the values above: a missing or repeated touser becomes "unknown", while one
  // given once but empty stays empty.
  const std::string touser = Once(req, "touser").value_or("unknown");

  // The built-in caller has no portal of its own: its e-mails go out through
  // the force_portal portal's server, as its text messages do.
  const std::string portal = access_rules::IsSystem(caller) ? env.cfg->ForcePortal : caller.Portal;
  // Success means the message was queued, not delivered; the 200 below carries the queued record.
  auto queued = email::InsertEmail(*env.db, portal, caller.Login, touser, *to, *subject, *body);
  if (!queued) {
    log.Error("error sending message", {clog::Err(queued.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed,
                     "error sending message: " + queued.error().message());
    return;
  }
  log.LogLazy(clog::Level::kDebug, "added email to queue", [&queued] {
    return std::vector<clog::Field>{clog::Raw("email", queued->LogObject())};
  });
  // The writer below holds a reference into queued. That works because answer encodes the envelope
  // before it returns, while queued is still alive.
  const database::Email& e = *queued;
  answer(log, req, reply, 200,
         http::Response{http::kCodeOK, "", [&e](core::JsonWriter& w) { e.WriteJson(w); }});
}

void validateEmailAddr(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const std::string address = req.Query("email");
  if (address.empty()) {
    log.Error("no email address given");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "no email address given");
    return;
  }
  // An address that fails the check is still a 200, with false as its data; the 400 above is for a
  // missing or empty parameter.
  const bool valid = email::ValidateEmailAddress(req.ctx, address);
  http::WriteData(req, reply, 200, [valid](core::JsonWriter& w) { w.Bool(valid); });
}

}  // namespace

void emailHandlers(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  LogHandling(log, req, "/messaging/email/");
  serveSubPath(kEmailSubPaths, req.path, log, env, req, reply);
}

}  // namespace handlers
