#include <utility>  // before Asio under C++23

#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "clog/clog.h"
#include "http/body_budget.h"
#include "http/body_eviction.h"

namespace http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// "Date" header text, made at most once a second.
std::string HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

// Splits "host:port" as Go's net.SplitHostPort does for listen addresses.
core::Status SplitAddr(const std::string& addr, bool tls, std::string& host, uint16_t& port) {
  std::string a = addr.empty() ? (tls ? ":https" : ":http") : addr;
  auto colon = a.rfind(':');
  if (colon == std::string::npos) {
    return core::Fail("listen tcp " + a + ": address " + a + ": missing port in address");
  }
  host = a.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string p = a.substr(colon + 1);
  if (p == "http") p = "80";
  if (p == "https") p = "443";
  if (p.empty()) p = "0";
  unsigned long v = 0;
  for (char c : p) {
    if (c < '0' || c > '9')
      return core::Fail("listen tcp " + a + ": address " + p + ": unknown port");
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) return core::Fail("listen tcp " + a + ": address " + p + ": invalid port");
  }
  port = static_cast<uint16_t>(v);
  return {};
}

// Error texts as the system reports them in lower case ("address already in use").
std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Where a connection stands; read by the server outside the connection's strand
// (stop, connection bound), written only on it.
enum class Phase : uint8_t {
  kHandshake,  // TLS handshake of a new connection
  kFresh,      // new connection, no byte of a request yet
  kIdle,       // kept alive, waiting for the next request
  kHeader,     // a request header is arriving
  kBody,       // a request body is arriving
  kBusy,       // the request is handled or its answer written
};

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class SessionBase;

// Which connections eviction may close, near the connection bound.
enum class Evictable : uint8_t {
  kIdle,     // kept alive, waiting for the next request
  kWaiting,  // those, and those waiting for a request header
  kBody,     // one reading a request body
};

// One entry per open connection; the raw pointer may be read under the
// registry's lock only (a connection leaves the registry before its state ends).
struct SessionEntry {
  SessionBase* raw;
  std::weak_ptr<SessionBase> weak;
};

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // The stop: a connection with no request under way closes, unless the bytes
  // of a request have already arrived.
  virtual void CloseIfIdle() = 0;
  // Near the connection bound: closes the connection if it is still in a
  // phase that `what` names; one in its body phase only if that phase is
  // still the one that began at `since`.
  virtual void Evict(Evictable what, int64_t since) = 0;

  std::atomic<Phase> phase{Phase::kFresh};
  std::atomic<int64_t> since{0};  // steady-clock nanoseconds when the phase began
  // In the body phase: whose body it is (a digest of its party's key, and
  // whether its caller gave no credentials) and the bytes read of the
  // request so far, for the pace that eviction sees.
  std::atomic<uint64_t> party_digest{0};
  std::atomic<bool> party_crowd{false};
  std::atomic<uint64_t> body_bytes{0};
  std::list<SessionEntry>::iterator slot;
  bool registered = false;
};

// A chunked body's share of the budget grows by this much at a time.
constexpr uint64_t kChunkedShareStep = 256u << 10;

// Bytes asked of the socket in one read of a request.
constexpr size_t kReadSize = 64u << 10;
// A chunked body's framing is held until each piece of it is whole: a
// chunk-size line with its extensions (and the line end of the data before
// it) is this long at most; the trailer section after the last chunk is
// bounded by the header limit. Beyond either the request is refused.
constexpr size_t kChunkLineLimit = 4u << 10;
// And the framing of one body, taken together, outweighs the data it frames
// by this much at most: a client cannot keep a request (and what it holds)
// alive with framing alone.
constexpr uint64_t kFramingAllowance = 64u << 10;
// A connection waiting for its next request keeps a read buffer this large
// at most (one grown by a large header or body is given back).
constexpr size_t kIdleBufferKeep = 16u << 10;

// A connection closed with a request body unread reads and drops what the
// client still sends for this long and this many bytes at most, so that the
// answer before the close reaches it rather than a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr uint64_t kLingerBytes = 256u << 10;

}  // namespace

struct Server::Impl {
  ServerOptions opts;
  Handler handler;
  InlineCheck is_inline;
  // The registry of open connections (declared before the I/O contexts: a
  // connection destroyed with its context leaves the registry).
  std::mutex mu;
  std::list<SessionEntry> sessions;
  std::atomic<int> open{0};      // connections with an open socket
  std::atomic<int> evicting{0};  // closes asked for near the bound, not yet done
  // One I/O context per I/O thread; connections are spread over them.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::atomic<size_t> next_context{0};
  net::io_context& ioc() { return *contexts.front(); }
  net::io_context& NextContext() { return *contexts[next_context.fetch_add(1) % contexts.size()]; }
  core::WorkPool work;                 // the handlers that may block
  std::shared_ptr<BodyBudget> budget;  // none: no bound
  std::optional<net::ssl::context> tls;
  // Used only on the acceptor's strand.
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> accept_timer;
  std::chrono::milliseconds accept_delay{0};
  bool reclaim_found_none = false;
  std::chrono::steady_clock::time_point next_reclaim{};
  std::atomic<bool> stopping{false};
  std::atomic<bool> listener_closed{false};
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  int bound_port = 0;

  Impl(ServerOptions o, Handler h, InlineCheck i)
      : opts(std::move(o)), handler(std::move(h)), is_inline(std::move(i)), work(opts.work) {
    int n = opts.io_threads;
    if (n <= 0) n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
    for (int k = 0; k < n; ++k) contexts.push_back(std::make_unique<net::io_context>(1));
    if (opts.body_budget > 0) budget = std::make_shared<BodyBudget>(opts.body_budget);
  }
  ~Impl() {
    accept_timer.reset();
    acceptor.reset();
    work.Stop();
    guards.clear();
    contexts.clear();  // connections still held by handlers leave the registry here
  }

  // Runs the handler; an escaped exception becomes a plain 500.
  void Handle(Request& request, Reply& reply) {
    try {
      handler(request, reply);
    } catch (const std::exception& e) {
      Failed(request, reply, "handler failed", e);
    }
  }

  // Checks the caller on the header (see Admission::Check); an escaped
  // exception becomes a plain 500, as for a handler.
  bool Check(Request& request, Reply& reply) {
    try {
      return opts.admission->Check(request, reply);
    } catch (const std::exception& e) {
      Failed(request, reply, "credential check failed", e);
      return false;
    }
  }

