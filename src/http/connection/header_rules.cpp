#include "http/connection/header_rules.h"

#include <boost/beast/core/string.hpp>
#include <iterator>

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// A Host value: a host name, an IPv4 address or a bracketed IPv6 one, with
// an optional port; empty for a target without a host. Only the characters
// such a value is made of are checked.
bool HostValueOk(beast::string_view v) {
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    beast::string_view("-._~!$&'()*+,;=%:[]").find(c) != beast::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string_view HeaderRefusal(const RequestReader& reader) {
  if (reader.Folded()) return "header field folded onto a next line";
  const auto& req = reader.message();
  auto [first, last] = req.equal_range(bhttp::field::host);
  if (first == last) {
    // HTTP/1.1 asks every request to name its host; HTTP/1.0 does not.
    if (req.version() >= 11) return "HTTP/1.1 request without Host header";
  } else if (std::next(first) != last) {
    return "more than one Host header";
  } else if (!HostValueOk(first->value())) {
    return "Host header is not a host name or address";
  }
  if (!FramingOk(req, reader.chunked())) return "Transfer-Encoding other than chunked";
  return {};
}

bool FramingOk(const RequestReader::Message& req, bool chunked) {
  if (req.version() < 11) return true;
  auto [first, last] = req.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return true;
  if (std::next(first) != last) return false;
  beast::string_view v = first->value();
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return beast::iequals(v, "chunked") && chunked;
}

bool KeepsConnection(const RequestReader::Message& req) {
  return req.keep_alive() &&
         (req.version() >= 11 || req.find(bhttp::field::transfer_encoding) == req.end());
}

}  // namespace http
