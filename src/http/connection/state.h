// What the server sees of one open connection from outside it: where it
// stands in its life, since when, and whose body it reads. The connection's
// own thread writes these; the connection table (stop, the bound) reads them
// from the acceptor's thread, so each is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>

namespace http {

// Where a connection stands.
enum class Phase : uint8_t {
  kHandshake,  // TLS handshake of a new connection
  kFresh,      // new connection, no byte of a request yet
  kIdle,       // kept alive, waiting for the next request
  kHeader,     // a request header is arriving
  kBody,       // a request body is arriving
  kBusy,       // the request is decided on or handled
  kWriting,    // its answer is being written (a streamed one still produced, stopped at a close)
  kLinger,     // refused with its body unread: what the client still sends is dropped
};

// Which connections the table may close near its bound.
enum class Evictable : uint8_t {
  kIdle,     // kept alive, waiting for the next request, or lingering
  kWaiting,  // those, and those waiting for a request header
  kBody,     // one reading a request body
  kAny,      // one in any phase but handled (its party holds beyond its share)
};

// Whether a close asked for near the bound still applies to a connection in
// phase p (same_phase: the phase is still the one the table saw).
inline bool EvictionApplies(Evictable what, Phase p, bool same_phase) {
  switch (what) {
    case Evictable::kIdle:
      return p == Phase::kIdle || p == Phase::kLinger;
    case Evictable::kWaiting:
      return p == Phase::kIdle || p == Phase::kLinger || p == Phase::kFresh ||
             p == Phase::kHandshake || p == Phase::kHeader;
    case Evictable::kBody:
      return p == Phase::kBody && same_phase;
    case Evictable::kAny:
      return p != Phase::kBusy;
  }
  return false;
}

inline int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class ConnectionState;

// The connection table's entry of an open connection; the raw pointer may be
// read under the table's lock only (a connection leaves the table before its
// state ends).
struct TableEntry {
  ConnectionState* raw;
  std::weak_ptr<ConnectionState> weak;
};

class ConnectionState {
 public:
  ConnectionState() : opened(SteadyNanos()) {}
  virtual ~ConnectionState() = default;
  // The stop: a connection with no request under way closes, unless the bytes
  // of a request have already arrived.
  virtual void CloseIfIdle() = 0;
  // Near the connection bound: closes the connection if it is still in a
  // phase that `what` names; one in its body phase only if that phase is
  // still the one that began at `since`.
  virtual void Evict(Evictable what, int64_t since) = 0;

  void SetPhase(Phase p) {
    phase.store(p);
    since.store(SteadyNanos());
  }

  const int64_t opened;  // steady-clock nanoseconds when it was accepted
  std::atomic<Phase> phase{Phase::kFresh};
  std::atomic<int64_t> since{0};  // steady-clock nanoseconds when the phase began
  // Whose connection it is, as the table counts it (a digest of its party's
  // key; whether its caller gave no credentials; whether it counts for no
  // one, as a listed proxy's before a request names its client, or the
  // built-in caller's): its address until a request of it is admitted, then
  // that request's party. Written under the table's lock (see Rekey).
  std::atomic<uint64_t> party_digest{0};
  std::atomic<bool> party_crowd{true};
  std::atomic<bool> party_exempt{false};
  // In the body phase: the bytes read of the request so far, for the pace
  // that eviction sees.
  std::atomic<uint64_t> body_bytes{0};
  // Its socket is being closed (over TLS close_notify may take a while): a
  // place already on its way out, which the table never picks to make room.
  std::atomic<bool> leaving{false};

 private:
  friend class ConnectionTable;
  std::list<TableEntry>::iterator slot_;
  bool registered_ = false;
};

}  // namespace http
