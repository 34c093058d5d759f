// A request's own fields for a log line: its method, URI, client address and
// user agent, under the names each line has always used.
#pragma once

#include <string_view>
#include <vector>

#include "clog/clog.h"
#include "http/request.h"

namespace http {

// The key of each field; an empty key leaves its field out.
struct RequestLogNames {
  std::string_view method = "method";
  std::string_view uri = "URI";
  std::string_view ip = "IP";
  std::string_view user_agent = "UserAgent";
};

// Lines that name only the request's URI.
inline constexpr RequestLogNames kUriOnly{.method = {}, .uri = "URI", .ip = {}, .user_agent = {}};

// The fields of lead, then the request's fields under names. The method, the
// URI and the User-Agent are what a client sent, each up to a header's
// length of bytes that JSON escapes six times over: each is cut
// (clog::StrCut), so a line stays a few KiB whatever the request held. The
// address is the connection's own.
std::vector<clog::Field> RequestFields(const Request& req, clog::Fields lead = {},
                                       const RequestLogNames& names = {});

}  // namespace http
