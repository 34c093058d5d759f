// The HTTP(S) server: a few I/O threads run the sockets and never wait on
// anything else; handlers that may block (on the database, a lock, a pipe)
// run on a work pool that grows on demand, and only requests that the
// handler's owner marks inline (answered from memory) are answered on the
// I/O thread. Each connection belongs to one I/O thread, which alone runs
// its context: the connection's work is serialised without a strand
// (keep-alive and pipelined requests answered in order); a graceful stop
// lets running requests finish until a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "http/admission.h"
#include "http/server_options.h"

namespace http {

class Server {
 public:
  Server(ServerOptions options, Handler handler, InlineCheck is_inline = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; errors read like "listen tcp :8080: bind: address already in use".
  [[nodiscard]] core::Status Listen();
  // The port actually bound (after Listen).
  int port() const;
  // Serves until Shutdown has closed the listener and every connection;
  // every thread of the server is joined when it returns.
  void Run();
  // Closes the listener and idle connections at once, lets running requests
  // finish, and fails with "context deadline exceeded" when some still run at
  // the deadline. A request whose bytes had arrived (also one pipelined behind
  // another, or on a connection still waiting in the listen queue) is read
  // and answered before its connection closes.
  [[nodiscard]] core::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  struct Impl;

 private:
  void RunLoop(size_t context);
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
