#include <utility>  // before Asio under C++23

#include "http/server.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "clog/clog.h"
#include "http/connection/serving.h"
#include "http/connection/session.h"

namespace http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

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

}  // namespace

// The listener and the I/O threads; each connection is a session of its own
// (see session.h), in the connection table of what they share (Serving).
struct Server::Impl {
  Serving serving;
  // One I/O context per I/O thread; connections are spread over them.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::atomic<size_t> next_context{0};
  net::io_context& ioc() { return *contexts.front(); }
  net::io_context& NextContext() { return *contexts[next_context.fetch_add(1) % contexts.size()]; }
  std::optional<net::ssl::context> tls;
  // Used only on the acceptor's strand.
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> accept_timer;
  std::chrono::milliseconds accept_delay{0};
  std::atomic<bool> listener_closed{false};
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  int bound_port = 0;

  Impl(ServerOptions o, Handler h, InlineCheck i)
      : serving(std::move(o), std::move(h), std::move(i)) {
    int n = serving.opts.io_threads;
    if (n <= 0) n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
    for (int k = 0; k < n; ++k) contexts.push_back(std::make_unique<net::io_context>(1));
  }
  ~Impl() {
    accept_timer.reset();
    acceptor.reset();
    serving.work.Stop();
    guards.clear();
    contexts.clear();  // connections still held by handlers leave the table here
  }

  void Accept();
  void Serve(tcp::socket sock);
  void CloseListener();
};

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
                           if (!serving.stopping.load()) Accept();
                         });
}

void Server::Impl::Serve(tcp::socket sock) {
  beast::error_code ignore;
  auto ep = sock.remote_endpoint(ignore);
  std::string remote = ep.address().is_v6() && !ep.address().to_v6().is_v4_mapped()
                           ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                           : (ep.address().is_v6() ? ep.address().to_v6().to_v4().to_string()
                                                   : ep.address().to_string()) +
                                 ":" + std::to_string(ep.port());
  // Whose connection it is, as the connection table counts it.
  const std::string key =
      serving.opts.admission ? serving.opts.admission->Peer(remote) : ep.address().to_string();
  const ConnectionTable::Party party{std::hash<std::string>{}(key), true, key.empty()};
  const auto verdict = serving.table.Admit(party);
  if (verdict != ConnectionTable::Verdict::kTaken) {
    // Refused: answered where a little room beyond the bound is left for
    // that (the client reads why: its own share, or the instance full), else
    // closed at once.
    clog::Process().Warn(verdict == ConnectionTable::Verdict::kOwnShare
                             ? "connection refused: its client holds its share of the connections"
                             : "connection refused: every connection is taken",
                         {clog::Str("IP", remote)});
    if (!serving.table.RoomToAnswer()) {
      sock.close(ignore);
      return;
    }
  }
  sock.set_option(tcp::no_delay(true), ignore);
  StartSession(serving, std::move(sock), std::move(remote), party, tls ? &*tls : nullptr, verdict);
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
  impl_->serving.work.Stop();
}

core::Status Server::Listen() {
  auto& o = impl_->serving.opts;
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
  impl_->serving.work.Stop();
}

core::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  impl_->serving.stopping.store(true);
  if (impl_->acceptor) {
    net::post(impl_->acceptor->get_executor(), [this] { impl_->CloseListener(); });
  } else {
    impl_->listener_closed.store(true);
  }
  for (;;) {
    impl_->serving.table.CloseIdle();
    if (impl_->listener_closed.load() && impl_->serving.table.Open() == 0) break;
    if (std::chrono::steady_clock::now() >= deadline)
      return core::Fail("context deadline exceeded");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& g : impl_->guards) g.reset();
  return {};
}

}  // namespace http