  static void Failed(Request& request, Reply& reply, std::string_view what,
                     const std::exception& e) {
    clog::From(request.ctx).Error(what, {clog::Err(e.what())});
    reply = Reply{};
    reply.status = 500;
    reply.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                     {"X-Content-Type-Options", "nosniff"}};
    reply.body = "Internal Server Error\n";
  }

  // Whether answers are written under the write deadline (see ServerOptions).
  bool WriteDeadlineOn() const { return opts.write_window.count() > 0 && opts.write_min_rate > 0; }
  int64_t WriteWindowNanos() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(opts.write_window).count();
  }
  // How long bytes taken by a client last at the least pace.
  int64_t PaceNanos(size_t bytes) const {
    // One write is far below 4 GiB: the product stays within 64 bits.
    const uint64_t b = std::min<uint64_t>(bytes, uint64_t{1} << 32);
    return static_cast<int64_t>(b * 1000000000u / opts.write_min_rate);
  }
  // Bytes of a large answer that a socket holds unsent at most (TCP_NOTSENT_LOWAT):
  // the writer is woken as the client takes them, not only once much of a
  // large send buffer has drained, so the deadline sees the client's own pace.
  int UnsentBound() const {
    const uint64_t window_bytes =
        opts.write_min_rate *
        static_cast<uint64_t>(std::max<int64_t>(opts.write_window.count(), 0)) / 1000;
    return static_cast<int>(std::clamp<uint64_t>(window_bytes / 2, 4u << 10, 128u << 10));
  }

  // Whether a body of which bytes came in nanos comes slower than every body
  // must (any body, when no pace is asked).
  bool BelowBodyPace(uint64_t bytes, int64_t nanos) const {
    if (opts.body_min_rate == 0) return true;
    return static_cast<double>(bytes) * 1e9 <
           static_cast<double>(opts.body_min_rate) * static_cast<double>(nanos);
  }

  void Accept();
  void Serve(tcp::socket sock);
  bool Admit();
  int Reclaim(int want);
  void CloseListener();

  void Register(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lock(mu);
    s->slot = sessions.insert(sessions.end(), SessionEntry{s.get(), s});
    s->registered = true;
  }
  void Unregister(SessionBase* s) {
    std::lock_guard lock(mu);
    if (s->registered) sessions.erase(s->slot);
    s->registered = false;
  }
  void CloseIdle() {
    std::vector<std::shared_ptr<SessionBase>> live;
    {
      std::lock_guard lock(mu);
      live.reserve(sessions.size());
      for (auto& e : sessions) {
        // A connection being destroyed cannot be locked; no reference is
        // dropped under the lock.
        if (auto s = e.weak.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) s->CloseIfIdle();
  }
};

namespace {

// A streamed body between its producer (a work thread) and the connection's
// strand: the pieces written and not yet sent, bounded by stream_buffer.
struct BodyStream {
  std::mutex mu;
  std::condition_variable cv;  // room in the buffer, or the connection gone
  std::deque<std::string> queue;
  size_t pending = 0;     // bytes queued or being written
  bool gone = false;      // the connection closed: the producer stops
  bool started = false;   // a piece was queued, or the answer replaced
  bool finished = false;  // the producer is done (ok tells how)
  bool ok = false;

  // Used on the strand only.
  bool writing = false;
  bool head_sent = false;
  bool chunked = true;  // HTTP/1.1; an HTTP/1.0 body ends with the close
  bool keep_alive = false;
  std::shared_ptr<bhttp::response<bhttp::empty_body>> head;
  std::string piece;  // being written
  std::string frame;  // its chunk-size line

  void Gone() {
    {
      std::lock_guard lock(mu);
      gone = true;
      queue.clear();
    }
    cv.notify_all();
  }
};

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>;

  Session(Server::Impl& srv, Stream stream, std::string remote)
      : srv_(srv),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        buffer_(size_t{srv.opts.header_limit} + 2 * kChunkLineLimit + kReadSize) {
    srv_.open.fetch_add(1);
    phase.store(kTls ? Phase::kHandshake : Phase::kFresh);
    since.store(SteadyNanos());
  }
  ~Session() override {
    Release();
    srv_.Unregister(this);
  }

  // Starts serving on the connection's own thread (its "strand" below: the
  // one thread that runs the connection's I/O context).
  void Start() {
    auto self = this->shared_from_this();
    net::post(stream_.get_executor(), [self] { self->Begin(); });
  }

  void CloseIfIdle() override {
    auto self = this->shared_from_this();
    net::post(stream_.get_executor(), [self] {
      if (self->closed_) return;
      switch (self->phase.load()) {
        case Phase::kHandshake:
          self->Close();
          break;
        case Phase::kFresh:
        case Phase::kIdle:
          // The wait for the next request ends; its handler closes the
          // connection unless request bytes have arrived.
          self->Lowest().cancel();
          break;
        default:
          break;
      }
    });
  }

  void Evict(Evictable what, int64_t since_seen) override {
    auto self = this->shared_from_this();
    net::post(stream_.get_executor(), [self, what, since_seen] {
      Phase p = self->phase.load();
      bool close = false;
      switch (what) {
        case Evictable::kIdle:
          close = p == Phase::kIdle;
          break;
        case Evictable::kWaiting:
          close = p == Phase::kIdle || p == Phase::kFresh || p == Phase::kHandshake ||
                  p == Phase::kHeader;
          break;
        case Evictable::kBody:
          close = p == Phase::kBody && self->since.load() == since_seen;
          break;
      }
      if (!self->closed_ && close) self->Close();
      self->srv_.evicting.fetch_sub(1);
    });
  }

 private:
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  // Bytes received and not read yet.
  size_t Available() {
    beast::error_code ec;
    size_t n = Lowest().socket().available(ec);
    return ec ? 0 : n;
  }

  void SetPhase(Phase p) {
    phase.store(p);
    since.store(SteadyNanos());
  }

  // ---- Read deadlines ----
  // The header, idle and body-pace deadlines. On plain TCP they are the
  // stream's own expiry, which closes the socket. A TLS connection keeps them
  // on a timer of its own that closes it through Close, so that close_notify
  // goes out first (the stream's expiry would close the socket under it). The
  // write deadline stays the stream's expiry on both: a client that takes
  // nothing could not take close_notify either.
  void ReadDeadline(std::chrono::milliseconds after) {
    if constexpr (kTls) {
      Lowest().expires_never();
      if (!read_timer_) read_timer_.emplace(stream_.get_executor());
      const uint64_t gen = ++read_timer_gen_;
      read_timer_->expires_after(after);
      std::weak_ptr<Session> weak = this->shared_from_this();
      read_timer_->async_wait([weak, gen](beast::error_code ec) {
        auto self = weak.lock();
        if (!self || ec || gen != self->read_timer_gen_ || self->closed_) return;
        // The read under way ends (its handler finds the connection closed).
        self->Close();
      });
    } else {
      Lowest().expires_after(after);
    }
  }
  void EndReadDeadline() {
    if constexpr (kTls) {
      if (read_timer_) {
        ++read_timer_gen_;
        read_timer_->cancel();
      }
    }
    Lowest().expires_never();
  }

  void Begin() {
    // The first request header is due within the header deadline from now,
    // TLS handshake included.
    ReadDeadline(srv_.opts.header_timeout);
    if constexpr (kTls) {
      auto self = this->shared_from_this();
      stream_.async_handshake(net::ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) {
          clog::Process().Debug("TLS handshake failed",
                                {clog::Str("IP", self->remote_), clog::Err(ec.message())});
          self->Close();
          return;
        }
        self->phase.store(Phase::kFresh);
        self->ReadNext();
      });
    } else {
      // Answers are first written without waiting (see Write).
      beast::error_code ec;
      Lowest().socket().non_blocking(true, ec);
      ReadNext();
    }
  }

  // Waits for the first bytes of the next request (the connection is idle
  // until they arrive), then reads the header.
  void ReadNext() {
    parser_.emplace();
    parser_->body_limit(srv_.opts.body_limit);
    parser_->header_limit(srv_.opts.header_limit);
    framing_ = 0;
    if (buffer_.size() > 0) {
      StartHeader();
      return;
    }
    if (buffer_.capacity() > kIdleBufferKeep) buffer_.shrink_to_fit();
    if (srv_.stopping.load() && Available() == 0) {
      Close();
      return;
    }
    auto self = this->shared_from_this();
    auto on_bytes = [self](beast::error_code ec, size_t n) {
      if (!ec) {
        self->buffer_.commit(n);
        self->StartHeader();
        return;
      }
      // Woken by the stop: a request whose bytes are here is still served.
      if (ec == net::error::operation_aborted && !self->closed_ && self->srv_.stopping.load() &&
          self->Available() > 0) {
        self->StartHeader();
        return;
      }
      self->Close();
    };
    if (requests_ > 0) {
      SetPhase(Phase::kIdle);
      if constexpr (!kTls) {
        if (srv_.opts.idle_timeout.count() > 0) {
          // A kept-alive connection waits on its socket alone: the idle
          // deadline is kept by the connection's idle timer (see WatchIdle),
          // not re-armed for every request.
          WatchIdle();
          Lowest().socket().async_read_some(buffer_.prepare(16 * 1024), std::move(on_bytes));
          return;
        }
      }
      ReadDeadline(srv_.opts.idle_timeout);
    }
    stream_.async_read_some(buffer_.prepare(16 * 1024), std::move(on_bytes));
  }

  // The idle deadline of a kept-alive connection: one timer per connection,
  // armed when it first waits and then only when it fires, so a busy
  // connection costs nothing per request. On firing it closes the connection
  // if it has been waiting for its next request for the whole idle timeout,
  // and else waits again until the current wait's deadline.
  void WatchIdle() {
    if (idle_armed_) return;
    if (!idle_timer_) idle_timer_.emplace(stream_.get_executor());
    idle_armed_ = true;
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(srv_.opts.idle_timeout);
    idle_timer_->expires_at(std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(since.load() + wait.count())));
    std::weak_ptr<Session> weak = this->shared_from_this();
    idle_timer_->async_wait([weak](beast::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->idle_armed_ = false;
      if (ec || self->closed_ || self->phase.load() != Phase::kIdle) return;
      const auto idle =
          std::chrono::duration_cast<std::chrono::nanoseconds>(self->srv_.opts.idle_timeout);
      if (SteadyNanos() - self->since.load() >= idle.count()) {
        self->Close();
        return;
      }
      self->WatchIdle();
    });
  }

  void StartHeader() {
    // A kept-alive connection's header is due from its first byte.
    if (requests_ > 0) ReadDeadline(srv_.opts.header_timeout);
    SetPhase(Phase::kHeader);
    // The bytes here are parsed at once: most requests arrive whole in one
    // read, and need no further wait.
    if (buffer_.size() > 0) {
      beast::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!ec && parser_->is_header_done()) {
        OnHeader();
        return;
      }
      if (ec && ec != bhttp::error::need_more) {
        OnReadError(ec);
        return;
      }
    }
    ReadHeader();
  }

  void ReadHeader() {
    auto self = this->shared_from_this();
    bhttp::async_read_header(stream_, buffer_, *parser_, [self](beast::error_code ec, size_t) {
      if (ec) {
        self->OnReadError(ec);
        return;
      }
      self->OnHeader();
    });
  }

  // The request header is in: its body, if any, follows once the request
  // is admitted.
  void OnHeader() {
    if (!FramingOk()) {
      WriteRaw(400, "Bad Request", "400 Bad Request");
      return;
    }
    if (srv_.opts.admission) {
      Admit();
      return;
    }
    BeginBody();
  }

  // The body is read (after "100 Continue" when the client waits for it).
  void BeginBody() {
    // What came with the header was read for this request too.
    body_bytes.store(buffer_.size());
    SetPhase(Phase::kBody);
    StartBodyWindow();
    window_bytes_ = buffer_.size();
    auto& req = parser_->get();
    auto expect = req[bhttp::field::expect];
    if (req.version() >= 11 && beast::iequals(expect, "100-continue")) {
      auto self = this->shared_from_this();
      auto msg = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      net::async_write(stream_, net::buffer(*msg), [self, msg](beast::error_code wec, size_t) {
        if (wec) {
          self->Close();
          return;
        }
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  // ---- Admission: what is decided on the header ----
  // The route's body limit (413 at once for a larger announced body), the
  // caller's credentials (off this thread: they are looked up in the
  // database), a heavy place, and the body's share of the budget; a refusal
  // is answered and the connection closed with the body unread.

  void Admit() {
    SetPhase(Phase::kBusy);
    EndReadDeadline();
    auto& adm = *srv_.opts.admission;
    const auto& msg = parser_->get();
    announced_ = {};
    announced_.chunked = parser_->chunked();
    if (auto len = parser_->content_length(); len) announced_.length = *len;
    announced_.arrived = !announced_.chunked && buffer_.size() >= announced_.length;
    pending_ = std::make_shared<Request>();
    FillHead(*pending_, msg);
    plan_ = adm.Look(*pending_, announced_);
    if (announced_.length > plan_.body_limit) {
      linger_ = true;
      WriteRaw(413, "Request Entity Too Large", "request body too large");
      return;
    }
    parser_->body_limit(plan_.body_limit);
    if (!plan_.check) {
      TakePlace();
      return;
    }
    if (plan_.check_here) {
      Reply reply;
      if (!srv_.Check(*pending_, reply)) {
        Refuse(reply);
        return;
      }
      TakePlace();
      return;
    }
    auto self = this->shared_from_this();
    auto strand = stream_.get_executor();
    auto request = pending_;
    const bool queued = srv_.work.Submit([self, strand, request] {
      auto reply = std::make_shared<Reply>();
      const bool ok = self->srv_.Check(*request, *reply);
      net::post(strand, [self, ok, reply] {
        if (self->closed_) return;
        if (!ok) {
          self->Refuse(*reply);
          return;
        }
        self->TakePlace();
      });
    });
    if (!queued) WriteRaw(503, "Service Unavailable", "Service Unavailable");
  }

  // A heavy request's place: at once, or once one comes free within the
  // gate's wait (a timer here, no thread held), else 503.
  void TakePlace() {
    party_ = srv_.opts.admission->Party(*pending_);
    party_digest.store(std::hash<std::string>{}(party_.key));
    party_crowd.store(party_.anonymous);
    if (!plan_.heavy) {
      TakeBodyShare();
      return;
    }
    auto& adm = *srv_.opts.admission;
    auto& gate = adm.Gate();
    std::weak_ptr<Session> weak = this->shared_from_this();
    auto strand = stream_.get_executor();
    auto entry = gate.Enter(party_, [weak, strand](HeavyGate::Place place) {
      net::post(strand, [weak, place = std::move(place)]() mutable {
        if (auto self = weak.lock()) self->Placed(std::move(place));
      });
    });
    switch (entry.outcome) {
      case HeavyGate::Outcome::kPlaced:
        pending_->heavy_place = std::move(entry.place);
        TakeBodyShare();
        return;
      case HeavyGate::Outcome::kRefused:
        Busy(true);
        return;
      case HeavyGate::Outcome::kQueued:
        break;
    }
    ticket_ = entry.ticket;
    if (!wait_timer_) wait_timer_.emplace(stream_.get_executor());
    wait_timer_->expires_after(gate.wait());
    auto self = this->shared_from_this();
    wait_timer_->async_wait([self](beast::error_code ec) {
      if (ec || self->ticket_ == 0) return;
      const uint64_t ticket = std::exchange(self->ticket_, 0);
      // Granted meanwhile: the place is on its way here.
      if (!self->srv_.opts.admission->Gate().Cancel(ticket)) {
        self->ticket_ = ticket;
        return;
      }
      if (!self->closed_) self->Busy(true);
    });
  }

  void Placed(HeavyGate::Place place) {
    if (closed_ || ticket_ == 0 || !pending_) return;  // the place goes back
    ticket_ = 0;
    if (wait_timer_) wait_timer_->cancel();
    pending_->heavy_place = std::move(place);
    TakeBodyShare();
  }

  // The body's bytes from its party's share of the budget: all it
  // announced, or a first step of a chunked body (more as it comes, see
  // ReadBody). A small body that came whole with its header takes nothing:
  // its bytes are the connection's read buffer, bounded as a header is, and
  // refusing it would free nothing (its caller, not checked yet, would count
  // as its address, so the crowd without credentials could refuse an
  // authenticated write).
  void TakeBodyShare() {
    if (srv_.budget && announced_.Any() && !announced_.arrived) {
      const uint64_t want = announced_.chunked
                                ? std::min<uint64_t>(plan_.body_limit, kChunkedShareStep)
                                : announced_.length;
      share_ = srv_.budget->Take(party_, want);
      if (!share_) {
        Busy(false);
        return;
      }
      pending_->body_share = share_;
    }
    BeginBody();
  }

  // 503 with Retry-After: no heavy place, or no room in the body budget.
  void Busy(bool heavy) {
    Reply reply;
    srv_.opts.admission->Busy(*pending_, reply, heavy);
    Refuse(reply);
  }

  // Answers a request on its header. A request with a body closes the
  // connection with the body unread; one without may keep it for the next.
  void Refuse(Reply& reply) {
    if (!pending_) {
      Close();
      return;
    }
    const bool keep_alive = !announced_.Any() && KeepsConnection(parser_->get());
    if (keep_alive) {
      ++requests_;
    } else {
      linger_ = true;
    }
    auto request = std::move(pending_);
    SetPhase(Phase::kBusy);  // answering: no longer a body to evict
    share_.reset();
    request->heavy_place.reset();
    request->body_share.reset();
    reply.stream = nullptr;
    Write(reply, keep_alive, parser_->get().version(), request->method == "HEAD");
  }

  // A body framed by anything but one "chunked" coding is refused: the
  // parser would take "chunked, gzip" or "identity" as a body-less request
  // and read the body as the next request, and no other coding is decoded
  // here. HTTP/1.0 requests have no transfer codings: the field is ignored
  // for the body, but the connection closes after the answer (see
  // KeepsConnection).
  bool FramingOk() const {
    const auto& req = parser_->get();
    if (req.version() < 11) return true;
    auto [first, last] = req.equal_range(bhttp::field::transfer_encoding);
    if (first == last) return true;
    if (std::next(first) != last) return false;
    beast::string_view v = first->value();
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return beast::iequals(v, "chunked") && parser_->chunked();
  }

  // Whether the connection may carry another request after this one. An
  // HTTP/1.0 request that names a transfer coding is framed as its peer may
  // not have meant (a body it sent coded may follow unread), so nothing after
  // it is read as a request.
  static bool KeepsConnection(const bhttp::request<bhttp::string_body>& msg) {
    return msg.keep_alive() &&
           (msg.version() >= 11 || msg.find(bhttp::field::transfer_encoding) == msg.end());
  }

  // The body's pace: each window must bring its share of bytes, else the
  // read deadline closes the connection. Every byte read for the request
  // counts (chunk framing and trailer too), not only the body's data.
  uint64_t WindowQuota() const {
    return srv_.opts.body_min_rate * static_cast<uint64_t>(srv_.opts.body_window.count()) / 1000;
  }
  void StartBodyWindow() {
    window_bytes_ = 0;
    if (WindowQuota() == 0) {
      EndReadDeadline();
    } else {
      ReadDeadline(srv_.opts.body_window);
    }
  }

  // Reads the body: the parser takes what the buffer holds, step by step (a
  // chunk's size line, its data, ...), then the socket is read for more, each
  // read counted for the pace.
  void ReadBody() {
    auto& body = parser_->get().body();
    while (buffer_.size() > 0 && !parser_->is_done()) {
      beast::error_code ec;
      const size_t data_before = body.size();
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      framing_ += used - (body.size() - data_before);
      if (ec == bhttp::error::need_more) {
        if (used == 0) break;
        continue;
      }
      if (ec) {
        OnReadError(ec);
        return;
      }
      if (used == 0) break;
    }
    if (share_ && announced_.chunked && !GrowShare()) return;
    if (parser_->is_done()) {
      Dispatch();
      return;
    }
    if (!FramingHeld()) {
      // Answered as any other fault of the framing; the rest is not read.
      linger_ = true;
      WriteRaw(400, "Bad Request", "400 Bad Request");
      return;
    }
    if (WindowQuota() > 0 && window_bytes_ >= WindowQuota()) StartBodyWindow();
    auto self = this->shared_from_this();
    stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadSize)),
                            [self](beast::error_code ec, size_t n) {
                              if (ec) {
                                self->OnReadError(ec);
                                return;
                              }
                              self->buffer_.commit(n);
                              self->window_bytes_ += n;
                              self->body_bytes.fetch_add(n);
                              self->ReadBody();
                            });
  }

  // Whether the chunk framing that the parser holds back until it is whole
  // stays within its bounds: the line of the next chunk (after the line end
  // of the data before it), or the last chunk's line and the trailer section
  // after it. A chunk line that is whole is parsed at once unless it is the
  // last one. The framing of the whole body is bounded as well.
  bool FramingHeld() const {
    if (!parser_->chunked()) return true;
    if (framing_ > parser_->get().body().size() + kFramingAllowance) return false;
    const std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    const size_t line = held.starts_with("\r\n") ? 2 : 0;
    const size_t eol = held.find("\r\n", line);
    if (eol == std::string_view::npos) return held.size() - line <= kChunkLineLimit;
    return eol - line <= kChunkLineLimit && held.size() - (eol + 2) <= srv_.opts.header_limit;
  }

  // A chunked body past its share of the budget takes more, or is refused.
  bool GrowShare() {
    const uint64_t have = parser_->get().body().size();
    if (have <= share_->bytes()) return true;
    // A step at a time, never past the body's limit (which the parser keeps).
    const uint64_t room =
        plan_.body_limit > share_->bytes() ? plan_.body_limit - share_->bytes() : 0;
    const uint64_t more =
        std::max<uint64_t>(have - share_->bytes(), std::min(kChunkedShareStep, room));
    if (share_->Grow(more)) return true;
    parser_->get().body().clear();
    parser_->get().body().shrink_to_fit();
    Busy(false);
    return false;
  }

  void OnReadError(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      linger_ = true;
      WriteRaw(413, "Request Entity Too Large", "request body too large");
    } else if (ec == bhttp::error::header_limit) {
      WriteRaw(431, "Request Header Fields Too Large", "431 Request Header Fields Too Large");
    } else if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
               ec == net::error::operation_aborted || ec == net::error::connection_reset ||
               ec == beast::error::timeout || ec == net::ssl::error::stream_truncated) {
      Close();
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() ||
               ec == bhttp::error::partial_message) {
      if (ec == bhttp::error::partial_message) {
        Close();
      } else {
        WriteRaw(400, "Bad Request", "400 Bad Request");
      }
    } else {
      Close();
    }
  }

  // Answers a request that could not be read, then closes.
  void WriteRaw(int status, std::string_view reason, std::string_view body) {
    SetPhase(Phase::kBusy);
    EndReadDeadline();
    Lowest().expires_after(srv_.opts.header_timeout);
    auto text = std::make_shared<std::string>();
    *text += "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    *text += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
    *text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    *text += body;
    auto self = this->shared_from_this();
    net::async_write(stream_, net::buffer(*text),
                     [self, text](beast::error_code, size_t) { self->Close(); });
  }

  // The request as handlers see it, from its header (the body comes later).
  void FillHead(Request& request, const bhttp::request<bhttp::string_body>& msg) const {
    request.method = std::string(msg.method_string());
    request.target = std::string(msg.target());
    auto raw_target = msg.target();
    std::string_view target(raw_target.data(), raw_target.size());
    auto q = target.find('?');
    std::string_view raw_path = target.substr(0, q);
    if (q != std::string_view::npos) request.raw_query = std::string(target.substr(q + 1));
    // Absolute-form targets ("http://host/path") route by their path.
    if (auto scheme = raw_path.find("://");
        scheme != std::string_view::npos && raw_path.front() != '/') {
      auto slash = raw_path.find('/', scheme + 3);
      raw_path = slash == std::string_view::npos ? std::string_view("/") : raw_path.substr(slash);
    }
    if (!PercentDecode(raw_path, request.path, false)) request.path = std::string(raw_path);
    if (request.path.empty()) request.path = "/";
    request.headers.reserve(16);
    for (const auto& f : msg) {
      request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    request.remote_addr = remote_;
  }

  void Dispatch() {
    SetPhase(Phase::kBusy);
    EndReadDeadline();
    ++requests_;
    share_.reset();
    auto req_msg = parser_->release();
    std::shared_ptr<Request> request = std::move(pending_);
    if (!request) {
      request = std::make_shared<Request>();
      FillHead(*request, req_msg);
    }
    request->body = std::move(req_msg.body());
    bool keep_alive = KeepsConnection(req_msg);
    unsigned version = req_msg.version();

    const bool head = request->method == "HEAD";

    // Answers from memory come at once, on this I/O thread.
    if (srv_.is_inline && srv_.is_inline(*request)) {
      Reply reply;
      srv_.Handle(*request, reply);
      if (!reply.again_on_pool) {
        Write(reply, keep_alive, version, head);
        return;
      }
    }
    // Anything else runs on the work pool; its answer is written back on
    // this connection's strand. The connection reads nothing more until
    // then, so answers keep the order of the requests.
    auto self = this->shared_from_this();
    auto strand = stream_.get_executor();
    bool queued = srv_.work.Submit([self, strand, request, keep_alive, version, head] {
      auto reply = std::make_shared<Reply>();
      self->srv_.Handle(*request, *reply);
      net::post(strand, [self, reply, keep_alive, version, head] {
        self->Write(*reply, keep_alive, version, head);
      });
    });
    if (!queued) {
      // The server is stopping: no handler runs any more.
      WriteRaw(503, "Service Unavailable", "Service Unavailable");
    }
  }

  void Write(Reply& reply, bool keep_alive, unsigned version, bool head) {
    // Stopping: the connection stays only for a request whose bytes are here.
    if (keep_alive && srv_.stopping.load()) keep_alive = buffer_.size() > 0 || Available() > 0;
    if (reply.stream && !head) {
      StartStream(reply, keep_alive, version);
      return;
    }
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(version);
    res->result(static_cast<unsigned>(reply.status));
    std::string_view reason = ReasonPhrase(reply.status);
    if (!reason.empty()) res->reason(beast::string_view(reason.data(), reason.size()));
    bool has_date = false;
    try {
      for (auto& [k, v] : reply.headers) {
        if (beast::iequals(k, "Date")) has_date = true;
        res->insert(k, v);
      }
    } catch (const std::exception& e) {
      // A header value the HTTP layer cannot carry (over 64 KiB).
      clog::Process().Error("cannot write answer header", {clog::Err(e.what())});
      WriteRaw(500, "Internal Server Error", "Internal Server Error");
      return;
    }
    if (!has_date) res->set(bhttp::field::date, HttpDate());
    if (keep_alive) {
      if (res->find(bhttp::field::connection) == res->end()) res->keep_alive(true);
    } else {
      res->set(bhttp::field::connection, "close");
    }
    size_t length = reply.body.size();
    if (!head) res->body() = std::move(reply.body);
    res->content_length(length);
    auto self = this->shared_from_this();
    auto done = [self, res, keep_alive](beast::error_code ec, size_t) {
      if (ec || !keep_alive) {
        self->Close();
        return;
      }
      self->ReadNext();
    };
    if constexpr (!kTls) {
      // Most answers fit in the socket's send buffer: taken at once, they
      // need no deadline and no wait. What the socket does not take goes out
      // as below.
      if (!head) {
        auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*res);
        beast::error_code ec;
        bhttp::write(Lowest().socket(), *sr, ec);
        if (!ec) {
          done(ec, length);
          return;
        }
        if (ec != net::error::would_block && ec != net::error::try_again) {
          Close();
          return;
        }
        BoundUnsent();
        StartWriteClock();
        WriteSerialized(std::move(sr), std::move(done));
        return;
      }
    }
    StartWriteClock();
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*res);
    if (head) {
      bhttp::async_write_header(stream_, *sr,
                                [sr, done](beast::error_code ec, size_t n) { done(ec, n); });
    } else {
      if (length > static_cast<size_t>(srv_.UnsentBound())) BoundUnsent();
      WriteSerialized(std::move(sr), std::move(done));
    }
  }

  // notify false: no TLS close_notify, so that a body that ends with the
  // connection and was cut short does not look whole to the client. Such a
  // body still going out is cut short whatever closes the connection (a
  // failed write, the write deadline, the stop): no close_notify either.
  void Close(bool notify = true) {
    if (closed_) return;
    closed_ = true;
    if (body_ && !body_->chunked) notify = false;
    if (idle_timer_) idle_timer_->cancel();
    if (wait_timer_) wait_timer_->cancel();
    if (read_timer_) {
      ++read_timer_gen_;
      read_timer_->cancel();
    }
    if (ticket_ != 0 && srv_.opts.admission) {
      srv_.opts.admission->Gate().Cancel(std::exchange(ticket_, 0));
    }
    pending_.reset();
    // The part of a body read so far goes with the budget it held, not after
    // a linger or a close_notify.
    if (parser_) {
      parser_->get().body().clear();
      parser_->get().body().shrink_to_fit();
    }
    share_.reset();
    if (body_) {
      body_->Gone();
      body_.reset();
    }
    if constexpr (kTls) {
      if (notify && phase.load() != Phase::kHandshake && Lowest().socket().is_open()) {
        SendCloseNotify();
        return;
      }
    }
    CloseSocket();
  }

  void CloseSocket() {
    beast::error_code ec;
    auto& sock = Lowest().socket();
    if constexpr (!kTls) {
      if (linger_ && sock.is_open()) {
        Linger();
        return;
      }
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    Release();
  }

  // A request body was left unread: the answer goes out with the end of
  // this side, and what the client still sends is read and dropped (a small
  // buffer, nothing kept) until it ends too or the linger bounds pass, so
  // that a close with unread bytes does not reset the connection before the
  // client has read its answer.
  void Linger() {
    linger_ = false;
    beast::error_code ec;
    auto& sock = Lowest().socket();
    sock.cancel(ec);
    sock.shutdown(tcp::socket::shutdown_send, ec);
    Lowest().expires_after(kLingerTime);
    linger_buf_ = std::make_unique<std::array<char, 16384>>();
    DrainLinger(0);
  }
  void DrainLinger(uint64_t dropped) {
    auto self = this->shared_from_this();
    Lowest().async_read_some(net::buffer(*linger_buf_),
                             [self, dropped](beast::error_code ec, size_t n) {
                               if (!ec && dropped + n < kLingerBytes) {
                                 self->DrainLinger(dropped + n);
                                 return;
                               }
                               self->linger_buf_.reset();
                               self->CloseSocket();
                             });
  }

  // The TLS close_notify goes out before the socket closes; the peer's own
  // close_notify or end is awaited a short while, so that it reads what was
  // sent before the connection ends. A read still waiting for the next
  // request is ended first (its handler finds the connection closed).
  void SendCloseNotify() {
    beast::error_code ec;
    Lowest().socket().cancel(ec);
    auto self = this->shared_from_this();
    net::post(stream_.get_executor(), [self] {
      self->Lowest().expires_after(std::chrono::seconds(1));
      self->stream_.async_shutdown([self](beast::error_code) { self->CloseSocket(); });
    });
  }

  // The connection no longer counts as open.
  void Release() {
    if (released_) return;
    released_ = true;
    srv_.open.fetch_sub(1);
  }

  // ---- The write deadline ----
  // A client must take its answer at write_min_rate bytes a second at
  // least. Every write that the socket accepts, a partial one too, moves the
  // deadline on by what the bytes taken last at that pace, and the deadline
  // lies at most one write window beyond what the last write bought; a
  // client that takes nothing until the deadline is closed. So a reader that
  // keeps the pace always finishes, however its bytes are bunched (by its
  // receive window or the socket's buffers), and one that stops is closed a
  // window after what it took last has lasted at the pace.

  // A write begins after nothing was waiting to go out: the window starts now.
  void StartWriteClock() {
    EndReadDeadline();
    if (!srv_.WriteDeadlineOn()) {
      write_due_ = 0;
      return;
    }
    write_due_ = SteadyNanos() + srv_.WriteWindowNanos();
    ArmWriteDue();
  }

  // The client took n bytes (called between writes, none pending).
  void Took(size_t n) {
    if (write_due_ == 0 || n == 0) return;
    const int64_t paced = srv_.PaceNanos(n);
    write_due_ = std::min(write_due_ + paced, SteadyNanos() + srv_.WriteWindowNanos() + paced);
    ArmWriteDue();
  }

  void ArmWriteDue() {
    Lowest().expires_at(
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(write_due_)));
  }

  // A large answer: the socket holds little unsent, so that its writer is
  // woken as the client takes bytes.
  void BoundUnsent() {
    if (unsent_bounded_) return;
    unsent_bounded_ = true;
    const int bound = srv_.UnsentBound();
    ::setsockopt(Lowest().socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bound,
                 sizeof bound);
  }

  // Writes what the serializer holds, piece by piece under the write
  // deadline, then done(ec, 0).
  template <class Serializer, class Done>
  void WriteSerialized(std::shared_ptr<Serializer> sr, Done done) {
    auto self = this->shared_from_this();
    bhttp::async_write_some(
        stream_, *sr, [self, sr, done = std::move(done)](beast::error_code ec, size_t n) mutable {
          if (!ec) self->Took(n);
          if (ec || sr->is_done()) {
            done(ec, 0);
            return;
          }
          self->WriteSerialized(std::move(sr), std::move(done));
        });
  }

  // Writes every byte of rest (its bytes kept alive by the caller), piece by
  // piece under the write deadline, then done(ec).
  template <class Buffers, class Done>
  void WriteAll(std::shared_ptr<beast::buffers_suffix<Buffers>> rest, Done done) {
    auto self = this->shared_from_this();
    stream_.async_write_some(
        *rest, [self, rest, done = std::move(done)](beast::error_code ec, size_t n) mutable {
          if (!ec) {
            self->Took(n);
            rest->consume(n);
          }
          if (ec || beast::buffer_bytes(*rest) == 0) {
            done(ec);
            return;
          }
          self->WriteAll(std::move(rest), std::move(done));
        });
  }

  // ---- Streamed bodies ----

  // The producer's side: runs on a work thread.
  class Writer : public BodyWriter {
   public:
    Writer(std::shared_ptr<Session> session, std::shared_ptr<BodyStream> body, size_t limit)
        : session_(std::move(session)), body_(std::move(body)), limit_(limit) {}

    bool Write(std::string_view bytes) override {
      if (bytes.empty()) return true;
      {
        std::unique_lock lock(body_->mu);
        body_->cv.wait(lock, [&] { return body_->gone || body_->pending < limit_; });
        if (body_->gone) return false;
        body_->queue.emplace_back(bytes);
        body_->pending += bytes.size();
        body_->started = true;
      }
      Kick();
      return true;
    }

    bool Started() const override {
      std::lock_guard lock(body_->mu);
      return body_->started;
    }

    bool Replace(Reply answer) override {
      {
        std::lock_guard lock(body_->mu);
        if (body_->started || body_->gone) return false;
        body_->started = true;
        replaced_ = true;
      }
      auto session = session_;
      auto body = body_;
      net::post(session->stream_.get_executor(),
                [session, body, answer = std::make_shared<Reply>(std::move(answer))] {
                  if (session->body_ != body || session->closed_) return;
                  session->body_.reset();
                  answer->stream = nullptr;
                  session->Write(*answer, body->keep_alive, body->head->version(), false);
                });
      return true;
    }

    // The producer is done; ok false: the body is incomplete.
    void Finish(bool ok) {
      if (replaced_) return;
      {
        std::lock_guard lock(body_->mu);
        body_->finished = true;
        body_->ok = ok;
      }
      Kick();
    }

   private:
    void Kick() {
      auto session = session_;
      auto body = body_;
      net::post(session->stream_.get_executor(), [session, body] { session->Pump(body); });
    }

    std::shared_ptr<Session> session_;
    std::shared_ptr<BodyStream> body_;
    size_t limit_;
    bool replaced_ = false;
  };

  // Sends the head of a streamed answer with its first piece and runs its
  // producer on the work pool; the pieces go out in order as they come,
  // each under the write deadline.
  void StartStream(Reply& reply, bool keep_alive, unsigned version) {
    auto body = std::make_shared<BodyStream>();
    body->head = std::make_shared<bhttp::response<bhttp::empty_body>>();
    auto& res = *body->head;
    res.version(version);
    res.result(static_cast<unsigned>(reply.status));
    std::string_view reason = ReasonPhrase(reply.status);
    if (!reason.empty()) res.reason(beast::string_view(reason.data(), reason.size()));
    bool has_date = false;
    try {
      for (auto& [k, v] : reply.headers) {
        if (beast::iequals(k, "Date")) has_date = true;
        if (beast::iequals(k, "Content-Length")) continue;
        res.insert(k, v);
      }
    } catch (const std::exception& e) {
      clog::Process().Error("cannot write answer header", {clog::Err(e.what())});
      WriteRaw(500, "Internal Server Error", "Internal Server Error");
      return;
    }
    if (!has_date) res.set(bhttp::field::date, HttpDate());
    body->chunked = version >= 11;
    if (!body->chunked) keep_alive = false;  // the body ends where the connection does
    if (keep_alive) {
      if (res.find(bhttp::field::connection) == res.end()) res.keep_alive(true);
    } else {
      res.set(bhttp::field::connection, "close");
    }
    if (body->chunked) res.chunked(true);
    body->keep_alive = keep_alive;
    body_ = body;

    auto self = this->shared_from_this();
    BodyProducer producer = std::move(reply.stream);
    const size_t limit = std::max<size_t>(srv_.opts.stream_buffer, 1);
    bool queued = srv_.work.Submit([self, body, limit, producer = std::move(producer)]() mutable {
      Writer out(self, body, limit);
      bool ok = false;
      try {
        ok = producer(out);
      } catch (const std::exception& e) {
        clog::Process().Error("answer body failed", {clog::Err(e.what())});
      }
      producer = nullptr;  // what it holds is freed before the last piece goes
      out.Finish(ok);
    });
    if (!queued) {
      body_.reset();
      WriteRaw(503, "Service Unavailable", "Service Unavailable");
    }
  }

  // On the strand: writes the next piece of the body, or its end. flowing:
  // called as a write ended, so the write clock runs on; otherwise nothing
  // was waiting to go out, and a window starts with the next write.
  void Pump(const std::shared_ptr<BodyStream>& body, bool flowing = false) {
    if (body_ != body || body->writing) return;
    if (closed_) return;
    auto self = this->shared_from_this();
    auto clock = [this, flowing] {
      if (!flowing) StartWriteClock();
    };
    if (!body->head_sent) {
      {
        std::lock_guard lock(body->mu);
        // An incomplete body before any byte went: a plain 500 instead.
        if (body->finished && !body->ok && body->queue.empty()) {
          body_.reset();
          WriteRaw(500, "Internal Server Error", "Internal Server Error");
          return;
        }
      }
      body->writing = true;
      auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*body->head);
      BoundUnsent();
      clock();
      bhttp::async_write_header(stream_, *sr, [self, body, sr](beast::error_code ec, size_t n) {
        body->writing = false;
        if (ec) {
          self->Close();
          return;
        }
        self->Took(n);
        body->head_sent = true;
        self->Pump(body, true);
      });
      return;
    }
    bool finished = false, ok = false;
    {
      std::lock_guard lock(body->mu);
      if (!body->queue.empty()) {
        body->piece = std::move(body->queue.front());
        body->queue.pop_front();
      }
      finished = body->finished;
      ok = body->ok;
    }
    if (!body->piece.empty()) {
      const size_t n = body->piece.size();
      body->writing = true;
      std::array<net::const_buffer, 3> out;
      if (body->chunked) {
        char size_line[24];
        int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        body->frame.assign(size_line, static_cast<size_t>(len));
        out = {net::buffer(body->frame), net::buffer(body->piece), net::buffer("\r\n", 2)};
      } else {
        out = {net::buffer(body->piece), net::const_buffer(), net::const_buffer()};
      }
      clock();
      auto rest = std::make_shared<beast::buffers_suffix<std::array<net::const_buffer, 3>>>(out);
      WriteAll(std::move(rest), [self, body, n](beast::error_code ec) {
        body->writing = false;
        std::string().swap(body->piece);
        {
          std::lock_guard lock(body->mu);
          body->pending -= n;
        }
        body->cv.notify_all();
        if (ec) {
          self->Close();
          return;
        }
        self->Pump(body, true);
      });
      return;
    }
    if (!finished) return;  // the producer is still at work: it kicks again
    body_.reset();
    if (!ok) {
      // Cut short: the client must not take it for a whole answer (a body
      // that ends with the connection ends without close_notify).
      Close(body->chunked);
      return;
    }
    if (!body->chunked) {
      Close();
      return;
    }
    body->writing = true;
    clock();
    const bool keep_alive = body->keep_alive;
    net::async_write(stream_, net::buffer("0\r\n\r\n", 5),
                     [self, body, keep_alive](beast::error_code ec, size_t) {
                       if (ec || !keep_alive) {
                         self->Close();
                         return;
                       }
                       self->ReadNext();
                     });
  }

  Server::Impl& srv_;
  Stream stream_;
  std::string remote_;
  std::shared_ptr<BodyStream> body_;  // the streamed body being written
  // What was read and not yet parsed. Its bound is a backstop: a header is
  // refused at the header limit and the framing of a chunked body at its own
  // bounds (see FramingHeld), each below it with room for one more read.
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<net::steady_timer> idle_timer_;  // see WatchIdle
  bool idle_armed_ = false;
  uint64_t requests_ = 0;      // requests read so far
  uint64_t window_bytes_ = 0;  // bytes read in the current pace window
  uint64_t framing_ = 0;       // bytes of chunk framing of the body so far
  // The header, idle and body-pace deadline of a TLS connection (see ReadDeadline).
  std::optional<net::steady_timer> read_timer_;
  uint64_t read_timer_gen_ = 0;
  int64_t write_due_ = 0;  // steady-clock nanoseconds; 0: no write deadline (see Took)
  bool unsent_bounded_ = false;
  bool closed_ = false;
  bool released_ = false;
  // Admission (see Admit): the request built from its header, what it
  // announced and was allowed, its wait for a heavy place, and its body's
  // share of the budget.
  std::shared_ptr<Request> pending_;
  Admission::Announced announced_;
  Admission::Plan plan_;
  std::optional<net::steady_timer> wait_timer_;
  uint64_t ticket_ = 0;      // a wait for a heavy place under way
  BodyBudget::Party party_;  // whose request it is (once admitted)
  std::shared_ptr<BodyBudget::Hold> share_;
  bool linger_ = false;  // a body was left unread: see Linger
  std::unique_ptr<std::array<char, 16384>> linger_buf_;
};

}  // namespace

