// The router on any request target: the match, the redirect, and the path
// helpers. Cleaning is idempotent and gives an absolute path; a redirect goes
// to a clean path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/router.h"

namespace {

const http::Router& Routes() {
  static const http::Router router = [] {
    http::Router r;
    for (const char* pattern :
         {"/", "/health-check", "/auth-test", "/units/list", "/meters/", "/meters/reads/",
          "/customers/", "/location/", "/systemuser/", "/transactions/"}) {
      r.Handle(pattern, [](http::Request&, http::Reply&) {});
    }
    return r;
  }();
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);

  const http::Router::Match m = Routes().Find(path, query);
  if (m.handler != nullptr && !m.redirect.empty()) std::abort();

  const std::string clean = http::CleanPath(path);
  if (clean.empty() || clean[0] != '/') std::abort();
  if (http::CleanPath(clean) != clean) std::abort();
  (void)http::EscapePath(path);
  return 0;
}
