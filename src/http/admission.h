// What the server asks of the code behind it: the handler of a request,
// whether it is answered on the I/O thread, and what is decided on a
// request's header before its body is read (Admission).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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
  // Why a request is refused on its header for want of room.
  enum class Refusal {
    kHeavy,   // no heavy place
    kMemory,  // no room for its body in the memory budget
    kSpool,   // ... or in the spool budget
    kDisk,    // the disk could not make or reserve its body's file
  };
  struct Shortage {
    Refusal what = Refusal::kHeavy;
    // Its party holds its own share (a quarter, the crowd's half): the
    // caller is to slow down (429). Otherwise the instance is full or in
    // trouble (503).
    bool own_share = false;
    std::string_view cause;   // kDisk: what stands in the way, for the log's message
    std::string_view detail;  // kDisk: what the disk said
  };
  // The answer when a request is refused for want of room (429 or 503 with
  // Retry-After), its cause logged.
  virtual void Busy(Request& req, Reply& reply, const Shortage& why) = 0;
  // The cap on heavy requests.
  virtual HeavyGate& Gate() = 0;
  // On the acceptor's thread, from memory alone: the party a new connection
  // from this address ("ip:port") counts for in the connection table until a
  // request of it is admitted (then that request's Party): the client's
  // address, an IPv6 client by its /64. Empty: it counts for no one (a
  // listed reverse proxy, until a request names its client).
  virtual std::string Peer(const std::string& remote_addr) = 0;
};

}  // namespace http
