// The background task starter.
#pragma once

#include <chrono>
#include <memory>

namespace config {
struct Config;
}
namespace core {
struct Context;
struct Runtime;
}  // namespace core
namespace db {
class Pool;
}

namespace tasks {

// What the background tasks read, filled once by main at start-up.
struct Settings {
  std::shared_ptr<const config::Config> cfg;
  db::Pool* db = nullptr;
  const core::Runtime* runtime = nullptr;  // its executor runs the tasks
  // Tests only: when set, the period of every leased pass (the timed
  // disconnection, the request expiry, the unit-wallet resync).
  std::chrono::milliseconds pass_period{0};
};

// A context for one task: a new correlation ID, the configuration and the
// runtime record.
core::Context TaskContext(const Settings& s);

// Puts every background task that its switch allows on the runtime's
// executor: one-off tasks run at once, periodic ones at once and then a
// period after the end of each pass, until the executor stops.
void runBackgroundTasks(const Settings& s);

}  // namespace tasks
