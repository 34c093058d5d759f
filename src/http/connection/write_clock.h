// The write deadline of a connection's answers. A client must take its answer
// at min_rate bytes a second at least. Every write that the socket accepts, a
// partial one too, moves the deadline on by what the bytes taken last at that
// pace, and the deadline lies at most one write window beyond what the last
// write bought; a client that takes nothing until the deadline is closed (the
// stream's expiry closes the socket). So a reader that keeps the pace always
// finishes, however its bytes are bunched (by its receive window or the
// socket's buffers), and one that stops is closed a window after what it took
// last has lasted at the pace.
#pragma once

#include <utility>  // before Asio under C++23

#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace http {

class WriteClock {
 public:
  struct Options {
    std::chrono::milliseconds window{20000};
    uint64_t min_rate = 1024;  // 0 (or a zero window): no deadline
  };
  WriteClock(boost::beast::tcp_stream& lowest, const Options& options)
      : lowest_(lowest), opts_(options) {}

  // A write begins after nothing was waiting to go out: the window starts now.
  void Start();
  // The client took n bytes (called between writes, none pending).
  void Took(size_t n);

  // Bytes of a large answer that a socket holds unsent at most
  // (TCP_NOTSENT_LOWAT): the writer is woken as the client takes them, not
  // only once much of a large send buffer has drained, so the deadline sees
  // the client's own pace.
  int UnsentBound() const;
  // A large answer: the socket holds little unsent (set once).
  void BoundUnsent();

 private:
  bool On() const { return opts_.window.count() > 0 && opts_.min_rate > 0; }
  int64_t WindowNanos() const;
  // How long bytes taken by a client last at the least pace.
  int64_t PaceNanos(size_t bytes) const;
  void Arm();

  boost::beast::tcp_stream& lowest_;
  const Options& opts_;
  int64_t due_ = 0;  // steady-clock nanoseconds; 0: no write deadline
  bool unsent_bounded_ = false;
};

}  // namespace http
