// One outgoing HTTP(S) request and its answer, on libcurl: TLS certificate
// verification always on, a connect limit and a limit for the whole exchange,
// exactly the headers the caller names (libcurl's own defaults such as
// "Accept" are dropped), HTTP/1.1, redirects followed as browsers do but
// only within the scheme of the request: an https request never goes on to
// http (a refused redirect fails the request; nothing is sent to its target).
// A request with a body follows only a redirect that repeats it (307, 308):
// a 301, 302 or 303 would turn it into a GET without its body, so it fails
// the request instead. The answer's body is kept up to kMaxAnswerBody bytes;
// a longer one fails the request as soon as it passes the cap.
// Nothing is logged here; errors never carry the address's query (which may
// hold credentials) nor the basic-authentication pair.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace outbound {

// The largest answer body kept in memory.
inline constexpr size_t kMaxAnswerBody = size_t{4} << 20;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct BasicAuth {
  std::string user;
  std::string password;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent as given, in order
  std::string body;
  // POST and PUT send their body (an empty one as Content-Length: 0).
  std::optional<BasicAuth> basic_auth;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{60000};
};

struct Response {
  int status = 0;
  std::string status_text;  // the status line after the protocol: "404 Not Found"
  Headers headers;
  std::string body;
};

// Sends the request. A transport failure (no connection, TLS, certificate,
// time limit, protocol, a refused redirect, an answer beyond the cap) is
// kUnavailable with the text
//   <Method> "<url without query>": <cause>
// as in `Post "https://host/path": connection refused`.
[[nodiscard]] core::Result<Response> Do(const Request& req);

// Tests only: certificates (PEM) trusted for HTTPS in place of the system's
// store, for stand-ins on loopback; empty restores the system's store.
void TrustForTests(std::string pem);

// The address without its query and fragment (for logs and error texts).
std::string WithoutQuery(std::string_view url);

// Checks that url can be made into a request (as building a request does):
// kInvalid `parse "<url without query>": <reason>` when it cannot. An address
// without a scheme passes here and fails in Do (unsupported protocol scheme).
[[nodiscard]] core::Status CheckURL(std::string_view url);

// The parts of an absolute address: "scheme://authority", the path and the
// raw query (without "?"); the fragment is dropped.
struct URLParts {
  std::string origin;
  std::string path;
  std::string query;
};
[[nodiscard]] core::Result<URLParts> SplitURL(std::string_view url);

}  // namespace outbound
