#include "http/gate.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

namespace http {

HeavyGate::HeavyGate(size_t limit, std::chrono::milliseconds wait) : limit_(limit), wait_(wait) {}

std::shared_ptr<void> HeavyGate::Enter() {
  {
    std::unique_lock lock(mu_);
    if (limit_ > 0 && !cv_.wait_for(lock, wait_, [this] { return in_use_ < limit_; })) {
      return nullptr;
    }
    ++in_use_;
  }
  // The token's deleter gives the place back; the pointer itself is unused.
  return std::shared_ptr<void>(this, [](HeavyGate* gate) { gate->Leave(); });
}

void HeavyGate::Leave() {
  {
    std::lock_guard lock(mu_);
    --in_use_;
  }
  cv_.notify_one();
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
