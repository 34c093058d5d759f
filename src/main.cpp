// The service process: flags, configuration, database, routes, background
// tasks, serving, and the graceful stop on an interrupt.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clog/clog.h"
#include "config/config.h"
#include "core/context.h"
#include "core/executor.h"
#include "core/machine_limits.h"
#include "core/time.h"
#include "database/start_wait.h"
#include "db/db.h"
#include "db/transaction.h"
#include "flags.h"
#include "http/connection/table.h"
#include "http/envelope.h"
#include "http/gate.h"
#include "http/handlers/env.h"
#include "http/request_log.h"
#include "http/router.h"
#include "http/server.h"
#include "start_database.h"
#include "start_limits.h"
#include "tasks/background.h"

namespace {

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

// A whole number from the environment; the default when the variable is
// unset, empty or not a number.
uint64_t EnvCount(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
  if (ec != std::errc() || *end != '\0') return def;
  return n;
}

// Raises the soft limit of open files to the hard one and returns the limit
// now in force.
uint64_t RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return uint64_t{1} << 20;
  return lim.rlim_cur;
}

// I/O threads at most by default.
constexpr uint64_t kMaxIoThreads = 32;

// The server's deadlines against slow and idle clients and its connection
// bound, kept below the file limit with room for the database pool, the
// pipes and the logs. The environment variables shorten them for tests.
void ServerLimitsFromEnv(http::ServerOptions& so, uint64_t file_limit, int pool_size,
                         const core::MachineLimits& machine) {
  // The database pool, the pipes, spool files and logs (256), and the
  // refused connections answered beyond the bound.
  const uint64_t reserve =
      static_cast<uint64_t>(pool_size) + 256 + http::ConnectionTable::kRefusalRoom;
  so.max_connections = file_limit > reserve + 64 ? file_limit - reserve : 64;
  so.max_connections = EnvCount("VANTU_MAX_CONNECTIONS", so.max_connections);
  so.header_timeout = EnvMillis("VANTU_HEADER_TIMEOUT_MS", so.header_timeout);
  so.idle_timeout = EnvMillis("VANTU_IDLE_TIMEOUT_MS", so.idle_timeout);
  so.body_window = EnvMillis("VANTU_BODY_WINDOW_MS", so.body_window);
  so.body_min_rate = EnvCount("VANTU_BODY_MIN_RATE", so.body_min_rate);
  so.write_window = EnvMillis("VANTU_WRITE_WINDOW_MS", so.write_window);
  so.write_min_rate = EnvCount("VANTU_WRITE_MIN_RATE", so.write_min_rate);
  // Short reads (see the route table) wait on the database on the I/O
  // threads: there are enough of them for lookups to run side by side.
  // The cores the process may use (a container's limit where it is lower).
  const uint64_t cores = std::max(1u, machine.cores);
  const uint64_t by_cores = std::clamp<uint64_t>(4 * cores, 4, kMaxIoThreads);
  // A setting of 0 (or a huge one) would leave no thread or exhaust the process.
  so.io_threads =
      static_cast<int>(std::clamp<uint64_t>(EnvCount("VANTU_IO_THREADS", by_cores), 1, 256));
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

// A short read runs on the I/O thread that read it only while the database
// answers at once: there it waits this long at most, so the other
// connections of the thread wait no longer than that behind it. A lookup of
// a few rows by key takes well under a millisecond; one that has not been
// answered in this time meets a stalled or swamped database. The time counts
// from the request's start on the thread, so it also holds the time the
// thread waits for a core on a busy machine (at a load of five times the
// cores, 200 ms were often passed with the database answering).
constexpr std::chrono::milliseconds kShortReadHere{500};
// Once one gave up its I/O thread, short reads go straight to the work pool
// for this long, so a stalled database costs each I/O thread nothing more.
constexpr std::chrono::milliseconds kShortReadsAwayFor{2000};
// On the work pool a short read waits this long at most; then the database
// counts as unreachable (503 with Retry-After). Short reads take no locks:
// nothing but a stalled database makes them wait this long.
constexpr std::chrono::milliseconds kShortReadBound{5000};

// Any other request may rightly wait long on the database (row locks, large
// files, long reads): once it has waited this long the server is probed on a
// fresh connection, and its statements are cut off (503 with Retry-After)
// only when the server does not answer that either, that is when it has
// stalled; otherwise it waits on, probed again each time this has passed.
constexpr std::chrono::milliseconds kDatabaseStallAfter{5000};

// The credential check made on a request's header (before its body is
// read) only reads the caller's row: like a short read on the work pool it
// waits kShortReadBound at most, then the database counts as unreachable.
class BoundedAdmission final : public http::Admission {
 public:
  BoundedAdmission(std::shared_ptr<http::Admission> inner, db::Pool& pool)
      : inner_(std::move(inner)), pool_(pool) {}
  Plan Look(http::Request& req, const Announced& announced) override {
    return inner_->Look(req, announced);
  }
  bool Check(http::Request& req, http::Reply& reply) override {
    db::Bound bound(pool_, kShortReadBound);
    return inner_->Check(req, reply);
  }
  http::HeavyGate::Caller Party(const http::Request& req) override { return inner_->Party(req); }
  void Busy(http::Request& req, http::Reply& reply, const Shortage& why) override {
    inner_->Busy(req, reply, why);
  }
  http::HeavyGate& Gate() override { return inner_->Gate(); }
  std::string Peer(const std::string& remote_addr) override { return inner_->Peer(remote_addr); }

 private:
  std::shared_ptr<http::Admission> inner_;
  db::Pool& pool_;
};

// Set on the I/O thread when a short read was pinned a connection there,
// until its handler starts.
thread_local bool t_short_read_here = false;

// Serves a short read on the I/O thread under kShortReadHere. When the
// database did not answer in time (its connection was then shut and
// closed), nothing is answered: the request runs again from the start on the
// work pool (it only reads, so running it again changes nothing) and
// answers from there.
void ServeShortReadHere(const http::Router& router, db::Pool& master, http::Request& req,
                        http::Reply& reply) {
  {
    db::Bound bound(master, kShortReadHere, db::Bound::Kind::kNoWait);
    {
      struct Unpin {
        db::Pool& pool;
        ~Unpin() { pool.Unpin(); }
      } unpin{master};
      router.Serve(req, reply);
    }
    if (!bound.Cut()) return;
  }
  master.HoldPins(kShortReadsAwayFor);
  clog::From(req.ctx).LogLazy(clog::Level::kWarn,
                              "database slow to answer: request handed to the work pool",
                              [&req] { return http::RequestFields(req, {}, http::kUriOnly); });
  reply = http::Reply{};
  reply.again_on_pool = true;
  // What the first run learnt of the caller is learnt again, unless the
  // caller was checked on the header (then the handler takes it as found).
  if (!req.caller_checked) {
    req.ctx.user.reset();
    req.ctx.login.clear();
  }
}

// Allocator arenas at most (see main).
constexpr int kMallocArenas = 4;
// Allocations from this size on get mappings of their own (see main).
constexpr int kMallocMmapThreshold = 1 << 20;
// Free memory an arena keeps at its top before it gives it back (see main).
constexpr int kMallocTrimThreshold = 8 << 20;

}  // namespace

