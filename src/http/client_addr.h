// Who a request without credentials comes from, as shares of the service
// are counted: the client's address, an IPv6 client by its /64 (one client
// commonly holds a whole /64), and behind a trusted reverse proxy the
// address that the proxy names in X-Forwarded-For.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "http/request.h"

namespace http {

class TrustedProxies {
 public:
  // From addresses ("10.0.0.7", "::1") and networks ("10.0.0.0/8",
  // "fd00::/8"); fails naming the first entry that is neither.
  [[nodiscard]] static core::Result<TrustedProxies> Parse(const std::vector<std::string>& list);
  // True when the address (text, without port) lies in a listed network.
  bool Contains(std::string_view addr) const;
  bool empty() const { return nets_.empty(); }

 private:
  struct Net {
    std::array<uint8_t, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
    int prefix = 128;
  };
  std::vector<Net> nets_;
};

// The client's key: its address (IPv6: the /64 it lies in). When the peer
// is a trusted proxy, the hops of X-Forwarded-For are taken from the last
// one back, over the trusted proxies, and the first other hop is the
// client; a malformed hop leaves the peer's own address.
std::string ClientKey(const Request& req, const TrustedProxies& trusted);

}  // namespace http
