#include "http/connection/request_reader.h"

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

RequestReader::Status RequestReader::Header(beast::error_code& ec) {
  ec = {};
  if (buffer_.size() == 0) return Status::kMore;
  const size_t used = parser_->put(buffer_.data(), ec);
  if (!ec && parser_->is_header_done()) {
    // The parser unfolds a folded field into one value; a front proxy that
    // passes the fold on as it is may read it otherwise (a Transfer-Encoding
    // or Content-Length it does not see), so such a header is refused.
    const std::string_view header(static_cast<const char*>(buffer_.data().data()), used);
    folded_ = header.find("\n ") != std::string_view::npos ||
              header.find("\n\t") != std::string_view::npos;
  }
  buffer_.consume(used);
  if (ec == bhttp::error::need_more) {
    ec = {};
    return Status::kMore;
  }
  if (ec) return Status::kFailed;
  return parser_->is_header_done() ? Status::kDone : Status::kMore;
}

RequestReader::Status RequestReader::Body(beast::error_code& ec) {
  ec = {};
  auto& body = parser_->get().body();
  while (buffer_.size() > 0 && !parser_->is_done()) {
    const size_t data_before = body.size();
    const size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    framing_ += used - (body.size() - data_before);
    if (overrun_) return Status::kOverrun;
    if (ec == bhttp::error::need_more) {
      ec = {};
      if (used == 0) break;
      continue;
    }
    if (ec) return Status::kFailed;
    if (used == 0) break;
  }
  if (parser_->is_done()) return Status::kDone;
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
  if (eol == std::string_view::npos) return held.size() - line <= kChunkLineLimit;
  return eol - line <= kChunkLineLimit && held.size() - (eol + 2) <= header_limit_;
}

void RequestReader::DropBody() {
  if (!parser_) return;
  parser_->get().body().clear();
  parser_->get().body().shrink_to_fit();
}

}  // namespace http
