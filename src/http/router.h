// Path router: a pattern ending in "/" matches every path below it, other
// patterns match exactly, the longest match wins, "/" catches the rest.
// Paths of "/"-ending patterns given without the slash, and unclean paths
// ("//", ".", ".."), are redirected with 301, query kept. A route marked
// inline answers from memory alone: the server runs it on its I/O thread. A
// route marked as a short read only reads a few rows (no lock, pipe or
// outside party): it may run on the I/O thread when a database connection is
// at hand there.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "http/admission.h"

namespace http {

// Where a route's requests run.
enum class Runs : uint8_t {
  kPool,       // on the work pool: the handler may wait (locks, pipes, outside parties)
  kInline,     // on the I/O thread: answered from memory
  kShortRead,  // on the I/O thread when a connection is at hand, else on the pool
};

class Router {
 public:
  void Handle(std::string pattern, Handler handler, Runs runs = Runs::kPool);

  struct Match {
    const Handler* handler = nullptr;  // nullptr: redirect or nothing
    std::string_view pattern;          // the route's own (kept by the router)
    std::string redirect;              // Location of a 301
    Runs runs = Runs::kInline;         // where the handler runs
  };
  Match Find(std::string_view path, std::string_view raw_query) const;

  // Serves a request: its handler, or the redirect.
  void Serve(Request& req, Reply& reply) const;

  // True when the request is answered from memory: a redirect, no route, or
  // a route marked inline.
  bool Inline(Request& req) const { return Placement(req) == Runs::kInline; }
  // Where the request runs: kInline also for a redirect or no route. The
  // handler found is kept on the request for Serve.
  Runs Placement(Request& req) const;

 private:
  struct Route {
    Handler handler;
    Runs runs = Runs::kPool;
  };
  const std::pair<const std::string, Route>* Longest(std::string_view path) const;
  std::map<std::string, Route, std::less<>> routes_;
};

// Go's path cleaning for request paths: one slash between elements, "." and
// ".." resolved, a final slash kept.
std::string CleanPath(std::string_view path);

// Percent-encodes a path for a Location header: letters, digits and
// "-_.~$&+,/:;=@" stay, every other byte becomes %XX.
std::string EscapePath(std::string_view path);

}  // namespace http
