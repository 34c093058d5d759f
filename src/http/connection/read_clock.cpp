/*
 * Runs the read deadlines on the stream's expiry or on an own timer, as own_timer_ says. Bind must
 * come first: each timer handler locks the owner before it touches this clock. Idle waits on plain
 * TCP share one timer that follows state_.since.
 */
#include "http/connection/read_clock.h"

namespace http {

namespace beast = boost::beast;

ReadClock::ReadClock(beast::tcp_stream& lowest, ConnectionState& state, const Options& options,
                     bool own_timer)
    : lowest_(lowest), state_(state), opts_(options), own_timer_(own_timer) {}

void ReadClock::Bind(std::weak_ptr<void> owner, std::function<void()> expire) {
  owner_ = std::move(owner);
  expire_ = std::move(expire);
}

void ReadClock::Arm(std::chrono::milliseconds after) {
  if (!own_timer_) {
    lowest_.expires_after(after);
    return;
  }
  lowest_.expires_never();
  if (!timer_) timer_.emplace(lowest_.get_executor());
  // A wait that had already completed when the timer was set again still runs its handler without
  // an error; its older number makes it do nothing.
  const uint64_t gen = ++timer_gen_;
  timer_->expires_after(after);
  timer_->async_wait([this, owner = owner_, gen](beast::error_code ec) {
    auto alive = owner.lock();
    if (!alive || ec || gen != timer_gen_ || stopped_) return;
    // The read under way ends (its handler finds the connection closed).
    expire_();
  });
}

void ReadClock::End() {
  if (timer_) {
    ++timer_gen_;
    timer_->cancel();
  }
  lowest_.expires_never();
}

void ReadClock::Stop() {
  stopped_ = true;
  if (idle_timer_) idle_timer_->cancel();
  if (timer_) {
    ++timer_gen_;
    timer_->cancel();
  }
}

bool ReadClock::Idle() {
  if (!own_timer_ && opts_.idle_timeout.count() > 0) {
    WatchIdle();
    return true;
  }
  Arm(opts_.idle_timeout);
  return false;
}

// On firing, the idle timer closes the connection if it has been waiting for
// its next request for the whole idle timeout, and else waits again until
// the current wait's deadline.
void ReadClock::WatchIdle() {
  // One wait at a time: with a 90 s timeout, a timer set for 90 that finds the current wait began
  // at 60 sees 30 s passed and is set for 150.
  if (idle_armed_) return;
  if (!idle_timer_) idle_timer_.emplace(lowest_.get_executor());
  idle_armed_ = true;
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.idle_timeout);
  idle_timer_->expires_at(std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(state_.since.load() + wait.count())));
  idle_timer_->async_wait([this, owner = owner_](beast::error_code ec) {
    auto alive = owner.lock();
    if (!alive) return;
    // Cleared before the phase check, so a timer that fires during a request stays off until the
    // next Idle arms it.
    idle_armed_ = false;
    if (ec || stopped_ || state_.phase.load() != Phase::kIdle) return;
    const auto idle = std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.idle_timeout);
    if (SteadyNanos() - state_.since.load() >= idle.count()) {
      expire_();
      return;
    }
    WatchIdle();
  });
}

// 1024 bytes a second over 20000 ms gives 20480; a product below 1000 rounds down to 0, which
// means no pace.
uint64_t ReadClock::Quota() const {
  return opts_.body_min_rate * static_cast<uint64_t>(opts_.body_window.count()) / 1000;
}

void ReadClock::StartBody() {
  window_bytes_ = 0;
  if (Quota() == 0) {
    End();
  } else {
    Arm(opts_.body_window);
  }
}

}  // namespace http
