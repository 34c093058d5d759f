// The deadlines of a connection's reads: the request header's, the idle
// wait's of a kept-alive connection, and the body's pace.
//
// On plain TCP they are the stream's own expiry, which closes the socket. A
// TLS connection keeps them on a timer of its own that closes it through the
// connection's close, so that close_notify goes out first (the stream's
// expiry would close the socket under it). The write deadline (see
// WriteClock) stays the stream's expiry on both: a client that takes nothing
// could not take close_notify either.
#pragma once

#include <utility>  // before Asio under C++23

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "http/connection/state.h"

namespace http {

class ReadClock {
 public:
  struct Options {
    std::chrono::milliseconds header_timeout{10000};
    std::chrono::milliseconds idle_timeout{90000};
    // A body must bring body_min_rate bytes a second, counted over windows
    // of body_window (0 in either: no pace).
    std::chrono::milliseconds body_window{20000};
    uint64_t body_min_rate = 1024;
  };

  // own_timer: the deadlines run on a timer of this clock's (TLS), which
  // calls expire when one passes; else on the stream's expiry.
  ReadClock(boost::beast::tcp_stream& lowest, ConnectionState& state, const Options& options,
            bool own_timer);
  ReadClock(const ReadClock&) = delete;
  ReadClock& operator=(const ReadClock&) = delete;

  // Before the first deadline: whose timers these are (a timer's handler
  // does nothing once its owner is gone), and what closes the connection.
  void Bind(std::weak_ptr<void> owner, std::function<void()> expire);

  // A deadline `after` from now for the reads under way.
  void Arm(std::chrono::milliseconds after);
  // No read deadline.
  void End();
  // The connection is closing: no timer fires any more.
  void Stop();

  void Header() { Arm(opts_.header_timeout); }

  // A kept-alive connection waits for its next request. True when the wait
  // is kept by the connection's idle timer (plain TCP: armed when it first
  // waits and then only when it fires, so a busy connection costs nothing
  // per request), so the read may go to the socket itself.
  bool Idle();

  // The body's pace: each window must bring its share of bytes, else the
  // read deadline closes the connection. Every byte read for the request
  // counts (chunk framing and trailer too), not only the body's data.
  void StartBody();
  void Counted(uint64_t n) { window_bytes_ += n; }
  // Between reads of a body: a window that brought its share starts anew.
  void NextBodyRead() {
    if (Quota() > 0 && window_bytes_ >= Quota()) StartBody();
  }

 private:
  uint64_t Quota() const;
  void WatchIdle();

  boost::beast::tcp_stream& lowest_;
  ConnectionState& state_;
  const Options& opts_;
  const bool own_timer_;
  std::weak_ptr<void> owner_;
  std::function<void()> expire_;
  std::optional<boost::asio::steady_timer> timer_;  // own_timer: the read deadline
  uint64_t timer_gen_ = 0;
  std::optional<boost::asio::steady_timer> idle_timer_;  // see WatchIdle
  bool idle_armed_ = false;
  bool stopped_ = false;
  uint64_t window_bytes_ = 0;  // bytes read in the current pace window
};

}  // namespace http
