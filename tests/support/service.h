// Runs the real service binary on a free loopback port with a generated
// configuration, for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "db/db.h"

namespace testsupport {

// How long a start may take before the service answers. Generous: the
// sanitizer build on a busy machine listens only after its start-up work,
// and a wait ends early when the service answers or its process ends.
inline constexpr std::chrono::seconds kReadyWait{120};

struct ServiceOptions {
  std::string extra_toml;  // appended to the generated configuration
  // The body of the [data_retention] section (empty: no section, the
  // service's defaults). The service's defaults make its start-up pass
  // expire every open meter request and remove every completed one, the
  // rows a test has just written among them, at a moment that depends on
  // the machine's load. By default here the pass leaves alone every
  // request of the last hundred years.
  std::string data_retention = "mq_expire_freq = 52560000\nmq_purge_freq = 36500\n";
  std::string system_user_token = "sys-token-for-tests";
  std::string fcm_token;  // the push server key (empty: no push task)
  bool debug = false;
  std::vector<std::string> env;  // extra "NAME=value" entries
  bool wait_ready = true;
};

class Service {
 public:
  Service() = default;
  // Ends the process if it still runs; when the test running has failed,
  // writes what the service wrote to standard error (its last 256 KiB) to
  // this process's standard error, the test's output.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Writes the configuration (database from params) and starts the binary.
  // Unless opts.wait_ready is off, waits as WaitReady does for
  // "/health-check" to answer 200.
  bool Start(const db::ConnParams& params, const ServiceOptions& opts = {});
  // Waits until answers() holds (the service is up), the process has ended
  // or the bound has passed, whichever comes first. On failure writes why,
  // and what the service wrote to standard error, to this process's
  // standard error (the test's output), and returns false.
  bool WaitReady(const std::function<bool()>& answers, std::chrono::seconds bound = kReadyWait);
  // WaitReady with "/health-check" answering 200.
  bool WaitReady(std::chrono::seconds bound = kReadyWait);
  // Waits, as WaitReady does, for the connector pipe of a managed
  // communication type that the service makes at start-up (in its private
  // TMPDIR). The service answers before its start-up work is done, and that
  // work ends the process when it cannot read the types from the database:
  // a test that takes the database away waits for the pipe first.
  bool WaitStartUpPipe(const std::string& com, std::chrono::seconds bound = kReadyWait);
  // Starts the binary with these arguments and no readiness wait.
  bool StartRaw(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& config_path() const { return config_path_; }
  // Everything the process wrote to standard error so far.
  std::string Stderr() const;
  std::string Stdout() const;
  // Sends SIGINT.
  void Interrupt();
  // Waits for the process to end; returns its exit status (-1 on timeout,
  // 128+signal when killed).
  int Wait(int timeout_ms = 60000);
  // Kills the process if it still runs.
  void Kill();

  static std::string Binary();
  static std::string SourceDir();
  // The configuration text that Start writes.
  static std::string ConfigText(const db::ConnParams& params, int port, const ServiceOptions& opts);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
  std::string config_path_;
  int exit_status_ = -1;
};

// The length of the longest line of a log (a service's Stderr, or a part).
size_t LongestLine(const std::string& log);

}  // namespace testsupport
