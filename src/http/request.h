// One HTTP request as handlers see it, and the answer they fill in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;     // as received, case kept ("GET", "get", "PURGE")
  std::string target;     // the request-target as received ("/a/b?x=1")
  std::string path;       // the decoded path ("/a/b")
  std::string raw_query;  // the text after "?" ("x=1")
  Headers headers;
  std::string body;
  std::string remote_addr;  // "ip:port"
  core::Context ctx;        // correlation ID, logger, configuration, caller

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

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  bool written = false;  // a handler that sends nothing leaves an empty 200

  // Sets a header, replacing earlier values of the same name.
  void Set(std::string_view name, std::string_view value);
};

// Decodes %XX escapes ("+" becomes a blank when plus_is_space). False on a malformed escape.
bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space);

// Standard reason phrase ("OK", "Not Found"); empty when the status has none.
std::string_view ReasonPhrase(int status);

}  // namespace http
