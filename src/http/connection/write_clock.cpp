/*
 * Turns the bytes a client takes into a moving expiry on the stream. Start opens a window, Took
 * extends it, and both set the expiry through Arm.
 */
#include "http/connection/write_clock.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include "http/connection/state.h"

namespace http {

int64_t WriteClock::WindowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.window).count();
}

int64_t WriteClock::PaceNanos(size_t bytes) const {
  // One write is far below 4 GiB: the product stays within 64 bits.
  const uint64_t b = std::min<uint64_t>(bytes, uint64_t{1} << 32);
  return static_cast<int64_t>(b * 1000000000u / opts_.min_rate);
}

void WriteClock::Start() {
  if (!On()) {
    due_ = 0;
    return;
  }
  due_ = SteadyNanos() + WindowNanos();
  Arm();
}

void WriteClock::Took(size_t n) {
  // With no pace set, Start leaves due_ at 0, so the division by min_rate in PaceNanos is not
  // reached.
  if (due_ == 0 || n == 0) return;
  const int64_t paced = PaceNanos(n);
  // At 1024 bytes a second with a 20 s window, 2048 bytes add 2 s, up to 22 s from now.
  due_ = std::min(due_ + paced, SteadyNanos() + WindowNanos() + paced);
  Arm();
}

void WriteClock::Arm() {
  lowest_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due_)));
}

int WriteClock::UnsentBound() const {
  const uint64_t window_bytes =
      opts_.min_rate * static_cast<uint64_t>(std::max<int64_t>(opts_.window.count(), 0)) / 1000;
  // The default options give 20480 window bytes, so 10240 here, within the 4 to 128 KiB range.
  return static_cast<int>(std::clamp<uint64_t>(window_bytes / 2, 4u << 10, 128u << 10));
}

void WriteClock::BoundUnsent() {
  if (unsent_bounded_) return;
  unsent_bounded_ = true;
  const int bound = UnsentBound();
  ::setsockopt(lowest_.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bound,
               sizeof bound);
}

}  // namespace http
