// Loopback ports for the services and stand-ins of tests, taken outside the
// kernel's ephemeral range. That range is where every outgoing connection
// and every bind to port 0 draws from: on a busy machine it can run short
// (connections closed a minute ago still hold theirs), and a port drawn
// from it and given up again is soon handed to another socket.
#pragma once

#include <string>

namespace testsupport {

// Binds the TCP socket fd (AF_INET or AF_INET6) to a free port of address
// (empty: 127.0.0.1, or ::1 for AF_INET6) below or above the ephemeral
// range, only above 32767 if high; the kernel's choice when no such port is
// free. Returns the port, or 0 when the socket could not be bound.
int BindPort(int fd, int family, const std::string& address = "", bool high = false);

}  // namespace testsupport
