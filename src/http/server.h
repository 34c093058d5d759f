// The HTTP(S) server: asynchronous I/O and handlers on one pool of threads,
// each connection served in order on its own strand (keep-alive and
// pipelined requests answered in order), and a
// graceful stop that lets running requests finish until a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "http/request.h"

namespace http {

using Handler = std::function<void(Request&, Reply&)>;

struct ServerOptions {
  std::string addr;  // "host:port", ":port" or "" (port 80, or 443 with TLS)
  std::string cert_file;
  std::string key_file;
  bool tls = false;
  // Threads that run both the I/O and the handlers (which may block on the
  // database): as many requests as threads run at once.
  int threads = 64;
  uint64_t body_limit = 64ull << 20;   // larger bodies are answered 413
  // Larger request headers are answered 431 (the HTTP layer holds no single
  // header value above 64 KiB).
  uint32_t header_limit = 64u << 10;
};

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; errors read like "listen tcp :8080: bind: address already in use".
  [[nodiscard]] core::Status Listen();
  // The port actually bound (after Listen).
  int port() const;
  // Serves until Shutdown has closed the listener and every connection.
  void Run();
  // Closes the listener and idle connections at once, lets running requests
  // finish, and fails with "context deadline exceeded" when some still run at
  // the deadline.
  [[nodiscard]] core::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  struct Impl;

 private:
  void RunLoop(size_t context);
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
