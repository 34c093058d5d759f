/*
 * Binds sockets to randomly drawn ports outside the kernel's ephemeral range. Ranges works out the
 * usable ports, BindPort draws from them and tests each draw by binding the caller's own socket,
 * so the port is held from the moment it is found. When no draw succeeds, the kernel picks a port
 * and BoundPort reads it back.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <utility>
#include <vector>

namespace testsupport {
namespace {

// Ports below this are left to the system's own services.
constexpr int kLowest = 20000;
constexpr int kTries = 200;

// The ranges of ports that are neither well known nor ephemeral.
std::vector<std::pair<int, int>> Ranges(bool high) {
  int first = 32768, last = 60999;  // the kernel's default ephemeral range
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int a = 0, b = 0;
  // The defaults stay when the file is missing or its values make no sense.
  if (in >> a >> b && a > 0 && b >= a) first = a, last = b;
  std::vector<std::pair<int, int>> out;
  // With the default range, low gives 20000-32767 and 61000-65535, while high leaves only
  // 61000-65535.
  const int low = high ? 32768 : kLowest;
  if (first - 1 >= low) out.emplace_back(low, first - 1);
  if (last + 1 <= 65535) out.emplace_back(std::max(last + 1, low), 65535);
  return out;
}

bool Bind(int fd, int family, const std::string& address, int port) {
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (address.empty()) {
      a.sin6_addr = in6addr_loopback;
    } else if (inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) != 1) {
      // inet_pton does not set errno for malformed text, and BindPort reads errno to decide on
      // another try; a stale EADDRINUSE would keep it drawing.
      errno = EINVAL;
      return false;
    }
    return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (address.empty()) {
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    errno = EINVAL;
    return false;
  }
  return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

int BoundPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

}  // namespace

int BindPort(int fd, int family, const std::string& address, bool high) {
  // Read once per process; later changes to the kernel's range are not noticed.
  static const std::vector<std::pair<int, int>> kLow = Ranges(false), kHigh = Ranges(true);
  const auto& ranges = high ? kHigh : kLow;
  int span = 0;
  for (const auto& [first, last] : ranges) span += last - first + 1;
  if (span > 0) {
    // One generator per thread needs no lock, and mixing in the process id helps parallel test
    // processes draw different ports.
    thread_local std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> any(0, span - 1);
    for (int i = 0; i < kTries; ++i) {
      int n = any(pick);
      int port = 0;
      for (const auto& [first, last] : ranges) {
        // Treats the ranges as one row of numbers. With 20000-32767 (12768 ports) first, n = 12768
        // misses it, drops to 0 and gives 61000.
        if (n <= last - first) {
          port = first + n;
          break;
        }
        n -= last - first + 1;
      }
      if (Bind(fd, family, address, port)) return port;
      // Another port can help only if this one is taken or forbidden; other errors end the search.
      if (errno != EADDRINUSE && errno != EACCES) return 0;
    }
  }
  return Bind(fd, family, address, 0) ? BoundPort(fd) : 0;
}

}  // namespace testsupport