void Server::Impl::Accept() {
  acceptor->async_accept(net::any_io_executor(NextContext().get_executor()),
                         [this](beast::error_code ec, tcp::socket sock) {
                           if (ec) {
                             if (ec == net::error::operation_aborted || !acceptor->is_open())
                               return;
                             // Out of descriptors and the like: try again a little later, backing
                             // off.
                             accept_delay = std::min(accept_delay == std::chrono::milliseconds(0)
                                                         ? std::chrono::milliseconds(5)
                                                         : accept_delay * 2,
                                                     std::chrono::milliseconds(1000));
                             accept_timer->expires_after(accept_delay);
                             accept_timer->async_wait([this](beast::error_code tec) {
                               if (!tec && acceptor->is_open()) Accept();
                             });
                             return;
                           }
                           accept_delay = std::chrono::milliseconds(0);
                           // Accepted before the listener closed: served like any other.
                           Serve(std::move(sock));
                           if (!stopping.load()) Accept();
                         });
}

void Server::Impl::Serve(tcp::socket sock) {
  beast::error_code ignore;
  if (!Admit()) {
    sock.close(ignore);
    return;
  }
  sock.set_option(tcp::no_delay(true), ignore);
  auto ep = sock.remote_endpoint(ignore);
  std::string remote = ep.address().is_v6() && !ep.address().to_v6().is_v4_mapped()
                           ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                           : (ep.address().is_v6() ? ep.address().to_v6().to_v4().to_string()
                                                   : ep.address().to_string()) +
                                 ":" + std::to_string(ep.port());
  if (tls) {
    auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
        *this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), *tls),
        remote);
    Register(s);
    s->Start();
  } else {
    auto s = std::make_shared<Session<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(sock)),
                                                          remote);
    Register(s);
    s->Start();
  }
}

