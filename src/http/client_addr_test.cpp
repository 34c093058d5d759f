#include "http/client_addr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

// Whose key a request without credentials counts against.
TEST(ClientKey, AddressIPv6SlashSixtyFourAndTrustedProxiesOnly) {
  auto trusted = TrustedProxies::Parse({"127.0.0.5", "10.1.0.0/16", "fd00::/8"});
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message();
  struct Case {
    const char* peer;
    std::vector<const char*> forwarded;  // X-Forwarded-For fields
    const char* key;
  };
  const Case cases[] = {
      {"127.0.0.1:4000", {}, "addr:127.0.0.1"},
      // Not a trusted proxy: its header is ignored.
      {"127.0.0.1:4000", {"203.0.113.9"}, "addr:127.0.0.1"},
      // One client's /64 is one caller, whatever its last 64 bits.
      {"[2001:db8:1:2:aaaa::1]:4000", {}, "addr:2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff:1:2:3]:9", {}, "addr:2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]:9", {}, "addr:2001:db8:1:3::/64"},
      {"[::ffff:127.0.0.1]:9", {}, "addr:127.0.0.1"},
      // Behind a trusted proxy: the last hop that is no trusted proxy.
      {"127.0.0.5:80", {"203.0.113.9"}, "addr:203.0.113.9"},
      {"127.0.0.5:80", {"198.51.100.1, 203.0.113.9"}, "addr:203.0.113.9"},
      {"10.1.2.3:80", {"198.51.100.1", "203.0.113.9, 10.1.9.9"}, "addr:203.0.113.9"},
      {"[fd00::1]:80", {"2001:db8:5:6::7"}, "addr:2001:db8:5:6::/64"},
      {"127.0.0.5:80", {"203.0.113.9:5555"}, "addr:203.0.113.9"},
      // No header, only proxies, or a malformed hop: the proxy itself.
      {"127.0.0.5:80", {}, "addr:127.0.0.5"},
      {"127.0.0.5:80", {"10.1.0.1"}, "addr:127.0.0.5"},
      {"127.0.0.5:80", {"unknown"}, "addr:127.0.0.5"},
      // Outside the listed network.
      {"10.2.0.1:80", {"203.0.113.9"}, "addr:10.2.0.1"},
  };
  for (const auto& c : cases) {
    Request req;
    req.remote_addr = c.peer;
    for (const char* f : c.forwarded) req.headers.emplace_back("x-forwarded-for", f);
    EXPECT_EQ(ClientKey(req, *trusted), c.key) << c.peer;
  }
  // No proxy trusted (the default): the header never counts.
  Request req;
  req.remote_addr = "127.0.0.5:80";
  req.headers.emplace_back("X-Forwarded-For", "203.0.113.9");
  EXPECT_EQ(ClientKey(req, TrustedProxies()), "addr:127.0.0.5");
}

TEST(TrustedProxies, RefusesWhatIsNoAddressOrNetwork) {
  for (const char* bad : {"proxy.local", "10.0.0.0/33", "::/129", "10.0.0.1:80", "10.0.0.0/", ""}) {
    auto parsed = TrustedProxies::Parse({bad});
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_NE(parsed.error().message().find("trusted_proxies"), std::string::npos);
  }
  EXPECT_TRUE(TrustedProxies::Parse({"::1", "0.0.0.0/0", "[::1]"}).has_value());
}

}  // namespace
}  // namespace http
