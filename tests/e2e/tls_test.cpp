// The HTTPS listener against an OpenSSL client: only TLS 1.2 with ECDHE key
// exchange and AEAD ciphers, or TLS 1.3, is accepted; the service ends a
// connection it closes with close_notify.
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

#include "support/db_fixture.h"
#include "support/service.h"

namespace {

using namespace testsupport;

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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
  bool Handshake(int port, int max_version, const std::string& ciphers) {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return false;
    SSL_CTX_set_security_level(ctx.get(), 0);  // offer what the case names, old or not
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    if (!ciphers.empty() && SSL_CTX_set_cipher_list(ctx.get(), ciphers.c_str()) != 1) return false;
    fd = Connect(port);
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
    svc_ = new Service();
    ServiceOptions o;
    o.extra_toml = "[ssl]\ncert = \"" + *dir_ + "/cert.pem\"\nkey = \"" + *dir_ + "/key.pem\"\n";
    o.wait_ready = false;
    ASSERT_TRUE(svc_->Start(TestDb::Get().params(), o)) << svc_->Stderr();
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      Client c;
      up = c.Handshake(svc_->port(), TLS1_3_VERSION, "");
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(up) << svc_->Stderr();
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

// An answer to "Connection: close" ends with close_notify, not a bare TCP end.
TEST_F(TlsE2E, CloseNotifyAtTheEndOfAnAnswer) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    Client client;
    ASSERT_TRUE(client.Handshake(svc_->port(), version, ""));
    const std::string req = "GET /health-check HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(SSL_write(client.ssl.get(), req.data(), static_cast<int>(req.size())),
              static_cast<int>(req.size()));
    std::string answer;
    char buf[4096];
    int n = 0;
    while ((n = SSL_read(client.ssl.get(), buf, sizeof buf)) > 0) answer.append(buf, n);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(SSL_get_error(client.ssl.get(), n), SSL_ERROR_ZERO_RETURN) << version;
    EXPECT_TRUE(SSL_get_shutdown(client.ssl.get()) & SSL_RECEIVED_SHUTDOWN) << version;
  }
}

}  // namespace
