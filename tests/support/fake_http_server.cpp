/*
 * Answers HTTP requests on a local port with canned responses and records what was asked, over
 * plain TCP or TLS. Start binds the port and launches the accept loop; an accepted connection gets
 * its own thread, which reads one request, picks the answer scripted for its path, records the
 * request, replies and closes. The script, the recorded requests and the list of open sockets are
 * shared with those threads under mu_. Stop ends the accept loop first, then wakes and joins the
 * workers, and only then frees the TLS context they use.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "support/ports.h"

namespace testsupport {
namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A self-signed certificate for 127.0.0.1 (by name and as an IP address
// entry), made in memory; its PEM form goes to *pem.
SSL_CTX* SelfSignedContext(std::string* pem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return nullptr;
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until 3600 * 24 = 86400 seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, as self-signing requires; the signature covers both, so
  // X509_sign has to come after every field and extension is set.
  X509_set_issuer_name(cert, name);
  if (X509_EXTENSION* san =
          X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1")) {
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
  }
  X509_sign(cert, key, EVP_sha256());
  if (BIO* out = BIO_new(BIO_s_mem())) {
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    // data points into the BIO's own memory, so it is copied out before BIO_free.
    if (n > 0) pem->assign(data, static_cast<size_t>(n));
    BIO_free(out);
  }
  // The context takes its own references to the certificate and key, so both can be freed here.
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // Names match in any letter case and the first match wins. An absent header gives "" just as
    // an empty one does; HasHeader tells the two apart.
    if (Lower(k) == Lower(name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (Lower(k) == Lower(name)) return true;
  }
  return false;
}

FakeHttpServer::~FakeHttpServer() { Stop(); }

bool FakeHttpServer::Start(bool tls) {
  tls_ = tls;
  if (tls_) {
    ssl_ctx_ = SelfSignedContext(&cert_pem_);
    if (!ssl_ctx_) return false;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  port_ = BindPort(listen_fd_, AF_INET);
  if (port_ == 0) return false;
  if (::listen(listen_fd_, 128) != 0) return false;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void FakeHttpServer::Stop() {
  // Only the first call does the work, so the destructor may follow an explicit Stop.
  if (stop_.exchange(true)) return;
  // Shut down but not yet closed: Serve may still be polling this descriptor, and its number must
  // stay taken until that thread is joined.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  {
    // With the accept thread joined, no worker can be added any more, so the loop below walks
    // workers_ without the lock. The lock has to be released before joining, because Handle takes
    // it to remove its socket.
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  ssl_ctx_ = nullptr;
}

std::string FakeHttpServer::URL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeHttpServer::Script(const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(mu_);
  script_[path] = {std::move(answer)};
}

void FakeHttpServer::ScriptSequence(const std::string& path, std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(mu_);
  script_[path] = std::move(answers);
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeHttpServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

ScriptedAnswer FakeHttpServer::Next(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = script_.find(path);
  if (it == script_.end() || it->second.empty()) return ScriptedAnswer{"404 Not Found", "", ""};
  ScriptedAnswer a = it->second.front();
  // The last answer is kept and repeats: a script of A, B gives A, B, B and so on.
  if (it->second.size() > 1) it->second.erase(it->second.begin());
  return a;
}

void FakeHttpServer::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout bounds how long a set stop_ can go unnoticed.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Listed before its worker starts, so that Stop can wake a worker blocked on this socket.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Handle(fd); });
  }
}

void FakeHttpServer::Handle(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) <= 0) {  // the client refuses our certificate
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  auto recv_some = [&](char* buf, size_t n) -> ssize_t {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  };
  auto send_all = [&](const std::string& out) {
    size_t off = 0;
    while (off < out.size()) {
      const ssize_t n = ssl ? SSL_write(ssl, out.data() + off, static_cast<int>(out.size() - off))
                            : ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  };
  std::string in;
  char buf[4096];
  size_t head_end = std::string::npos;
  // A read may run past the blank line; those extra bytes stay in the buffer as the start of the
  // body. A client that closes earlier is neither recorded nor answered.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = recv_some(buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  if (head_end != std::string::npos) {
    RecordedRequest r;
    const std::string head = in.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    // The target lies between the first and last space: "GET /a?b=1 HTTP/1.1" has them at 3 and
    // 10, giving the 6 characters "/a?b=1", then path "/a" and query "b=1".
    const size_t s1 = first.find(' '), s2 = first.rfind(' ');
    r.method = first.substr(0, s1);
    r.target = first.substr(s1 + 1, s2 - s1 - 1);
    const size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
    size_t content_length = 0;
    // line_end stands on the CRLF before the next header line, hence the + 2 to step over it.
    while (line_end != std::string::npos && line_end < head.size()) {
      const size_t next = head.find("\r\n", line_end + 2);
      const std::string line = head.substr(
          line_end + 2, (next == std::string::npos ? head.size() : next) - line_end - 2);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        r.headers.emplace_back(line.substr(0, colon), value);
        if (Lower(line.substr(0, colon)) == "content-length") content_length = std::stoul(value);
      }
      line_end = next;
    }
    std::string body = in.substr(head_end + 4);
    // Without a Content-Length, the body is just what arrived along with the head.
    while (body.size() < content_length) {
      const ssize_t n = recv_some(buf, sizeof buf);
      if (n <= 0) break;
      body.append(buf, static_cast<size_t>(n));
    }
    r.body = body;
    // Called before taking mu_, which Next locks itself. The request is recorded before any reply
    // goes out, so a client holding its answer can already find it in Requests().
    const ScriptedAnswer a = Next(r.path);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(r));
    }
    if (a.silent) {
      // Holds the connection open without replying, discarding input until the client closes or
      // Stop shuts the socket down.
      while (!stop_ && recv_some(buf, sizeof buf) > 0) {
      }
    } else {
      std::string out = "HTTP/1.1 " + a.status_line + "\r\n";
      if (!a.content_type.empty()) out += "Content-Type: " + a.content_type + "\r\n";
      if (!a.location.empty()) out += "Location: " + a.location + "\r\n";
      if (a.repeat > 0) {
        // No Content-Length here: the end of the connection marks the end of the body, which is
        // sent a.repeat times unless the client leaves or the server stops.
        out += "Connection: close\r\n\r\n";
        bool open = send_all(out);
        for (size_t i = 0; open && !stop_ && i < a.repeat; ++i) open = send_all(a.body);
      } else {
        out += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
        out += a.body;
        send_all(out);
      }
    }
  }
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  {
    std::lock_guard lock(mu_);
    // Removed before the close, since the system may reuse the number at once and Stop would then
    // shut down an unrelated descriptor.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }
  ::close(fd);
}

}  // namespace testsupport
