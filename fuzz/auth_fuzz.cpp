// The Authorization header parsers on any bytes. Basic credentials that
// parse hold no colon in the login; token credentials are views into the
// value itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/handlers/auth_header.h"

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  std::string login, password;
  if (handlers::ParseBasicAuth(header, login, password)) {
    if (login.find(':') != std::string::npos) std::abort();
  }
  const handlers::TokenCredentials c = handlers::ParseTokenAuth(header);
  if (c.ok != c.error.empty()) std::abort();
  if (!Inside(c.login, header) || !Inside(c.token, header)) std::abort();
  if (c.ok && (c.parts < 2 || c.pieces < 2)) std::abort();
  return 0;
}
