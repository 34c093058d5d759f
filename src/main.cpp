// The service process: flags, configuration, database, routes, background
// tasks, serving, and the graceful stop on an interrupt.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "clog/clog.h"
#include "config/config.h"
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
  // Threads serving requests: as many requests run at once. More threads than
  // this mostly add contention; the database does the waiting.
  const int kWorkers = std::max(16, 2 * static_cast<int>(std::thread::hardware_concurrency()));
  auto pool = OpenMaster(cfg, kWorkers + 16);
  env->db = pool.get();

  http::Router router;
  handlers::routes(*env, router);

  http::ServerOptions so;
  so.addr = cfg.Port;
  so.cert_file = cfg.SSL.Cert;
  so.key_file = cfg.SSL.Key;
  so.tls = !cfg.SSL.Cert.empty() || !cfg.SSL.Key.empty();
  so.threads = kWorkers;
  http::Server server(so, [&router](http::Request& req, http::Reply& reply) { router.Serve(req, reply); });

  std::thread(tasks::runBackgroundTasks, std::cref(*env)).detach();

  if (auto st = server.Listen(); !st) clog::Fatal("listen: " + st.error().message());

  std::thread watcher([&server, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    clog::Printf("Shutting down server...");
    if (auto st = server.Shutdown(deadline); !st) {
      clog::Fatal("HTTP server shutdown: " + st.error().message());
    }
  });

  server.Run();
  watcher.join();
  clog::Printf("Server gracefully stopped");
  std::fflush(nullptr);
  // Background tasks run on detached threads: end without tearing down
  // shared state under them.
  std::_Exit(0);
}
