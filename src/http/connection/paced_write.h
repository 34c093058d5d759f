// Writes of an answer under the write deadline (see WriteClock): piece by
// piece, each piece the socket accepts counted for the client's pace. The
// callers keep the stream and the clock alive until done runs (done holds
// the connection).
#pragma once

#include <utility>  // before Asio under C++23

#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>

#include "http/connection/write_clock.h"

namespace http {

// Writes what the serializer holds, then done(ec).
template <class Stream, class Serializer, class Done>
void WriteSerialized(Stream& stream, WriteClock& clock, std::shared_ptr<Serializer> sr, Done done) {
  boost::beast::http::async_write_some(
      stream, *sr,
      [&stream, &clock, sr, done = std::move(done)](boost::beast::error_code ec, size_t n) mutable {
        if (!ec) clock.Took(n);
        if (ec || sr->is_done()) {
          done(ec);
          return;
        }
        WriteSerialized(stream, clock, std::move(sr), std::move(done));
      });
}

// Writes every byte of rest (its bytes kept alive by the caller), then done(ec).
template <class Stream, class Buffers, class Done>
void WriteAll(Stream& stream, WriteClock& clock,
              std::shared_ptr<boost::beast::buffers_suffix<Buffers>> rest, Done done) {
  stream.async_write_some(*rest, [&stream, &clock, rest, done = std::move(done)](
                                     boost::beast::error_code ec, size_t n) mutable {
    if (!ec) {
      clock.Took(n);
      rest->consume(n);
    }
    if (ec || boost::beast::buffer_bytes(*rest) == 0) {
      done(ec);
      return;
    }
    WriteAll(stream, clock, std::move(rest), std::move(done));
  });
}

}  // namespace http
