// The request framing as a connection reads it: a byte stream cut into
// reads, fed to the request reader the way the session drives it (the first
// read of a request into 16 KiB of room, later ones into what Prepare gives;
// the header, the header rules, the body, the next request on a connection
// kept open; a refusal ends the connection). The same stream is read three
// ways: in the reads the input chooses, in reads as large as the room allows,
// and (when short) one byte at a time. Checked:
// - the same requests (method, target, version, fields, body, whether the
//   connection is kept) and the same ending whatever the cuts, save where a
//   refusal is decided by what is held between reads (a trailer or the
//   framing of a body as a whole past its bound) or the parser's own looks
//   depend on the reads (a malformed header refused only once its end is
//   held; a quoted chunk extension read past its line): a chunk-size line
//   past 4 KiB is refused however its bytes arrive;
// - never more held than the header limit, two chunk lines and one read;
//   never a body past its limit; a header read never past the header limit;
//   every chunk-size line of a body read within its bound; a reader that
//   wants more always has room for it;
// - a refusal of the framing only where a bound was passed.
//
// Input: byte 0 picks the limits and whether the body limit is set on the
// header (as the admission does) or from the start; bytes 1-7 are read sizes,
// used in turn (0: as much as there is room for; 1-127: that many bytes;
// 128-255: (v - 127) * 128 bytes); the rest is the stream.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/connection/header_rules.h"
#include "http/connection/request_reader.h"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using http::RequestReader;

constexpr size_t kPrefix = 8;
constexpr size_t kFirstRead = 16u << 10;  // the room of a request's first read
// The body limit of the server when the route's own is set on the header.
constexpr uint64_t kServerBodyLimit = 1u << 20;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "framing: %s\n", what);
  std::abort();
}

struct Limits {
  uint32_t header = 8u << 10;
  uint64_t body = 1000;
  bool on_header = false;  // the body limit set once the header is in
};

// Sizes of the reads, one after another.
class Cuts {
 public:
  static Cuts Whole() { return Cuts({}, std::numeric_limits<size_t>::max()); }
  static Cuts Bytes() { return Cuts({}, 1); }
  static Cuts Chosen(const uint8_t* sizes, size_t n) {
    std::vector<size_t> v;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = sizes[i];
      v.push_back(b == 0    ? std::numeric_limits<size_t>::max()
                  : b < 128 ? size_t{b}
                            : size_t{b - 127u} * 128);
    }
    return Cuts(std::move(v), 0);
  }
  size_t Next() {
    if (sizes_.empty()) return fixed_;
    return sizes_[next_++ % sizes_.size()];
  }

 private:
  Cuts(std::vector<size_t> sizes, size_t fixed) : sizes_(std::move(sizes)), fixed_(fixed) {}
  std::vector<size_t> sizes_;
  size_t fixed_;
  size_t next_ = 0;
};

struct Read {
  std::string method;
  std::string target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool keeps = false;
  bool operator==(const Read&) const = default;
};

enum class End : uint8_t {
  kIdle,        // every request read, nothing held
  kMoreHeader,  // a header begun
  kMoreBody,    // a body begun
  kClosed,      // after a request that keeps no connection
  kRefused,     // answered (see answer) and closed
};

// Why the framing of a body was refused.
enum class Overrun : uint8_t {
  kNone,
  kLine,  // a chunk-size line past its bound: refused whatever the cuts
  kHeld,  // a trailer held, or the framing of the body as a whole, past its
          // bound: decided by what is held between reads
};

struct Outcome {
  std::vector<Read> reads;
  End end = End::kIdle;
  int answer = 0;  // the status of a refusal, 0 for a plain close
  Overrun overrun = Overrun::kNone;
  // Refused as malformed by the parser of the header (400): the parser
  // looks at a header again only once its end is held, so in pieces such a
  // header may wait for more where in one read it is refused at once.
  bool malformed_header = false;
  // Ended in a body on a chunk-size line holding a quote: the parser reads
  // a quoted extension past the line's end (waiting for the closing quote
  // in bytes that may never come), and charges the chunk's size to the
  // body limit at every look, so how such a line ends (waiting, 400, 413)
  // depends on the reads.
  bool quoted_line = false;
};

// The answer the session gives to a parser's refusal (0: it just closes).
int AnswerTo(beast::error_code ec) {
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) return 400;
  return 0;
}

