// The pool: connections made on demand with their session set-up, leases,
// growth within the server's connection limit, and idle connections beyond
// a small core closed again.
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "db/conn.h"

namespace db {

using core::Error;
using core::ErrorKind;
using core::Fail;

namespace {

// Session set-up run by the client right after every connect: strict mode so
// that truncation and bad values are errors; zero dates stay allowed.
constexpr const char* kInitCommand =
    "SET SESSION sql_mode = 'STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'";

// Connect refusals for lack of room: the server's limit, or the user's
// max_user_connections.
constexpr unsigned kTooManyConnections = 1040;
constexpr unsigned kUserLimitReached = 1226;

// Connections of the server's limit left to other clients (other services,
// administrators, a second instance): a tenth of the limit, at least this many.
constexpr int kServerHeadroomMin = 5;

std::once_flag g_library_once;

// An idle connection is looked at (without a round trip) before it is used
// only when it sat in the pool this long.
constexpr std::chrono::seconds kCheckAfterIdle{2};

}  // namespace

Result<std::unique_ptr<Conn>> Connect(const ConnParams& p, unsigned* err_no) {
  std::call_once(g_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* m = mysql_init(nullptr);
  if (!m) return Fail(ErrorKind::kUnavailable, "failed to connect to the database: out of memory");
  auto conn = std::make_unique<Conn>(m);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(m, MYSQL_INIT_COMMAND, kInitCommand);
  unsigned int ct = static_cast<unsigned>(std::max(p.connect_timeout_s, 1));
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &ct);
  if (p.rw_timeout_s > 0) {
    unsigned int rw = static_cast<unsigned>(p.rw_timeout_s);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &rw);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &rw);
  }
  my_bool no = 0;
  mysql_options(m, MYSQL_OPT_RECONNECT, &no);
  unsigned int proto = p.port < 1 ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  const char* dbname = p.database.empty() ? nullptr : p.database.c_str();
  MYSQL* ok;
  if (p.port < 1) {
    ok = mysql_real_connect(m, nullptr, p.user.c_str(), p.password.c_str(), dbname, 0,
                            p.host.c_str(), CLIENT_MULTI_RESULTS);
  } else {
    ok = mysql_real_connect(m, p.host.c_str(), p.user.c_str(), p.password.c_str(), dbname,
                            static_cast<unsigned>(p.port), nullptr, CLIENT_MULTI_RESULTS);
  }
  if (!ok) {
    if (err_no) *err_no = mysql_errno(m);
    Error e = MakeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    return Fail(ErrorKind::kUnavailable, e.message());
  }
  return conn;
}

// ---------------------------------------------------------------------------
// Pool.

using SteadyClock = std::chrono::steady_clock;

struct Pool::Impl {
  struct Idle {
    std::unique_ptr<Conn> conn;
    SteadyClock::time_point since;
  };

  std::mutex mu;
  std::condition_variable cv;         // a connection came back or a place opened
  std::condition_variable reaper_cv;  // the reaper's wake-up
  std::deque<Idle> idle;              // oldest first; leases take the newest
  int open = 0;                       // idle + leased + being made
  int limit = 1;                      // open connections at most
  bool limit_known = false;           // the server's limit has been read
  bool stopping = false;
  std::thread reaper;

  // Closes idle connections beyond the core once they have sat idle for the
  // set time; sleeps until the oldest one is due.
  void Reap(int core, std::chrono::milliseconds after) {
    std::unique_lock lk(mu);
    while (!stopping) {
      const auto now = SteadyClock::now();
      std::vector<std::unique_ptr<Conn>> closing;
      while (open > core && !idle.empty() && now - idle.front().since >= after) {
        closing.push_back(std::move(idle.front().conn));
        idle.pop_front();
        --open;
      }
      if (!closing.empty()) {
        lk.unlock();
        closing.clear();  // closed outside the lock
        lk.lock();
        cv.notify_all();
        continue;
      }
      if (open > core && !idle.empty()) {
        reaper_cv.wait_until(lk, idle.front().since + after);
      } else {
        reaper_cv.wait(lk);
      }
    }
  }
};

