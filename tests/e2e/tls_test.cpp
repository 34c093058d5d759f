// The HTTPS listener against an OpenSSL client: only TLS 1.2 with ECDHE key
// exchange and AEAD ciphers, or TLS 1.3, is accepted; the service ends a
// connection it closes after a whole answer with close_notify, and one it
// cuts short without it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/db_fixture.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;

// Meters of the portal tls_big: a meter list of some 2 MB.
constexpr int kMeters = 40000;

// rcvbuf > 0: the client's receive buffer, so that little of an answer
// waits in it while the client reads nothing.
int Connect(int port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// One client connection offering what it is given.
struct Client {
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  int fd = -1;
  ~Client() {
    ssl.reset();
    if (fd >= 0) ::close(fd);
  }

  // True when the handshake completes.
  bool Handshake(int port, int max_version, const std::string& ciphers, int rcvbuf = 0) {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return false;
    SSL_CTX_set_security_level(ctx.get(), 0);  // offer what the case names, old or not
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    if (!ciphers.empty() && SSL_CTX_set_cipher_list(ctx.get(), ciphers.c_str()) != 1) return false;
    fd = Connect(port, rcvbuf);
    if (fd < 0) return false;
    ssl.reset(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    ERR_clear_error();
    return SSL_connect(ssl.get()) == 1;
  }
};

class TlsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vantu-tls-XXXXXX";
    dir_ = new std::string(mkdtemp(tmpl));
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " + *dir_ +
        "/key.pem -out " + *dir_ + "/cert.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto& db = TestDb::Get();
    SeedPortal(db, "tls_big");
    db.MustExec(
        "INSERT INTO meters (portal, serialnumber, com) SELECT 'tls_big', CONCAT('M', LPAD(seq, 6, "
        "'0')), 'MultiSpeak' FROM seq_1_to_" +
        std::to_string(kMeters));
    svc_ = new Service();
    ServiceOptions o;
    o.extra_toml = "[ssl]\ncert = \"" + *dir_ + "/cert.pem\"\nkey = \"" + *dir_ + "/key.pem\"\n";
    // A client that takes nothing is cut a second after what it took last;
    // the read deadlines are short.
    o.env = {"VANTU_WRITE_WINDOW_MS=1000", "VANTU_WRITE_MIN_RATE=262144",
             "VANTU_HEADER_TIMEOUT_MS=5000", "VANTU_IDLE_TIMEOUT_MS=5000",
             "VANTU_BODY_WINDOW_MS=5000"};
    o.wait_ready = false;
    ASSERT_TRUE(svc_->Start(TestDb::Get().params(), o)) << svc_->Stderr();
    ASSERT_TRUE(svc_->WaitReady([] {
      Client c;
      return c.Handshake(svc_->port(), TLS1_3_VERSION, "");
    }));
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
    std::system(("rm -rf " + *dir_).c_str());
    delete dir_;
    dir_ = nullptr;
  }
  static Service* svc_;
  static std::string* dir_;
};
Service* TlsE2E::svc_ = nullptr;
std::string* TlsE2E::dir_ = nullptr;

