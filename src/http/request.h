// One HTTP request as handlers see it, and the answer they fill in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/shared_text.h"

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply;

// A request's body as its handler sees it: its bytes, read-only, held in
// memory (a small body) or mapped from the file on disk it was written to as
// it came (a large upload). A handler that keeps the bytes beyond the request
// (a background job) shares them (text()) rather than copying them; they go
// when the last holder lets go.
class Body {
 public:
  Body() = default;
  Body(std::string text) : text_(std::move(text)) {}
  Body(const char* text) : Body(std::string(text)) {}
  explicit Body(core::SharedText text) : text_(std::move(text)) {}

  std::string_view view() const { return text_.view(); }
  operator std::string_view() const { return text_.view(); }
  const char* data() const { return text_.view().data(); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  // The bytes, to keep beyond the request.
  const core::SharedText& text() const { return text_; }

 private:
  core::SharedText text_;
};

struct Request {
  std::string method;     // as received, case kept ("GET", "get", "PURGE")
  std::string target;     // the request-target as received ("/a/b?x=1")
  std::string path;       // the decoded path ("/a/b")
  std::string raw_query;  // the text after "?" ("x=1")
  Headers headers;
  Body body;
  std::string remote_addr;  // "ip:port"
  core::Context ctx;        // correlation ID, logger, configuration, caller
  // The handler of the route that the router found when it placed the
  // request (null: not placed, or a redirect or no route), so that serving
  // it does not look again.
  const std::function<void(Request&, Reply&)>* handler = nullptr;
  // Set once the caller's credentials were checked on the header, before
  // the body was read: ctx.user then holds the caller.
  bool caller_checked = false;
  // The heavy place taken on the header (empty: none), held while the
  // request lives; a streamed answer keeps a copy until its body is written.
  std::shared_ptr<void> heavy_place;
  // The body's share of the bytes that request bodies may hold at once,
  // given back when the request ends.
  std::shared_ptr<void> body_share;

  // First value of a header (case-insensitive name); empty when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // First value of a query parameter; empty when absent.
  std::string Query(std::string_view name) const;
  // Every value of a query parameter.
  std::vector<std::string> QueryAll(std::string_view name) const;
  // The URL as text ("/a/b?x=1").
  const std::string& URL() const { return target; }
  std::string_view UserAgent() const { return Header("User-Agent"); }
};

class BodyWriter;

// Produces a streamed body piece by piece (see Reply::stream); false: the
// body is incomplete, and the connection closes without its end, so the
// client sees it cut short rather than a whole but wrong answer.
using BodyProducer = std::function<bool(BodyWriter&)>;

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  bool written = false;  // a handler that sends nothing leaves an empty 200
  // A body that grows with the data (a listing, a dump): when set, body is
  // not used; the producer runs on a work thread after the handler has
  // returned and writes the body while it goes out (chunked, or up to the
  // close for an HTTP/1.0 client), so the answer is never held whole.
  BodyProducer stream;
  // Set by a handler run on the I/O thread that gave up there (the database
  // did not answer at once): nothing is answered, and the request runs again
  // from the start on the work pool.
  bool again_on_pool = false;

  // Sets a header, replacing earlier values of the same name.
  void Set(std::string_view name, std::string_view value);
};

// Where a streamed body goes. Used by one producer thread.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Hands bytes to the connection; waits while its buffer is full (a slow
  // reader). False once the connection is gone (the client closed it, or did
  // not take its answer in time): the producer stops.
  virtual bool Write(std::string_view bytes) = 0;
  // True once bytes went to the connection (the status line is sent).
  virtual bool Started() const = 0;
  // Before the first byte went out: the answer is this one instead (a
  // failure found early). False when bytes already went.
  virtual bool Replace(Reply answer) = 0;
};

// Decodes %XX escapes ("+" becomes a blank when plus_is_space). False on a malformed escape.
bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space);

// Standard reason phrase ("OK", "Not Found"); empty when the status has none.
std::string_view ReasonPhrase(int status);

}  // namespace http
