/*
 * Hands out a limited number of places and takes them back, keeping the counts under mu_. Enter
 * tries Fits first, then lets ShareFull decide on an immediate refusal, and otherwise queues the
 * request. Take books a place and returns a token; dropping its last copy runs Leave, which frees
 * the place, grants what is free to waiters and calls them once the lock is released. A limit of 0
 * skips the counting.
 */
#include "http/gate.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace http {

namespace {
// Which place a request holds.
constexpr int kNone = 0;
constexpr int kShared = 1;
constexpr int kOwn = 2;  // the built-in caller's own place
}  // namespace

// A limit of 16 gives 4, 8 and 4; a limit of 2 gives 1 for each, as max keeps the divisions from
// ending at 0.
HeavyGate::HeavyGate(size_t limit, std::chrono::milliseconds wait)
    : limit_(limit),
      share_(std::max<size_t>(1, limit / 4)),
      anonymous_share_(std::max<size_t>(1, limit / 2)),
      reserve_(std::max<size_t>(1, limit / 4)),
      wait_(wait) {}

HeavyGate::~HeavyGate() = default;

int HeavyGate::Fits(const Caller& caller) const {
  auto it = held_.find(caller.key);
  const size_t held = it == held_.end() ? 0 : it->second;
  // The party's places: the crowd without credentials is one party here, so
  // that it cannot take the places kept for parties that hold none.
  const size_t party = caller.anonymous ? anonymous_in_use_ : held;
  // The reserve test counts the place about to be taken: with limit 16 and reserve 4, a party
  // holding some may take the twelfth place (16 - 11 - 1 = 4) but not the thirteenth. Testing
  // in_use_ < limit_ first keeps the unsigned subtraction from wrapping.
  const bool shared = in_use_ < limit_ && held < share_ &&
                      (!caller.anonymous || anonymous_in_use_ < anonymous_share_) &&
                      (party == 0 || limit_ - in_use_ - 1 >= reserve_);
  if (shared) return kShared;
  if (caller.system && !system_own_used_) return kOwn;
  return kNone;
}

bool HeavyGate::ShareFull(const Caller& caller) const {
  if (caller.system && !system_own_used_) return false;
  auto count = [&caller](const std::map<std::string, size_t, std::less<>>& m) -> size_t {
    auto it = m.find(caller.key);
    return it == m.end() ? 0 : it->second;
  };
  // With a share of 4, three places held and one request waiting refuse the next.
  if (count(held_) + count(queued_) >= share_) return true;
  return caller.anonymous && anonymous_in_use_ + anonymous_queued_ >= anonymous_share_;
}

bool HeavyGate::OwnShareFull(const Caller& caller) const {
  std::lock_guard lock(mu_);
  return ShareFull(caller);
}

// Only the sign of delta counts: one waiter is added or removed per call.
void HeavyGate::Queue(const Caller& caller, int delta) {
  if (caller.anonymous)
    anonymous_queued_ = delta > 0 ? anonymous_queued_ + 1 : anonymous_queued_ - 1;
  if (delta > 0) {
    ++queued_[caller.key];
    return;
  }
  auto it = queued_.find(caller.key);
  // Keys at zero are erased, so the map does not grow with every caller ever seen.
  if (it != queued_.end() && --it->second == 0) queued_.erase(it);
}

// Needs the lock held and a which that Fits just gave for this caller, as nothing is checked again
// here.
HeavyGate::Place HeavyGate::Take(const Caller& caller, int which) {
  if (which == kOwn) {
    system_own_used_ = true;
  } else {
    ++in_use_;
    if (caller.anonymous) ++anonymous_in_use_;
    ++held_[caller.key];
  }
  // The token's deleter gives the place back; the pointer itself is unused.
  return Place(this, [caller, which](HeavyGate* gate) { gate->Leave(caller, which); });
}

HeavyGate::Entry HeavyGate::Enter(const Caller& caller, Granted granted) {
  Entry entry;
  if (limit_ == 0) {
    entry.outcome = Outcome::kPlaced;
    entry.place = Place(this, [](HeavyGate*) {});
    return entry;
  }
  std::lock_guard lock(mu_);
  if (const int which = Fits(caller); which != kNone) {
    entry.outcome = Outcome::kPlaced;
    entry.place = Take(caller, which);
    return entry;
  }
  if (ShareFull(caller)) {
    entry.own_share = true;
    return entry;
  }
  // Still kRefused by default, with own_share false: the gate had no place, though the party is
  // within its share.
  if (wait_.count() <= 0 || !granted) return entry;
  entry.outcome = Outcome::kQueued;
  entry.ticket = next_ticket_++;
  Queue(caller, +1);
  // Once the lock is released, granted may run on another thread, even before the caller has read
  // the ticket.
  waiters_.push_back(Waiter{entry.ticket, caller, std::move(granted)});
  return entry;
}

HeavyGate::Place HeavyGate::TryEnter(const Caller& caller) {
  auto entry = Enter(caller, nullptr);
  return entry.outcome == Outcome::kPlaced ? std::move(entry.place) : nullptr;
}

// Leave removes a waiter under the same lock when granting, so a request is either cancelled or
// granted, never both.
bool HeavyGate::Cancel(uint64_t ticket) {
  std::lock_guard lock(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->ticket == ticket) {
      Queue(it->caller, -1);
      waiters_.erase(it);
      return true;
    }
  }
  return false;
}

void HeavyGate::Leave(const Caller& caller, int which) {
  // Callbacks wait until the lock is released: one that drops its place at once enters Leave
  // again, which locks mu_ itself.
  std::vector<std::pair<Granted, Place>> served;
  {
    std::lock_guard lock(mu_);
    if (which == kOwn) {
      system_own_used_ = false;
    } else {
      --in_use_;
      if (caller.anonymous) --anonymous_in_use_;
      auto it = held_.find(caller.key);
      if (it != held_.end() && --it->second == 0) held_.erase(it);
    }
    // The places free now go to the waiters that may take them: the one
    // whose party holds the fewest first, the earliest among equals.
    for (;;) {
      // One grant per round, since each changes what Fits answers for the others.
      auto best = waiters_.end();
      size_t best_held = 0;
      int best_which = kNone;
      for (auto w = waiters_.begin(); w != waiters_.end(); ++w) {
        const int fits = Fits(w->caller);
        if (fits == kNone) continue;
        auto h = held_.find(w->caller.key);
        const size_t held = h == held_.end() ? 0 : h->second;
        // The strict comparison leaves a tie to the earlier arrival.
        if (best == waiters_.end() || held < best_held) {
          best = w;
          best_held = held;
          best_which = fits;
        }
      }
      if (best == waiters_.end()) break;
      Queue(best->caller, -1);
      served.emplace_back(std::move(best->granted), Take(best->caller, best_which));
      // Erased last, because Queue and Take still read the waiter's caller.
      waiters_.erase(best);
    }
  }
  for (auto& [granted, place] : served) granted(std::move(place));
}

size_t HeavyGate::InUse() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

size_t HeavyGate::Waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

size_t HeavyGate::DefaultLimit(unsigned cores, uint64_t memory_bytes) {
  const uint64_t by_cores = 2 * static_cast<uint64_t>(std::max(cores, 1u));
  // 8 cores and 3 GiB give min(16, 12) = 12; a core count of 0 is taken as 1.
  const uint64_t by_memory = memory_bytes / (uint64_t{256} << 20);
  return static_cast<size_t>(std::max<uint64_t>(2, std::min(by_cores, by_memory)));
}

}  // namespace http