// The chunk-size lines of a body read whole (its bytes as sent, each line
// without its line end) are all within their bound.
void CheckChunkLines(std::string_view framed) {
  size_t at = 0;
  for (;;) {
    const size_t eol = framed.find("\r\n", at);
    if (eol == std::string_view::npos) Fail("a chunked body read without its last chunk");
    if (eol - at > RequestReader::kChunkLineLimit) Fail("a chunk-size line past 4 KiB was read");
    const std::string_view line = framed.substr(at, eol - at);
    uint64_t size = 0;
    size_t i = 0;
    for (; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])) != 0; ++i) {
      size = size * 16 + static_cast<uint64_t>(
                             std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                 ? line[i] - '0'
                                 : (std::tolower(static_cast<unsigned char>(line[i])) - 'a' + 10));
      if (size > framed.size()) Fail("a chunk larger than the body read");
    }
    if (size == 0) return;
    at = eol + 2 + size + 2;
  }
}

class Drive {
 public:
  Drive(std::string_view stream, Limits lim, Cuts cuts)
      : stream_(stream), lim_(lim), cuts_(std::move(cuts)), reader_(lim.header) {}

  Outcome Run() {
    for (;;) {
      const bool go = Request();
      CheckHeld();
      if (!go) break;
    }
    reader_.DropBody();
    return out_;
  }

 private:
  // One request; false when the connection ends.
  bool Request() {
    reader_.Next(lim_.on_header ? kServerBodyLimit : lim_.body);
    if (reader_.Held() == 0) {
      reader_.ShrinkIdle();
      if (!ReadInto(reader_.Room(kFirstRead))) return Ends(End::kIdle);
    }
    const size_t header_start = pos_ - reader_.Held();
    beast::error_code ec;
    for (;;) {
      const auto st = reader_.Header(ec);
      if (st == RequestReader::Status::kDone) break;
      if (st == RequestReader::Status::kFailed) {
        out_.malformed_header = AnswerTo(ec) == 400;
        return Refused(AnswerTo(ec));
      }
      if (!ReadMore()) return Ends(End::kMoreHeader);
    }
    body_start_ = pos_ - reader_.Held();
    if (body_start_ - header_start > lim_.header) Fail("a header past the header limit was read");
    if (!http::HeaderRefusal(reader_).empty()) return Refused(400);
    uint64_t body_limit = lim_.body;
    if (lim_.on_header) {
      // As the admission does: a length past the route's limit is refused
      // on the header, and the route's limit holds for the body.
      if (reader_.content_length().value_or(0) > lim_.body) return Refused(413);
      reader_.SetBodyLimit(lim_.body);
    } else if (reader_.content_length().value_or(0) > lim_.body) {
      Fail("a length past the body limit passed the header");
    }
    const bool chunked = reader_.chunked();
    for (;;) {
      const auto st = reader_.Body(ec);
      if (reader_.message().body().size() > body_limit) Fail("a body past its limit");
      if (st == RequestReader::Status::kDone) break;
      if (chunked) out_.quoted_line = LineHoldsQuote();
      if (st == RequestReader::Status::kFailed) return Refused(AnswerTo(ec));
      if (st == RequestReader::Status::kOverrun) return Overran(ec);
      if (!ReadMore()) return Ends(End::kMoreBody);
    }
    const size_t body_end = pos_ - reader_.Held();
    if (chunked) CheckChunkLines(stream_.substr(body_start_, body_end - body_start_));
    Read r;
    const auto& msg = reader_.message();
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.version = msg.version();
    for (const auto& f : msg) r.fields.emplace_back(f.name_string(), f.value());
    r.keeps = http::KeepsConnection(msg);
    auto body = reader_.body().Take();
    if (!body) Fail("a body kept in memory could not be handed on");
    r.body = std::string(body->view());
    reader_.Release();
    const bool keeps = r.keeps;
    out_.reads.push_back(std::move(r));
    if (!keeps) return Ends(End::kClosed);
    return true;
  }

  bool Ends(End e) {
    out_.end = e;
    return false;
  }
  bool Refused(int answer) {
    out_.answer = answer;
    return Ends(End::kRefused);
  }

  // Where the chunk-size line at the start of what is held begins, and
  // where it ends in the stream (or the stream ends).
  std::pair<size_t, size_t> HeldLine() const {
    const size_t held_at = pos_ - reader_.Held();
    const size_t at = held_at + (stream_.substr(held_at).starts_with("\r\n") ? 2 : 0);
    const size_t eol = stream_.find("\r\n", at);
    return {at, eol == std::string_view::npos ? stream_.size() : eol};
  }

  bool LineHoldsQuote() const {
    const auto [at, end] = HeldLine();
    return stream_.substr(at, end - at).find('"') != std::string_view::npos;
  }

