#include "http/connection/session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <memory>
#include <optional>
#include <type_traits>

#include "clog/clog.h"
#include "http/connection/admission_step.h"
#include "http/connection/answer_out.h"
#include "http/connection/closing.h"
#include "http/connection/header_rules.h"
#include "http/connection/read_clock.h"
#include "http/connection/request_head.h"
#include "http/connection/request_in.h"
#include "http/connection/request_reader.h"
#include "http/connection/state.h"
#include "http/connection/stream_out.h"
#include "http/connection/write_clock.h"

namespace http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;

template <class Stream>
class Session final : public ConnectionState,
                      public RequestEvents,
                      public AdmissionEvents,
                      public StreamEvents,
                      public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  Session(Serving& srv, Stream stream, std::string remote, ConnectionTable::Verdict refusal)
      : srv_(srv),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        refusal_(refusal),
        read_clock_(Lowest(), *this, srv.read_clock, kTls),
        in_(stream_, read_clock_, *this, srv.stopping, srv.opts.header_limit, srv.opts.body_limit),
        write_clock_(Lowest(), srv.write_clock),
        out_(stream_, read_clock_, write_clock_),
        stream_out_(stream_, out_, write_clock_),
        closing_(stream_, *this) {
    srv_.table.Opened();
    phase.store(kTls ? Phase::kHandshake : Phase::kFresh);
    since.store(SteadyNanos());
    if (srv_.opts.admission) {
      admission_.emplace(*srv_.opts.admission, srv_.work, srv_.budget.get(), srv_.opts.spool.get(),
                         srv_.opts.body_buffer, srv_.table, *this, stream_.get_executor());
    }
  }
  ~Session() override {
    Release();
    srv_.table.Unregister(this);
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
      if (self->phase.load() == Phase::kLinger) {
        self->closing_.Abort();
        return;
      }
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
      const Phase p = self->phase.load();
      const bool close = EvictionApplies(what, p, self->since.load() == since_seen);
      if (close && p == Phase::kLinger) {
        self->closing_.Abort();
      } else if (!self->closed_ && close) {
        // An answer cut short ends without close_notify, as at the write
        // deadline; closed to make room, a connection does not linger.
        self->Close(p != Phase::kWriting);
        self->closing_.Abort();
      }
      // A connection on its way out counts as leaving until its socket is
      // closed (a TLS close waits for close_notify a while), so that the
      // table does not take it for a place still held and close more; once
      // only, however often it was asked.
      if ((close || self->leaving.load()) && !self->released_ && self->evictions_owed_ == 0) {
        ++self->evictions_owed_;
      } else {
        self->srv_.table.EvictDone();
      }
    });
  }

 private:
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  RequestReader& reader() { return in_.reader(); }

  void Begin() {
    std::weak_ptr<void> owner = this->weak_from_this();
    read_clock_.Bind(owner, [this] { Close(); });
    // The first request header is due within the header deadline from now,
    // TLS handshake included.
    read_clock_.Header();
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
        self->FirstRead();
      });
    } else {
      // Answers are first written without waiting (see AnswerOut).
      beast::error_code ec;
      Lowest().socket().non_blocking(true, ec);
      FirstRead();
    }
  }

  // The first request is read, unless the connection table refused the
  // connection: then it is answered at once, whatever the client sends, and
  // what it sends is read and dropped as the connection lingers.
  void FirstRead() {
    switch (refusal_) {
      case ConnectionTable::Verdict::kTaken:
        ReadNext();
        return;
      case ConnectionTable::Verdict::kOwnShare:
        Plain(429, "Too Many Requests",
              "429 Too Many Requests: this client holds its share of the connections");
        return;
      case ConnectionTable::Verdict::kFull:
        Plain(503, "Service Unavailable", "503 Service Unavailable: every connection is taken");
        return;
    }
  }

  // ---- Reading a request ----

  void ReadNext() { in_.Next(this->shared_from_this()); }

  // The request header is in: its body, if any, follows once the request
  // is admitted.
  void HeaderIn() override {
    if (admission_) {
      Admit();
      return;
    }
    in_.Body(this->shared_from_this());
  }
  void BodyIn() override { Dispatch(); }
  void Unreadable(int status, std::string_view reason, std::string_view body) override {
    Plain(status, reason, body);
  }
  void Ended() override { Close(); }

  void Admit() {
    SetPhase(Phase::kBusy);
    read_clock_.End();
    auto request = std::make_shared<Request>();
    const auto& reader = in_.reader();
    FillRequestHead(*request, reader.message(), remote_);
    Admission::Announced announced;
    announced.chunked = reader.chunked();
    if (auto len = reader.content_length(); len) announced.length = *len;
    announced.arrived = !announced.chunked && reader.Held() >= announced.length;
    admission_->Decide(this->shared_from_this(), std::move(request), announced);
  }

  void TooLarge() override { Plain(413, "Request Entity Too Large", "request body too large"); }
  void Admitted() override {
    reader().SetBodyLimit(admission_->plan().body_limit);
    auto file = admission_->TakeSpoolFile();
    if (file || admission_->memory_share()) {
      reader().body().Prepare(admission_->body_buffer(), std::move(file),
                              admission_->memory_share());
    }
    in_.Body(this->shared_from_this());
  }
  void Refused(Reply& reply) override { Refuse(reply); }
  void ServeOnHeader() override {
    const bool keep_alive = !admission_->announced().Any() && KeepsConnection(reader().message());
    if (!keep_alive) closing_.LeaveUnread();
    in_.Taken();
    auto request = admission_->Release();
    Serve(std::move(request), keep_alive, reader().message().version());
  }
  void Unavailable() override { Plain(503, "Service Unavailable", "Service Unavailable"); }
  bool Closed() const override { return closed_; }

  // Answers a request on its header. A request with a body closes the
  // connection with the body unread; one without may keep it for the next.
  void Refuse(Reply& reply) {
    if (!admission_->request()) {
      Close();
      return;
    }
    const bool keep_alive = !admission_->announced().Any() && KeepsConnection(reader().message());
    if (keep_alive) {
      in_.Taken();
    } else {
      closing_.LeaveUnread();
    }
    auto request = admission_->Release();
    SetPhase(Phase::kBusy);  // answering: no longer a body to evict
    request->heavy_place.reset();
    request->body_share.reset();
    reply.stream = nullptr;
    Write(reply, keep_alive, reader().message().version(), request->method == "HEAD");
  }

  // ---- Serving it ----

  void Dispatch() {
    SetPhase(Phase::kBusy);
    read_clock_.End();
    // The body as it came: in memory, or mapped from its spool file.
    auto body = reader().body().Take();
    if (!body) {
      clog::Process().Error("request body could not be handed on", {clog::Err(body.error())});
      Plain(503, "Service Unavailable", "request body could not be kept");
      return;
    }
    in_.Taken();
    std::shared_ptr<Request> request = admission_ ? admission_->Release() : nullptr;
    auto msg = reader().Release();
    if (!request) {
      request = std::make_shared<Request>();
      FillRequestHead(*request, msg, remote_);
    }
    request->body = std::move(*body);
    Serve(std::move(request), KeepsConnection(msg), msg.version());
  }

  void Serve(std::shared_ptr<Request> request, bool keep_alive, unsigned version) {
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
    const bool queued = srv_.work.Submit([self, strand, request, keep_alive, version, head] {
      auto reply = std::make_shared<Reply>();
      self->srv_.Handle(*request, *reply);
      net::post(strand, [self, reply, keep_alive, version, head] {
        self->Write(*reply, keep_alive, version, head);
      });
    });
    if (!queued) {
      // The server is stopping: no handler runs any more.
      Plain(503, "Service Unavailable", "Service Unavailable");
    }
  }

  // ---- Answering ----

  void Write(Reply& reply, bool keep_alive, unsigned version, bool head) {
    // The handler is done (a streamed answer's producer stops once the
    // connection closes): a client taking its answer slowly holds its place
    // in the table as one sending slowly does.
    SetPhase(Phase::kWriting);
    // Stopping: the connection stays only for a request whose bytes are here.
    if (keep_alive && srv_.stopping.load()) keep_alive = reader().Held() > 0 || in_.Available() > 0;
    if (reply.stream && !head) {
      StartStream(reply, keep_alive, version);
      return;
    }
    auto self = this->shared_from_this();
    const bool writing =
        out_.Write(reply, keep_alive, version, head, [self, keep_alive](beast::error_code ec) {
          if (ec || !keep_alive) {
            self->Close();
            return;
          }
          self->ReadNext();
        });
    if (!writing) Plain(500, "Internal Server Error", "Internal Server Error");
  }

  void StartStream(Reply& reply, bool keep_alive, unsigned version) {
    using Started = typename StreamOut<Stream>::Started;
    const size_t limit = std::max<size_t>(srv_.opts.stream_buffer, 1);
    switch (
        stream_out_.Start(this->shared_from_this(), reply, keep_alive, version, srv_.work, limit)) {
      case Started::kYes:
        return;
      case Started::kHeadFailed:
        Plain(500, "Internal Server Error", "Internal Server Error");
        return;
      case Started::kPoolStopped:
        Plain(503, "Service Unavailable", "Service Unavailable");
        return;
    }
  }

  void StreamEnded(bool keep_alive) override {
    if (keep_alive) {
      ReadNext();
    } else {
      Close();
    }
  }
  void StreamBroken(bool notify) override { Close(notify); }
  void StreamFailedEarly() override {
    Plain(500, "Internal Server Error", "Internal Server Error");
  }
  void StreamReplaced(Reply& answer, bool keep_alive, unsigned version) override {
    Write(answer, keep_alive, version, false);
  }

  // Answers a request that could not be read or served, then closes: bytes
  // of it may be left unread, so the connection lingers.
  void Plain(int status, std::string_view reason, std::string_view body) {
    SetPhase(Phase::kWriting);
    // What the request holds (its body so far, its shares) goes now, not
    // after the answer is written and the connection has lingered.
    if (admission_) admission_->Cancel();
    reader().DropBody();
    closing_.LeaveUnread();
    auto self = this->shared_from_this();
    out_.Plain(status, reason, body, srv_.opts.header_timeout, [self] { self->Close(); });
  }

  // ---- Closing ----

  // notify false: no TLS close_notify, so that a body that ends with the
  // connection and was cut short does not look whole to the client. Such a
  // body still going out is cut short whatever closes the connection (a
  // failed write, the write deadline, the stop): no close_notify either.
  void Close(bool notify = true) {
    if (closed_) return;
    closed_ = true;
    if (stream_out_.EndsWithClose()) notify = false;
    read_clock_.Stop();
    if (admission_) admission_->Cancel();
    // The part of a body read so far goes with the budget it held, not after
    // a linger or a close_notify.
    reader().DropBody();
    stream_out_.Gone();
    closing_.End(this->shared_from_this(), notify && phase.load() != Phase::kHandshake,
                 [this] { Release(); });
  }

  // The connection no longer counts as open.
  void Release() {
    if (released_) return;
    released_ = true;
    srv_.table.Released();
    for (; evictions_owed_ > 0; --evictions_owed_) srv_.table.EvictDone();
  }

  Serving& srv_;
  Stream stream_;
  std::string remote_;
  const ConnectionTable::Verdict refusal_;  // kTaken: served
  ReadClock read_clock_;
  RequestIn<Stream> in_;
  WriteClock write_clock_;
  AnswerOut<Stream> out_;
  StreamOut<Stream> stream_out_;
  Closing<Stream> closing_;
  std::optional<HeaderAdmission> admission_;  // none: every body is read
  bool closed_ = false;
  bool released_ = false;
  int evictions_owed_ = 0;  // closes asked near the bound, done once released
};

}  // namespace

void StartSession(Serving& serving, net::ip::tcp::socket socket, std::string remote,
                  const ConnectionTable::Party& party, net::ssl::context* tls,
                  ConnectionTable::Verdict refusal) {
  if (tls) {
    using Tls = beast::ssl_stream<beast::tcp_stream>;
    auto s = std::make_shared<Session<Tls>>(
        serving, Tls(beast::tcp_stream(std::move(socket)), *tls), std::move(remote), refusal);
    serving.table.Register(s, party);
    s->Start();
  } else {
    auto s = std::make_shared<Session<beast::tcp_stream>>(
        serving, beast::tcp_stream(std::move(socket)), std::move(remote), refusal);
    serving.table.Register(s, party);
    s->Start();
  }
}

}  // namespace http