int main(int argc, char** argv) {
  // glibc gives threads allocator arenas of their own (up to eight per
  // core), and an arena keeps what is freed in it. Handlers and background
  // jobs run on pools whose threads come and go, so a large job (a meter-read
  // import) leaves its freed memory in whichever arena its thread had, and
  // the next one may land in another: memory grew with every import. Few
  // arenas, shared by all threads (each thread keeps a small cache of its
  // own in front of them), hand the freed memory to the next job.
  mallopt(M_ARENA_MAX, kMallocArenas);
  // Large buffers (request bodies, a file's parsed readings) are mapped on
  // their own and unmapped when freed; left to itself glibc raises this
  // threshold after the first such free and keeps later ones in an arena.
  mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
  // Setting that threshold also fixes the trim threshold at its 128 KiB
  // default: an arena then hands back (and the next allocation faults in
  // again) every free stretch above it, which made the batches of a large
  // file (a few MB each, freed and made again) spend much of their time in
  // page faults. Memory goes back anyway when the work pool falls quiet
  // (malloc_trim).
  mallopt(M_TRIM_THRESHOLD, kMallocTrimThreshold);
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
  // A published token would give anyone who reaches the port the "system" login.
  if (auto st = config::CheckSecrets(*read); !st) clog::Fatal(st.error().message());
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
  const uint64_t file_limit = RaiseFileLimit();
  // Connections are opened as requests need them; many requests may wait on
  // row locks at once, each holding one.
  constexpr int kPoolSize = 900;
  // Seconds a statement waits for a row lock: shortened by tests only.
  const int lock_wait_s = static_cast<int>(
      std::min<uint64_t>(EnvCount("VANTU_LOCK_WAIT_S", db::ConnParams{}.lock_wait_s), 3600));
  // Seconds the server keeps a transaction of the service open while it waits
  // for the service: from the lease and the lock waits, or set by tests.
  const int idle_tx_s = static_cast<int>(std::min<uint64_t>(
      EnvCount("VANTU_IDLE_TX_S",
               static_cast<uint64_t>(
                   config::IdleTransactionLength(cfg, db::LockWaitBudget(lock_wait_s)).count())),
      3600));
  auto pool = app::OpenMaster(cfg, kPoolSize, lock_wait_s, idle_tx_s);
  env->db = pool.get();
  app::CheckDatabase(*pool, EnvMillis("VANTU_SCHEMA_WAIT_MS", database::StartWait{}.bound));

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

  // What the process may take of the machine (a container's limits where
  // they are lower), read once: the limits below are set from it.
  const core::MachineLimits machine = core::MachineLimits::Read();
  // The cap on heavy requests; VANTU_HEAVY_WAIT_MS: how long one waits for a place.
  {
    const size_t cap = cfg.MaxHeavyRequests > 0
                           ? static_cast<size_t>(cfg.MaxHeavyRequests)
                           : http::HeavyGate::DefaultLimit(machine.cores, machine.memory_bytes);
    env->heavy = std::make_shared<http::HeavyGate>(
        cap, EnvMillis("VANTU_HEAVY_WAIT_MS", std::chrono::milliseconds(2000)));
  }

  http::Router router;
  handlers::routes(*env, router);

  http::ServerOptions so;
  // Decided on each request's header, before its body is read: the body
  // limit of its route, its caller, its heavy place and its body's share of
  // the budget.
  {
    handlers::AdmissionLimits limits;
    if (cfg.SmallBodyLimit > 0) limits.small_body = static_cast<uint64_t>(cfg.SmallBodyLimit);
    limits.file_body = so.body_limit;
    auto trusted = http::TrustedProxies::Parse(cfg.TrustedProxies);
    if (!trusted) clog::Fatal(trusted.error().message());
    limits.trusted = std::move(*trusted);
    if (auto st = app::SetBodyLimits(so, cfg, std::max(limits.file_body, limits.small_body),
                                     machine, env->heavy->limit());
        !st) {
      clog::Fatal(st.error().message());
    }
    so.admission = std::make_shared<BoundedAdmission>(
        handlers::admission(*env, router, std::move(limits)), *pool);
  }
  so.addr = cfg.Port;
  so.cert_file = cfg.SSL.Cert;
  so.key_file = cfg.SSL.Key;
  so.tls = !cfg.SSL.Cert.empty() || !cfg.SSL.Key.empty();
  ServerLimitsFromEnv(so, file_limit, kPoolSize, machine);
  app::LogLimits(machine, cfg, so, *env->heavy, file_limit);
  // Once the handlers fall quiet, the memory their requests freed goes back
  // to the system (the arenas keep it otherwise). More is freed after that
  // moment: the caches of work threads that end once idle, and the buffers
  // of database connections that the pool closes after a minute idle. So
  // the arenas are trimmed again once those have gone (a background job,
  // which trims after it), one such pass waiting at a time.
  auto memory_back_due = std::make_shared<std::atomic<int>>(0);
  so.work.on_quiet = [&executor, memory_back_due] {
    malloc_trim(0);
    if (memory_back_due->load() > 0) return;
    for (const auto delay : {std::chrono::seconds(15), std::chrono::seconds(75)}) {
      memory_back_due->fetch_add(1);
      if (!executor.After("memory back", delay, [memory_back_due](std::stop_token) {
            memory_back_due->fetch_sub(1);
            return core::Status{};
          })) {
        memory_back_due->fetch_sub(1);
      }
    }
  };
  // Short reads run on the I/O thread that read them when a database
  // connection is at hand (the thread keeps the one it used last): it is
  // pinned to the thread for the request, so none of its statements waits
  // for a connection there. Otherwise they run on the work pool.
  db::Pool& master = *pool;
  http::Server server(
      so,
      [&router, &master](http::Request& req, http::Reply& reply) {
        if (std::exchange(t_short_read_here, false)) {
          ServeShortReadHere(router, master, req, reply);
          return;
        }
        if (router.Placement(req) == http::Runs::kShortRead) {
          db::Bound bound(master, kShortReadBound);
          router.Serve(req, reply);
          return;
        }
        db::Bound bound(master, kDatabaseStallAfter, db::Bound::Kind::kUnlessAlive);
        router.Serve(req, reply);
      },
      [&router, &master](http::Request& req) {
        switch (router.Placement(req)) {
          case http::Runs::kInline:
            return true;
          case http::Runs::kShortRead:
            if (!master.Pin()) return false;
            t_short_read_here = true;
            return true;
          case http::Runs::kPool:
            break;
        }
        return false;
      });

  // VANTU_PASS_PERIOD_MS (tests): a short period for the leased passes.
  const tasks::Settings task_settings{
      env->cfg, pool.get(), &runtime,
      EnvMillis("VANTU_PASS_PERIOD_MS", std::chrono::milliseconds(0))};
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
  const db::TxStats txs = db::Stats();
  clog::Process().Info("database transactions run again after a deadlock or lock wait timeout",
                       {clog::Int("retries", static_cast<int64_t>(txs.retries)),
                        clog::Int("failed_after_retries", static_cast<int64_t>(txs.exhausted))});
  clog::Printf("Server gracefully stopped");
  return 0;
}
