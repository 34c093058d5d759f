/*
 * Serves the SMS routes: one builds and sends a message, the other checks a phone number against a
 * portal's rules. smsHandlers logs the request and picks the handler from the path table. Both
 * handlers check their input first and answer the first problem found, so nothing is sent or
 * validated for a refused request.
 */
#include "http/handlers/sms.h"

#include <string>

#include "core/urlenc.h"
#include "database/systemusers.h"
#include "http/handlers/helpers.h"
#include "http/handlers/portal_access.h"
#include "sms/sms.h"

namespace handlers {
namespace {

// The message passes through two steps: sms::NewSMS builds the record from the query and the
// caller, then sms::SendSMS takes it over. The account and serialnumber values are passed on as
// given, even when empty.
void sendSMS(const Env& env, http::Request& req, http::Reply& reply) {
  const clog::Logger& log = clog::From(req.ctx);
  const config::Config& cfg = *env.cfg;
  if (!cfg.Coms.SendSMS) {
    log.Info("system not configured to send SMS messages, but /messaging/sms/send has been called",
             {clog::StrCut("query_params", core::EncodeForm(core::ParseQuery(req.raw_query)))});
    http::WriteError(req, reply, 400, http::kCodeFailed,
                     "system not configured to send SMS messages");
    return;
  }
  const database::SystemUser& original = callerOf(req);
  // The phone lookup of a caller other than "system" stays in its portal.
  const access_rules::Scope scope = access_rules::ScopeOf(original);
  // A copy, because callerOf returns a const reference and the portal may be replaced below. The
  // scope above comes from the original record, so that replacement does not affect it.
  database::SystemUser caller = original;
  // The built-in login sends under the configured portal; any other caller keeps its own. This
  // portal goes into the message and also selects the gateway.
  if (access_rules::IsSystem(original)) caller.Portal = cfg.ForcePortal;

  const std::string phone = req.Query("phoneNumber");
  const std::string text = req.Query("messageText");
  if (phone.empty()) {
    log.Error("no phone number given");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "no phone number given");
    return;
  }
  if (text.empty()) {
    log.Error("no message text given");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "no message text given");
    return;
  }
  database::SMS message = sms::NewSMS(*env.db, phone, req.Query("account"),
                                      req.Query("serialnumber"), text, caller, scope);
  // The level is tested first so that the gateway lookup and both log objects cost nothing when
  // debug is off. This has to come before SendSMS, which is handed the message by move.
  if (log.Enabled(clog::Level::kDebug)) {
    // A portal without a gateway entry is logged with a default SMSConfig, since end() must not be
    // dereferenced.
    auto gw = cfg.Coms.SMS.find(caller.Portal);
    log.Debug("sms message to send",
              {clog::Raw("gateway", config::LogObject(gw == cfg.Coms.SMS.end() ? config::SMSConfig{}
                                                                               : gw->second)),
               clog::Raw("message", message.LogObject())});
  }
  auto queued = sms::SendSMS(req.ctx, *env.db, caller.Portal, std::move(message));
  if (!queued) {
    log.Error("error sending message", {clog::Err(queued.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed,
                     "error sending message: " + queued.error().message());
    return;
  }
  log.Info("sms response", {clog::Raw("data", queued->LogObject())});
  answer(log, req, reply, 200, http::Response{http::kCodeOK, "", [&queued](core::JsonWriter& w) {
                                                queued->WriteJson(w);
                                              }});
}

void validateSMSNum(const Env& env, http::Request& req, http::Reply& reply) {
  const clog::Logger& log = clog::From(req.ctx);
  const std::string portal = req.Query("portal");
  // The portal is required here: an empty one is not skipped but looked up like any other name.
  if (const PortalCheck known = portalExists(env, req, portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return;
  }
  // allowPortal has written the refusal itself when it returns false.
  if (!allowPortal(req, reply, portal)) return;
  const std::string phone = req.Query("phoneNumber");
  if (phone.empty()) {
    log.Error("no phone number given");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "no phone number given");
    return;
  }
  auto digits = sms::ValidatePhoneNumber(req.ctx, portal, phone);
  if (!digits) {
    log.Error("failed to validate phone number", {clog::Err(digits.error())});
    // The failed answer carries a string as its data too, the same type as the digits on success.
    http::writeResponse(
        req, reply, 400,
        http::Response{http::kCodeFailed,
                       "failed to validate phone number: " + digits.error().message(),
                       [](core::JsonWriter& w) { w.String(""); }});
    return;
  }
  http::writeResponse(
      req, reply, 200,
      http::Response{http::kCodeOK, "", [&digits](core::JsonWriter& w) { w.String(*digits); }});
}

// Each row gives the exact path, the method and the handler; a new SMS route needs a row here.
constexpr SubPath kSMSSubPaths[] = {
    {"/messaging/sms/send", "GET", sendSMS},
    {"/messaging/sms/validate", "GET", validateSMSNum},
};

}  // namespace

void smsHandlers(const Env& env, http::Request& req, http::Reply& reply) {
  const clog::Logger& log = getLogger(env, req);
  LogHandling(log, req, req.URL());
  serveSubPath(kSMSSubPaths, req.path, log, env, req, reply);
}

}  // namespace handlers
