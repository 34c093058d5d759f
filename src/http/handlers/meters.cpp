#include "http/handlers/meters.h"

#include <string>

#include "database/portals.h"
#include "database/systemusers.h"
#include "http/handlers/ami_control.h"
#include "http/handlers/meter_reads.h"
#include "http/handlers/portal_access.h"
#include "http/handlers/sts.h"
#include "http/request_log.h"
#include "meter/meter.h"
#include "meter/usage.h"

namespace handlers {
namespace {

using Fn = void (*)(const Env&, http::Request&, http::Reply&);

struct SubPath {
  std::string_view path;    // compared exactly, case included
  std::string_view method;  // the one method served
  Fn handler;
  bool open;  // reached by a public route without credentials
};

// The sub-paths of "/meters/". A resource served here is added with one line.
// Public entries must also be registered by themselves as open routes; a
// protected entry never runs for a caller that did not authenticate.
constexpr SubPath kMeterSubPaths[] = {
    {"/meters/get-meter", "GET", getMeter, false},
    {"/meters/reads/get", "GET", getMeterReads, false},
    {"/meters/reads/insert", "POST", insertMeterReads, false},
    {"/meters/avg-usage", "GET", getMeterUsageInfo, false},
    {"/meters/get-last-sts-token", "GET", getLastSTSToken, false},
};

const SubPath* FindSubPath(std::string_view path) {
  for (const auto& s : kMeterSubPaths) {
    if (s.path == path) return &s;
  }
  return nullptr;
}

std::string UserLog(const http::Request& req) {
  if (req.ctx.user) return req.ctx.user->LogObject();
  return database::SystemUser{}.LogObject();
}

}  // namespace

void getMeterUsageInfo(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const std::string serial = req.Query("serialnumber");
  if (serial.empty()) {
    log.Error("no meter serial number given");
    http::WriteError(req, reply, 400, http::kCodeBadBody, "no meter given");
    return;
  }
  // A caller other than the built-in "system" login sees only meters of its own portal.
  if (const access_rules::Scope scope = access_rules::ScopeOf(callerOf(req)); scope.portal) {
    auto links = database::GetAccountLocIDFromMeter(*env.db, serial);
    if (!links && !links.error().Is(core::ErrorKind::kNoRows)) {
      // A meter whose portal could not be read is not let through.
      log.Error("failed checking the meter's portal",
                {clog::StrCut("serial_number", serial), clog::Err(links.error())});
      http::WriteError(req, reply, 500, http::kCodeFailed, "failed to get meter usage information");
      return;
    }
    if (links && links->Portal != *scope.portal) {
      writeNotAuthorized(req, reply);
      return;
    }
  }
  auto usage = meter::GetMeterUsage(req.ctx, *env.db, serial);
  if (!usage) {
    log.Error("failed to get meter usage information", {clog::Err(usage.error())});
    http::writeResponse(req, reply, 500,
                        http::Response{http::kCodeFailed, usage.error().message(),
                                       [](core::JsonWriter& w) { meter::Usage{}.WriteJson(w); }});
    return;
  }
  http::WriteData(req, reply, 200, [&usage](core::JsonWriter& w) { usage->WriteJson(w); });
}

void meterHandlers(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  // One message for every request of the resource: the request's own values
  // are fields, so the sampler counts the lines together.
  log.LogLazy(clog::Level::kInfo, "handling request for /meters/",
              [&req] { return http::RequestFields(req, {clog::Raw("user", UserLog(req))}); });
  const SubPath* sub = FindSubPath(req.path);
  if (sub == nullptr) {
    if (serveMeterControl(env, req, reply)) return;
    http::WritePlain(reply, 404, "unknown endpoint requested: \"" + req.path + "\"");
    return;
  }
  if (!sub->open && !req.ctx.user) {
    http::WriteError(req, reply, 401, http::kCodeAuthFailed, "Invalid credentials");
    return;
  }
  if (!http::checkRequestMethod(req, reply, sub->method)) return;
  sub->handler(env, req, reply);
}

void getMeter(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const std::string portal = req.Query("portal");
  if (const PortalCheck known = portal.empty() ? PortalCheck(true) : portalExists(env, req, portal);
      !known) {
    known.LogRefusal(log, "invalid or no portal given", {clog::StrCut("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid or no portal given");
    return;
  }
  if (!portal.empty() && !allowPortal(req, reply, portal)) return;
  const std::string serial = req.Query("serialnumber");
  if (serial.empty()) {
    log.Error("no serial number given");
    http::WriteError(req, reply, 400, http::kCodeBadParam,
                     "no serialnumber given for meter lookup");
    return;
  }
  // A caller other than the built-in "system" login looks only inside its own
  // portal: a meter of another portal is answered as a missing one, so the
  // answer tells nothing about serial numbers of other portals.
  const access_rules::Scope scope = access_rules::ScopeOf(callerOf(req));
  auto m = !scope.portal ? meter::GetMeter(req.ctx, *env.db, portal, serial)
                         : database::GetMeterInPortal(*env.db, *scope.portal, serial);
  if (!m) {
    log.Error("failed fetching meter information", {clog::Err(m.error())});
    http::writeResponse(
        req, reply, 400,
        http::Response{http::kCodeFailed, "failed fetching meter information",
                       [](core::JsonWriter& w) { database::Meter{}.WriteJson(w); }});
    return;
  }
  http::WriteData(req, reply, 200, [&m](core::JsonWriter& w) { m->WriteJson(w); });
}

}  // namespace handlers
