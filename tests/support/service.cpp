#include "support/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_client.h"

namespace testsupport {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TomlString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string Service::Binary() {
  const char* b = std::getenv("VANTU_BIN");
  return b ? b : "vantu-api";
}

std::string Service::SourceDir() {
  const char* s = std::getenv("VANTU_SOURCE_DIR");
  return s ? s : ".";
}

std::string Service::ConfigText(const db::ConnParams& p, int port, const ServiceOptions& opts) {
  std::ostringstream c;
  c << "port = " << TomlString("127.0.0.1:" + std::to_string(port)) << "\n"
    << "debug = " << (opts.debug ? "true" : "false") << "\n"
    << "system_user_token = " << TomlString(opts.system_user_token) << "\n"
    << "fcm_token = " << TomlString(opts.fcm_token) << "\n"
    << "user_initial_password = \"initial-Passw0rd\"\n"
    << opts.extra_toml << "\n";
  if (!opts.data_retention.empty()) c << "[data_retention]\n" << opts.data_retention << "\n";
  c << "[database.master]\n"
    << "name = " << TomlString(p.database) << "\n"
    << "host = " << TomlString(p.host) << "\n"
    << "user = " << TomlString(p.user) << "\n"
    << "passwd = " << TomlString(p.password) << "\n"
    << "port = " << p.port << "\n"
    << "driver = \"mysql\"\n"
    << "time_zone = " << TomlString(p.time_zone) << "\n";
  return c.str();
}

bool Service::StartRaw(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  if (dir_.empty()) {
    char tmpl[] = "/tmp/vantu-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  // Everything the child needs is made before the fork: a test process has
  // threads (stand-ins polling the database, say), and the child of a
  // threaded process may make only async-signal-safe calls until it execs
  // (another thread may have held the allocator's lock at the fork, and the
  // child would wait for it forever).
  const std::string out_path = dir_ + "/stdout";
  const std::string err_path = dir_ + "/stderr";
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string bin = Binary();
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  argv.push_back(bin.data());
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // This process's environment, with a private TMPDIR for each service (its
  // connector pipes live there) unless the test names one.
  std::vector<std::string> vars;
  auto set = [&vars](const std::string& kv) {
    const std::string name = kv.substr(0, kv.find('=') + 1);
    auto it = std::find_if(vars.begin(), vars.end(),
                           [&name](const std::string& v) { return v.starts_with(name); });
    if (it != vars.end()) {
      *it = kv;
    } else {
      vars.push_back(kv);
    }
  };
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  set("TMPDIR=" + dir_);
  for (const auto& kv : env) set(kv);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  // SIGINT must reach the child even if the test runner blocks it.
  sigset_t none;
  sigemptyset(&none);

  pid_ = fork();
  if (pid_ == 0) {
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0 ||
        chdir(dir_.c_str()) != 0) {
      _exit(126);
    }
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (out >= 0) close(out);
  if (err >= 0) close(err);
  return pid_ > 0;
}

bool Service::Start(const db::ConnParams& params, const ServiceOptions& opts) {
  char tmpl[] = "/tmp/vantu-e2e-XXXXXX";
  dir_ = mkdtemp(tmpl);
  config_path_ = dir_ + "/config.toml";
  // The port is free when picked, not held: another test's stand-in or
  // service may bind it before this one does. A service that ended because
  // its port was taken is started again on another.
  constexpr int kTries = 5;
  for (int attempt = 1;; ++attempt) {
    port_ = FreePort();
    std::ofstream(config_path_) << ConfigText(params, port_, opts);
    if (!StartRaw({"--config", config_path_}, opts.env)) return false;
    if (!opts.wait_ready) return true;
    if (WaitReady()) return true;
    if (pid_ > 0 || attempt == kTries ||
        Stderr().find("address already in use") == std::string::npos) {
      return false;
    }
    std::fprintf(stderr, "port %d was taken before the service bound it: another port\n", port_);
  }
}

bool Service::WaitReady(std::chrono::seconds bound) {
  return WaitReady([this] { return Get(port_, "/health-check").status == 200; }, bound);
}

bool Service::WaitStartUpPipe(const std::string& com, std::chrono::seconds bound) {
  const std::string pipe = dir_ + "/vantu/ext/" + com + ".fifo";
  return WaitReady([&pipe] { return access(pipe.c_str(), F_OK) == 0; }, bound);
}

bool Service::WaitReady(const std::function<bool()>& answers, std::chrono::seconds bound) {
  const auto began = std::chrono::steady_clock::now();
  std::string why;
  for (;;) {
    if (pid_ <= 0) {
      why = "the service is not running";
      break;
    }
    if (answers()) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
      why = "the service ended (status " + std::to_string(exit_status_) + ") before it answered";
      break;
    }
    if (std::chrono::steady_clock::now() - began >= bound) {
      why = "the service did not answer within " + std::to_string(bound.count()) + " s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The test's own output, so that a failed start shows its cause wherever
  // the test ran.
  const std::string log = Stderr();
  std::fprintf(stderr, "%s (port %d, %s); its standard error:\n%s\n", why.c_str(), port_,
               dir_.c_str(), log.c_str());
  std::fflush(stderr);
  return false;
}

std::string Service::Stderr() const { return dir_.empty() ? "" : ReadFile(dir_ + "/stderr"); }
std::string Service::Stdout() const { return dir_.empty() ? "" : ReadFile(dir_ + "/stdout"); }

void Service::Interrupt() {
  if (pid_ > 0) kill(pid_, SIGINT);
}

int Service::Wait(int timeout_ms) {
  if (pid_ <= 0) return exit_status_;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
      return exit_status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

void Service::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
}

Service::~Service() {
  Kill();
  // A test that failed shows what its service logged, wherever it ran (the
  // service's own folder under /tmp is gone with the machine a CI ran on).
  if (!dir_.empty() && ::testing::Test::HasFailure()) {
    std::string log = Stderr();
    constexpr size_t kMost = 256 * 1024;
    const std::string cut =
        log.size() > kMost ? " (its last " + std::to_string(kMost / 1024) + " KiB)" : "";
    if (log.size() > kMost) log.erase(0, log.size() - kMost);
    std::fprintf(stderr, "the test failed; its service's standard error%s (%s):\n%s\n", cut.c_str(),
                 dir_.c_str(), log.c_str());
    std::fflush(stderr);
  }
}

size_t LongestLine(const std::string& log) {
  size_t longest = 0;
  for (size_t pos = 0; pos < log.size();) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    longest = std::max(longest, end - pos);
    pos = end + 1;
  }
  return longest;
}

}  // namespace testsupport
