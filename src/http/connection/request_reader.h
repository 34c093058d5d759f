// The bytes of one connection's requests, as they arrive, made into requests:
// the read buffer and the parser, with the bounds that keep what a client can
// make the connection hold small whatever it sends. Holds no socket: the
// connection reads into Prepare, hands what came to Commit, then asks Header
// or Body what it has.
//
// Bounds:
// - the read buffer holds at most the header limit, two chunk lines and one
//   read;
// - a request header is refused past the header limit (431), however its
//   bytes arrive;
// - a chunk-size line with its extensions is 4 KiB at most (the line itself,
//   however its bytes arrive), the trailer section after the last chunk the
//   header limit, and the framing of one body in all at most 64 KiB more than
//   the data it carries, each whatever the reads (beyond any of these the
//   request is refused);
// - a trailer's fields are read and dropped: the request is what its header
//   said.
#pragma once

#include <utility>  // before Asio under C++23

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "http/connection/body_store.h"

namespace http {

class RequestReader {
 public:
  using Message = boost::beast::http::request<IncomingBody>;

  // Bytes asked of the socket in one read of a request.
  static constexpr size_t kReadSize = 64u << 10;
  // A chunk-size line with its extensions (and the line end of the data
  // before it) is this long at most.
  static constexpr size_t kChunkLineLimit = 4u << 10;
  // The framing of one body, taken together, outweighs the data it frames by
  // this much at most: a client cannot keep a request (and what it holds)
  // alive with framing alone.
  static constexpr uint64_t kFramingAllowance = 64u << 10;
  // A connection waiting for its next request keeps a read buffer this large
  // at most (one grown by a large header or body is given back).
  static constexpr size_t kIdleBufferKeep = 16u << 10;

  explicit RequestReader(uint32_t header_limit);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // The next request: a new parser, bodies up to body_limit.
  void Next(uint64_t body_limit);
  // Between requests: a buffer grown by a large one is given back.
  void ShrinkIdle();

  // Bytes received and not parsed yet.
  size_t Held() const { return buffer_.size(); }
  // Room for the next read (up to `most` bytes, less as the buffer nears its
  // bound; exactly n for Room), and the bytes it brought.
  boost::asio::mutable_buffer Prepare(size_t most);
  boost::asio::mutable_buffer Room(size_t n) { return buffer_.prepare(n); }
  void Commit(size_t n) { buffer_.commit(n); }

  enum class Status : uint8_t {
    kMore,     // more bytes are needed
    kDone,     // the header (Header) or the whole body (Body) is in
    kFailed,   // the parser refused the bytes: see the error code
    kOverrun,  // a chunked body's framing passed its bounds
  };
  // Parses the header from what is held.
  Status Header(boost::beast::error_code& ec);
  // The header in held a field folded onto a next line (obs-fold), or a line
  // beginning with white space after the request line.
  bool Folded() const { return folded_; }
  // Parses the body from what is held, step by step (a chunk's size line,
  // its data, ...).
  Status Body(boost::beast::error_code& ec);

  Message& message() { return parser_->get(); }
  const Message& message() const { return parser_->get(); }
  bool chunked() const { return parser_->chunked(); }
  std::optional<uint64_t> content_length() const {
    auto len = parser_->content_length();
    return len ? std::optional<uint64_t>(*len) : std::nullopt;
  }
  // The body limit once the route is known (413 past it).
  void SetBodyLimit(uint64_t limit) { parser_->body_limit(limit); }
  // Where the body goes as it comes (before its first byte is parsed).
  BodyStore& body() { return parser_->get().body(); }
  // The request read, handed over whole; Next starts the next one.
  Message Release() { return parser_->release(); }
  // The part of a body read so far goes, in memory and on disk (the request
  // was refused or its connection closes).
  void DropBody();
  bool Started() const { return parser_.has_value(); }

 private:
  void DropTrailer();
  // Whether the chunk framing held back until it is whole stays within its
  // bounds.
  bool FramingHeld() const;

  // Told of each chunk-size line as the parser takes it: a line past its
  // bound is refused whole, not only while its bytes are held.
  void OnChunkLine(boost::beast::string_view extensions, boost::beast::error_code& ec);

  const uint32_t header_limit_;
  // What was read and not yet parsed. Its bound is a backstop: a header is
  // refused at the header limit and the framing of a chunked body at its own
  // bounds, each below it with room for one more read.
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<IncomingBody>> parser_;
  uint64_t framing_ = 0;    // bytes of chunk framing of the body so far
  size_t header_read_ = 0;  // bytes of the header parsed so far
  // A chunked request's header fields, by address (a trailer's are not
  // kept), sorted.
  std::vector<const void*> header_fields_;
  bool line_ended_ = false;  // and whether they end a line
  bool folded_ = false;
  bool overrun_ = false;  // a chunk line past its bound
  std::function<void(uint64_t, boost::beast::string_view, boost::beast::error_code&)> on_chunk_;
};

}  // namespace http
