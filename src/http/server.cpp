#include <utility>  // before Asio under C++23

#include "http/server.h"

#include <signal.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "clog/clog.h"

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
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string p = a.substr(colon + 1);
  if (p == "http") p = "80";
  if (p == "https") p = "443";
  if (p.empty()) p = "0";
  unsigned long v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return core::Fail("listen tcp " + a + ": address " + p + ": unknown port");
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) return core::Fail("listen tcp " + a + ": address " + p + ": invalid port");
  }
  port = static_cast<uint16_t>(v);
  return {};
}

// Error texts as the system reports them in lower case ("address already in use").
std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void CloseIfIdle() = 0;
};

struct Server::Impl {
  ServerOptions opts;
  Handler handler;
  InlineCheck is_inline;
  // One I/O context per I/O thread; connections are spread over them.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::atomic<size_t> next_context{0};
  net::io_context& ioc() { return *contexts.front(); }
  net::io_context& NextContext() { return *contexts[next_context.fetch_add(1) % contexts.size()]; }
  core::WorkPool work;  // the handlers that may block
  std::optional<net::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;  // used only on its own strand
  std::optional<net::steady_timer> accept_timer;
  std::chrono::milliseconds accept_delay{0};
  std::atomic<bool> stopping{false};
  std::atomic<int> active{0};
  std::mutex mu;
  std::list<std::weak_ptr<SessionBase>> sessions;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  int bound_port = 0;

  Impl(ServerOptions o, Handler h, InlineCheck i)
      : opts(std::move(o)), handler(std::move(h)), is_inline(std::move(i)), work(opts.work) {
    int n = opts.io_threads;
    if (n <= 0) n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
    for (int k = 0; k < n; ++k) contexts.push_back(std::make_unique<net::io_context>(1));
  }

  // Runs the handler; an escaped exception becomes a plain 500.
  void Handle(Request& request, Reply& reply) {
    try {
      handler(request, reply);
    } catch (const std::exception& e) {
      clog::From(request.ctx).Error("handler failed", {clog::Err(e.what())});
      reply.status = 500;
      reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
      reply.body = "Internal Server Error\n";
    }
  }

  void Accept();
  void Track(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lock(mu);
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (it->expired()) {
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
    sessions.push_back(s);
  }
  void CloseIdle() {
    std::vector<std::shared_ptr<SessionBase>> live;
    {
      std::lock_guard lock(mu);
      for (auto& w : sessions) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) s->CloseIfIdle();
  }
};

namespace {

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Server::Impl& srv, Stream stream, std::string remote)
      : srv_(srv), stream_(std::move(stream)), remote_(std::move(remote)) {}

  void Start() {
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      auto self = this->shared_from_this();
      stream_.async_handshake(net::ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) {
          clog::Process().Debug("TLS handshake failed", {clog::Str("IP", self->remote_), clog::Err(ec.message())});
          self->Close();
          return;
        }
        self->ReadNext();
      });
    } else {
      ReadNext();
    }
  }

  void CloseIfIdle() override {
    auto self = this->shared_from_this();
    net::post(stream_.get_executor(), [self] {
      if (!self->busy_) self->Close();
    });
  }

 private:
  // Waits for the first bytes of the next request (the connection is idle
  // until they arrive), then reads the header.
  void ReadNext() {
    if (srv_.stopping.load()) {
      Close();
      return;
    }
    parser_.emplace();
    parser_->body_limit(srv_.opts.body_limit);
    parser_->header_limit(srv_.opts.header_limit);
    if (buffer_.size() > 0) {
      SetBusy(true);
      ReadHeader();
      return;
    }
    auto self = this->shared_from_this();
    stream_.async_read_some(buffer_.prepare(16 * 1024), [self](beast::error_code ec, size_t n) {
      if (ec) {
        self->Close();
        return;
      }
      self->buffer_.commit(n);
      self->SetBusy(true);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    auto self = this->shared_from_this();
    bhttp::async_read_header(stream_, buffer_, *parser_, [self](beast::error_code ec, size_t) {
      if (ec) {
        self->OnReadError(ec);
        return;
      }
      auto& req = self->parser_->get();
      auto expect = req[bhttp::field::expect];
      if (req.version() >= 11 && beast::iequals(expect, "100-continue")) {
        auto msg = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
        net::async_write(self->stream_, net::buffer(*msg), [self, msg](beast::error_code wec, size_t) {
          if (wec) {
            self->Close();
            return;
          }
          self->ReadBody();
        });
        return;
      }
      self->ReadBody();
    });
  }

  void ReadBody() {
    auto self = this->shared_from_this();
    bhttp::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, size_t) {
      if (ec) {
        self->OnReadError(ec);
        return;
      }
      self->Dispatch();
    });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      WriteRaw(413, "Request Entity Too Large", "request body too large");
    } else if (ec == bhttp::error::header_limit) {
      WriteRaw(431, "Request Header Fields Too Large", "431 Request Header Fields Too Large");
    } else if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
               ec == net::error::operation_aborted || ec == net::error::connection_reset ||
               ec == beast::error::timeout || ec == net::ssl::error::stream_truncated) {
      Close();
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() || ec == bhttp::error::partial_message) {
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
    auto text = std::make_shared<std::string>();
    *text += "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    *text += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
    *text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    *text += body;
    auto self = this->shared_from_this();
    net::async_write(stream_, net::buffer(*text), [self, text](beast::error_code, size_t) { self->Close(); });
  }

  void Dispatch() {
    auto req_msg = parser_->release();
    auto request = std::make_shared<Request>();
    request->method = std::string(req_msg.method_string());
    request->target = std::string(req_msg.target());
    auto raw_target = req_msg.target();
    std::string_view target(raw_target.data(), raw_target.size());
    auto q = target.find('?');
    std::string_view raw_path = target.substr(0, q);
    if (q != std::string_view::npos) request->raw_query = std::string(target.substr(q + 1));
    // Absolute-form targets ("http://host/path") route by their path.
    if (auto scheme = raw_path.find("://"); scheme != std::string_view::npos && raw_path.front() != '/') {
      auto slash = raw_path.find('/', scheme + 3);
      raw_path = slash == std::string_view::npos ? std::string_view("/") : raw_path.substr(slash);
    }
    if (!PercentDecode(raw_path, request->path, false)) request->path = std::string(raw_path);
    if (request->path.empty()) request->path = "/";
    request->headers.reserve(16);
    for (const auto& f : req_msg) {
      request->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    request->body = std::move(req_msg.body());
    request->remote_addr = remote_;
    bool keep_alive = req_msg.keep_alive();
    unsigned version = req_msg.version();

    const bool head = request->method == "HEAD";

    // Answers from memory come at once, on this I/O thread.
    if (srv_.is_inline && srv_.is_inline(*request)) {
      Reply reply;
      srv_.Handle(*request, reply);
      Write(reply, keep_alive, version, head);
      return;
    }
    // Anything else runs on the work pool; its answer is written back on
    // this connection's strand. The connection reads nothing more until
    // then, so answers keep the order of the requests.
    auto self = this->shared_from_this();
    auto strand = stream_.get_executor();
    bool queued = srv_.work.Submit([self, strand, request, keep_alive, version, head] {
      auto reply = std::make_shared<Reply>();
      self->srv_.Handle(*request, *reply);
      net::post(strand, [self, reply, keep_alive, version, head] { self->Write(*reply, keep_alive, version, head); });
    });
    if (!queued) {
      // The server is stopping: no handler runs any more.
      WriteRaw(503, "Service Unavailable", "Service Unavailable");
    }
  }

  void Write(Reply& reply, bool keep_alive, unsigned version, bool head) {
    keep_alive = keep_alive && !srv_.stopping.load();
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
      self->SetBusy(false);
      if (ec || !keep_alive) {
        self->Close();
        return;
      }
      self->ReadNext();
    };
    if (head) {
      auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*res);
      bhttp::async_write_header(stream_, *sr, [sr, done](beast::error_code ec, size_t n) { done(ec, n); });
    } else {
      bhttp::async_write(stream_, *res, done);
    }
  }

  void SetBusy(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    if (busy) {
      srv_.active.fetch_add(1);
    } else {
      srv_.active.fetch_sub(1);
    }
  }

  void Close() {
    SetBusy(false);
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(stream_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  Server::Impl& srv_;
  Stream stream_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool busy_ = false;
  bool closed_ = false;
};

}  // namespace

