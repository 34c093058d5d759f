// The service core's own handlers: "/", "/health-check".
#include <chrono>

#include "core/time.h"

#include "http/handlers/env.h"
#include "http/handlers/handlers.h"
#include "http/request_log.h"

namespace handlers {

void rootHandler(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  // The reply names neither path nor method, so the request's fields are kept in the log.
  log.LogLazy(clog::Level::kWarn, "handling request for unsupported URI/Method",
              [&req] { return http::RequestFields(req); });
  http::WritePlain(reply, 501, "URI or Method not implemented");
}

void healthCheckHandler(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  log.Info("handling request for /health-check");
  // The service's own time, in the machine's zone.
  static const date::time_zone* local = core::LocateZone("Local").value_or(nullptr);
  // The zone is looked up once, by the first request, and kept for later ones; if the look-up
  // fails, local is null. The time itself is read anew for each request.
  std::string now = core::FormatRFC3339In(req.ctx.Now(), local);
  // The writer refers to the local string now, so it must run before this function returns.
  http::WriteData(req, reply, 200, [&now](core::JsonWriter& w) {
    w.BeginObject().Field("alive", true).Field("server_time", now).EndObject();
  });
}

}  // namespace handlers
