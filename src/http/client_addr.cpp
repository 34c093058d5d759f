/*
 * Works out the key under which a request without credentials is counted. Address texts are first
 * brought to the same 16 bytes, IPv4 in its mapped form, so one byte comparison serves list
 * entries, peers and forwarded hops alike. The proxy list is parsed beforehand; for each request
 * the peer is looked up in it, and only a listed peer has its X-Forwarded-For read.
 */
#include <utility>  // before Asio under C++23

#include "http/client_addr.h"

#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <optional>

#include <strings.h>

namespace http {

namespace {

namespace ip = boost::asio::ip;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An address text ("1.2.3.4", "::1", "[::1]", with a port after a "]" or
// after the only colon of an IPv4 address) as IPv6 bytes (IPv4 mapped).
std::optional<std::array<uint8_t, 16>> Bytes(std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    text = text.substr(1, close - 1);
  } else if (auto colon = text.find(':'); colon != std::string_view::npos &&
                                          text.find(':', colon + 1) == std::string_view::npos) {
    text = text.substr(0, colon);  // "1.2.3.4:port"
  }
  boost::system::error_code ec;
  auto addr = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (addr.is_v4()) return ip::make_address_v6(ip::v4_mapped, addr.to_v4()).to_bytes();
  return addr.to_v6().to_bytes();
}

bool IsMapped(const std::array<uint8_t, 16>& b) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b.data(), kPrefix, sizeof kPrefix) == 0;
}

std::string Key(const std::array<uint8_t, 16>& b) {
  // Tested before the /64 cut: the first 8 bytes of a mapped address are zero, so otherwise all
  // IPv4 clients would share one key.
  if (IsMapped(b)) {
    return "addr:" + ip::address_v4({b[12], b[13], b[14], b[15]}).to_string();
  }
  std::array<uint8_t, 16> net{};
  std::memcpy(net.data(), b.data(), 8);
  return "addr:" + ip::address_v6(net).to_string() + "/64";
}

}  // namespace

core::Result<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& list) {
  TrustedProxies out;
  for (const auto& entry : list) {
    std::string_view text = Trim(entry);
    Net net;
    auto slash = text.find('/');
    std::string_view addr = text.substr(0, slash);
    auto bytes = addr.find(':') == std::string_view::npos || addr.find(':') != addr.rfind(':')
                     ? Bytes(addr)
                     : std::nullopt;
    if (!bytes) return core::Fail("trusted_proxies: not an address or network: \"" + entry + "\"");
    net.bytes = *bytes;
    const bool v4 = IsMapped(net.bytes);
    if (slash != std::string_view::npos) {
      std::string_view digits = text.substr(slash + 1);
      int prefix = 0;
      // Three digits at most keep the sum far from overflow, and -1 sticks, since later digits are
      // added only to a prefix that is not negative.
      if (digits.empty() || digits.size() > 3) prefix = -1;
      for (char c : digits) {
        if (c < '0' || c > '9') prefix = -1;
        if (prefix >= 0) prefix = prefix * 10 + (c - '0');
      }
      if (prefix < 0 || prefix > (v4 ? 32 : 128)) {
        return core::Fail("trusted_proxies: not an address or network: \"" + entry + "\"");
      }
      net.prefix = v4 ? prefix + 96 : prefix;
    }
    out.nets_.push_back(net);
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view addr) const {
  auto bytes = Bytes(addr);
  if (!bytes) return false;
  for (const auto& net : nets_) {
    int bits = net.prefix, i = 0;
    bool match = true;
    // Whole bytes first, then the bits left over: an IPv4 /12 is 108 bits, so 13 bytes and a mask
    // of 0xf0. A prefix of 128 leaves no bits, so byte 16 is not read.
    for (; bits >= 8 && match; bits -= 8, ++i) match = (*bytes)[i] == net.bytes[i];
    if (match && bits > 0) {
      const auto mask = static_cast<uint8_t>(0xff << (8 - bits));
      match = ((*bytes)[i] & mask) == (net.bytes[i] & mask);
    }
    if (match) return true;
  }
  return false;
}

std::string ClientKey(const Request& req, const TrustedProxies& trusted) {
  auto peer = Bytes(req.remote_addr);
  if (!peer) return "addr:" + req.remote_addr;
  if (trusted.empty() || !trusted.Contains(req.remote_addr)) return Key(*peer);
  // Every X-Forwarded-For field in order, as one list.
  std::vector<std::string_view> hops;
  for (const auto& [name, value] : req.headers) {
    if (name.size() != 15 || strncasecmp(name.c_str(), "X-Forwarded-For", 15) != 0) continue;
    std::string_view rest = value;
    while (true) {
      auto comma = rest.find(',');
      hops.push_back(Trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Proxies append the address they saw, so the earlier hops may be the client's own invention;
  // walking from the end stops before reaching them.
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto hop = Bytes(*it);
    // An empty hop, as after a trailing comma, ends here too.
    if (!hop) return Key(*peer);
    if (!trusted.Contains(*it)) return Key(*hop);
  }
  return Key(*peer);
}

}  // namespace http
