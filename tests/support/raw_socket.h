// A raw client connection to 127.0.0.1:port, for tests that drive the bytes
// of a connection themselves (a body pushed while the answer comes, a client
// that reads nothing or reads slowly).
#pragma once

#include <string>

namespace testsupport {

class RawSocket {
 public:
  // Set on the socket before it connects; 0 leaves the system's size.
  struct Options {
    int send_buffer = 0;
    int receive_buffer = 0;
    // The loopback address the connection comes from; empty: the system's choice.
    std::string from;
  };

  explicit RawSocket(int port) : RawSocket(port, Options()) {}
  RawSocket(int port, const Options& opts);
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // The connected socket; -1 when it could not connect.
  int fd() const { return fd_; }
  // One blocking send of all the bytes; false unless every byte went.
  bool SendAll(const std::string& bytes);

 private:
  int fd_ = -1;
};

}  // namespace testsupport