// On the acceptor's strand: whether one more connection fits under the bound.
// Near the bound, connections that wait for a request are closed (the idle
// ones first, each set longest-waiting first), then connections slow with
// their body (see BodyEvictionOrder), until a quarter of the bound is free
// again; a pass that finds nothing to close is not repeated for 100 ms.
bool Server::Impl::Admit() {
  const int max = static_cast<int>(std::min<size_t>(opts.max_connections, 1 << 30));
  if (max <= 0) return true;
  int n = open.load() - evicting.load();
  const int near = max - max / 8;
  const int low = max - max / 4;
  if (n >= near) {
    auto now = std::chrono::steady_clock::now();
    if (!reclaim_found_none || now >= next_reclaim) {
      reclaim_found_none = Reclaim(std::max(1, n - low)) == 0;
      next_reclaim = now + std::chrono::milliseconds(100);
    }
  }
  return open.load() - evicting.load() < max;
}

int Server::Impl::Reclaim(int want) {
  const int64_t now = SteadyNanos();
  // A header counts as slow once it has taken half its deadline (at most 1 s).
  const int64_t slow =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::min<std::chrono::milliseconds>(opts.header_timeout / 2, std::chrono::seconds(1)))
          .count();
  std::vector<std::pair<int64_t, std::shared_ptr<SessionBase>>> idle, waiting, body;
  std::vector<BodyPhase> paces;  // of body, one for one
  {
    std::lock_guard lock(mu);
    for (auto& e : sessions) {
      Phase p = e.raw->phase.load();
      int64_t since = e.raw->since.load();
      bool is_idle = p == Phase::kIdle;
      bool is_waiting = (p == Phase::kFresh || p == Phase::kHandshake || p == Phase::kHeader) &&
                        now - since >= slow;
      // A body counts as slow on the same terms as a header, and only while
      // it comes slower than the pace every body must keep: an upload that
      // keeps the pace is never closed to make room (say for a burst of new
      // connections), and the bytes it brings are held in the body budget,
      // which is shared among parties.
      bool is_body = p == Phase::kBody && now - since >= slow &&
                     BelowBodyPace(e.raw->body_bytes.load(), now - since);
      if (!is_idle && !is_waiting && !is_body) continue;
      auto s = e.weak.lock();
      if (!s) continue;
      if (is_body) {
        paces.push_back({e.raw->party_digest.load(), e.raw->body_bytes.load(), now - since,
                         e.raw->party_crowd.load()});
        body.emplace_back(since, std::move(s));
        continue;
      }
      (is_idle ? idle : waiting).emplace_back(since, std::move(s));
    }
  }
  auto older = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(idle.begin(), idle.end(), older);
  std::sort(waiting.begin(), waiting.end(), older);
  int asked = 0;
  for (auto* set : {&idle, &waiting}) {
    for (auto& [since, s] : *set) {
      if (asked >= want) break;
      evicting.fetch_add(1);
      s->Evict(set == &waiting ? Evictable::kWaiting : Evictable::kIdle, since);
      ++asked;
    }
  }
  // Then bodies: the slowest of the parties holding the most first.
  if (asked < want) {
    for (size_t i : BodyEvictionOrder(paces, static_cast<size_t>(want - asked))) {
      evicting.fetch_add(1);
      body[i].second->Evict(Evictable::kBody, body[i].first);
      ++asked;
    }
  }
  return asked;
}

