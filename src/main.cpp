// The service process: flags, configuration, database, routes, background
// tasks, serving, and the graceful stop on an interrupt.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "clog/clog.h"
#include "config/config.h"
#include "core/context.h"
#include "core/executor.h"
#include "core/time.h"
#include "db/db.h"
#include "flags.h"
#include "http/envelope.h"
#include "http/handlers/env.h"
#include "http/router.h"
#include "http/server.h"
#include "tasks/background.h"

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A whole number of milliseconds from the environment; the default when the
// variable is unset, empty, not a number or negative.
std::chrono::milliseconds EnvMillis(const char* name, std::chrono::milliseconds def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), ms);
  if (ec != std::errc() || *end != '\0' || ms < 0) return def;
  return std::chrono::milliseconds(ms);
}

// The runtime record from the environment: the connector pipes' base
// directory (TMPDIR) and the test-only timing knobs.
core::Runtime RuntimeFromEnv() {
  core::Runtime rt;
  if (const char* tmp = std::getenv("TMPDIR")) rt.pipe_base_dir = tmp;
  rt.pipe_wait = EnvMillis("VANTU_PIPE_WAIT_MS", rt.pipe_wait);
  // Milliseconds per minute of mlpp_setcredit_delay: for tests only.
  rt.setcredit_delay_unit = EnvMillis("VANTU_SETCREDIT_DELAY_UNIT_MS", rt.setcredit_delay_unit);
  return rt;
}

// Opens the pool of the "master" database and tests it once.
std::unique_ptr<db::Pool> OpenMaster(const config::Config& cfg, int pool_size) {
  config::DatabaseConfig master;
  if (auto it = cfg.Database.find("master"); it != cfg.Database.end()) master = it->second;
  if (Lower(master.Driver) != "mysql") {
    clog::Fatal("sql: unknown driver \"" + master.Driver + "\" (forgotten import?)");
  }
  db::ConnParams p;
  p.host = master.Host;
  p.port = static_cast<int>(master.Port);
  p.user = master.User;
  p.password = master.Passwd;
  p.database = master.Name;
  p.time_zone = master.TimeZone;
  p.pool_size = pool_size;
  // No statement of the service runs for minutes: a connection that stays
  // silent that long is dead.
  p.rw_timeout_s = 300;
  auto pool = db::Pool::Open(p);
  if (!pool) clog::Fatal(pool.error().message());
  if (auto st = (*pool)->Ping(); !st) clog::Fatal(st.error().message());
  return std::move(*pool);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "vantu-api";
  app::Options opts;
  auto flags = app::ParseFlags(args, program, opts);
  if (flags.outcome != app::FlagResult::Outcome::kRun) {
    std::fputs(flags.message.c_str(), stderr);
    return flags.outcome == app::FlagResult::Outcome::kHelp ? 0 : 2;
  }
  if (opts.version) {
    std::printf("VantuAPI version %s\n  Build date %s\n", std::string(http::kApiVersion).c_str(),
                std::string(http::kBuildDate).c_str());
    return 0;
  }

  // Only the stop watcher takes SIGINT: block it before any thread exists.
  // A shell may have started us with SIGINT ignored; take it back.
  signal(SIGINT, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto read = config::ReadConfig(opts.confFile);
  if (!read) clog::Fatal(read.error().message());
  auto env = std::make_unique<handlers::Env>();
  env->cfg = std::make_shared<const config::Config>(std::move(*read));
  const config::Config& cfg = *env->cfg;
  clog::Init(cfg.Debug);

  if (cfg.FcmToken.empty()) {
    clog::Printf("No FCM token provided, push notifications disabled.");
  }

  if (auto it = cfg.Database.find("master"); it != cfg.Database.end()) {
    auto zone = core::LocateZone(it->second.TimeZone);
    if (zone) core::SetDisplayZone(*zone);
  }
  core::Runtime runtime = RuntimeFromEnv();
  // Connections are opened as requests need them; many requests may wait on
  // row locks at once, each holding one.
  auto pool = OpenMaster(cfg, 900);
  env->db = pool.get();

  // The one executor of background work: tasks, delayed commands, imports.
  core::Executor::Options eo;
  eo.on_failure = [](std::string_view name, std::string_view error) {
    clog::Process().Error("background job failed", {clog::Str("job", name), clog::Err(error)});
  };
  core::Executor executor(std::move(eo));
  runtime.executor = &executor;
  env->runtime = &runtime;
  // Tests only: requests see a clock that started at this instant.
  if (const char* at = std::getenv("VANTU_TEST_NOW"); at != nullptr && *at != '\0') {
    if (auto t = core::ParseRFC3339(at); t) {
      const auto shift = *t - std::chrono::system_clock::now();
      env->clock = [shift] { return std::chrono::system_clock::now() + shift; };
    }
  }

  http::Router router;
  handlers::routes(*env, router);

  http::ServerOptions so;
  so.addr = cfg.Port;
  so.cert_file = cfg.SSL.Cert;
  so.key_file = cfg.SSL.Key;
  so.tls = !cfg.SSL.Cert.empty() || !cfg.SSL.Key.empty();
  http::Server server(
      so, [&router](http::Request& req, http::Reply& reply) { router.Serve(req, reply); },
      [&router](const http::Request& req) { return router.Inline(req); });

  const tasks::Settings task_settings{env->cfg, pool.get(), &runtime};
  tasks::runBackgroundTasks(task_settings);

  if (auto st = server.Listen(); !st) clog::Fatal("listen: " + st.error().message());

  // The stop deadline: 5 s after the interrupt, for the requests and then
  // for the background jobs.
  std::chrono::steady_clock::time_point deadline;
  std::thread watcher([&server, &deadline, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    clog::Printf("Shutting down server...");
    if (auto st = server.Shutdown(deadline); !st) {
      clog::Fatal("HTTP server shutdown: " + st.error().message());
    }
  });

  server.Run();
  watcher.join();
  if (!executor.Stop(deadline)) {
    std::string names;
    for (const auto& n : executor.Running()) names += (names.empty() ? "" : ", ") + n;
    // They cannot be joined: end without waiting for them.
    clog::Fatal("background jobs still running at the stop deadline: " + names);
  }
  clog::Printf("Server gracefully stopped");
  return 0;
}
