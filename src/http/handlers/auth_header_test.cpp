/*
 * Table-driven checks of both Authorization header parsers: a row gives a header value and its
 * outcome folded into one string, so accepted credentials and refusals are compared the same way.
 */
#include "http/handlers/auth_header.h"

#include <gtest/gtest.h>

#include <string>

namespace handlers {
namespace {

TEST(AuthHeader, Basic) {
  struct Case {
    std::string header;
    std::string want;  // "login|password", or empty: not basic credentials
  };
  const Case cases[] = {
      {"Basic c3lzdGVtOnB3", "system|pw"},
      {"bAsIc c3lzdGVtOnB3Onc=", "system|pw:w"},  // scheme in any case; colons in the password
      {"Basic Om5vbG9naW4=", "|nologin"},
      {"Basic c3lz\r\ndGVtOnB3", "system|pw"},  // line breaks skipped
      {"Basic c3lzdGVt", ""},                   // no colon
      {"Basic c3lzdGVtOnB", ""},                // not a multiple of four
      {"Basic c3lzdGVtOn*3", ""},
      {"Basic  c3lzdGVtOnB3", ""},
      {"Basic", ""},
      {"token system:pw", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string login, password;
    const bool ok = ParseBasicAuth(c.header, login, password);
    // An accepted header yields at least the bar, so the empty string can stand for a refusal;
    // login and password are not looked at then.
    EXPECT_EQ(ok ? login + "|" + password : "", c.want) << c.header;
  }
}

TEST(AuthHeader, Token) {
  struct Case {
    std::string header;
    std::string want;  // "login|token", or the reason
    // Checked on refusals too: "token rita" has two fields but one colon-separated part, while
    // "Token rita:abc" is refused at the scheme with parts still 0.
    size_t pieces, parts;
  };
  const Case cases[] = {
      {"token rita:abc", "rita|abc", 2, 2},
      {"  token\trita:abc:more extra", "rita|abc", 3, 3},
      {"token :", "|", 2, 2},
      {"Token rita:abc", "unsupported authorization scheme", 2, 0},
      {"", "unsupported authorization scheme", 0, 0},
      {"token", "no credentials given", 1, 0},
      {"token rita", "malformed token credentials", 2, 1},
  };
  for (const auto& c : cases) {
    // The views in got point into c.header, which outlives it here.
    const TokenCredentials got = ParseTokenAuth(c.header);
    EXPECT_EQ(
        got.ok ? std::string(got.login) + "|" + std::string(got.token) : std::string(got.error),
        c.want)
        << c.header;
    EXPECT_EQ(got.pieces, c.pieces) << c.header;
    EXPECT_EQ(got.parts, c.parts) << c.header;
  }
}

}  // namespace
}  // namespace handlers
