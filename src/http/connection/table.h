// The open connections of a server, and its bound on them. Below the bound
// every new connection is served. Near it (seven eighths), connections are
// closed to make room, until a quarter of the bound is free again, in this
// order:
// 1. those idle longest, and those lingering after a refusal;
// 2. those slowest with their header (half the header deadline, 1 s at
//    most);
// 3. those of the parties holding more than their share, whatever their age
//    and pace (but not while handled): the party holding the most first,
//    its newest first;
// 4. those reading a body slower than every body must come (see
//    BodyEvictionOrder).
// The table is shared as the budgets are: one party (an address, an IPv6
// client by its /64; once a request of it is admitted, that request's
// party: a portal, or the client a listed proxy names) holds a quarter of the
// bound at most, and callers without credentials together half. Near the
// bound a new connection of a party that already holds its quarter is taken
// only once its own party makes room (steps 1, 2 and 4 on its own
// connections), never by closing others' connections, and else refused at
// once (429: its own share, or the crowd's half for a caller without
// credentials), as a newcomer within its share is when every place is held
// (503); it is that party's newest. A refused connection is answered while
// kRefusalRoom connections beyond the bound are left for that, else closed. A connection whose
// socket is being closed is never picked: it is on its way out already. A party within its share
// loses nothing to step 3, so its uploads under way are left alone. The
// built-in caller and a listed proxy's connections before a request names
// their client count for no one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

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
  // Whose a connection is (see ConnectionState::party_digest).
  struct Party {
    uint64_t digest = 0;
    bool crowd = true;    // its caller gave no credentials
    bool exempt = false;  // it counts for no one
  };

  explicit ConnectionTable(Options options) : opts_(options) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // A connection's socket is open, or no longer.
  void Opened() { open_.fetch_add(1); }
  void Released() { open_.fetch_sub(1); }
  int Open() const { return open_.load(); }

  // A connection accepted for the party (Admit said yes) enters the table,
  // and leaves it.
  void Register(const std::shared_ptr<ConnectionState>& c, const Party& party);
  void Unregister(ConnectionState* c);
  // On the connection's thread: a request of it was admitted for this party.
  void Rekey(ConnectionState& c, const Party& party);

  // The stop: every connection that waits for a request closes.
  void CloseIdle();

  // On the acceptor's strand: whether a new connection of the party fits
  // under the bound, once room is made near it, and if not, whose share fell
  // short (its party holds its quarter, or every place is held). A pass that
  // closes nothing is not repeated for 100 ms (for new connections of
  // parties within their share and of those beyond it apart).
  enum class Verdict : uint8_t { kTaken, kOwnShare, kFull };
  Verdict Admit(const Party& party);
  // Whether a connection refused by Admit may still be answered (its
  // refusal written, then a linger): up to kRefusalRoom beyond the bound,
  // which the bound keeps below the open-file limit for them.
  static constexpr size_t kRefusalRoom = 64;
  bool RoomToAnswer() const;

  // A close asked for near the bound has been done (or found nothing to do).
  void EvictDone() { evicting_.fetch_sub(1); }

  // Connections the party holds.
  size_t Holds(uint64_t digest) const;

 private:
  struct Holding {
    size_t count = 0;
    bool crowd = false;
  };
  // Under the lock.
  void Count(uint64_t digest, bool crowd, bool exempt, int delta);
  int Reclaim(int want, const Party& newcomer, bool newcomer_over);
  // Whether a body of which bytes came in nanos comes slower than every body
  // must (any body, when no pace is asked).
  bool BelowBodyPace(uint64_t bytes, int64_t nanos) const;
  size_t Quarter() const;
  size_t Half() const;

  const Options opts_;
  mutable std::mutex mu_;
  std::list<TableEntry> entries_;
  std::unordered_map<uint64_t, Holding> holds_;  // connections per party counted
  size_t crowd_ = 0;                             // connections without credentials counted
  std::atomic<int> open_{0};                     // connections with an open socket
  std::atomic<int> evicting_{0};                 // closes asked for near the bound, not yet done
  // Used only on the acceptor's strand: when a pass may run again, for
  // newcomers within their share [0] and beyond it [1].
  std::chrono::steady_clock::time_point next_reclaim_[2]{};
};

}  // namespace http