namespace {

// Returns its connection to the pool however the scope is left.
class Lease {
 public:
  Lease(Pool& pool, std::unique_ptr<Conn> c) : pool_(pool), c_(std::move(c)) {}
  ~Lease() {
    if (c_) pool_.Release(std::move(c_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Conn& operator*() { return *c_; }
  Conn* operator->() { return c_.get(); }
  std::unique_ptr<Conn> Take() { return std::move(c_); }

 private:
  Pool& pool_;
  std::unique_ptr<Conn> c_;
};

}  // namespace

Pool::Pool(ConnParams params) : impl_(std::make_unique<Impl>()), params_(std::move(params)) {
  if (params_.pool_size < 1) params_.pool_size = 1;
  if (params_.pool_core < 0) params_.pool_core = 0;
  if (params_.idle_close_ms < 0) params_.idle_close_ms = 0;
  impl_->limit = params_.pool_size;
}

Pool::~Pool() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->reaper_cv.notify_all();
  if (impl_->reaper.joinable()) impl_->reaper.join();
}

Result<std::unique_ptr<Pool>> Pool::Open(ConnParams params) {
  auto zone = core::LocateZone(params.time_zone);
  if (!zone) return Fail(zone.error());
  std::unique_ptr<Pool> pool(new Pool(std::move(params)));
  pool->zone_ = *zone;
  Impl* impl = pool->impl_.get();
  const int core = pool->params_.pool_core;
  const std::chrono::milliseconds after(pool->params_.idle_close_ms);
  impl->reaper = std::thread([impl, core, after] { impl->Reap(core, after); });
  return pool;
}

Pool::Stats Pool::stats() const {
  std::lock_guard lk(impl_->mu);
  return Stats{impl_->open, static_cast<int>(impl_->idle.size()), impl_->limit};
}

void Pool::LearnServerLimit(Conn& conn) {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->limit_known) return;
    impl_->limit_known = true;
  }
  auto max = conn.ServerMaxConnections();
  if (!max) return;  // keep pool_size alone
  const int64_t headroom = std::max<int64_t>(kServerHeadroomMin, *max / 10);
  const int64_t usable = std::max<int64_t>(1, *max - headroom);
  std::lock_guard lk(impl_->mu);
  impl_->limit = static_cast<int>(std::min<int64_t>(params_.pool_size, usable));
}

Result<std::unique_ptr<Conn>> Pool::Acquire(bool check_all) {
  const auto deadline = SteadyClock::now() + std::chrono::seconds(params_.acquire_timeout_s);
  std::unique_lock lk(impl_->mu);
  bool may_connect = true;  // false after the server refused for lack of room, until a release
  bool timed_out = false;
  for (;;) {
    if (!impl_->idle.empty()) {
      std::unique_ptr<Conn> c = std::move(impl_->idle.back().conn);
      const auto since = impl_->idle.back().since;
      impl_->idle.pop_back();
      lk.unlock();
      // A connection back from recent use is taken as it is: a statement
      // that meets a broken one is retried where it can be. One that sat
      // idle a while (the server may have closed it) is looked at first.
      const bool check = check_all || SteadyClock::now() - since >= kCheckAfterIdle;
      if (!check || c->LooksAlive()) return c;
      c.reset();  // closed outside the lock
      lk.lock();
      --impl_->open;
      continue;
    }
    if (may_connect && impl_->open < impl_->limit) {
      ++impl_->open;
      lk.unlock();
      unsigned err_no = 0;
      auto c = Connect(params_, &err_no);
      if (c) {
        LearnServerLimit(**c);
        return c;
      }
      lk.lock();
      --impl_->open;
      impl_->cv.notify_one();
      // No room on the server (other clients hold it): wait for one of ours
      // to come back, when there is one.
      const bool no_room = err_no == kTooManyConnections || err_no == kUserLimitReached;
      if (!no_room || impl_->open == 0 || timed_out) {
        return Fail(c.error());
      }
      may_connect = false;
    }
    if (timed_out) {
      return Fail(core::ErrorKind::kUnavailable,
                  "timed out waiting for a free database connection");
    }
    // Every connection is in use: wait, but not forever.
    if (impl_->cv.wait_until(lk, deadline) == std::cv_status::timeout) timed_out = true;
    may_connect = true;
  }
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  if (conn && !conn->broken()) {
    std::lock_guard lk(impl_->mu);
    impl_->idle.push_back(Impl::Idle{std::move(conn), SteadyClock::now()});
    if (impl_->open > params_.pool_core) impl_->reaper_cv.notify_one();
  } else {
    conn.reset();
    std::lock_guard lk(impl_->mu);
    --impl_->open;
  }
  impl_->cv.notify_one();
}

