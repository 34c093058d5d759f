// How a connection ends. Over TLS close_notify goes out first and the peer's
// own close_notify or end is awaited a short while, so that it reads what was
// sent before the connection ends. A connection that left a request body
// unread lingers (plain TCP): the answer goes out with the end of this side,
// and what the client still sends is read and dropped (a small buffer,
// nothing kept) until it ends too or the linger bounds pass, so that a close
// with unread bytes does not reset the connection before the client has read
// its answer.
#pragma once

#include <utility>  // before Asio under C++23

#include <array>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace http {

template <class Stream>
class Closing {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, boost::beast::tcp_stream>;
  // The linger's bounds.
  static constexpr auto kLingerTime = std::chrono::seconds(2);
  static constexpr uint64_t kLingerBytes = 256u << 10;

  explicit Closing(Stream& stream) : stream_(stream) {}

  // A request body was left unread: the connection lingers as it closes.
  void LeaveUnread() { linger_ = true; }

  // Ends the connection (keep holds it until then); closed() runs once the
  // socket is closed. notify false: no TLS close_notify, so that a body that
  // ends with the connection and was cut short does not look whole.
  template <class Closed>
  void End(std::shared_ptr<void> keep, bool notify, Closed closed) {
    if constexpr (kTls) {
      if (notify && Lowest().socket().is_open()) {
        SendCloseNotify(std::move(keep), std::move(closed));
        return;
      }
    }
    CloseSocket(std::move(keep), std::move(closed));
  }

 private:
  boost::beast::tcp_stream& Lowest() { return boost::beast::get_lowest_layer(stream_); }

  template <class Closed>
  void CloseSocket(std::shared_ptr<void> keep, Closed closed) {
    boost::beast::error_code ec;
    auto& sock = Lowest().socket();
    if constexpr (!kTls) {
      if (linger_ && sock.is_open()) {
        Linger(std::move(keep), std::move(closed));
        return;
      }
    }
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
    closed();
  }

  template <class Closed>
  void Linger(std::shared_ptr<void> keep, Closed closed) {
    linger_ = false;
    boost::beast::error_code ec;
    auto& sock = Lowest().socket();
    sock.cancel(ec);
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    Lowest().expires_after(kLingerTime);
    buf_ = std::make_unique<std::array<char, 16384>>();
    Drain(std::move(keep), std::move(closed), 0);
  }

  template <class Closed>
  void Drain(std::shared_ptr<void> keep, Closed closed, uint64_t dropped) {
    Lowest().async_read_some(boost::asio::buffer(*buf_),
                             [this, keep, closed = std::move(closed), dropped](
                                 boost::beast::error_code ec, size_t n) mutable {
                               if (!ec && dropped + n < kLingerBytes) {
                                 Drain(std::move(keep), std::move(closed), dropped + n);
                                 return;
                               }
                               buf_.reset();
                               CloseSocket(std::move(keep), std::move(closed));
                             });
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
            CloseSocket(std::move(keep), std::move(closed));
          });
    });
  }

  Stream& stream_;
  bool linger_ = false;
  std::unique_ptr<std::array<char, 16384>> buf_;
};

}  // namespace http