TEST_F(TlsE2E, ForwardSecrecyAndAeadOnly) {
  struct Case {
    std::string name;
    int max_version;
    std::string ciphers;
    bool accepted;
  };
  const Case cases[] = {
      {"static RSA, AEAD", TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384", false},
      {"static RSA, CBC", TLS1_2_VERSION, "AES128-SHA:AES256-SHA256", false},
      {"ECDHE, CBC", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384", false},
      {"finite-field DHE, AEAD", TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", false},
      {"TLS 1.1", TLS1_1_VERSION, "ALL", false},
      {"TLS 1.0", TLS1_VERSION, "ALL", false},
      {"ECDHE, AES-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {"ECDHE, ChaCha20-Poly1305", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
      {"TLS 1.3", TLS1_3_VERSION, "", true},
  };
  for (const auto& c : cases) {
    Client client;
    EXPECT_EQ(client.Handshake(svc_->port(), c.max_version, c.ciphers), c.accepted) << c.name;
    if (c.accepted && client.ssl) {
      EXPECT_EQ(SSL_version(client.ssl.get()), c.max_version) << c.name;
    }
  }
}

// A connection closed after a whole answer ends with close_notify, not a bare
// TCP end; one whose close-delimited answer (HTTP/1.0, streamed) is cut short
// by the write deadline ends without it, so the client cannot take the part
// it got for the whole answer.
TEST_F(TlsE2E, CloseNotifyOnlyAfterAWholeAnswer) {
  const std::string meters = "GET /meters/get-meters?portal=tls_big HTTP/1.0\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    bool pause;  // reads nothing for a while once the answer has begun
    bool whole;  // the whole answer arrives, and close_notify after it
  };
  const Case cases[] = {
      {"HTTP/1.1, Connection: close",
       "GET /health-check HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       false, true},
      {"HTTP/1.0 streamed, read at once", meters, "HTTP/1.0 200 OK\r\n", false, true},
      {"HTTP/1.0 streamed, cut by the write deadline", meters, "HTTP/1.0 200 OK\r\n", true, false},
  };
  for (const auto& c : cases) {
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      const std::string name = c.name + (version == TLS1_2_VERSION ? ", TLS 1.2" : ", TLS 1.3");
      Client client;
      ASSERT_TRUE(client.Handshake(svc_->port(), version, "", 4096)) << name;
      ASSERT_EQ(SSL_write(client.ssl.get(), c.request.data(), static_cast<int>(c.request.size())),
                static_cast<int>(c.request.size()))
          << name;
      std::string answer;
      char buf[4096];
      int n = 0;
      bool paused = !c.pause;
      while ((n = SSL_read(client.ssl.get(), buf, sizeof buf)) > 0) {
        answer.append(buf, static_cast<size_t>(n));
        if (!paused && answer.find("\r\n\r\n") != std::string::npos) {
          paused = true;
          std::this_thread::sleep_for(std::chrono::seconds(5));
        }
      }
      EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << name << ": " << answer.substr(0, 300);
      const bool notified = SSL_get_error(client.ssl.get(), n) == SSL_ERROR_ZERO_RETURN &&
                            (SSL_get_shutdown(client.ssl.get()) & SSL_RECEIVED_SHUTDOWN) != 0;
      EXPECT_EQ(notified, c.whole) << name << " (" << answer.size() << " bytes)";
      if (c.request == meters) {
        const bool all = answer.ends_with("\"}]}}") &&
                         answer.find(R"("serial_number":"M040000")") != std::string::npos;
        EXPECT_EQ(all, c.whole) << name << " (" << answer.size() << " bytes)";
      }
    }
  }
}

// A connection that the service ends at a read deadline ends with
// close_notify as well: one that sends nothing, one whose header never ends,
// one kept alive and idle after its answer, one whose body falls below the
// pace.
TEST_F(TlsE2E, CloseNotifyAtReadDeadlines) {
  struct Case {
    std::string name;
    std::string request;
    std::string answer_start;  // what arrives before the close
  };
  const Case cases[] = {
      {"nothing sent", "", ""},
      {"header never ends", "GET /health-check HTTP/1.1\r\nHost: x\r\n", ""},
      {"idle after an answer", "GET /health-check HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"body below the pace",
       "POST /health-check HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc", ""},
      // Refused on its header with its body unread: the connection lingers,
      // and ends with close_notify once the client has gone quiet.
      {"refused on its header, its body never sent",
       "POST /customers/set-customer-pin HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
  };
  // All at once; each is then read to its end.
  std::vector<std::pair<std::string, std::unique_ptr<Client>>> clients;
  for (const auto& c : cases) {
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      const std::string name = c.name + (version == TLS1_2_VERSION ? ", TLS 1.2" : ", TLS 1.3");
      auto client = std::make_unique<Client>();
      ASSERT_TRUE(client->Handshake(svc_->port(), version, "")) << name;
      // The deadlines are 5 s; a busy machine may take longer.
      timeval tv{30, 0};
      setsockopt(client->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (!c.request.empty()) {
        ASSERT_EQ(
            SSL_write(client->ssl.get(), c.request.data(), static_cast<int>(c.request.size())),
            static_cast<int>(c.request.size()))
            << name;
      }
      clients.emplace_back(name, std::move(client));
    }
  }
  size_t k = 0;
  for (const auto& c : cases) {
    for (int v = 0; v < 2; ++v, ++k) {
      auto& [name, client] = clients[k];
      std::string answer;
      char buf[4096];
      int n = 0;
      while ((n = SSL_read(client->ssl.get(), buf, sizeof buf)) > 0) {
        answer.append(buf, static_cast<size_t>(n));
      }
      EXPECT_TRUE(c.answer_start.empty() ? answer.empty() : answer.starts_with(c.answer_start))
          << name << ": " << answer;
      EXPECT_EQ(SSL_get_error(client->ssl.get(), n), SSL_ERROR_ZERO_RETURN) << name;
      EXPECT_NE(SSL_get_shutdown(client->ssl.get()) & SSL_RECEIVED_SHUTDOWN, 0) << name;
    }
  }
}

// A request refused on its header is answered, and the client reads the
// answer, though it writes its whole 4 MiB body before it reads (as curl does
// without "Expect: 100-continue"): the service reads and drops the body
// rather than resetting a connection still sending, over plain TCP and TLS.
TEST_F(TlsE2E, RefusalsAreReadByClientsThatWriteFirst) {
  Service plain;
  ASSERT_TRUE(plain.Start(TestDb::Get().params())) << plain.Stderr();
  const std::string body(4u << 20, 'b');
  struct Case {
    const char* name;
    std::string head;
    std::string status;  // the answer's status line
  };
  const Case cases[] = {
      {"413, beyond the route's limit",
       "POST /customers/set-customer-pin HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"401, wrong credentials",
       "POST /transactions/adjust HTTP/1.1\r\nHost: x\r\nAuthorization: token system:wrong\r\n"
       "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    for (const bool tls : {false, true}) {
      const std::string name = std::string(c.name) + (tls ? ", TLS" : ", plain TCP");
      const std::string request = c.head + body;
      std::string answer;
      char buf[4096];
      if (tls) {
        Client client;
        ASSERT_TRUE(client.Handshake(svc_->port(), TLS1_3_VERSION, "")) << name;
        timeval tv{30, 0};
        setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(client.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        EXPECT_EQ(SSL_write(client.ssl.get(), request.data(), static_cast<int>(request.size())),
                  static_cast<int>(request.size()))
            << name << ": the body's writes failed";
        int n = 0;
        while ((n = SSL_read(client.ssl.get(), buf, sizeof buf)) > 0) {
          answer.append(buf, static_cast<size_t>(n));
        }
      } else {
        const int fd = Connect(plain.port());
        ASSERT_GE(fd, 0) << name;
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        size_t sent = 0;
        while (sent < request.size()) {
          const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        EXPECT_EQ(sent, request.size()) << name << ": the body's writes failed";
        ssize_t n = 0;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
        ::close(fd);
      }
      EXPECT_TRUE(answer.starts_with(c.status + "\r\n")) << name << ": " << answer;
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << name;
    }
  }
}

}  // namespace
