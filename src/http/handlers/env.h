// The service environment handed to every handler and background task.
#pragma once

#include <memory>

#include "clog/clog.h"
#include "config/config.h"
#include "core/context.h"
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
};

// Gives the request its correlation ID (kept when it already has one), its
// logger, the configuration, the runtime record and the clock; returns the logger.
const clog::Logger& getLogger(const Env& env, http::Request& req);

// A context for a background task: a new correlation ID, the configuration
// and the runtime record.
core::Context getBgLogger(const Env& env);

// Registers the route table.
void routes(Env& env, http::Router& router);

// Logs the "handling request for" line of a resource (what: its route, a
// fixed text, so that the sampler counts its lines together) with the
// caller, method, URI, client address and user agent as fields.
void LogHandling(const clog::Logger& log, const http::Request& req, std::string_view what);

}  // namespace handlers
