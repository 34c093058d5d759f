// Context of one request or background task: correlation ID, logger,
// configuration (read-only, shared), caller and clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace config {
struct Config;
}
namespace database {
struct SystemUser;
}
namespace clog {
class Logger;
}

namespace core {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

struct Context {
  std::string rq_id;       // correlation ID ("rqID" in log lines)
  std::string session_id;  // optional session ID ("sessionID")
  std::string login;       // the caller's login, for log lines
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<const database::SystemUser> user;  // the authenticated caller
  std::shared_ptr<const clog::Logger> logger;
  Clock clock;  // empty: the system clock

  TimePoint Now() const { return clock ? clock() : std::chrono::system_clock::now(); }
};

}  // namespace core
