#include "http/connection/request_reader.h"

#include <algorithm>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

RequestReader::RequestReader(uint32_t header_limit)
    : header_limit_(header_limit),
      buffer_(size_t{header_limit} + 2 * kChunkLineLimit + kReadSize),
      on_chunk_([this](uint64_t, beast::string_view extensions, beast::error_code& ec) {
        OnChunkLine(extensions, ec);
      }) {}

void RequestReader::Next(uint64_t body_limit) {
  parser_.emplace();
  parser_->body_limit(body_limit);
  parser_->header_limit(header_limit_);
  parser_->on_chunk_header(on_chunk_);
  framing_ = 0;
  header_read_ = 0;
  header_fields_.clear();
  line_ended_ = false;
  folded_ = false;
  overrun_ = false;
}

// The line began where the bytes given to the parser begin (after the line
// end of the data before it), and ends with its extensions.
void RequestReader::OnChunkLine(beast::string_view extensions, beast::error_code& ec) {
  const std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  const char* line = held.data() + (held.starts_with("\r\n") ? 2 : 0);
  const char* end = extensions.data() + extensions.size();
  if (end >= line && static_cast<size_t>(end - line) > kChunkLineLimit) {
    overrun_ = true;
    ec = bhttp::error::bad_chunk_extension;
  }
}

void RequestReader::ShrinkIdle() {
  if (buffer_.size() == 0 && buffer_.capacity() > kIdleBufferKeep) buffer_.shrink_to_fit();
}

boost::asio::mutable_buffer RequestReader::Prepare(size_t most) {
  return buffer_.prepare(beast::read_size(buffer_, most));
}

// The parser takes a header's request line and whole fields as they come,
// and bounds only what it has not taken yet (its limit cannot be lowered
// once a header has begun); the bound here holds for the header as a whole,
// however its bytes arrive. So does the look for folds: over every part
// taken, and across the line ends between them.
RequestReader::Status RequestReader::Header(beast::error_code& ec) {
  ec = {};
  if (buffer_.size() == 0) return Status::kMore;
  const size_t used = parser_->put(buffer_.data(), ec);
  // The parser unfolds a folded field into one value; a front proxy that
  // passes the fold on as it is may read it otherwise (a Transfer-Encoding
  // or Content-Length it does not see), so such a header is refused.
  const std::string_view part(static_cast<const char*>(buffer_.data().data()), used);
  if (!part.empty()) {
    folded_ = folded_ || part.find("\n ") != std::string_view::npos ||
              part.find("\n\t") != std::string_view::npos ||
              (line_ended_ && (part.front() == ' ' || part.front() == '\t'));
    line_ended_ = part.back() == '\n';
  }
  header_read_ += used;
  buffer_.consume(used);
  if (ec == bhttp::error::need_more) {
    // What is held belongs to the header still.
    ec = header_read_ + buffer_.size() >= header_limit_ ? bhttp::error::header_limit
                                                        : beast::error_code{};
  } else if (!ec && header_read_ > header_limit_) {
    ec = bhttp::error::header_limit;
  }
  if (ec) return Status::kFailed;
  if (!parser_->is_header_done()) return Status::kMore;
  // Only a chunked body ends with a trailer: then the header's own fields are
  // known by their address (see DropTrailer).
  if (parser_->chunked()) {
    for (const auto& f : parser_->get()) header_fields_.push_back(&f);
    std::sort(header_fields_.begin(), header_fields_.end());
  }
  return Status::kDone;
}

RequestReader::Status RequestReader::Body(beast::error_code& ec) {
  ec = {};
  auto& body = parser_->get().body();
  // What is still to come of a chunked body is 5 bytes at least (a last
  // chunk, "0\r\n\r\n"). The parser, waiting for the end of a trailer,
  // takes a next look only with that much held (it asserts so in a debug
  // build), so fewer are not handed to it.
  const size_t least = parser_->chunked() ? 5 : 1;
  while (buffer_.size() >= least && !parser_->is_done()) {
    const size_t data_before = body.size();
    const size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    framing_ += used - (body.size() - data_before);
    if (overrun_) return Status::kOverrun;
    if (parser_->chunked()) {
      // The framing's bounds hold after every step, whatever the reads: the
      // framing of the body so far, and the last chunk's line with the
      // trailer section, taken in one step once whole.
      if (framing_ > body.size() + kFramingAllowance) return Status::kOverrun;
      if (parser_->is_done() && used > 2 + kChunkLineLimit + 2 + header_limit_) {
        return Status::kOverrun;
      }
    }
    if (ec == bhttp::error::need_more) {
      ec = {};
      if (used == 0) break;
      continue;
    }
    if (ec) return Status::kFailed;
    if (used == 0) break;
  }
  if (parser_->is_done()) {
    if (parser_->chunked()) DropTrailer();
    return Status::kDone;
  }
  if (!FramingHeld()) return Status::kOverrun;
  return Status::kMore;
}

// The line of the next chunk (after the line end of the data before it), or
// the last chunk's line and the trailer section after it. A chunk line that
// is whole is parsed at once unless it is the last one. The framing of the
// whole body is bounded as well.
bool RequestReader::FramingHeld() const {
  if (!parser_->chunked()) return true;
  if (framing_ > parser_->get().body().size() + kFramingAllowance) return false;
  const std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  const size_t line = held.starts_with("\r\n") ? 2 : 0;
  const size_t eol = held.find("\r\n", line);
  if (eol == std::string_view::npos) {
    // The '\r' that ends the line may be held without its '\n'.
    const bool cr = held.size() > line && held.back() == '\r';
    return held.size() - line - (cr ? 1 : 0) <= kChunkLineLimit;
  }
  return eol - line <= kChunkLineLimit && held.size() - (eol + 2) <= header_limit_;
}

// The parser adds a trailer's fields to the header's: they are dropped, so
// that nothing after the header (a Host, a Connection, a Content-Length)
// changes what the header said. A field the header names too is put beside
// the header's, not last: the header's own are known by their address.
void RequestReader::DropTrailer() {
  auto& fields = parser_->get();
  for (auto it = fields.begin(); it != fields.end();) {
    const void* field = &*it;
    if (std::binary_search(header_fields_.begin(), header_fields_.end(), field)) {
      ++it;
    } else {
      it = fields.erase(it);
    }
  }
}

void RequestReader::DropBody() {
  if (!parser_) return;
  parser_->get().body().Clear();
}

}  // namespace http
