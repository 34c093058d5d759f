/*
 * Counts the bytes held for request bodies against one limit, with smaller caps per party and for
 * all anonymous callers together. Take and TakeSpare charge the counters under the mutex and
 * return a Hold; shrinking or destroying the Hold gives the bytes back to the counters they came
 * from. Each Hold shares ownership of the budget, which must itself be owned by a shared_ptr.
 */
#include "http/body_budget.h"

#include <algorithm>
#include <utility>

namespace http {

// With a limit of 400, one party may hold 100, the anonymous callers together 200, and 100 is the
// reserve. The floor of 1 keeps the shares above zero for tiny limits.
BodyBudget::BodyBudget(uint64_t limit)
    : limit_(limit),
      share_(std::max<uint64_t>(1, limit / 4)),
      anonymous_share_(std::max<uint64_t>(1, limit / 2)),
      reserve_(limit / 4) {}

// The caller must hold mu_.
uint64_t BodyBudget::HeldLocked(std::string_view key) const {
  auto it = held_.find(key);
  return it == held_.end() ? 0 : it->second;
}

// Needs mu_ held and changes nothing. The subtractions cannot wrap, because bytes are added only
// after these same bounds were checked.
BodyBudget::Shortfall BodyBudget::Fits(const Party& party, uint64_t n) const {
  const uint64_t held = HeldLocked(party.key);
  if (n > share_ - held) return Shortfall::kOwnShare;
  if (party.anonymous && n > anonymous_share_ - anonymous_used_) return Shortfall::kOwnShare;
  if (n > limit_ - used_) return Shortfall::kBudget;
  // What the party holds, as the bytes kept for parties that hold none see
  // it: the crowd without credentials is one party here, and a spare buffer
  // is nothing it needs.
  auto spare = spare_.find(party.key);
  const uint64_t holds = party.anonymous ? anonymous_used_ - anonymous_spare_
                                         : held - (spare == spare_.end() ? 0 : spare->second);
  // With a limit of 400 and 250 used, a request for 60 would leave 90, below the reserve of 100: a
  // party already holding 40 is refused, one holding nothing gets it.
  if (holds != 0 && limit_ - used_ - n < reserve_) return Shortfall::kBudget;
  return Shortfall::kNone;
}

void BodyBudget::TakeShared(const Party& party, uint64_t n, bool spare) {
  used_ += n;
  if (party.anonymous) anonymous_used_ += n;
  held_[party.key] += n;
  if (!spare) return;
  if (party.anonymous) anonymous_spare_ += n;
  spare_[party.key] += n;
}

// Must get the same party and spare flag as the matching TakeShared, or the counters drift apart.
// Entries that reach zero are erased, so the maps list only parties that hold something.
void BodyBudget::GiveShared(const Party& party, uint64_t n, bool spare) {
  used_ -= n;
  if (party.anonymous) anonymous_used_ -= n;
  auto take_from = [&party, n](std::map<std::string, uint64_t, std::less<>>& m) {
    auto it = m.find(party.key);
    if (it != m.end() && (it->second -= n) == 0) m.erase(it);
  };
  take_from(held_);
  if (!spare) return;
  if (party.anonymous) anonymous_spare_ -= n;
  take_from(spare_);
}

// All or nothing. A system party that does not fit in the shared budget is charged to a separate
// room the size of one share, which used_ does not include. Zero bytes always yields a Hold and
// charges nothing.
std::shared_ptr<BodyBudget::Hold> BodyBudget::Take(const Party& party, uint64_t bytes,
                                                   Shortfall* why) {
  Hold::From from = Hold::From::kShared;
  {
    std::lock_guard lock(mu_);
    if (bytes > 0) {
      const Shortfall shared = Fits(party, bytes);
      if (shared == Shortfall::kNone) {
        TakeShared(party, bytes, false);
      } else if (party.system && bytes <= share_ - own_used_) {
        own_used_ += bytes;
        from = Hold::From::kOwn;
      } else {
        // The built-in caller refused here has its own room full too.
        if (why) *why = party.system ? Shortfall::kOwnShare : shared;
        return nullptr;
      }
    }
  }
  if (why) *why = Shortfall::kNone;
  return std::make_shared<Hold>(shared_from_this(), party, bytes, from);
}

// Grants what fits, up to bytes, keeping leave bytes free under each cap and never touching the
// reserve. With a limit of 400, 200 used, a named party holding 30, bytes 100 and leave 20, its
// share allows 50 and the budget 80, so it gets 50. Null when nothing is left to grant.
std::shared_ptr<BodyBudget::Hold> BodyBudget::TakeSpare(const Party& party, uint64_t bytes,
                                                        uint64_t leave) {
  auto room = [leave](uint64_t free) { return free > leave ? free - leave : 0; };
  uint64_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = std::min(bytes, room(share_ - HeldLocked(party.key)));
    if (party.anonymous) n = std::min(n, room(anonymous_share_ - anonymous_used_));
    const uint64_t free = limit_ - used_;
    n = std::min(n, room(free > reserve_ ? free - reserve_ : 0));
    if (n == 0) return nullptr;
    TakeShared(party, n, true);
  }
  return std::make_shared<Hold>(shared_from_this(), party, n, Hold::From::kSpare);
}

core::Status BodyBudget::CheckLimit(std::string_view key, uint64_t limit, uint64_t largest_body,
                                    std::string_view what) {
  const uint64_t floor = Floor(largest_body);
  if (limit >= floor) return {};
  return core::Fail(core::ErrorKind::kInvalid,
                    std::string(key) + " " + std::to_string(limit) + " is below " +
                        std::to_string(floor) + ": one party holds a quarter of it, which must " +
                        "hold " + std::string(what) + " (" + std::to_string(largest_body) +
                        " bytes); set it to " + std::to_string(floor) + " or more, or 0");
}

uint64_t BodyBudget::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

uint64_t BodyBudget::Held(std::string_view key) const {
  std::lock_guard lock(mu_);
  return HeldLocked(key);
}

BodyBudget::Hold::Hold(std::shared_ptr<BodyBudget> budget, Party party, uint64_t bytes, From from)
    : budget_(std::move(budget)), party_(std::move(party)), bytes_(bytes), from_(from) {}

BodyBudget::Hold::~Hold() { Shrink(0); }

uint64_t BodyBudget::Hold::bytes() const {
  std::lock_guard lock(budget_->mu_);
  return bytes_;
}

// Only ever goes down: from 100 to 30 returns 70, while an equal or larger size is ignored. That
// makes the destructor's call harmless after an earlier shrink to zero. The size is guarded by the
// budget's mutex, so it changes together with the counters.
void BodyBudget::Hold::Shrink(uint64_t bytes) {
  std::lock_guard lock(budget_->mu_);
  if (bytes >= bytes_) return;
  const uint64_t n = bytes_ - bytes;
  bytes_ = bytes;
  if (from_ == From::kOwn) {
    budget_->own_used_ -= n;
  } else {
    budget_->GiveShared(party_, n, from_ == From::kSpare);
  }
}

}  // namespace http
