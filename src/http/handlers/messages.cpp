/*
 * Formats notice texts and returns them to the caller. mesasgeHandlers dispatches by path and
 * method to one of two handlers, one for a complete message with its portal and template, the
 * other for a set of tokens whose template comes from the query. Both decode, check portal and
 * access, call the notify formatter and answer through answerMsg, so success and formatting
 * failure have the same shape.
 */
#include "http/handlers/messages.h"

#include <string>

#include "database/systemusers.h"
#include "database/transactions.h"
#include "http/handlers/helpers.h"
#include "http/handlers/portal_access.h"
#include "notify/message.h"
#include "notify/tokens.h"

namespace handlers {
namespace {

// Wraps msg as the data of the response. The writer holds msg by reference, and callers pass
// temporaries such as {}, so it must run before the call ends.
void answerMsg(const clog::Logger& log, http::Request& req, http::Reply& reply, int status,
               int16_t code, std::string_view text, const notify::Msg& msg) {
  answer(
      log, req, reply, status,
      http::Response{code, std::string(text), [&msg](core::JsonWriter& w) { msg.WriteJson(w); }});
}

void formatCustomerMessages(const Env& env, http::Request& req, http::Reply& reply) {
  const clog::Logger& log = clog::From(req.ctx);
  notify::Message m;
  auto decoded = core::DecodeJson(req.body, core::JsonStyle::kStream, "notification.Message",
                                  [&](core::JsonObject& o) { m.Bind(o); });
  // A body that cannot be decoded gets kCodeBadBody, while a missing or invalid value in a
  // readable body gets kCodeBadParam; clients can tell the two apart by the code.
  if (!decoded) {
    log.Error("failed to read JSON from request body", {clog::Err(decoded.error())});
    http::WriteError(req, reply, 400, http::kCodeBadBody, "failed to read JSON from request body");
    return;
  }
  if (log.Enabled(clog::Level::kDebug)) log.Debug("JSON body", {clog::Raw("body", m.LogObject())});
  if (const PortalCheck known = portalExists(env, req, m.Portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", m.Portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return;
  }
  if (!allowPortal(req, reply, m.Portal)) return;
  if (m.Template.empty()) {
    log.Error("no message template given");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "no message template given");
    return;
  }
  // A receipt shows a transaction of the caller's own portal only.
  const database::SystemUser& caller = callerOf(req);
  // A TransID of 0 means that no transaction is named, and a system caller is not bound to one
  // portal; in both cases the lookup is skipped. Otherwise the transaction's portal counts, not
  // the one in the body: a caller of portal "a" who names portal "a" but a transaction of portal
  // "b" is refused.
  if (m.Rcpt.TransID != 0 && !access_rules::IsSystem(caller)) {
    auto t = database::GetTransaction(*env.db, m.Rcpt.TransID);
    if (t && t->Portal != caller.Portal) {
      log.Error("receipt of another portal requested",
                {clog::Int("transaction_id", m.Rcpt.TransID), clog::Str("portal", t->Portal)});
      writeNotAuthorized(req, reply);
      return;
    }
  }
  auto msg = notify::FormatMessage(req.ctx, *env.db, m);
  if (!msg) {
    log.Error("failed formatting the given message",
              {clog::Raw("message", m.LogObject()), clog::Err(msg.error())});
    // Formatting failures answer 400 with an empty Msg as data; the cause goes to the log and not
    // to the client.
    answerMsg(log, req, reply, 400, http::kCodeFailed, "failed formatting the given message", {});
    return;
  }
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("returning to client", {clog::Raw("data", msg->LogObject())});
  }
  answerMsg(log, req, reply, 200, http::kCodeOK, "", *msg);
}

void formatTokenedMessage(const Env& env, http::Request& req, http::Reply& reply) {
  const clog::Logger& log = clog::From(req.ctx);
  // The template is taken from the query, not from the body, so it can be checked before the body
  // is decoded.
  const std::string tpl = req.Query("template");
  if (tpl.empty()) {
    log.Error("no message template given", {clog::StrCut("template", tpl)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "no message template given");
    return;
  }
  notify::Tokens t;
  auto decoded = core::DecodeJson(req.body, core::JsonStyle::kStream, "fmt.Tokens",
                                  [&](core::JsonObject& o) { t.Bind(o); });
  if (!decoded) {
    log.Error("failed to read JSON from request body", {clog::Err(decoded.error())});
    http::WriteError(req, reply, 400, http::kCodeBadBody, "failed to read JSON from request body");
    return;
  }
  if (log.Enabled(clog::Level::kDebug)) log.Debug("JSON body", {clog::Raw("body", t.LogObject())});
  // An unknown portal is not an error on this route: the tokens are formatted under "*" instead.
  // The caller's right is asked only for a portal that exists, and allowPortal has then written
  // the refusal itself.
  if (!portalExists(env, req, t.Portal)) {
    t.Portal = "*";
  } else if (!allowPortal(req, reply, t.Portal)) {
    return;
  }
  // Runs after the portal may have been replaced, so the formatter and the failure log below both
  // see "*" rather than the name that was sent.
  auto msg = notify::FormatTokens(req.ctx, *env.db, tpl, t);
  if (!msg) {
    log.Error("failed formatting the given message",
              {clog::StrCut("template", tpl), clog::Raw("message", t.LogObject()),
               clog::Err(msg.error())});
    answerMsg(log, req, reply, 400, http::kCodeFailed, "failed formatting the given message", {});
    return;
  }
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("returning to client", {clog::Raw("data", msg->LogObject())});
  }
  answerMsg(log, req, reply, 200, http::kCodeOK, "", *msg);
}

// Stands below the handlers because they are local to this unnamed namespace and have no earlier
// declaration. Paths are matched whole, so the first row does not swallow
// "/messaging/format/tokens".
constexpr SubPath kMessageSubPaths[] = {
    {"/messaging/format", "POST", formatCustomerMessages},
    {"/messaging/format/tokens", "POST", formatTokenedMessage},
};

}  // namespace

void mesasgeHandlers(const Env& env, http::Request& req, http::Reply& reply) {
  const clog::Logger& log = getLogger(env, req);
  LogHandling(log, req, req.URL());
  serveSubPath(kMessageSubPaths, req.path, log, env, req, reply);
}

}  // namespace handlers
