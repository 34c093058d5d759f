// A minimal Beast server that answers every request with the same bytes as
// the service's "/health-check": the yardstick for the HTTP layer.
#include <utility>  // before Asio under C++23

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Sends a fixed health answer to whatever request arrives, without looking at its target or
// method. All threads run one io_context with a single acceptor; Accept starts a Session for a new
// connection, and the session goes from Read to Write and back until an error ends it. Its pending
// handler holds the shared_ptr that keeps it alive, along with the buffers the operation uses.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : stream_(std::move(s)) {}
  void Read() {
    req_ = {};
    bhttp::async_read(stream_, buf_, req_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return;
                        self->Write();
                      });
  }

 private:
  void Write() {
    res_ = {};
    res_.version(11);
    res_.result(bhttp::status::ok);
    res_.set("Cache-Control", "max-age=0, private, must-revalidate");
    res_.set("Connection", "keep-alive");
    res_.set("Content-Type", "application/json; charset=utf-8");
    res_.set("Status", "200 OK");
    res_.set("X-Content-Type-Options", "nosniff");
    res_.set("X-Vantu-Media-Type", "vantu.v11.10.0");
    res_.set(bhttp::field::date, "Mon, 14 Dec 2026 12:00:00 GMT");
    // Only the fraction of server_time changes between answers. It is written without leading
    // zeros, so the body's length varies and prepare_payload must compute Content-Length each
    // time.
    auto now = std::chrono::system_clock::now().time_since_epoch().count();
    res_.body() = R"({"error":0,"data":{"alive":true,"server_time":"2026-12-14T12:00:00.)" +
                  std::to_string(now % 1000000000) + R"(Z"}})";
    res_.prepare_payload();
    bhttp::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->Read();
    });
  }
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  bhttp::request<bhttp::string_body> req_;
  bhttp::response<bhttp::string_body> res_;
};

void Accept(tcp::acceptor& acc, net::io_context& ioc) {
  // The strand keeps handlers of one connection from running at the same time on different
  // threads.
  acc.async_accept(net::make_strand(ioc), [&acc, &ioc](beast::error_code ec, tcp::socket s) {
    if (!ec) {
      s.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(s))->Read();
    }
    Accept(acc, ioc);
  });
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 18081;
  int threads = argc > 2 ? std::atoi(argv[2]) : 2;
  net::io_context ioc(threads);
  tcp::acceptor acc(ioc);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
  acc.open(ep.protocol());
  acc.set_option(net::socket_base::reuse_address(true));
  acc.bind(ep);
  acc.listen(4096);
  Accept(acc, ioc);
  std::vector<std::thread> pool;
  // Counts from 1 because the main thread runs the context too: with threads at 2, one extra
  // thread is started.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}
