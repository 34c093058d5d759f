/*
 * Maps a request path to a registered handler, a 301 to the path's proper form, or a 404. Find
 * makes that choice, and both Placement and Serve rest on it. Placement is meant to come first: it
 * leaves the handler on the request, and Serve then calls it without a second search. Routes live
 * in a map whose nodes stay put, so the handler pointers and pattern views given out hold as long
 * as the router does.
 */
#include "http/router.h"

#include <vector>

namespace http {

namespace {

// True when CleanPath would give the path back as it is.
bool IsClean(std::string_view p) {
  // Lets Find skip building a cleaned string for a path that needs none.
  if (p.empty() || p.front() != '/') return false;
  size_t i = 1;  // the start of the element after a slash
  // The bound includes p.size() so that the empty element after a final slash is visited too:
  // "/a/" ends with i = 3 and is clean, while "/a//" meets an empty element at 3, before the end,
  // and is not.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    // An empty element is "//", except for the final slash of a path.
    if ((e.empty() && j != p.size()) || e == "." || e == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == ".") {
      // skip
    } else if (e == "..") {
      // A ".." at the root has nothing to drop and is ignored, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  for (auto e : parts) {
    out += '/';
    out.append(e);
  }
  if (out.empty()) out = "/";
  // A final slash stays.
  if (p.back() == '/' && out != "/") out += '/';
  return out;
}

// Registering a pattern again replaces its route. A pattern must not be empty, since Longest reads
// its last character.
void Router::Handle(std::string pattern, Handler handler, Runs runs) {
  routes_[std::move(pattern)] = Route{std::move(handler), runs};
}

const std::pair<const std::string, Router::Route>* Router::Longest(std::string_view path) const {
  // A pattern equal to the path is the longest that can match.
  if (auto it = routes_.find(path); it != routes_.end()) return &*it;
  const std::pair<const std::string, Route>* best = nullptr;
  for (const auto& entry : routes_) {
    const std::string& pat = entry.first;
    // Only patterns ending in '/' match by prefix; the slash keeps "/meters/" from matching
    // "/metersx".
    bool match = pat.back() == '/' ? path.starts_with(pat) : path == pat;
    if (match && (!best || pat.size() > best->first.size())) best = &entry;
  }
  return best;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Unsigned, so that a byte above 0x7F shifts to an index from 0 to 15 rather than a negative
    // one.
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Router::Match Router::Find(std::string_view path, std::string_view raw_query) const {
  Match m;
  // The path is escaped but the query is appended as received. A '?' within the path becomes %3F
  // and so cannot start the query early.
  auto location = [&](const std::string& p) {
    std::string loc = EscapePath(p);
    if (!raw_query.empty()) {
      loc += '?';
      loc.append(raw_query);
    }
    return loc;
  };
  const bool is_clean = IsClean(path);
  std::string cleaned;
  if (!is_clean) cleaned = CleanPath(path);
  const std::string_view clean = is_clean ? path : std::string_view(cleaned);
  // "/meters" when only "/meters/" is registered: redirect to the slash form.
  if (!routes_.contains(clean)) {
    std::string slashed = std::string(clean) + "/";
    if (routes_.contains(slashed)) {
      m.redirect = location(slashed);
      return m;
    }
  }
  if (!is_clean) {
    m.redirect = location(cleaned);
    return m;
  }
  if (auto* e = Longest(path)) {
    m.handler = &e->second.handler;
    m.pattern = e->first;
    m.runs = e->second.runs;
  }
  return m;
}

namespace {

void HtmlEscape(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

Runs Router::Placement(Request& req) const {
  // The query is left out because the redirect text is not used here. With no handler kept, Serve
  // searches again with the real query.
  Match m = Find(req.path, {});
  req.handler = m.handler;
  return m.runs;  // kInline for a redirect or the 404: answered here
}

void Router::Serve(Request& req, Reply& reply) const {
  if (req.handler) {
    (*req.handler)(req, reply);
    return;
  }
  Match m = Find(req.path, req.raw_query);
  if (!m.redirect.empty()) {
    reply.status = 301;
    reply.Set("Location", m.redirect);
    if (req.method == "GET" || req.method == "HEAD") {
      reply.Set("Content-Type", "text/html; charset=utf-8");
    }
    if (req.method == "GET") {
      reply.body = "<a href=\"";
      // The target may hold raw characters from the query, such as '<' or '"', which would
      // otherwise end the attribute or open a tag.
      HtmlEscape(reply.body, m.redirect);
      reply.body += "\">Moved Permanently</a>.\n\n";
    }
    reply.written = true;
    return;
  }
  if (m.handler) {
    (*m.handler)(req, reply);
    return;
  }
  // Reached only when no pattern matches; a registered "/" takes such paths instead.
  reply.status = 404;
  reply.Set("Content-Type", "text/plain; charset=utf-8");
  reply.Set("X-Content-Type-Options", "nosniff");
  reply.body = "404 page not found\n";
  reply.written = true;
}

}  // namespace http
