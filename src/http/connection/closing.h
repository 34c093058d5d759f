// How a connection ends.
//
// A connection that refused a request whose bytes it did not read lingers:
// the answer has gone out, and what the client still sends is read and
// dropped until it ends too, or sends nothing for kLingerQuiet, or kLingerMost
// has passed, so that the close does not reset a client still sending before
// it has read its answer (a client that writes its whole body before it reads
// would otherwise meet a reset and lose the answer). Over plain TCP this side
// is shut first, so the client sees the end after the answer; over TLS the
// records are read and dropped the same way, and close_notify follows. The
// bytes dropped go into one buffer of the I/O thread's, whatever the number
// of lingering connections; the stop and the connection table may end a
// linger at once (Abort).
//
// Over TLS close_notify goes out before the socket closes, and the peer's own
// close_notify or end is awaited a short while, so that it reads what was
// sent before the connection ends.
#pragma once

#include <utility>  // before Asio under C++23

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "http/connection/state.h"

namespace http {

template <class Stream>
class Closing {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, boost::beast::tcp_stream>;
  // A linger ends once the client has sent nothing for this long, and
  // lasts this long at most.
  static constexpr auto kLingerQuiet = std::chrono::seconds(5);
  static constexpr auto kLingerMost = std::chrono::seconds(30);

  Closing(Stream& stream, ConnectionState& state) : stream_(stream), state_(state) {}

  // Bytes of the request were left unread: the connection lingers as it
  // closes.
  void LeaveUnread() { linger_ = true; }

  // Ends the connection (keep holds it until then); closed() runs once the
  // socket is closed. notify false: no TLS close_notify, so that a body that
  // ends with the connection and was cut short does not look whole.
  template <class Closed>
  void End(std::shared_ptr<void> keep, bool notify, Closed closed) {
    if (linger_ && Lowest().socket().is_open()) {
      linger_ = false;
      Linger(std::move(keep), notify, std::move(closed));
      return;
    }
    Finish(std::move(keep), notify, std::move(closed));
  }

  // A linger under way ends now (the stop, or room in the connection table).
  void Abort() {
    if (!lingering_) return;
    aborted_ = true;
    boost::beast::error_code ec;
    Lowest().socket().cancel(ec);
  }

 private:
  boost::beast::tcp_stream& Lowest() { return boost::beast::get_lowest_layer(stream_); }

  // The I/O thread's buffer for bytes read only to be dropped: every read
  // into it completes on this thread, one after another.
  static boost::asio::mutable_buffer DropBuffer() {
    thread_local std::array<char, 16384> bytes;
    return boost::asio::buffer(bytes);
  }

  template <class Closed>
  void Finish(std::shared_ptr<void> keep, bool notify, Closed closed) {
    state_.leaving.store(true);
    if constexpr (kTls) {
      if (notify && !aborted_ && Lowest().socket().is_open()) {
        SendCloseNotify(std::move(keep), std::move(closed));
        return;
      }
    }
    CloseSocket(std::move(closed));
  }

  template <class Closed>
  void CloseSocket(Closed closed) {
    boost::beast::error_code ec;
    auto& sock = Lowest().socket();
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
    closed();
  }

  template <class Closed>
  void Linger(std::shared_ptr<void> keep, bool notify, Closed closed) {
    state_.SetPhase(Phase::kLinger);
    lingering_ = true;
    boost::beast::error_code ec;
    Lowest().socket().cancel(ec);
    if constexpr (!kTls) {
      Lowest().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    } else {
      // The answer's write deadline ends here (see QuietAt).
      Lowest().expires_never();
    }
    linger_end_ = std::chrono::steady_clock::now() + kLingerMost;
    Drain(std::move(keep), notify, std::move(closed));
  }

  template <class Closed>
  void Drain(std::shared_ptr<void> keep, bool notify, Closed closed) {
    const auto now = std::chrono::steady_clock::now();
    if (aborted_ || now >= linger_end_) {
      StopLinger();
      Finish(std::move(keep), notify, std::move(closed));
      return;
    }
    QuietAt(keep, std::min(now + kLingerQuiet, linger_end_));
    auto next = [this, keep, notify, closed = std::move(closed)](boost::beast::error_code ec,
                                                                 size_t n) mutable {
      if (!ec && n > 0) {
        Drain(std::move(keep), notify, std::move(closed));
        return;
      }
      // The client ended (or went quiet, or the time is up).
      StopLinger();
      Finish(std::move(keep), notify, std::move(closed));
    };
    if constexpr (kTls) {
      stream_.async_read_some(DropBuffer(), std::move(next));
    } else {
      Lowest().async_read_some(DropBuffer(), std::move(next));
    }
  }

  // The linger's deadlines end with it: a quiet timer still due would cancel
  // the socket under the close_notify that follows.
  void StopLinger() {
    lingering_ = false;
    Lowest().expires_never();
    if (quiet_timer_) {
      ++quiet_gen_;
      quiet_timer_->cancel();
    }
  }

  // The read of a linger ends at `due`. On plain TCP the stream's expiry
  // closes the socket; over TLS a timer of the linger's own cancels the read
  // instead, so that the socket is still open for close_notify (the
  // stream's expiry would close it under the TLS stream).
  void QuietAt(const std::shared_ptr<void>& keep, std::chrono::steady_clock::time_point due) {
    if constexpr (!kTls) {
      Lowest().expires_at(due);
    } else {
      if (!quiet_timer_) quiet_timer_.emplace(stream_.get_executor());
      const uint64_t gen = ++quiet_gen_;
      quiet_timer_->expires_at(due);
      quiet_timer_->async_wait([this, keep, gen](boost::beast::error_code ec) {
        if (ec || gen != quiet_gen_) return;
        boost::beast::error_code ignored;
        Lowest().socket().cancel(ignored);
      });
    }
  }

  // A read still waiting for the next request is ended first (its handler
  // finds the connection closed).
  template <class Closed>
  void SendCloseNotify(std::shared_ptr<void> keep, Closed closed) {
    boost::beast::error_code ec;
    Lowest().socket().cancel(ec);
    boost::asio::post(stream_.get_executor(), [this, keep, closed = std::move(closed)]() mutable {
      Lowest().expires_after(std::chrono::seconds(1));
      stream_.async_shutdown(
          [this, keep, closed = std::move(closed)](boost::beast::error_code) mutable {
            CloseSocket(std::move(closed));
          });
    });
  }

  Stream& stream_;
  ConnectionState& state_;
  bool linger_ = false;     // the connection lingers as it closes
  bool lingering_ = false;  // a linger is under way
  bool aborted_ = false;
  std::chrono::steady_clock::time_point linger_end_{};
  std::optional<boost::asio::steady_timer> quiet_timer_;  // TLS: see QuietAt
  uint64_t quiet_gen_ = 0;
};

}  // namespace http
