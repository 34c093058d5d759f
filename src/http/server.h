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
#include "core/work_pool.h"
#include "http/gate.h"
#include "http/request.h"

namespace http {

using Handler = std::function<void(Request&, Reply&)>;
// True for a request whose handler touches nothing outside memory: it is
// answered on the I/O thread. It may note the handler found on the request.
// The handler run there may still hand the request on to the work pool
// (Reply::again_on_pool).
using InlineCheck = std::function<bool(Request&)>;

// What the server asks of the route table about a request whose header has
// arrived, before any byte of its body is read: nothing is held for a caller
// before the caller is allowed. A refused request is answered on its header
// and its connection closed with the body unread.
class Admission {
 public:
  virtual ~Admission() = default;

  // The header as read: the body's announced size (Content-Length; 0 when
  // there is none) and whether it comes chunked.
  struct Announced {
    uint64_t length = 0;
    bool chunked = false;
    // The whole body came with the header (a small one, in the same read):
    // reading it holds nothing more.
    bool arrived = false;
    bool Any() const { return length > 0 || chunked; }
  };
  struct Plan {
    uint64_t body_limit = 0;  // larger bodies are answered 413
    bool check = false;       // Check runs before the body is read
    bool check_here = false;  // and needs nothing but memory: on the I/O thread
    bool heavy = false;       // a heavy place is taken before the body is read
    // Answered from its header alone (a path the router redirects): its
    // handler runs at once and its body, if any, is never read.
    bool on_header = false;
  };
  // On the I/O thread, from memory alone.
  virtual Plan Look(Request& req, const Announced& announced) = 0;
  // On a work thread (it may read the database), or on the I/O thread when
  // the plan says it needs nothing but memory: the caller's credentials.
  // True: the caller is allowed, and the request carries it. False: reply is
  // the answer.
  virtual bool Check(Request& req, Reply& reply) = 0;
  // The party whose heavy place and share of the body budget the request
  // takes (after Check).
  virtual HeavyGate::Caller Party(const Request& req) = 0;
  // The answer when no heavy place came free, or the body would pass its
  // party's share of the budget of request bodies: 503 with Retry-After.
  virtual void Busy(Request& req, Reply& reply, bool heavy) = 0;
  // The cap on heavy requests.
  virtual HeavyGate& Gate() = 0;
  // On the acceptor's thread, from memory alone: the party a new connection
  // from this address ("ip:port") counts for in the connection table until a
  // request of it is admitted (then that request's Party): the client's
  // address, an IPv6 client by its /64. Empty: it counts for no one (a
  // listed reverse proxy, until a request names its client).
  virtual std::string Peer(const std::string& remote_addr) = 0;
};

struct ServerOptions {
  std::string addr;  // "host:port", ":port" or "" (port 80, or 443 with TLS)
  std::string cert_file;
  std::string key_file;
  bool tls = false;
  // Threads that run the sockets (0: half the cores, 1 to 4).
  int io_threads = 0;
  // The handlers' pool: as many requests as threads run at once.
  core::WorkPool::Options work{
      .core_threads = 8, .max_threads = 2048, .idle_timeout = std::chrono::seconds(10)};
  uint64_t body_limit = 64ull << 20;  // larger bodies are answered 413
  // Bytes of all request bodies being read (and held by their requests) at
  // once at most, shared out among the parties that Admission::Party names
  // (see BodyBudget); a request whose body would pass its party's share is
  // answered 503 with Retry-After on its header. 0: no bound.
  uint64_t body_budget = 0;
  // Decides on each request from its header (none: every body is read up to
  // body_limit and the handler decides).
  std::shared_ptr<Admission> admission;
  // Larger request headers are answered 431 (the HTTP layer holds no single
  // header value above 64 KiB). A chunked body's trailer section has the
  // same bound, and a chunk-size line with its extensions 4 KiB (400 beyond
  // either). A connection's read buffer holds no more than these and one
  // read.
  uint32_t header_limit = 64u << 10;

  // Against slow and idle clients. A request header must arrive whole within
  // header_timeout (a new connection counts from its accept, TLS handshake
  // included; a kept-alive one from the first byte of the request). A TLS
  // connection closed at this, the idle or the body deadline ends with
  // close_notify.
  std::chrono::milliseconds header_timeout{10000};
  // A kept-alive connection waiting for its next request closes after this.
  std::chrono::milliseconds idle_timeout{90000};
  // A body must arrive at body_min_rate bytes a second at least, counted over
  // windows of body_window (a body that ends within its window always
  // passes); every byte read for the request counts, chunk framing and
  // trailer too. 0 in either turns the pace check off.
  std::chrono::milliseconds body_window{20000};
  uint64_t body_min_rate = 1024;
  // An answer must be taken at write_min_rate bytes a second at least: each
  // write the socket accepts (a partial one too) moves the deadline on by its
  // size at that rate, the deadline lying at most write_window beyond what the
  // last write bought; a client that takes nothing until the deadline is
  // closed and what it held is freed. 0 in either: no deadline.
  std::chrono::milliseconds write_window{20000};
  uint64_t write_min_rate = 1024;
  // Bytes of a streamed body waiting to be written at most; the producer
  // waits while they are this many.
  size_t stream_buffer = 64u << 10;
  // Open connections at most (0: no bound). Near the bound the connections
  // idle longest are closed first, then those waiting longest for a header,
  // then those reading a body (the slowest of the parties that hold the most
  // of them first, callers without credentials counted as one party); a
  // connection beyond it is closed at once.
  size_t max_connections = 0;
};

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
