// The open connections of a server, and its bound on them: below the bound
// every new connection is served; near it connections that hold a place
// without using it are closed to make room (see Admit).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "http/connection/state.h"

namespace http {

class ConnectionTable {
 public:
  struct Options {
    size_t max_connections = 0;  // 0: no bound
    // A header counts as slow once it has taken half of this (1 s at most).
    std::chrono::milliseconds header_timeout{10000};
    // The pace every body must keep (0: none), bytes a second.
    uint64_t body_min_rate = 1024;
  };
  explicit ConnectionTable(Options options) : opts_(options) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // A connection's socket is open, or no longer.
  void Opened() { open_.fetch_add(1); }
  void Released() { open_.fetch_sub(1); }
  int Open() const { return open_.load(); }

  void Register(const std::shared_ptr<ConnectionState>& c);
  void Unregister(ConnectionState* c);

  // The stop: every connection that waits for a request closes.
  void CloseIdle();

  // On the acceptor's strand: whether one more connection fits under the
  // bound. Near the bound, connections that wait for a request are closed
  // (the idle ones first, each set longest-waiting first), then connections
  // slow with their body (see BodyEvictionOrder), until a quarter of the
  // bound is free again; a pass that finds nothing to close is not repeated
  // for 100 ms.
  bool Admit();

  // A close asked for near the bound has been done (or found nothing to do).
  void EvictDone() { evicting_.fetch_sub(1); }

 private:
  int Reclaim(int want);
  // Whether a body of which bytes came in nanos comes slower than every body
  // must (any body, when no pace is asked).
  bool BelowBodyPace(uint64_t bytes, int64_t nanos) const;

  const Options opts_;
  std::mutex mu_;
  std::list<TableEntry> entries_;
  std::atomic<int> open_{0};      // connections with an open socket
  std::atomic<int> evicting_{0};  // closes asked for near the bound, not yet done
  // Used only on the acceptor's strand.
  bool reclaim_found_none_ = false;
  std::chrono::steady_clock::time_point next_reclaim_{};
};

}  // namespace http
