// The pool: connections made on demand with their session set-up, leases,
// growth within the server's connection limit, and idle connections beyond
// a small core closed again.
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/conn.h"

namespace db {

using core::Error;
using core::ErrorKind;
using core::Fail;

namespace {

// Session set-up run by the client right after every connect: strict mode so
// that truncation and bad values are errors; zero dates stay allowed. A
// streamed answer reads its rows only as fast as its client takes the bytes:
// a client at the least accepted pace may leave the server's side of a result
// blocked for minutes, longer than the server's default of 60 s for a stalled
// write, so the server waits up to 10 minutes before it drops such a reader.
constexpr const char* kInitCommand =
    "SET SESSION sql_mode = 'STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION', "
    "net_write_timeout = 600";

// TCP keepalive on a connection to a server on another host: a link that
// goes silent (the server's host frozen, the network cut) is found dead
// after about a minute instead of at the read timeout.
constexpr int kKeepIdleS = 30;
constexpr int kKeepIntervalS = 10;
constexpr int kKeepProbes = 3;

void KeepAlive(MYSQL* m) {
  const int fd = static_cast<int>(mysql_get_socket(m));
  if (fd < 0) return;
  // Best effort: a socket that refuses the options is served as before.
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
}

// The connection's texts compare as the tables' keys do (the collation of
// every text column that holds a key): a text the statement compares with
// another of its own, and a column of a table it makes, agree with the
// stored keys.
constexpr const char* kSetNames = "SET NAMES utf8mb4 COLLATE utf8mb4_uca1400_as_ci";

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
  mysql_options(m, MYSQL_INIT_COMMAND, kSetNames);
  // A lock wait bounded per statement (a unit that meets it runs again), and
  // a transaction left idle (its client frozen or cut off) ended by the server.
  std::string init = std::string(kInitCommand) +
                     ", innodb_lock_wait_timeout = " + std::to_string(std::max(p.lock_wait_s, 0));
  if (p.idle_tx_s > 0) init += ", idle_transaction_timeout = " + std::to_string(p.idle_tx_s);
  mysql_options(m, MYSQL_INIT_COMMAND, init.c_str());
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
  if (p.port >= 1) KeepAlive(m);
  return conn;
}

// ---------------------------------------------------------------------------
// Pool.

using SteadyClock = std::chrono::steady_clock;

namespace {

// The connection a thread keeps for its next statement (thread_affinity):
// published atomically, so that the pool can take it back from any thread
// (whoever exchanges it out owns it).
struct KeptSlot {
  std::atomic<Conn*> conn{nullptr};
  std::atomic<bool> thread_gone{false};  // its thread has ended
  std::atomic<bool> pool_gone{false};    // its pool has ended
};

// A thread's slots, one per pool it used; a thread that ends leaves its
// connection to the pool.
struct ThreadSlots {
  struct Entry {
    uint64_t pool;
    std::shared_ptr<KeptSlot> slot;
  };
  std::vector<Entry> entries;
  ~ThreadSlots() {
    for (auto& e : entries) e.slot->thread_gone.store(true);
  }
};
thread_local ThreadSlots t_slots;

// The connection pinned to this thread by Pool::Pin, while the pin lasts
// (out on lease while conn is null).
struct PinnedConn {
  uint64_t pool = 0;
  bool active = false;
  std::unique_ptr<Conn> conn;
};
thread_local PinnedConn t_pinned;
std::atomic<uint64_t> g_next_pool_id{1};

int64_t SteadyNanos(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// A thread's bound on one pool (see Bound): armed while a Bound lives on
// the thread, cut by the pool's watchdog when its deadline passes.
struct BoundSlot {
  std::mutex mu;
  // The deadline (steady clock, ns) while armed and not yet cut; 0 otherwise.
  std::atomic<int64_t> deadline{0};
  std::atomic<bool> thread_gone{false};
  std::atomic<bool> pool_gone{false};
  // Set by the owner before the bound is armed.
  Bound::Kind kind = Bound::Kind::kStrict;
  std::atomic<int64_t> within_ns{0};  // kUnlessAlive: how far an answered probe moves the deadline
  // Owner thread only.
  bool active = false;
  // Under mu: the work was cut off; the thread's leases, each with a
  // descriptor of its socket duplicated for the watch (the client library
  // closes its own at a lost connection, and that number may then be given
  // to any other socket of the process; the duplicate stays this socket's
  // until it is taken out of the list).
  bool cut = false;
  struct Watched {
    const Conn* conn;
    int fd;
  };
  std::vector<Watched> sockets;
  // Under mu: takes the lease out of the watch (false: it was not in it).
  bool Unwatch(const Conn* conn) {
    auto it = std::find_if(sockets.begin(), sockets.end(),
                           [conn](const Watched& w) { return w.conn == conn; });
    if (it == sockets.end()) return false;
    if (it->fd >= 0) ::close(it->fd);
    sockets.erase(it);
    return true;
  }

  bool IsCut() {
    std::lock_guard lk(mu);
    return cut;
  }
  void MarkCut() {
    std::lock_guard lk(mu);
    cut = true;
    deadline.store(0);
  }
};

namespace {

// A thread's bound slots, one per pool it bounded work on.
struct ThreadBounds {
  struct Entry {
    uint64_t pool;
    std::shared_ptr<BoundSlot> slot;
  };
  std::vector<Entry> entries;
  ~ThreadBounds() {
    for (auto& e : entries) e.slot->thread_gone.store(true);
  }
};
thread_local ThreadBounds t_bounds;

// The settings of a connect that must end by the bound's end (whole
// seconds, one at least: the client counts no finer).
ConnParams BoundedConnect(const ConnParams& p, SteadyClock::time_point end) {
  ConnParams bounded = p;
  const auto left = std::chrono::ceil<std::chrono::seconds>(end - SteadyClock::now()).count();
  bounded.connect_timeout_s =
      static_cast<int>(std::clamp<int64_t>(left, 1, std::max(p.connect_timeout_s, 1)));
  return bounded;
}

// The failure of a lease on a thread whose work was cut off.
std::unexpected<Error> CutOff() {
  return Fail(ErrorKind::kUnavailable, "the database did not answer in time");
}

}  // namespace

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
  // The reaper sleeps with no deadline (nothing to close later): a release
  // that gives it something to watch wakes it, no other release does.
  bool reaper_parked = false;
  std::thread reaper;
  // Thread affinity: the slots of the threads that used the pool (under mu),
  // the connections kept in them, and the leases waiting for a connection
  // (while one waits, released connections go to the pool, not to a slot).
  const uint64_t id = g_next_pool_id.fetch_add(1);
  std::vector<std::shared_ptr<KeptSlot>> slots;
  std::atomic<int> kept{0};
  std::atomic<int> waiting{0};
  // The server is a Galera node: 1 yes, 0 no, -1 not known yet.
  std::atomic<int> replicates{-1};
  // Pin asked for a connection to be opened (by the reaper, off the
  // pinning thread); under mu.
  bool want_spare = false;
  // Pin refuses until then (steady clock, ns; 0: it does not).
  std::atomic<int64_t> pins_held_until{0};

  // Bounds (see Bound): the slots of the threads that bounded work (under
  // bound_mu) and the watchdog that cuts those past their deadline, started
  // with the first bound. It sleeps with no deadline once no bound was armed
  // for a while; arming a bound then wakes it.
  std::mutex bound_mu;
  std::condition_variable bound_cv;
  std::vector<std::shared_ptr<BoundSlot>> bound_slots;
  std::thread watchdog;
  bool watchdog_stopping = false;  // under bound_mu
  std::atomic<bool> watchdog_parked{false};
  // The server's probe (kUnlessAlive): asked for by the watchdog, run on a
  // thread of its own (started with the first), the start of the last probe
  // that was answered and of the last that was not (steady clock, ns).
  std::function<bool()> probe;  // true: the server answered
  std::thread prober;
  std::condition_variable probe_cv;
  bool probe_wanted = false;  // under bound_mu
  std::atomic<int64_t> answered_at{0};
  std::atomic<int64_t> unanswered_at{0};

  // This thread's bound slot, made on its first use.
  BoundSlot* ThreadBound() {
    for (auto& e : t_bounds.entries) {
      if (e.pool == id) return e.slot.get();
    }
    auto slot = std::make_shared<BoundSlot>();
    {
      std::lock_guard lk(bound_mu);
      if (watchdog_stopping) return nullptr;
      bound_slots.push_back(slot);
      if (!watchdog.joinable()) watchdog = std::thread([this] { Watch(); });
    }
    std::erase_if(t_bounds.entries,
                  [](const ThreadBounds::Entry& e) { return e.slot->pool_gone.load(); });
    t_bounds.entries.push_back({id, slot});
    return slot.get();
  }

  // This thread's bound while one is armed on it.
  BoundSlot* ActiveBound() {
    for (auto& e : t_bounds.entries) {
      if (e.pool == id) return e.slot->active ? e.slot.get() : nullptr;
    }
    return nullptr;
  }

  void Arm(BoundSlot& b, std::chrono::milliseconds within) {
    b.deadline.store(SteadyNanos(SteadyClock::now() + within));
    // Sequentially consistent with the watchdog's parking: it sees this
    // deadline in its last look, or this thread sees it parked.
    if (watchdog_parked.load()) {
      std::lock_guard lk(bound_mu);
      bound_cv.notify_one();
    }
  }

  // Cuts the bound off: its leases' sockets are shut under them (a thread
  // waiting in a read wakes with the connection lost). The duplicated
  // descriptors are closed only as they are taken out of the list, under
  // the same lock.
  static void CutSlot(BoundSlot& b, int64_t deadline) {
    std::lock_guard lk(b.mu);
    if (b.deadline.load() != deadline) return;  // disarmed or armed anew meanwhile
    b.cut = true;
    b.deadline.store(0);
    for (const auto& w : b.sockets) ::shutdown(w.fd, SHUT_RDWR);
  }

  // A bound past its deadline d (with bound_mu held): cut off, or for
  // kUnlessAlive moved on once a probe begun after d was answered, cut off
  // once one was not, and a probe asked for meanwhile.
  void Due(BoundSlot& b, int64_t d, int64_t now_ns) {
    {
      std::lock_guard lk(b.mu);
      if (b.kind == Bound::Kind::kUnlessAlive && b.deadline.load() == d &&
          unanswered_at.load() <= d) {
        if (answered_at.load() > d) {
          b.deadline.store(now_ns + b.within_ns.load());
          return;
        }
        if (!probe_wanted) {
          probe_wanted = true;
          if (!prober.joinable()) prober = std::thread([this] { Probe(); });
          probe_cv.notify_one();
        }
        return;
      }
    }
    CutSlot(b, d);
  }

  void Probe() {
    std::unique_lock lk(bound_mu);
    while (!watchdog_stopping) {
      if (!probe_wanted) {
        probe_cv.wait(lk);
        continue;
      }
      probe_wanted = false;
      lk.unlock();
      const int64_t start = SteadyNanos(SteadyClock::now());
      const bool answered = probe();
      lk.lock();
      (answered ? answered_at : unanswered_at).store(start);
    }
  }

  void Watch() {
    // How often armed bounds are looked at, and how long the watchdog goes
    // on looking after the last one was seen armed.
    constexpr std::chrono::milliseconds kTick{20};
    constexpr std::chrono::seconds kParkAfter{2};
    std::unique_lock lk(bound_mu);
    auto last_armed = SteadyClock::now();
    while (!watchdog_stopping) {
      const auto now = SteadyClock::now();
      const int64_t now_ns = SteadyNanos(now);
      bool armed = false;
      for (auto it = bound_slots.begin(); it != bound_slots.end();) {
        BoundSlot& b = **it;
        if (const int64_t d = b.deadline.load(); d != 0) {
          armed = true;
          if (d <= now_ns) Due(b, d, now_ns);
        }
        it = b.thread_gone.load() ? bound_slots.erase(it) : std::next(it);
      }
      if (armed) last_armed = now;
      if (now - last_armed < kParkAfter) {
        bound_cv.wait_for(lk, kTick);
        continue;
      }
      watchdog_parked.store(true);
      const bool any = std::any_of(bound_slots.begin(), bound_slots.end(),
                                   [](const auto& b) { return b->deadline.load() != 0; });
      if (!any && !watchdog_stopping) bound_cv.wait(lk);
      watchdog_parked.store(false);
      last_armed = SteadyClock::now();
    }
  }

  void StopWatchdog() {
    {
      std::lock_guard lk(bound_mu);
      watchdog_stopping = true;
      for (auto& b : bound_slots) b->pool_gone.store(true);
    }
    bound_cv.notify_all();
    probe_cv.notify_all();
    if (watchdog.joinable()) watchdog.join();
    if (prober.joinable()) prober.join();
  }

  // This thread's slot, made on its first use; null when stopping.
  KeptSlot* ThreadSlot() {
    for (auto& e : t_slots.entries) {
      if (e.pool == id) return e.slot.get();
    }
    auto slot = std::make_shared<KeptSlot>();
    {
      std::lock_guard lk(mu);
      if (stopping) return nullptr;
      slots.push_back(slot);
      // A reaper parked with nothing to watch must sweep the slots from now
      // on: a connection this thread keeps never passes through the idle
      // list, and no release would wake it.
      if (reaper_parked) {
        reaper_parked = false;
        reaper_cv.notify_one();
      }
    }
    std::erase_if(t_slots.entries,
                  [](const ThreadSlots::Entry& e) { return e.slot->pool_gone.load(); });
    t_slots.entries.push_back({id, slot});
    return slot.get();
  }

  // The connection this thread kept, if any.
  std::unique_ptr<Conn> TakeOwn() {
    KeptSlot* slot = ThreadSlot();
    if (!slot || slot->conn.load(std::memory_order_relaxed) == nullptr) return nullptr;
    Conn* c = slot->conn.exchange(nullptr);
    if (c) kept.fetch_sub(1);
    return std::unique_ptr<Conn>(c);
  }

  // Keeps a released connection on this thread; false (conn untouched) when
  // the slot is taken or a lease waits for a connection.
  bool Keep(std::unique_ptr<Conn>& conn) {
    if (waiting.load() > 0) return false;
    KeptSlot* slot = ThreadSlot();
    if (!slot) return false;
    Conn* expected = nullptr;
    kept.fetch_add(1);
    if (!slot->conn.compare_exchange_strong(expected, conn.get())) {
      kept.fetch_sub(1);
      return false;
    }
    Conn* raw = conn.release();
    // A lease that began to wait meanwhile may have looked at the slots
    // before this one was filled: give it to the pool instead.
    if (waiting.load() > 0) {
      expected = raw;
      if (slot->conn.compare_exchange_strong(expected, nullptr)) {
        kept.fetch_sub(1);
        conn.reset(raw);
        return false;
      }
    }
    return true;
  }

  // A connection kept on any thread; with mu held.
  std::unique_ptr<Conn> TakeKept() {
    for (auto& slot : slots) {
      // Sequentially consistent with Keep: a waiting lease sees a kept
      // connection, or the keeper sees the lease waiting.
      if (slot->conn.load() == nullptr) continue;
      if (Conn* c = slot->conn.exchange(nullptr)) {
        kept.fetch_sub(1);
        return std::unique_ptr<Conn>(c);
      }
    }
    return nullptr;
  }

  // With mu held: the connections of ended threads go to the pool, and
  // beyond the core a kept one that sat idle `after` is closed (into closing).
  void SweepSlots(int core, std::chrono::milliseconds after, SteadyClock::time_point now,
                  std::vector<std::unique_ptr<Conn>>& closing) {
    for (auto it = slots.begin(); it != slots.end();) {
      KeptSlot& slot = **it;
      const bool gone = slot.thread_gone.load();
      if (!gone && (open <= core || slot.conn.load(std::memory_order_relaxed) == nullptr)) {
        ++it;
        continue;
      }
      std::unique_ptr<Conn> c(slot.conn.exchange(nullptr));
      if (c) {
        kept.fetch_sub(1);
        if (open > core && now - c->released >= after) {
          closing.push_back(std::move(c));
          --open;
        } else if (gone) {
          const auto since = c->released;
          idle.push_front(Idle{std::move(c), since});
        } else {
          // Still fresh: back to its thread unless it kept another meanwhile.
          Conn* expected = nullptr;
          kept.fetch_add(1);
          if (slot.conn.compare_exchange_strong(expected, c.get())) {
            c.release();
          } else {
            kept.fetch_sub(1);
            const auto since = c->released;
            idle.push_back(Idle{std::move(c), since});
          }
        }
      }
      it = gone ? slots.erase(it) : std::next(it);
    }
  }

  // On the pool's end: every kept connection closes (into closing).
  void DropSlots(std::vector<std::unique_ptr<Conn>>& closing) {
    std::lock_guard lk(mu);
    for (auto& slot : slots) {
      slot->pool_gone.store(true);
      if (Conn* c = slot->conn.exchange(nullptr)) closing.emplace_back(c);
    }
    slots.clear();
  }

  // Closes idle connections beyond the core once they have sat idle for the
  // set time; sleeps until the oldest one is due.
  void Reap(int core, std::chrono::milliseconds after, bool affinity,
            const std::function<std::unique_ptr<Conn>()>& make_spare) {
    // Kept connections are looked at this often.
    constexpr std::chrono::seconds kSweepEvery{1};
    std::unique_lock lk(mu);
    while (!stopping) {
      if (want_spare) {
        want_spare = false;
        if (open < limit) {
          ++open;
          lk.unlock();
          std::unique_ptr<Conn> c = make_spare();
          lk.lock();
          if (c) {
            c->released = SteadyClock::now();
            const auto since = c->released;
            idle.push_back(Idle{std::move(c), since});
          } else {
            --open;
          }
          cv.notify_one();
        }
        continue;
      }
      const auto now = SteadyClock::now();
      std::vector<std::unique_ptr<Conn>> closing;
      if (affinity) {
        const size_t before = idle.size();
        SweepSlots(core, after, now, closing);
        if (idle.size() > before) cv.notify_all();
      }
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
      if (affinity && !slots.empty()) {
        auto until = now + kSweepEvery;
        if (open > core && !idle.empty()) until = std::min(until, idle.front().since + after);
        reaper_cv.wait_until(lk, until);
      } else if (open > core && !idle.empty()) {
        // A later release lands behind the oldest: the deadline stands.
        reaper_cv.wait_until(lk, idle.front().since + after);
      } else {
        reaper_parked = true;
        reaper_cv.wait(lk);
        reaper_parked = false;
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
  impl_->StopWatchdog();
  std::vector<std::unique_ptr<Conn>> closing;
  impl_->DropSlots(closing);
}

Result<std::unique_ptr<Pool>> Pool::Open(ConnParams params) {
  auto zone = core::LocateZone(params.time_zone);
  if (!zone) return Fail(zone.error());
  std::unique_ptr<Pool> pool(new Pool(std::move(params)));
  pool->zone_ = *zone;
  Impl* impl = pool->impl_.get();
  const int core = pool->params_.pool_core;
  const std::chrono::milliseconds after(pool->params_.idle_close_ms);
  const bool affinity = pool->params_.thread_affinity;
  // Connections that Pin asks for are opened on the reaper's thread.
  Pool* raw = pool.get();
  auto make_spare = [raw]() -> std::unique_ptr<Conn> {
    auto c = Connect(raw->params_);
    if (!c) return nullptr;
    raw->LearnServerLimit(**c);
    return std::move(*c);
  };
  // The probe of a server that left bounded work unanswered: a fresh
  // connection and a ping, each given a few seconds. A refusal is an answer
  // too (a server that is down ends its connections' statements itself);
  // only silence counts as a stall.
  impl->probe = [raw]() -> bool {
    constexpr int kProbeTimeoutS = 2;
    ConnParams p = raw->params_;
    p.connect_timeout_s = kProbeTimeoutS;
    p.rw_timeout_s = kProbeTimeoutS;
    const auto start = SteadyClock::now();
    auto c = Connect(p);
    if (c && (*c)->Ping()) return true;
    return SteadyClock::now() - start < std::chrono::milliseconds(kProbeTimeoutS * 1000 * 3 / 4);
  };
  impl->reaper = std::thread(
      [impl, core, after, affinity, make_spare] { impl->Reap(core, after, affinity, make_spare); });
  return pool;
}

Pool::Stats Pool::stats() const {
  std::lock_guard lk(impl_->mu);
  return Stats{impl_->open, static_cast<int>(impl_->idle.size()) + impl_->kept.load(),
               impl_->limit};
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

bool Pool::Pin() {
  if (t_pinned.active) return false;
  if (const int64_t held = impl_->pins_held_until.load(std::memory_order_relaxed); held != 0) {
    if (SteadyNanos(SteadyClock::now()) < held) return false;
    impl_->pins_held_until.store(0, std::memory_order_relaxed);
  }
  std::unique_ptr<Conn> c;
  if (params_.thread_affinity) c = impl_->TakeOwn();
  if (!c) {
    std::unique_lock lk(impl_->mu);
    if (impl_->stopping || impl_->waiting.load() > 0) return false;
    if (impl_->idle.empty()) {
      // The pinning thread never waits for a connection to open (a server
      // that does not answer would hold it for the connect timeout): the
      // reaper opens one for a later pin.
      if (impl_->open < impl_->limit && !impl_->want_spare) {
        impl_->want_spare = true;
        impl_->reaper_cv.notify_one();
      }
      return false;
    }
    c = std::move(impl_->idle.back().conn);
    impl_->idle.pop_back();
  }
  t_pinned.pool = impl_->id;
  t_pinned.active = true;
  t_pinned.conn = std::move(c);
  return true;
}

void Pool::Unpin() {
  if (!t_pinned.active || t_pinned.pool != impl_->id) return;
  t_pinned.active = false;
  if (t_pinned.conn) Release(std::move(t_pinned.conn));
}

void Pool::HoldPins(std::chrono::milliseconds for_how_long) {
  impl_->pins_held_until.store(SteadyNanos(SteadyClock::now() + for_how_long),
                               std::memory_order_relaxed);
}

Bound::Bound(Pool& pool, std::chrono::milliseconds within, Kind kind) {
  BoundSlot* b = pool.impl_->ThreadBound();
  if (b == nullptr || b->active) return;
  slot_ = b;
  b->active = true;
  {
    std::lock_guard lk(b->mu);
    b->kind = kind;
  }
  b->within_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(within).count());
  pool.impl_->Arm(*b, within);
}

Bound::~Bound() {
  if (slot_ == nullptr) return;
  std::lock_guard lk(slot_->mu);
  slot_->deadline.store(0);
  slot_->cut = false;
  for (const auto& w : slot_->sockets) {
    if (w.fd >= 0) ::close(w.fd);
  }
  slot_->sockets.clear();
  slot_->active = false;
}

bool Bound::Cut() const { return slot_ != nullptr && slot_->IsCut(); }

bool Pool::Usable(Conn& c, bool check_all) {
  // A connection back from recent use is taken as it is: a statement that
  // meets a broken one is retried where it can be. One that sat idle a while
  // (the server may have closed it) is looked at first.
  const bool check = check_all || SteadyClock::now() - c.released >= kCheckAfterIdle;
  return !check || c.LooksAlive();
}

void Pool::Drop(std::unique_ptr<Conn> c) {
  c.reset();  // closed outside the lock
  std::lock_guard lk(impl_->mu);
  --impl_->open;
  impl_->cv.notify_one();
}

Result<std::unique_ptr<Conn>> Pool::Acquire(bool check_all) {
  BoundSlot* b = impl_->ActiveBound();
  if (b == nullptr) return Lend(check_all, nullptr);
  if (b->IsCut()) return CutOff();
  auto c = Lend(check_all, b);
  if (!c) return c;
  // Watched from now until its release: cut off with the rest at the deadline.
  const int fd = ::dup(mysql_get_socket((*c)->handle()));
  {
    std::lock_guard lk(b->mu);
    if (!b->cut) {
      b->sockets.push_back({c->get(), fd});
      return c;
    }
  }
  if (fd >= 0) ::close(fd);
  Drop(std::move(*c));
  return CutOff();
}

Result<std::unique_ptr<Conn>> Pool::Lend(bool check_all, BoundSlot* b) {
  if (t_pinned.active && t_pinned.pool == impl_->id && t_pinned.conn) {
    std::unique_ptr<Conn> c = std::move(t_pinned.conn);
    if (Usable(*c, check_all)) return c;
    Drop(std::move(c));
  }
  if (params_.thread_affinity) {
    if (auto own = impl_->TakeOwn()) {
      if (Usable(*own, check_all)) return own;
      Drop(std::move(own));
    }
  }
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
    // Bounded work: no wait at all (kNoWait), or none past the bound (kStrict).
    std::optional<SteadyClock::time_point> bound_end;
    if (b != nullptr && b->kind != Bound::Kind::kUnlessAlive) {
      const int64_t d = b->deadline.load();
      if (b->kind == Bound::Kind::kNoWait || d == 0 || SteadyNanos(SteadyClock::now()) >= d) {
        lk.unlock();
        b->MarkCut();
        return CutOff();
      }
      bound_end = SteadyClock::time_point(std::chrono::nanoseconds(d));
    }
    if (may_connect && impl_->open < impl_->limit) {
      ++impl_->open;
      lk.unlock();
      unsigned err_no = 0;
      // A connect that must end with the bound; under kUnlessAlive one that
      // is not answered within the bound's time has met a stalled server.
      std::optional<SteadyClock::time_point> connect_end = bound_end;
      if (b != nullptr && !bound_end) {
        connect_end = SteadyClock::now() + std::chrono::nanoseconds(b->within_ns.load());
      }
      auto c = connect_end ? Connect(BoundedConnect(params_, *connect_end), &err_no)
                           : Connect(params_, &err_no);
      if (c) {
        LearnServerLimit(**c);
        return c;
      }
      lk.lock();
      --impl_->open;
      impl_->cv.notify_one();
      if (bound_end && SteadyClock::now() >= *bound_end) {
        // It gave up at the bound's end.
        lk.unlock();
        b->MarkCut();
        return CutOff();
      }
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
    // Every connection is in use: take one kept by a thread, else wait, but
    // not forever.
    if (params_.thread_affinity) {
      impl_->waiting.fetch_add(1);
      if (auto c = impl_->TakeKept()) {
        impl_->waiting.fetch_sub(1);
        lk.unlock();
        if (Usable(*c, check_all)) return c;
        c.reset();
        lk.lock();
        --impl_->open;
        continue;
      }
    }
    const bool expired = impl_->cv.wait_until(lk, bound_end ? std::min(deadline, *bound_end)
                                                            : deadline) == std::cv_status::timeout;
    if (params_.thread_affinity) impl_->waiting.fetch_sub(1);
    if (bound_end && SteadyClock::now() >= *bound_end) {
      lk.unlock();
      b->MarkCut();
      return CutOff();
    }
    if (expired) timed_out = true;
    may_connect = true;
  }
}

void Pool::Release(std::unique_ptr<Conn> conn, bool reusable) {
  // A lease of bounded work leaves the watch; cut off, its connection was
  // shut under it and is closed, whatever its last statement made of it.
  bool shut = false;
  if (conn) {
    if (BoundSlot* b = impl_->ActiveBound()) {
      std::lock_guard lk(b->mu);
      shut = b->Unwatch(conn.get()) && b->cut;
    }
    if (shut) NoteTrouble(Trouble::kUnavailable);
  }
  if (conn && !conn->broken() && !conn->refused() && !shut && reusable) {
    conn->released = SteadyClock::now();
    if (t_pinned.active && t_pinned.pool == impl_->id && !t_pinned.conn) {
      t_pinned.conn = std::move(conn);
      return;
    }
    if (params_.thread_affinity && impl_->Keep(conn)) return;
    std::lock_guard lk(impl_->mu);
    const auto since = conn->released;
    impl_->idle.push_back(Impl::Idle{std::move(conn), since});
    if (impl_->reaper_parked && impl_->open > params_.pool_core) {
      impl_->reaper_parked = false;
      impl_->reaper_cv.notify_one();
    }
  } else {
    conn.reset();
    std::lock_guard lk(impl_->mu);
    --impl_->open;
  }
  impl_->cv.notify_one();
}

void Pool::ReleaseRolledBack(std::unique_ptr<Conn> conn) {
  const bool ended = !conn->broken() && conn->Simple("ROLLBACK").has_value();
  Release(std::move(conn), ended);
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

// A failure handed to the caller, noted as trouble when it is a cause of
// the database's (IsDatabaseCause): busy when the statement waited out its
// lock wait or lost a deadlock (rows held by others; it changed nothing),
// else unavailable (not reached, a privilege or the login refused the
// service's user, a missing table or column, a read-only or full server).
// A value the server refused is left to the caller.
std::unexpected<Error> Unreached(Error err) {
  if (IsDatabaseCause(err)) NoteCause(err);
  return std::unexpected<Error>(std::move(err));
}

// Runs a statement on a pooled connection. When it fails on a connection
// that turns out broken (the server closed it while it sat in the pool),
// it runs once more on a connection that is checked first, but only when it
// cannot have taken effect: it did not reach the server, or it only reads
// (read). A statement that may write (writes) is sent only on a connection
// looked at first, so that one the server closed meanwhile is mostly found
// before the statement goes rather than after (over TLS the look cannot see
// a close: records may be pending, so the connection is taken as alive);
// once it went, a connection lost before its answer leaves its outcome
// unknown.
template <class Fn>
Status WithConn(Pool& pool, bool read, bool writes, Fn&& fn) {
  for (int attempt = 0;; ++attempt) {
    auto c = pool.Acquire(attempt > 0 || writes);
    if (!c) return Unreached(std::move(c.error()));
    Lease lease(pool, std::move(*c));
    const bool was_used = lease->used();
    bool retry = false;
    bool ran = false;
    // A connection that last ran a transaction has autocommit off.
    Status st = lease->Autocommit(true);
    if (st) {
      ran = true;
      st = fn(*lease, &retry);
    } else {
      retry = was_used && lease->broken();  // nothing of the statement ran
    }
    if (st) return st;
    if (writes && ran && lease->AnswerLost()) {
      // Sent, and its connection lost (dropped, or shut by a bound) before
      // the answer came: the server may have run and committed it.
      return Fail(UnknownOutcome(st.error()));
    }
    if (writes && ran && FailedAtCommit(st.error())) {
      // A statement run on its own commits on its own: one that may write,
      // went, and whose commit failed may have been stored (a read stored
      // nothing). Never run again, never a refusal; the connection is pooled
      // again only once a rollback leaves it known.
      pool.ReleaseRolledBack(lease.Take());
      return Fail(UnknownOutcome(st.error()));
    }
    if (attempt > 0 || (!retry && !(read && was_used && lease->broken()))) {
      return Unreached(std::move(st.error()));
    }
  }
}

}  // namespace

Result<ExecResult> Pool::Exec(std::string_view sql, const Params& params) {
  ExecResult ex;
  const bool read = IsRead(sql);
  Status st = WithConn(*this, read, !read, [&](Conn& c, bool* retry) {
    return c.Run(sql, params, zone_, nullptr, 0, &ex, retry);
  });
  if (!st) return Fail(st.error());
  return ex;
}

Result<Rows> Pool::Query(std::string_view sql, const Params& params) {
  Rows rows;
  const bool read = IsRead(sql);
  Status st = WithConn(*this, read, !read, [&](Conn& c, bool* retry) {
    rows.clear();
    return c.Run(sql, params, zone_, &rows, std::numeric_limits<size_t>::max(), nullptr, retry);
  });
  if (!st) return Fail(st.error());
  return rows;
}

Result<Row> Pool::QueryRow(std::string_view sql, const Params& params) {
  Rows rows;
  const bool read = IsRead(sql);
  Status st = WithConn(*this, read, !read, [&](Conn& c, bool* retry) {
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
  return WithConn(*this, false, !read, [&](Conn& c, bool* retry) {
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
  return WithConn(*this, false, false, [&](Conn& c, bool* retry) {
    const bool was_used = c.used();
    Status st = c.Ping();
    *retry = !st && was_used;
    return st;
  });
}

Status Pool::PrepareOnly(std::string_view sql) {
  return WithConn(*this, true, false,
                  [&](Conn& c, bool* retry) { return c.PrepareOnly(sql, retry); });
}

bool Pool::Replicates(Conn& conn) {
  const int known = impl_->replicates.load(std::memory_order_relaxed);
  if (known >= 0) return known == 1;
  auto on = conn.ServerReplicates();
  // A lost connection tells nothing: asked again next time.
  if (!on) return false;
  impl_->replicates.store(*on ? 1 : 0, std::memory_order_relaxed);
  return *on;
}

Result<std::unique_ptr<Tx>> Pool::Begin(Isolation iso, Start start) {
  for (int attempt = 0;; ++attempt) {
    auto c = Acquire(attempt > 0);
    if (!c) return Unreached(std::move(c.error()));
    Lease lease(*this, std::move(*c));
    const bool was_used = lease->used();
    // Autocommit off (kept so for the connection's next transaction): no
    // statement of the transaction can commit on its own once the server has
    // ended it. Without SESSION the level holds for the next transaction only.
    Status st = lease->Autocommit(false);
    if (st && iso == Isolation::kReadCommitted) {
      st = lease->Simple("SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
    }
    if (st && iso == Isolation::kReadUncommitted) {
      st = lease->Simple("SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED");
    }
    // The causal wait holds for this one statement: the session's later
    // statements do not wait.
    if (st) {
      st = start == Start::kCaughtUp && Replicates(*lease)
               ? lease->Simple("SET STATEMENT wsrep_sync_wait = 1 FOR START TRANSACTION")
               : lease->Simple("START TRANSACTION");
    }
    if (st) {
      st = lease->Simple(kUnitSavepoint);
      // Begun but not usable: it goes back to the pool ended, or is closed.
      if (!st && !lease->broken()) {
        ReleaseRolledBack(lease.Take());
        return Unreached(std::move(st.error()));
      }
    }
    if (st) return std::make_unique<Tx>(*this, lease.Take(), iso);
    // A transaction that began on a connection now lost is gone with it.
    if (attempt > 0 || !was_used || !lease->broken()) return Unreached(std::move(st.error()));
  }
}
}  // namespace db
