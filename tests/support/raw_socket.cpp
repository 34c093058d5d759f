/*
 * Opens a blocking TCP connection in the constructor and closes it in the destructor; a failure on
 * the way leaves fd_ at -1, which SendAll and the destructor check.
 */
#include "support/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testsupport {

RawSocket::RawSocket(int port, const Options& opts) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  // Buffer sizes are set before connecting because the receive buffer affects the window scaling
  // agreed in the handshake.
  if (opts.send_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &opts.send_buffer, sizeof opts.send_buffer);
  }
  if (opts.receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &opts.receive_buffer, sizeof opts.receive_buffer);
  }
  // The local port stays 0, so the kernel chooses it and only the source address is fixed.
  if (!opts.from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, opts.from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      // Keeps the destructor from closing the descriptor a second time.
      fd_ = -1;
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawSocket::~RawSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawSocket::SendAll(const std::string& bytes) {
  // MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE that
  // would end the test process.
  return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(bytes.size());
}

}  // namespace testsupport
