// A cap on requests that take much memory or time at once (dumps, reports,
// listings of a whole portal, file uploads): beyond the cap a request waits
// briefly for a place, then is refused, so a burst of them cannot take the
// process down while every other request goes on unhindered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace http {

class HeavyGate {
 public:
  // limit: places at once (0: no cap); wait: how long a request waits for one.
  HeavyGate(size_t limit, std::chrono::milliseconds wait);

  // A place, held until the returned token is dropped; nullptr when none
  // came free within the wait.
  [[nodiscard]] std::shared_ptr<void> Enter();

  size_t limit() const { return limit_; }
  std::chrono::milliseconds wait() const { return wait_; }
  size_t InUse() const;

  // A cap from the machine: two places per core, and one per 256 MiB of
  // memory (a file upload holds its body and what it parses), whichever is
  // less, at least 2.
  static size_t DefaultLimit(unsigned cores, uint64_t memory_bytes);
  // The same for this machine (cores online, physical memory).
  static size_t DefaultLimit();

 private:
  void Leave();

  const size_t limit_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t in_use_ = 0;
};

}  // namespace http
