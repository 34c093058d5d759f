// Parsing of the Authorization header value: the pure part of the
// authentication check, apart from any look-up.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace handlers {

// Basic credentials: "Basic " in any letter case, then standard Base64 (with
// padding; line breaks skipped) of login ":" password, where the password
// may hold colons. False when the value is not of that form.
bool ParseBasicAuth(std::string_view header, std::string& login, std::string& password);

// The token scheme: "token" (exactly) as the first white-space separated
// field, then login ":" token as the second; further fields and further
// colon-separated parts are ignored.
struct TokenCredentials {
  bool ok = false;
  std::string_view login, token;  // views into the header value
  std::string_view error;         // why not, when !ok
  size_t pieces = 0;              // white-space separated fields of the value
  size_t parts = 0;               // colon-separated parts of the second field
};
TokenCredentials ParseTokenAuth(std::string_view header);

}  // namespace handlers