// On the acceptor's strand: connections already waiting in the listen queue
// are taken and served, then the listener closes.
void Server::Impl::CloseListener() {
  beast::error_code ec;
  if (acceptor && acceptor->is_open()) {
    acceptor->non_blocking(true, ec);
    while (!ec) {
      tcp::socket sock(NextContext());
      acceptor->accept(sock, ec);
      if (!ec) Serve(std::move(sock));
    }
    acceptor->close(ec);
  }
  if (accept_timer) accept_timer->cancel();
  listener_closed.store(true);
}

Server::Server(ServerOptions options, Handler handler, InlineCheck is_inline)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler), std::move(is_inline))) {
  signal(SIGPIPE, SIG_IGN);
}

Server::~Server() {
  for (auto& c : impl_->contexts) c->stop();
  impl_->work.Stop();
}

core::Status Server::Listen() {
  auto& o = impl_->opts;
  std::string host;
  uint16_t port = 0;
  if (auto st = SplitAddr(o.addr, o.tls, host, port); !st) return st;
  if (o.tls) {
    impl_->tls.emplace(net::ssl::context::tls_server);
    auto& ctx = *impl_->tls;
    ctx.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                    net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                    net::ssl::context::no_tlsv1_1);
    // TLS 1.2 with forward secrecy and authenticated encryption only (no
    // static-RSA key exchange, no CBC); TLS 1.3's suites are all of that kind.
    SSL_CTX* native = ctx.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_cipher_list(native, "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!PSK") != 1) {
      return core::Fail("tls: no usable cipher suite");
    }
    for (const auto& [file, what] : {std::pair{o.cert_file, 0}, std::pair{o.key_file, 1}}) {
      FILE* f = std::fopen(file.c_str(), "r");
      if (!f) return core::Fail("open " + file + ": " + LowerFirst(std::strerror(errno)));
      std::fclose(f);
      (void)what;
    }
    beast::error_code ec;
    ctx.use_certificate_chain_file(o.cert_file, ec);
    if (ec)
      return core::Fail("tls: failed to load certificate " + o.cert_file + ": " + ec.message());
    ctx.use_private_key_file(o.key_file, net::ssl::context::pem, ec);
    if (ec)
      return core::Fail("tls: failed to load private key " + o.key_file + ": " + ec.message());
  }
  beast::error_code ec;
  std::string where =
      "listen tcp " + (o.addr.empty() ? std::string(o.tls ? ":443" : ":80") : o.addr) + ": ";
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), port);
  } else {
    if (host == "localhost") host = "127.0.0.1";
    auto addr = net::ip::make_address(host, ec);
    if (ec) {
      // A host name: resolve it.
      tcp::resolver resolver(impl_->ioc());
      auto results = resolver.resolve(host, std::to_string(port), ec);
      if (ec || results.empty()) return core::Fail(where + "lookup " + host + ": no such host");
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(addr, port);
    }
  }
  auto strand = net::make_strand(impl_->ioc());
  auto& acc = impl_->acceptor.emplace(strand);
  impl_->accept_timer.emplace(strand);
  acc.open(ep.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 here: listen on every IPv4 address.
    ep = tcp::endpoint(tcp::v4(), port);
    ec = {};
    acc.open(ep.protocol(), ec);
  }
  if (ec) return core::Fail(where + "socket: " + LowerFirst(ec.message()));
  if (ep.protocol() == tcp::v6() && host.empty()) acc.set_option(net::ip::v6_only(false), ec);
  acc.set_option(net::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return core::Fail(where + "bind: " + LowerFirst(ec.message()));
  acc.listen(4096, ec);
  if (ec) return core::Fail(where + "listen: " + LowerFirst(ec.message()));
  impl_->bound_port = acc.local_endpoint().port();
  return {};
}

