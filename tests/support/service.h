// Runs the real service binary on a free loopback port with a generated
// configuration, for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "db/db.h"

namespace testsupport {

struct ServiceOptions {
  std::string extra_toml;  // appended to the generated configuration
  std::string system_user_token = "sys-token-for-tests";
  std::string fcm_token;  // the push server key (empty: no push task)
  bool debug = false;
  std::vector<std::string> env;  // extra "NAME=value" entries
  bool wait_ready = true;
};

class Service {
 public:
  Service() = default;
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Writes the configuration (database from params) and starts the binary.
  // Returns false when it does not answer "/health-check" within 20 s.
  bool Start(const db::ConnParams& params, const ServiceOptions& opts = {});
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

}  // namespace testsupport
