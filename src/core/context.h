// Context of one request or background task: correlation ID, logger,
// configuration (read-only, shared), caller, clock and the process runtime.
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

class Executor;

// What the process hands down to the code below it, filled once by main
// before any request or task runs, and only read afterwards.
struct Runtime {
  Executor* executor = nullptr;  // background jobs and timers (none: such work is refused)
  // Milliseconds that one minute of a portal's mlpp_setcredit_delay lasts
  // (tests shorten it).
  std::chrono::milliseconds setcredit_delay_unit{60000};
  // How long a command waits for the connector to open its pipe.
  std::chrono::milliseconds pipe_wait{5000};
  // Base directory of the connector pipes (the process's TMPDIR; empty: /tmp).
  std::string pipe_base_dir;
  // Called with the request id after a meter command's line is written to
  // its pipe, before the meters sent are marked as on their way (tests land
  // the connector's answer there); empty: nothing.
  std::function<void(const std::string& req_id)> command_sent;
};

// The record of a context without one: defaults, no executor.
const Runtime& DefaultRuntime();

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

struct Context {
  std::string rq_id;       // correlation ID ("rqID" in log lines)
  std::string session_id;  // optional session ID ("sessionID")
  std::string login;       // the caller's login, for log lines
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<const database::SystemUser> user;  // the authenticated caller
  std::shared_ptr<const clog::Logger> logger;
  Clock clock;                       // empty: the system clock
  const Runtime* runtime = nullptr;  // the process's record; nullptr: DefaultRuntime()

  const Runtime& Rt() const { return runtime ? *runtime : DefaultRuntime(); }

  TimePoint Now() const { return clock ? clock() : std::chrono::system_clock::now(); }
};

}  // namespace core