void Server::Impl::Accept() {
  acceptor->async_accept(net::make_strand(NextContext()), [this](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
      // Out of descriptors and the like: try again a little later, backing off.
      accept_delay = std::min(accept_delay == std::chrono::milliseconds(0) ? std::chrono::milliseconds(5)
                                                                         : accept_delay * 2,
                              std::chrono::milliseconds(1000));
      accept_timer->expires_after(accept_delay);
      accept_timer->async_wait([this](beast::error_code tec) {
        if (!tec && acceptor->is_open()) Accept();
      });
      return;
    }
    accept_delay = std::chrono::milliseconds(0);
    if (stopping.load()) return;
    beast::error_code ignore;
    sock.set_option(tcp::no_delay(true), ignore);
    auto ep = sock.remote_endpoint(ignore);
    std::string remote = ep.address().is_v6() && !ep.address().to_v6().is_v4_mapped()
                             ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                             : (ep.address().is_v6() ? ep.address().to_v6().to_v4().to_string()
                                                     : ep.address().to_string()) +
                                   ":" + std::to_string(ep.port());
    if (tls) {
      auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
          *this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), *tls), remote);
      Track(s);
      s->Start();
    } else {
      auto s = std::make_shared<Session<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(sock)), remote);
      Track(s);
      s->Start();
    }
    Accept();
  });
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
                    net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1);
    for (const auto& [file, what] : {std::pair{o.cert_file, 0}, std::pair{o.key_file, 1}}) {
      FILE* f = std::fopen(file.c_str(), "r");
      if (!f) return core::Fail("open " + file + ": " + LowerFirst(std::strerror(errno)));
      std::fclose(f);
      (void)what;
    }
    beast::error_code ec;
    ctx.use_certificate_chain_file(o.cert_file, ec);
    if (ec) return core::Fail("tls: failed to load certificate " + o.cert_file + ": " + ec.message());
    ctx.use_private_key_file(o.key_file, net::ssl::context::pem, ec);
    if (ec) return core::Fail("tls: failed to load private key " + o.key_file + ": " + ec.message());
  }
  beast::error_code ec;
  std::string where = "listen tcp " + (o.addr.empty() ? std::string(o.tls ? ":443" : ":80") : o.addr) + ": ";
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
    net::post(impl_->acceptor->get_executor(), [this] {
      beast::error_code ec;
      impl_->acceptor->close(ec);
      impl_->accept_timer->cancel();
    });
  }
  for (;;) {
    impl_->CloseIdle();
    if (impl_->active.load() == 0) break;
    if (std::chrono::steady_clock::now() >= deadline) return core::Fail("context deadline exceeded");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& g : impl_->guards) g.reset();
  return {};
}

}  // namespace http
