/*
 * Reads headers and query parameters out of a request, and holds the percent-decoding and reason
 * phrases that go with them. Query values are not stored in decoded form: each lookup walks
 * raw_query again through ForEachQueryPair, which decodes one pair at a time with PercentDecode
 * and hands it to a callback. Header names are compared without regard to case, both when a
 * request is read and when a reply header is replaced.
 */
#include "http/request.h"

#include <strings.h>

namespace http {
namespace {

// The sizes are compared first, so strncasecmp stays within both views, which need not end in a
// NUL.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Value of one hex digit, upper or lower case ('b' gives 11), or -1, which PercentDecode takes as
// a malformed escape.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls fn(key, value) for every pair of a query string, as Go's ParseQuery
// does (pairs that do not decode are skipped).
template <class Fn>
void ForEachQueryPair(std::string_view query, Fn&& fn) {
  // For "a=1&b=2" the first turn takes "a=1" and leaves "b=2"; the last pair has no '&' and leaves
  // the query empty, which ends the loop.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first '=' splits, so "a=b=c" has the value "b=c". A pair without '=' is a key with
    // an empty value.
    auto eq = pair.find('=');
    std::string key, value;
    if (!PercentDecode(pair.substr(0, eq), key, true)) continue;
    if (eq != std::string_view::npos && !PercentDecode(pair.substr(eq + 1), value, true)) continue;
    // The callback returns false to end the walk early. It may move from value, since both strings
    // are made anew for each pair.
    if (!fn(key, value)) return;
  }
}

}  // namespace

// On false, out holds whatever was decoded before the bad escape, so callers must drop it.
bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%4" fails here, while "%41" passes and gives 4 *
      // 16 + 1 = 65, an 'A'.
      if (i + 2 >= in.size()) return false;
      int hi = Hex(in[i + 1]);
      int lo = Hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// The view points into headers and holds only while they are unchanged. HasHeader tells an absent
// header from an empty one.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return true;
  }
  return false;
}

std::string Request::Query(std::string_view name) const {
  std::string found;
  ForEachQueryPair(raw_query, [&](const std::string& k, std::string& v) {
    if (k != name) return true;
    // The first match wins, and false stops the walk before later pairs are decoded.
    found = std::move(v);
    return false;
  });
  return found;
}

std::vector<std::string> Request::QueryAll(std::string_view name) const {
  std::vector<std::string> all;
  ForEachQueryPair(raw_query, [&](const std::string& k, std::string& v) {
    if (k == name) all.push_back(std::move(v));
    return true;
  });
  return all;
}

// Neither view may point into headers, because the old entries are erased before name and value
// are copied.
void Reply::Set(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) { return IEquals(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace http
