// Bytes held for request bodies at once, against one budget shared out among
// parties as the heavy places are (see gate.h): a portal, the built-in
// "system" caller, one client address without credentials. The server keeps
// two: the bytes of bodies held in memory, and the bytes reserved on disk for
// bodies that wait in the spool (see spool.h).
// - One party holds a quarter of the budget at most, and callers without
//   credentials together half; a body beyond what its party may still take
//   is refused.
// - A quarter of the budget is kept for parties that hold none: a party
//   that holds some (callers without credentials counted as one party here,
//   so that their crowd cannot take it) takes bytes only while a quarter
//   stays free.
// - The built-in caller has room of its own beyond the budget, a quarter's
//   bytes, for when the shared bytes refuse it.
// - A hold is taken whole, on the request's header, and never grows: a body
//   admitted always finishes within it. It may shrink (a body that came
//   chunked and ended short of its route's limit gives the rest back).
// - A buffer a body can do without (one whose file is reserved already) is
//   taken only from spare bytes: as far as they leave its party room for one
//   more body, and as much again above the kept quarter, else not at all.
//   Such bytes count in the party's share, but not as bytes it holds where
//   the kept quarter is concerned: a buffer it could do without never keeps
//   a party from the quarter kept for parties that hold none.
// Nothing waits here: a refusal is answered at once, and says whose it is:
// the party's own share (its quarter, the crowd's half, the built-in
// caller's own room: 429, the caller is to slow down), or the budget's (its
// free bytes taken by parties within their shares, or kept for parties that
// hold none: 503, the instance's).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"
#include "http/gate.h"

namespace http {

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  // Who takes bytes: the same party as for a heavy place.
  using Party = HeavyGate::Caller;

  // limit: bytes at once (at least 4, so that each share holds one). Made
  // with std::make_shared: each hold keeps the budget alive.
  explicit BodyBudget(uint64_t limit);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // One body's bytes, given back when the hold is dropped.
  class Hold {
   public:
    // Where its bytes came from: the shared bytes, the built-in caller's own
    // room, or the shared bytes as a spare buffer.
    enum class From : uint8_t { kShared, kOwn, kSpare };
    Hold(std::shared_ptr<BodyBudget> budget, Party party, uint64_t bytes, From from);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    uint64_t bytes() const;
    // Gives back what is held beyond `bytes` (nothing when it holds no more).
    void Shrink(uint64_t bytes);

   private:
    std::shared_ptr<BodyBudget> budget_;
    const Party party_;
    uint64_t bytes_;  // under the budget's lock
    const From from_;
  };

  // Why a take was refused.
  enum class Shortfall : uint8_t {
    kNone,
    kOwnShare,  // the party's own share cannot hold the bytes
    kBudget,    // the budget's free bytes cannot (the instance is full)
  };
  // Bytes for one body of the party; null when refused, *why saying whose
  // share fell short.
  [[nodiscard]] std::shared_ptr<Hold> Take(const Party& party, uint64_t bytes,
                                           Shortfall* why = nullptr);
  // Up to `bytes` of spare room for a buffer the body can do without: as
  // far as the party keeps room in its shares for a body of `leave` bytes
  // more, and the budget `leave` bytes above the kept quarter (never the
  // built-in caller's own room); null when nothing is spare.
  [[nodiscard]] std::shared_ptr<Hold> TakeSpare(const Party& party, uint64_t bytes, uint64_t leave);

  uint64_t limit() const { return limit_; }
  // Bytes one party may hold, callers without credentials together, and
  // the bytes kept for parties that hold none.
  uint64_t share() const { return share_; }
  uint64_t anonymous_share() const { return anonymous_share_; }
  uint64_t reserve() const { return reserve_; }
  // Shared bytes held (the built-in caller's own room not counted).
  uint64_t InUse() const;
  // Bytes the party with this key holds of the shared ones.
  uint64_t Held(std::string_view key) const;

  // The least budget with which a body of the largest size fits one
  // party's share.
  static uint64_t Floor(uint64_t largest_body) { return 4 * largest_body; }
  // For start-up: fails when a configured limit (the setting `key`) is below
  // the floor for bodies of `largest_body` bytes (`what` says which).
  [[nodiscard]] static core::Status CheckLimit(std::string_view key, uint64_t limit,
                                               uint64_t largest_body, std::string_view what);

 private:
  // Under the lock: whether the party may take n more of the shared bytes,
  // and if not, whose share falls short.
  Shortfall Fits(const Party& party, uint64_t n) const;
  uint64_t HeldLocked(std::string_view key) const;
  void TakeShared(const Party& party, uint64_t n, bool spare);
  void GiveShared(const Party& party, uint64_t n, bool spare);

  const uint64_t limit_;
  const uint64_t share_;
  const uint64_t anonymous_share_;
  const uint64_t reserve_;
  mutable std::mutex mu_;
  uint64_t used_ = 0;
  uint64_t anonymous_used_ = 0;
  uint64_t own_used_ = 0;
  uint64_t anonymous_spare_ = 0;
  std::map<std::string, uint64_t, std::less<>> held_;   // shared bytes per party key
  std::map<std::string, uint64_t, std::less<>> spare_;  // of which spare buffers
};

}  // namespace http
