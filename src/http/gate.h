// A cap on requests that take much memory or time at once (dumps, reports,
// listings of a whole portal, file uploads): beyond the cap a request waits
// briefly for a place, then is refused, so a burst of them cannot take the
// process down while every other request goes on unhindered.
//
// The places are shared out among parties (a portal, the built-in "system"
// caller, the requests without credentials):
// - one caller (a portal, or one client address without credentials) holds a
//   quarter of them at most, and requests without credentials together half;
//   a request beyond its share (the places its party holds and those its
//   requests wait for) is refused at once, as its party's own (the caller is
//   to slow down);
// - a quarter of the places (at least one) is kept for parties that hold
//   none: a party that holds some takes a place only while that many stay
//   free, so however many places some parties hold, a party with none finds
//   one unless as many other parties with none came first;
// - a place given back goes to the waiter whose party holds the fewest, in
//   turn among equals;
// - the built-in caller has one place of its own beyond the cap, for when
//   the shared places refuse it.
// A waiting request holds no thread: it is told of its place through a
// callback, or cancels its wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace http {

class HeavyGate {
 public:
  // limit: shared places at once (0: no cap); wait: how long a request
  // waits for one.
  HeavyGate(size_t limit, std::chrono::milliseconds wait);
  ~HeavyGate();
  HeavyGate(const HeavyGate&) = delete;
  HeavyGate& operator=(const HeavyGate&) = delete;

  // Who asks for a place: a caller's key (its portal, or its client address
  // when it gave no credentials), whether it gave none, and whether it is
  // the built-in caller.
  struct Caller {
    std::string key;
    bool anonymous = false;
    bool system = false;
  };

  // A place, held until the last copy of the token is dropped (the gate
  // outlives every token).
  using Place = std::shared_ptr<void>;
  // Told of a place that came free for a waiting request; runs on the thread
  // that gave a place back, outside the gate's lock.
  using Granted = std::function<void(Place)>;

  enum class Outcome : uint8_t { kPlaced, kQueued, kRefused };
  struct Entry {
    Outcome outcome = Outcome::kRefused;
    Place place;             // kPlaced
    uint64_t ticket = 0;     // kQueued: for Cancel
    bool own_share = false;  // kRefused: the caller's party holds its share
  };
  // A place at once, or a turn in the queue (granted is called once a place
  // is this request's), or a refusal: at once when the caller's share is
  // full (own_share), or when there is no place and no wait.
  [[nodiscard]] Entry Enter(const Caller& caller, Granted granted);
  // Ends a wait: true when the request was still waiting (it gets no place);
  // false when its place was already granted (the callback has it).
  bool Cancel(uint64_t ticket);
  // Whether the caller's party holds its share now, with what its requests
  // wait for (a wait that ran out is then its own, not the gate's).
  bool OwnShareFull(const Caller& caller) const;
  // A place at once or none, without waiting.
  [[nodiscard]] Place TryEnter(const Caller& caller);

  size_t limit() const { return limit_; }
  // Places one caller may hold at once, requests without credentials
  // together, and the places kept for parties that hold none.
  size_t share() const { return share_; }
  size_t anonymous_share() const { return anonymous_share_; }
  size_t reserve() const { return reserve_; }
  std::chrono::milliseconds wait() const { return wait_; }
  // Shared places in use (the built-in caller's own place not counted).
  size_t InUse() const;
  size_t Waiting() const;

  // A cap from the machine: two places per core, and one per 256 MiB of
  // memory (a file upload holds its body and what it parses), whichever is
  // less, at least 2.
  static size_t DefaultLimit(unsigned cores, uint64_t memory_bytes);

 private:
  struct Waiter {
    uint64_t ticket;
    Caller caller;
    Granted granted;
  };
  // Under the lock: which place the caller may take now (0: none; 1: a
  // shared one; 2: the built-in caller's own one).
  int Fits(const Caller& caller) const;
  bool ShareFull(const Caller& caller) const;
  void Queue(const Caller& caller, int delta);
  Place Take(const Caller& caller, int which);
  void Leave(const Caller& caller, int which);

  const size_t limit_;
  const size_t share_;
  const size_t anonymous_share_;
  const size_t reserve_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  size_t in_use_ = 0;
  size_t anonymous_in_use_ = 0;
  bool system_own_used_ = false;
  uint64_t next_ticket_ = 1;
  std::map<std::string, size_t, std::less<>> held_;    // places per caller key
  std::map<std::string, size_t, std::less<>> queued_;  // waiters per caller key
  size_t anonymous_queued_ = 0;
  std::list<Waiter> waiters_;  // in order of arrival
};

}  // namespace http