int Server::port() const { return impl_->bound_port; }

void Server::RunLoop(size_t context) {
  // An exception escaping a completion handler must not end the process.
  for (;;) {
    try {
      impl_->contexts[context]->run();
      return;
    } catch (const std::exception& e) {
      clog::Process().Error("HTTP server: unexpected failure", {clog::Err(e.what())});
    }
  }
}

void Server::Run() {
  for (auto& c : impl_->contexts) impl_->guards.push_back(net::make_work_guard(*c));
  net::post(impl_->acceptor->get_executor(), [this] { impl_->Accept(); });
  std::vector<std::thread> threads;
  for (size_t i = 1; i < impl_->contexts.size(); ++i) {
    threads.emplace_back([this, i] { RunLoop(i); });
  }
  RunLoop(0);
  for (auto& t : threads) t.join();
  // No connection is left: the handlers' threads end too.
  impl_->work.Stop();
}

core::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  impl_->stopping.store(true);
  if (impl_->acceptor) {
    net::post(impl_->acceptor->get_executor(), [this] { impl_->CloseListener(); });
  } else {
    impl_->listener_closed.store(true);
  }
  for (;;) {
    impl_->CloseIdle();
    if (impl_->listener_closed.load() && impl_->open.load() == 0) break;
    if (std::chrono::steady_clock::now() >= deadline)
      return core::Fail("context deadline exceeded");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& g : impl_->guards) g.reset();
  return {};
}

}  // namespace http
