#include "http/gate.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

namespace http {

HeavyGate::HeavyGate(size_t limit, std::chrono::milliseconds wait)
    : limit_(limit),
      share_(std::max<size_t>(1, limit / 4)),
      anonymous_share_(std::max<size_t>(1, limit / 2)),
      wait_(wait) {}

bool HeavyGate::Fits(const Caller& caller) const {
  if (in_use_ >= limit_) return false;
  if (caller.anonymous && anonymous_in_use_ >= anonymous_share_) return false;
  auto it = held_.find(caller.key);
  return it == held_.end() || it->second < share_;
}

std::shared_ptr<void> HeavyGate::Enter(const Caller& caller) {
  if (limit_ == 0) return std::shared_ptr<void>(this, [](HeavyGate*) {});
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait_, [&] { return Fits(caller); })) return nullptr;
    ++in_use_;
    if (caller.anonymous) ++anonymous_in_use_;
    ++held_[caller.key];
  }
  // The token's deleter gives the place back; the pointer itself is unused.
  return std::shared_ptr<void>(this, [caller](HeavyGate* gate) { gate->Leave(caller); });
}

void HeavyGate::Leave(const Caller& caller) {
  {
    std::lock_guard lock(mu_);
    --in_use_;
    if (caller.anonymous) --anonymous_in_use_;
    auto it = held_.find(caller.key);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
  }
  // Waiters differ in what they may take: each looks again.
  cv_.notify_all();
}

size_t HeavyGate::InUse() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

size_t HeavyGate::DefaultLimit(unsigned cores, uint64_t memory_bytes) {
  const uint64_t by_cores = 2 * static_cast<uint64_t>(std::max(cores, 1u));
  const uint64_t by_memory = memory_bytes / (uint64_t{256} << 20);
  return static_cast<size_t>(std::max<uint64_t>(2, std::min(by_cores, by_memory)));
}

size_t HeavyGate::DefaultLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  const uint64_t memory =
      pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
  return DefaultLimit(std::thread::hardware_concurrency(), memory);
}

}  // namespace http
