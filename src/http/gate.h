// A cap on requests that take much memory or time at once (dumps, reports,
// listings of a whole portal, file uploads): beyond the cap a request waits
// briefly for a place, then is refused, so a burst of them cannot take the
// process down while every other request goes on unhindered. The places are
// shared out: one caller (a portal, or the client address of a request
// without credentials) holds a quarter of them at most, and requests without
// credentials together half at most, so no one party, and no anonymous
// crowd, can shut the others out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace http {

class HeavyGate {
 public:
  // limit: places at once (0: no cap); wait: how long a request waits for one.
  HeavyGate(size_t limit, std::chrono::milliseconds wait);

  // Who asks for a place: a caller's key (its portal, or its client address
  // when it gave no credentials) and whether it gave none.
  struct Caller {
    std::string key;
    bool anonymous = false;
  };

  // A place, held until the returned token is dropped; nullptr when none
  // came free within the wait.
  [[nodiscard]] std::shared_ptr<void> Enter(const Caller& caller);

  size_t limit() const { return limit_; }
  // Places one caller may hold at once, and requests without credentials
  // together.
  size_t share() const { return share_; }
  size_t anonymous_share() const { return anonymous_share_; }
  std::chrono::milliseconds wait() const { return wait_; }
  size_t InUse() const;

  // A cap from the machine: two places per core, and one per 256 MiB of
  // memory (a file upload holds its body and what it parses), whichever is
  // less, at least 2.
  static size_t DefaultLimit(unsigned cores, uint64_t memory_bytes);
  // The same for this machine (cores online, physical memory).
  static size_t DefaultLimit();

 private:
  bool Fits(const Caller& caller) const;
  void Leave(const Caller& caller);

  const size_t limit_;
  const size_t share_;
  const size_t anonymous_share_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t in_use_ = 0;
  size_t anonymous_in_use_ = 0;
  std::map<std::string, size_t, std::less<>> held_;  // places per caller key
};

}  // namespace http
