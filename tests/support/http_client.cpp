/*
 * Requests take one of two paths here. Get and Post fill an HttpRequest and pass it to Send, which
 * opens a Connection for a single Do; a test that wants several exchanges on one socket keeps a
 * Connection and calls Do repeatedly. Do lets Beast write the request and parse the answer, and
 * reports transport failures in HttpResult::error. SendRaw uses a plain socket instead, so
 * malformed or partial requests can be sent and the answer is returned unparsed.
 */
#include <utility>  // before Asio under C++23

#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/ports.h"

namespace testsupport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// The scan stops at the first match, so a repeated header yields its earliest value. An absent
// header and one with an empty value both give ""; HasHeader tells them apart.
std::string HttpResult::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return "";
}

bool HttpResult::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return true;
  }
  return false;
}

std::string Base64(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Testing i + 2 against the size, rather than i against size() - 2, keeps inputs shorter than
  // two bytes from wrapping the unsigned subtraction.
  while (i + 2 < in.size()) {
    // The uint8_t casts stop bytes above 0x7F from being sign-extended over their neighbours'
    // bits. "Man" packs to 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
    i += 3;
  }
  // One byte is left over: its 8 bits fill two characters, the low 4 bits of the second being
  // zero, so "M" gives "TQ==".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes left over fill three characters, so "Ma" gives "TWE=".
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string BasicAuth(const std::string& login, const std::string& password) {
  return "Basic " + Base64(login + ":" + password);
}

struct Connection::Impl {
  net::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  bool ok = false;
};

// A failed connect does not throw; it is kept in ok, and each later Do then returns "not
// connected".
Connection::Connection(int port) : impl_(new Impl) {
  beast::error_code ec;
  impl_->stream.connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), ec);
  impl_->ok = !ec;
}

// The error_code overload keeps shutdown from throwing out of the destructor when the socket was
// never connected or the peer is already gone. Deleting impl_ closes the socket.
Connection::~Connection() {
  beast::error_code ec;
  impl_->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  delete impl_;
}

// Tells how the connect went; a later failed exchange does not change it.
bool Connection::ok() const { return impl_->ok; }

HttpResult Connection::Do(const HttpRequest& r) {
  HttpResult out;
  if (!impl_->ok) {
    out.error = "not connected";
    return out;
  }
  bhttp::request<bhttp::string_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(11);
  req.set(bhttp::field::host, "127.0.0.1");
  // insert appends, so a repeated name goes out as several fields, and a Host given by the caller
  // is added to the one set above instead of replacing it.
  for (const auto& [k, v] : r.headers) req.insert(k, v);
  req.body() = r.body;
  // Sets the body's length header. POST and PUT get it even with an empty body, as
  // "Content-Length: 0", while a GET without a body carries none.
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT") req.prepare_payload();
  impl_->stream.expires_after(std::chrono::seconds(30));
  beast::error_code ec;
  bhttp::write(impl_->stream, req, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  bhttp::response_parser<bhttp::string_body> parser;
  // Raises the parser's limit to 256 MiB, so large answers are not refused by Beast's smaller
  // default.
  parser.body_limit(256u << 20);
  // An answer to HEAD may announce a Content-Length but has no body; without the skip the read
  // would wait for bytes that never come.
  parser.skip(r.method == "HEAD");
  // The buffer belongs to the connection because a read may take in bytes past the end of this
  // answer, and the next Do must start with them.
  bhttp::read(impl_->stream, impl_->buffer, parser, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  auto res = parser.release();
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res)
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  return out;
}

HttpResult Send(int port, const HttpRequest& req) {
  Connection c(port);
  return c.Do(req);
}

HttpResult Get(int port, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.target = target;
  r.headers = std::move(headers);
  return Send(port, r);
}

HttpResult Post(int port, const std::string& target, const std::string& body,
                std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.method = "POST";
  r.target = target;
  r.body = body;
  r.headers = std::move(headers);
  return Send(port, r);
}

std::string SendRaw(int port, const std::string& bytes, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Splits milliseconds into seconds and microseconds: 1500 becomes {1, 500000}.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // The timeout bounds each single receive, not the whole call, so a peer that keeps sending can
  // hold SendRaw longer than timeout_ms.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      // A failed send still goes on to the read loop, so an answer sent before the peer stopped
      // reading can be collected.
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// The socket is bound but never listens or connects, so closing it frees the port at once for the
// caller to bind.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  const int port = BindPort(fd, AF_INET);
  ::close(fd);
  return port;
}

}  // namespace testsupport
