// How a server serves: its address and TLS files, its threads, and the
// bounds on what clients may hold (bodies, headers, paces, connections).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/work_pool.h"
#include "http/admission.h"
#include "http/spool.h"

namespace http {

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
  // With a spool: a body larger than body_buffer bytes waits on disk in the
  // spool's folder, its space reserved on its header from the spool's budget
  // (see spool.h); only its first body_buffer bytes, when it comes chunked,
  // are held in memory. Without: every body is held in memory.
  std::shared_ptr<Spool> spool;
  uint64_t body_buffer = 1ull << 20;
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
  // Open connections at most (0: no bound); a connection beyond it is closed
  // at once. Near the bound the table makes room, each party holding a share
  // of it (see ConnectionTable in http/connection/table.h).
  size_t max_connections = 0;
};

}  // namespace http