namespace {

// True for a statement that only reads (SELECT), which may run twice.
bool IsRead(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '('))
    ++i;
  constexpr std::string_view kSelect = "select";
  if (sql.size() - i < kSelect.size()) return false;
  for (size_t k = 0; k < kSelect.size(); ++k) {
    char c = sql[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSelect[k]) return false;
  }
  return true;
}

// Runs a statement on a pooled connection. When it fails on a connection
// that turns out broken (the server closed it while it sat in the pool),
// it runs once more on a connection that is checked first, but only when it
// cannot have taken effect: it did not reach the server, or it only reads.
template <class Fn>
Status WithConn(Pool& pool, bool read, Fn&& fn) {
  for (int attempt = 0;; ++attempt) {
    auto c = pool.Acquire(attempt > 0);
    if (!c) return Fail(c.error());
    Lease lease(pool, std::move(*c));
    const bool was_used = lease->used();
    bool retry = false;
    Status st = fn(*lease, &retry);
    if (st || attempt > 0) return st;
    if (!retry && !(read && was_used && lease->broken())) return st;
  }
}

}  // namespace

Result<ExecResult> Pool::Exec(std::string_view sql, const Params& params) {
  ExecResult ex;
  Status st = WithConn(*this, false, [&](Conn& c, bool* retry) {
    return c.Run(sql, params, zone_, nullptr, 0, &ex, retry);
  });
  if (!st) return Fail(st.error());
  return ex;
}

Result<Rows> Pool::Query(std::string_view sql, const Params& params) {
  Rows rows;
  Status st = WithConn(*this, IsRead(sql), [&](Conn& c, bool* retry) {
    rows.clear();
    return c.Run(sql, params, zone_, &rows, std::numeric_limits<size_t>::max(), nullptr, retry);
  });
  if (!st) return Fail(st.error());
  return rows;
}

Result<Row> Pool::QueryRow(std::string_view sql, const Params& params) {
  Rows rows;
  Status st = WithConn(*this, IsRead(sql), [&](Conn& c, bool* retry) {
    rows.clear();
    return c.Run(sql, params, zone_, &rows, 1, nullptr, retry);
  });
  if (!st) return Fail(st.error());
  if (rows.empty()) return Fail(core::NoRows());
  return std::move(rows.front());
}

Status Database::QueryEach(std::string_view sql, const Params& params, const RowFn& each) {
  auto rows = Query(sql, params);
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) {
    if (auto st = each(row); !st) return st;
  }
  return {};
}

Status Pool::QueryEach(std::string_view sql, const Params& params, const RowFn& each) {
  // Like Query, a read that met a connection the server had closed runs once
  // more, but only before its first row went to each.
  const bool read = IsRead(sql);
  bool handed = false;
  return WithConn(*this, false, [&](Conn& c, bool* retry) {
    const bool was_used = c.used();
    Status run = c.RunEach(
        sql, params, zone_, false,
        [&](Row&& row) -> Status {
          handed = true;
          return each(row);
        },
        retry);
    if (!run && read && was_used && c.broken()) *retry = true;
    if (handed) *retry = false;
    return run;
  });
}

Status Pool::Ping() {
  return WithConn(*this, false, [&](Conn& c, bool* retry) {
    const bool was_used = c.used();
    Status st = c.Ping();
    *retry = !st && was_used;
    return st;
  });
}

Result<std::unique_ptr<Tx>> Pool::Begin() {
  for (int attempt = 0;; ++attempt) {
    auto c = Acquire(attempt > 0);
    if (!c) return Fail(c.error());
    Lease lease(*this, std::move(*c));
    const bool was_used = lease->used();
    Status st = lease->Simple("START TRANSACTION");
    if (st) return std::make_unique<Tx>(*this, lease.Take());
    // A transaction that began on a connection now lost is gone with it.
    if (attempt > 0 || !was_used || !lease->broken()) return Fail(st.error());
  }
}
}  // namespace db
