// The service environment handed to every handler and background task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "clog/clog.h"
#include "config/config.h"
#include "core/context.h"
#include "http/client_addr.h"
#include "http/envelope.h"
#include "http/request.h"
#include "http/router.h"

namespace db {
class Pool;
}
namespace http {
class HeavyGate;
}

namespace handlers {

struct Env {
  std::shared_ptr<const config::Config> cfg;  // fixed after start-up
  db::Pool* db = nullptr;                     // the "master" database
  const core::Runtime* runtime = nullptr;     // executor and timing settings, filled by main
  // The clock of requests; empty: the system clock. Tests shift it (main,
  // VANTU_TEST_NOW).
  core::Clock clock;
  // Push-notification client made at start-up; nothing reads it yet.
  std::shared_ptr<void> fcmClient;
  // The cap on heavy requests (none: no cap).
  std::shared_ptr<http::HeavyGate> heavy;
  // The patterns of the routes behind the credential check (filled by routes).
  std::set<std::string, std::less<>> protected_routes;
};

// Gives the request its correlation ID (kept when it already has one), its
// logger, the configuration, the runtime record and the clock; returns the logger.
const clog::Logger& getLogger(const Env& env, http::Request& req);

// A context for a background task: a new correlation ID, the configuration
// and the runtime record.
core::Context getBgLogger(const Env& env);

// Registers the route table.
void routes(Env& env, http::Router& router);

// The public route on which the connector posts its results.
inline constexpr const char* kCallbackPath = "/meters/ami-control/callback";

// What the server decides on a request's header (see http::Admission).
struct AdmissionLimits {
  uint64_t small_body = 64u << 10;  // routes that take no file
  uint64_t file_body = 64u << 20;   // routes that take a file
  http::TrustedProxies trusted;     // whose X-Forwarded-For names the client
};
// After routes; env and router outlive it.
std::shared_ptr<http::Admission> admission(const Env& env, const http::Router& router,
                                           AdmissionLimits limits);

// Logs the "handling request for" line of a resource (what: its route, a
// fixed text, so that the sampler counts its lines together) with the
// caller, method, URI, client address and user agent as fields.
void LogHandling(const clog::Logger& log, const http::Request& req, std::string_view what);

}  // namespace handlers