  // The framing refused: only where a bound was passed. The line read is
  // measured on the stream itself, whatever part of it is held.
  bool Overran(beast::error_code ec) {
    const size_t held_at = pos_ - reader_.Held();
    const std::string_view held = stream_.substr(held_at, reader_.Held());
    const auto [line_at, line_end] = HeldLine();
    const size_t line = line_end - line_at;
    const size_t held_eol = held.find("\r\n", line_at - held_at);
    const bool trailer =
        held_eol != std::string_view::npos && held.size() - (held_eol + 2) > lim_.header;
    const uint64_t data = reader_.message().body().size();
    const uint64_t framing = held_at - body_start_ - data;
    const bool framing_past = framing > data + RequestReader::kFramingAllowance;
    if (line > RequestReader::kChunkLineLimit) {
      out_.overrun = Overrun::kLine;
    } else if (ec) {
      Fail("a chunk-size line within its bound refused");
    } else if (trailer || framing_past) {
      out_.overrun = Overrun::kHeld;
    } else {
      Fail("the framing refused within its bounds");
    }
    return Refused(400);
  }

  // Reads into the room given; false when the stream has no more.
  bool ReadInto(boost::asio::mutable_buffer room) {
    const size_t n = std::min({room.size(), cuts_.Next(), stream_.size() - pos_});
    if (n == 0) return false;
    std::memcpy(room.data(), stream_.data() + pos_, n);
    reader_.Commit(n);
    pos_ += n;
    CheckHeld();
    return true;
  }

  bool ReadMore() {
    const auto room = reader_.Prepare(RequestReader::kReadSize);
    // The session would read nothing, again and again.
    if (room.size() == 0) Fail("more wanted with no room to read it into");
    return ReadInto(room);
  }

  void CheckHeld() const {
    if (reader_.Held() >
        size_t{lim_.header} + 2 * RequestReader::kChunkLineLimit + RequestReader::kReadSize) {
      Fail("more held than the bounds");
    }
  }

  std::string_view stream_;
  Limits lim_;
  Cuts cuts_;
  RequestReader reader_;
  size_t pos_ = 0;         // stream bytes read
  size_t body_start_ = 0;  // where the body of the request being read begins
  Outcome out_;
};

bool SameEnd(const Outcome& a, const Outcome& b) {
  return a.reads.size() == b.reads.size() && a.end == b.end && a.answer == b.answer;
}

// The two readings agree, save where one ended on a refusal decided by what
// was held between reads, refused a chunk-size line past its bound that the
// other refused for the chunk's size (413) before the line was whole,
// refused a malformed header that the other still waits for the end of (or
// refused at the header limit while waiting), or ended on a chunk-size line
// holding a quote (see Outcome).
void Compare(const Outcome& a, const Outcome& b) {
  const size_t n = std::min(a.reads.size(), b.reads.size());
  for (size_t i = 0; i < n; ++i) {
    if (!(a.reads[i] == b.reads[i])) Fail("the cuts changed a request read");
  }
  if (SameEnd(a, b)) return;
  auto ended_here = [n](const Outcome& o) { return o.reads.size() == n; };
  auto held = [&](const Outcome& o) { return ended_here(o) && o.overrun == Overrun::kHeld; };
  if (held(a) || held(b)) return;
  auto line_or_size = [&](const Outcome& x, const Outcome& y) {
    return ended_here(x) && ended_here(y) && x.overrun == Overrun::kLine && y.answer == 413;
  };
  if (line_or_size(a, b) || line_or_size(b, a)) return;
  auto malformed_or_waits = [&](const Outcome& x, const Outcome& y) {
    return ended_here(x) && ended_here(y) && x.malformed_header &&
           (y.end == End::kMoreHeader || y.answer == 431);
  };
  if (malformed_or_waits(a, b) || malformed_or_waits(b, a)) return;
  auto in_body = [](const Outcome& o) {
    return o.end == End::kMoreBody || o.answer == 400 || o.answer == 413;
  };
  if (ended_here(a) && ended_here(b) && (a.quoted_line || b.quoted_line) && in_body(a) &&
      in_body(b)) {
    return;
  }
  std::fprintf(stderr, "reads %zu / %zu, end %d / %d, answer %d / %d\n", a.reads.size(),
               b.reads.size(), static_cast<int>(a.end), static_cast<int>(b.end), a.answer,
               b.answer);
  Fail("the cuts changed how the stream ended");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPrefix) return 0;
  Limits lim;
  lim.on_header = (data[0] & 1) != 0;
  lim.header = (data[0] & 2) != 0 ? 1024 : 8u << 10;
  static constexpr uint64_t kBodyLimits[] = {16, 1000, 8u << 10, 100'000};
  lim.body = kBodyLimits[(data[0] >> 2) & 3];
  const std::string_view stream(reinterpret_cast<const char*>(data) + kPrefix, size - kPrefix);

  const Outcome chosen = Drive(stream, lim, Cuts::Chosen(data + 1, kPrefix - 1)).Run();
  const Outcome whole = Drive(stream, lim, Cuts::Whole()).Run();
  Compare(chosen, whole);
  if (stream.size() <= 1024) Compare(chosen, Drive(stream, lim, Cuts::Bytes()).Run());
  return 0;
}
