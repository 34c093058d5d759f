// Nothing is held for a caller before the caller is allowed: the route's
// body limit, the credentials of a protected route and the budget of bytes
// of bodies being read are decided on a request's header, and a refused
// request is answered before any byte of its body is read.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/raw_socket.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// A client that sends a header, then as much of a body as the connection
// takes without waiting, until the answer comes. Its send buffer is small,
// so what it could send is what the server's side took.
class Uploader {
 public:
  // What the client's own buffer holds is not counted as taken by the
  // server: it is kept small.
  explicit Uploader(int port, std::string from = "")
      : sock_(port, {.send_buffer = 32 << 10, .from = std::move(from)}) {}
  bool SendAll(const std::string& bytes) { return sock_.SendAll(bytes); }
  // Pushes body bytes (up to `most`, `unit` over and over) while none of the
  // answer has come; returns once its header is in, the connection ends or
  // the wait is over.
  void Push(uint64_t most, std::chrono::milliseconds wait, const std::string& unit = "x") {
    std::string piece;  // whole units; a partial send goes on where it ended
    while (piece.size() < (16u << 10)) piece += unit;
    size_t at = 0;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until && in_.find("\r\n\r\n") == std::string::npos) {
      if (!Read()) return;
      if (in_.find("\r\n\r\n") != std::string::npos) return;
      if (sent_ < most) {
        const ssize_t n =
            ::send(sock_.fd(), piece.data() + at, piece.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          sent_ += static_cast<uint64_t>(n);
          at = (at + static_cast<size_t>(n)) % piece.size();
          continue;
        }
      }
      pollfd p{sock_.fd(), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }
  // Reads what is there; false once the server has ended the connection.
  bool Read() {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(sock_.fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  // Reads until the server ends the connection (or the wait is over).
  void ReadToEnd(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until && Read()) {
      pollfd p{sock_.fd(), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }
  const std::string& in() const { return in_; }
  uint64_t sent() const { return sent_; }

 private:
  RawSocket sock_;
  std::string in_;
  uint64_t sent_ = 0;
};

// Resident memory of a process, in kB.
long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

constexpr char kUnauthorized[] = R"({"error":100,"error_message":"Invalid credentials"})";

// A 60 MiB upload without credentials is refused with the route's own 401
// once its header is in, having sent what the socket buffers took; fifty at
// once leave the service's memory where it was.
TEST(Admission, UploadWithoutCredentialsIsRefusedBeforeItsBody) {
  Service svc;
  ASSERT_TRUE(svc.Start(TestDb::Get().params())) << svc.Stderr();
  const std::string head =
      "POST /transactions/adjust HTTP/1.1\r\nHost: x\r\nContent-Length: 62914560\r\n\r\n";
  // Warm up: the threads and buffers of a first request exist.
  {
    Uploader u(svc.port());
    ASSERT_TRUE(u.SendAll(head));
    u.Push(64u << 20, 10s);
  }
  std::this_thread::sleep_for(300ms);

  Uploader one(svc.port());
  ASSERT_TRUE(one.SendAll(head));
  one.Push(64u << 20, 10s);
  ASSERT_TRUE(one.in().starts_with("HTTP/1.1 401 Unauthorized\r\n")) << one.in().substr(0, 200);
  EXPECT_NE(one.in().find("Connection: close\r\n"), std::string::npos) << one.in();
  EXPECT_LT(one.sent(), 1u << 20) << "bytes of the body taken before the answer";
  one.ReadToEnd(5s);
  EXPECT_TRUE(one.in().ends_with(std::string("\r\n\r\n") + kUnauthorized)) << one.in();

  const long before = RssKb(svc.pid());
  std::vector<std::unique_ptr<Uploader>> crowd;
  for (int i = 0; i < 50; ++i) {
    crowd.push_back(std::make_unique<Uploader>(svc.port()));
    ASSERT_TRUE(crowd.back()->SendAll(head));
  }
  long peak = before;
  for (auto& u : crowd) {
    u->Push(64u << 20, 10s);
    peak = std::max(peak, RssKb(svc.pid()));
  }
  int refused = 0;
  for (auto& u : crowd) {
    if (u->in().starts_with("HTTP/1.1 401 ")) ++refused;
  }
  EXPECT_EQ(refused, 50);
  // Some 1.6 MB in a release build, 7.5 MB in a sanitizer build (its
  // allocator's own overhead); reading the bodies would take gigabytes.
  EXPECT_LT(peak - before, 16 * 1024) << "kB more resident memory";
}

// A chunked body's framing that never ends (a chunk-size line, a chunk
// extension, a trailer field) is refused once past its bound, on a public
// route and on a protected one with a valid token alike: the service takes
// little of it and its memory stays where it was, however fast the clients
// send.
TEST(Admission, EndlessChunkFramingIsRefused) {
  // Places and body bytes for the four protected requests at once (each
  // chunked body takes its route's whole limit), whatever the machine's cores
  // and memory make the defaults.
  ServiceOptions o;
  o.extra_toml = "max_heavy_requests = 16\nrequest_body_budget = 1073741824\n";
  Service svc;
  ASSERT_TRUE(svc.Start(TestDb::Get().params(), o)) << svc.Stderr();
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::string health = "POST /health-check HTTP/1.1\r\nHost: x\r\n" + chunked;
  const std::string adjust = "POST /transactions/adjust HTTP/1.1\r\nHost: x\r\n" +
                             std::string("Authorization: token system:") +
                             ServiceOptions().system_user_token + "\r\n" + chunked;
  struct Case {
    const char* name;
    std::string head;  // the header and the framing up to where it never ends
    std::string fill;  // what the framing goes on with, over and over
  };
  const Case cases[] = {
      {"chunk extension", health + "1;a=", "b"},
      {"chunk-size line", health, "0"},
      {"trailer field", health + "1\r\nx\r\n0\r\nX-T: ", "b"},
      {"chunk extension, protected route with a valid token", adjust + "1;a=", "b"},
      // Each line within its bound, but framing far beyond the data.
      {"chunks of a byte with 3,000-byte extensions", health,
       "1;e=" + std::string(3000, 'v') + "\r\nx\r\n"},
  };
  // Warm up (an honest chunked body within every bound: many chunks, some
  // with long extensions, a trailer): the threads and buffers of a first
  // request exist. The request after it is answered too, so the body's
  // framing was read exactly.
  std::string honest = "POST /health-check HTTP/1.1\r\nHost: x\r\n" + chunked;
  for (int i = 0; i < 500; ++i) {
    honest += "64;n=" + std::string(i % 100 == 0 ? 3000 : 5, 'v') + "\r\n" + std::string(100, 'd') +
              "\r\n";
  }
  honest += "0\r\nX-Sum: 1\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string out = SendRaw(svc.port(), honest, 10000);
  ASSERT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out.substr(0, 200);
  EXPECT_NE(out.find("HTTP/1.1 501 Not Implemented\r\n"), std::string::npos) << out;
  std::this_thread::sleep_for(300ms);
  const long before = RssKb(svc.pid());
  long peak = before;
  for (const auto& c : cases) {
    // Four clients at once, each sending as fast as the service takes it.
    std::vector<std::unique_ptr<Uploader>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<Uploader>(svc.port()));
      ASSERT_TRUE(clients.back()->SendAll(c.head)) << c.name;
    }
    for (auto& u : clients) {
      u->Push(256u << 20, 10s, c.fill);
      peak = std::max(peak, RssKb(svc.pid()));
    }
    for (auto& u : clients) {
      u->ReadToEnd(5s);
      EXPECT_TRUE(u->in().starts_with("HTTP/1.1 400 Bad Request\r\n"))
          << c.name << ": " << u->in().substr(0, 200);
      EXPECT_NE(u->in().find("Connection: close\r\n"), std::string::npos) << c.name;
      // The bound (4 KiB of a chunk line, 64 KiB of trailer) and what the
      // socket buffers took.
      EXPECT_LT(u->sent(), 1u << 20) << c.name << ": bytes taken before the answer";
    }
  }
  EXPECT_LT(peak - before, 16 * 1024) << "kB more resident memory";
}

// What the header alone decides, each before a byte of the body is read.
TEST(Admission, HeaderDecidesLimitCredentialsAndContinue) {
  ServiceOptions o;
  Service svc;
  ASSERT_TRUE(svc.Start(TestDb::Get().params(), o)) << svc.Stderr();
  const std::string system = "Authorization: token system:" + o.system_user_token + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string status;      // the status line of the answer
    std::string body_start;  // its body begins so ("": not checked)
    bool retry_after;
  };
  const Case cases[] = {
      // A route that takes no file: a small body at most.
      {"public route, large body",
       "POST /meters/ami-control/callback?source=x HTTP/1.1\r\nHost: x\r\nContent-Length: "
       "1000000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large", "request body too large", false},
      {"protected route without file, large body",
       "POST /customers/set-customer-pin HTTP/1.1\r\nHost: x\r\n" + system +
           "Content-Length: 1000000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large", "request body too large", false},
      // A spelling of a file route that the router redirects is answered
      // so on its header, without "100 Continue" and whatever it announces.
      {"redirected spelling of a file route, no credentials",
       "POST /file-importer/trinity//import HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
       "Content-Length: 60000000\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently", "", false},
      {"redirected spelling with \"..\", chunked",
       "POST /file-importer/balance-adj/x/../units/credit HTTP/1.1\r\nHost: x\r\n"
       "Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently", "", false},
      // A client that waits for "100 Continue" is refused without it.
      {"wrong token, expecting 100-continue",
       "POST /transactions/adjust HTTP/1.1\r\nHost: x\r\nAuthorization: token system:wrong\r\n"
       "Expect: 100-continue\r\nContent-Length: 5000\r\n\r\n",
       "HTTP/1.1 401 Unauthorized", kUnauthorized, false},
  };
  for (const auto& c : cases) {
    Uploader u(svc.port());
    ASSERT_TRUE(u.SendAll(c.head)) << c.name;
    u.ReadToEnd(10s);
    EXPECT_TRUE(u.in().starts_with(c.status + "\r\n")) << c.name << ": " << u.in();
    const auto end = u.in().find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.name;
    EXPECT_TRUE(u.in().substr(end + 4).starts_with(c.body_start)) << c.name << ": " << u.in();
    EXPECT_EQ(u.in().find("Retry-After:") != std::string::npos, c.retry_after) << c.name;
    EXPECT_NE(u.in().find("Connection: close\r\n"), std::string::npos) << c.name;
  }

  // Allowed: "100 Continue", then the body is read and answered, and the
  // connection stays for the next request.
  Uploader ok(svc.port());
  ASSERT_TRUE(ok.SendAll("POST /auth-test HTTP/1.1\r\nHost: x\r\n" + system +
                         "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (ok.in().find("\r\n\r\n") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(ok.Read());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ok.in(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(ok.SendAll("hello"));
  ASSERT_TRUE(ok.SendAll("GET /auth-test HTTP/1.1\r\nHost: x\r\n" + system + "\r\n"));
  const auto until2 = std::chrono::steady_clock::now() + 60s;
  auto count = [&] {
    size_t n = 0;
    for (size_t at = 0; (at = ok.in().find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  while (count() < 2 && std::chrono::steady_clock::now() < until2) {
    ASSERT_TRUE(ok.Read());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(count(), 2u) << ok.in();
}

// The budget of request bodies is shared out among parties: one holds a
// quarter at most, callers without credentials together half, and a quarter
// stays for parties that hold none. Bodies announced and not yet sent hold
// their bytes; each request asks for "100 Continue", which comes only once
// its body is admitted. A body beyond its party's own share is refused as
// the caller's to wait for (429), one beyond what the budget has free as the
// instance's (503), both with Retry-After. A chunked body admitted so is
// read to its end.
TEST(Admission, BodyBudgetIsSharedAmongParties) {
  auto& db = TestDb::Get();
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    SeedPortal(db, "e2e_bud" + n);
    SeedUser(db, "e2e_bud" + n, "up" + n, "pw", "bud" + n + "-token");
  }
  ServiceOptions o;
  // 256 MiB, the least that holds a 64 MiB body in each quarter; every
  // route takes 64 MiB here, and every body is held in memory.
  o.extra_toml =
      "request_body_budget = 268435456\nsmall_body_limit = 67108864\nbody_buffer = 67108864\n";
  // The held bodies stay while nothing of them comes.
  o.env = {"VANTU_BODY_WINDOW_MS=120000"};
  Service svc;
  ASSERT_TRUE(svc.Start(db.params(), o)) << svc.Stderr();
  constexpr uint64_t kQuarter = 64u << 20;
  constexpr int kAdmitted = 100;
  struct Step {
    const char* name;
    const char* from;  // the client's address
    std::string auth;  // the Authorization field ("": none)
    const char* path;
    uint64_t length;  // 0: chunked
    int status;       // 100: admitted
  };
  const std::string p1 = "token up1:bud1-token", p2 = "token up2:bud2-token",
                    p3 = "token up3:bud3-token";
  const Step steps[] = {
      {"portal 1 takes its quarter", "127.0.0.1", p1, "/auth-test", kQuarter, kAdmitted},
      {"portal 1 beyond its quarter", "127.0.0.1", p1, "/auth-test", 1000, 429},
      {"address 2 takes its quarter", "127.0.0.2", "", "/health-check", kQuarter, kAdmitted},
      {"address 3 fills the crowd's half", "127.0.0.3", "", "/health-check", kQuarter, kAdmitted},
      {"address 4 beyond the crowd's half", "127.0.0.4", "", "/health-check", 1000, 429},
      // The connector sends its results again on a 503, and knows no 429.
      {"address 4's callback beyond the crowd's half", "127.0.0.4", "",
       "/meters/ami-control/callback?source=e2e", 1000, 503},
      {"portal 2, holding none, chunked", "127.0.0.1", p2, "/auth-test", 0, kAdmitted},
      {"portal 3, holding none, the budget full", "127.0.0.1", p3, "/auth-test", 1000, 503},
  };
  std::unique_ptr<Uploader> chunked;
  std::vector<std::unique_ptr<Uploader>> held;
  for (const auto& s : steps) {
    auto u = std::make_unique<Uploader>(svc.port(), s.from);
    ASSERT_TRUE(u->SendAll("POST " + std::string(s.path) + " HTTP/1.1\r\nHost: x\r\n" +
                           (s.auth.empty() ? "" : "Authorization: " + s.auth + "\r\n") +
                           "Connection: close\r\nExpect: 100-continue\r\n" +
                           (s.length > 0 ? "Content-Length: " + std::to_string(s.length)
                                         : std::string("Transfer-Encoding: chunked")) +
                           "\r\n\r\n"))
        << s.name;
    u->Push(0, 60s);
    if (s.status == kAdmitted) {
      EXPECT_EQ(u->in(), "HTTP/1.1 100 Continue\r\n\r\n") << s.name;
      if (s.length == 0) chunked = std::move(u);
      if (u) held.push_back(std::move(u));
      continue;
    }
    u->ReadToEnd(60s);
    EXPECT_TRUE(u->in().starts_with(s.status == 429 ? "HTTP/1.1 429 Too Many Requests\r\n"
                                                    : "HTTP/1.1 503 Service Unavailable\r\n"))
        << s.name << u->in();
    EXPECT_NE(u->in().find("Retry-After: 1\r\n"), std::string::npos) << s.name;
    EXPECT_NE(u->in().find("Connection: close\r\n"), std::string::npos) << s.name;
    EXPECT_TRUE(u->in().ends_with(
        s.status == 429 ? R"({"error":300,"error_message":"too many request bodies of this caller )"
                          R"(at once: its share of the room for them is taken, try again later"})"
                        : R"({"error":300,"error_message":"service busy, try again later"})"))
        << s.name << u->in();
  }
  // The admitted body of the portal that held none is read and answered:
  // 1 MiB in chunks of 256 KiB, while the others hold their shares.
  ASSERT_TRUE(chunked);
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(chunked->SendAll("40000\r\n" + std::string(256u << 10, 'x') + "\r\n"));
  ASSERT_TRUE(chunked->SendAll("0\r\n\r\n"));
  chunked->ReadToEnd(60s);
  EXPECT_NE(chunked->in().find("HTTP/1.1 200 OK\r\n"), std::string::npos) << chunked->in();
}

// The descriptors of a process open on files in a folder (an unlinked file
// shows as "<folder>/#<inode> (deleted)" or under the name it had).
int FilesOpenIn(pid_t pid, const std::string& folder) {
  int n = 0;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(e.path(), link_ec);
    if (!link_ec && target.string().starts_with(folder + "/")) ++n;
  }
  return n;
}

// A spool folder of the test's own, on disk.
struct SpoolFolder {
  SpoolFolder() {
    char name[] = "/var/tmp/vantu-spool-e2e-XXXXXX";
    if (::mkdtemp(name) != nullptr) path = name;
  }
  ~SpoolFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  bool Empty() const { return std::filesystem::is_empty(path); }
  std::string path;
};

std::string Chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// Uploads wait on disk past a small buffer, so that at the least memory
// budget (4 MiB: a quarter holds one 1 MiB body) slow uploads of a few
// portals ration no one: while four portals each hold a chunked upload open
// (each its route's whole limit reserved on disk; with no memory spare for a
// buffer, its bytes go to its file from the first), a fifth portal's
// uploads, with a length and chunked, are read, and so is a second upload of
// a portal beside its own slow one. A spooled body reaches its handler
// whole. Once the spool folder is gone, an upload is the instance's trouble.
TEST(Admission, UploadsWaitOnDiskAndRationNoOne) {
  auto& db = TestDb::Get();
  SpoolFolder spool;
  ASSERT_FALSE(spool.path.empty());
  std::vector<std::string> tokens;
  for (int i = 1; i <= 5; ++i) {
    const std::string portal = "e2e_spl" + std::to_string(i);
    SeedPortal(db, portal);
    SeedUser(db, portal, "sp", "pw", "spl-token-" + std::to_string(i), {"trinity"});
    tokens.push_back("token sp:spl-token-" + std::to_string(i));
  }
  ServiceOptions o;
  o.extra_toml = "request_body_budget = 4194304\nmax_heavy_requests = 64\nspool_folder = \"" +
                 spool.path + "\"\nspool_budget = 4294967296\n";
  o.env = {"VANTU_BODY_WINDOW_MS=120000"};
  Service svc;
  ASSERT_TRUE(svc.Start(db.params(), o)) << svc.Stderr();

  const auto head = [](int portal, const std::string& auth, const std::string& framing) {
    return "POST /file-importer/trinity/import?portal=e2e_spl" + std::to_string(portal) +
           "&table=customers HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth +
           "\r\nConnection: close\r\nExpect: 100-continue\r\n" + framing + "\r\n\r\n";
  };
  // A file whose every record is read before it is refused: the fault is on
  // its last line.
  const std::string row = "a,b,c\n";
  std::string file;
  while (file.size() < (2u << 20)) file += row;
  const size_t lines = file.size() / row.size();
  file += "x,y\"z,w\n";
  const std::string refused_at = "parse error on line " + std::to_string(lines + 1) +
                                 ", column 4: bare \\\" in non-quoted field";

  // Four portals' slow chunked uploads, each past the buffer and held open.
  std::vector<std::unique_ptr<Uploader>> slow;
  for (int i = 1; i <= 4; ++i) {
    auto u = std::make_unique<Uploader>(svc.port());
    ASSERT_TRUE(u->SendAll(head(i, tokens[i - 1], "Transfer-Encoding: chunked")));
    u->Push(0, 60s);
    ASSERT_EQ(u->in(), "HTTP/1.1 100 Continue\r\n\r\n") << i;
    // Slow: a few KiB of the file so far, far less than the buffer.
    ASSERT_TRUE(u->SendAll(Chunk(file.substr(0, 16u << 10))));
    slow.push_back(std::move(u));
  }
  // Their bytes wait in unlinked files: no name in the folder.
  const auto spooled = [&] { return FilesOpenIn(svc.pid(), spool.path); };
  for (int i = 0; i < 600 && spooled() < 4; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(spooled(), 4);
  EXPECT_TRUE(spool.Empty());

  struct Probe {
    const char* name;
    int portal;
    bool chunked;
    size_t size;
  };
  const Probe probes[] = {
      {"fifth portal, 1 MiB with a length", 5, false, 1u << 20},
      {"fifth portal, 1 MiB chunked", 5, true, 1u << 20},
      {"fifth portal, 65 KiB with a length", 5, false, 65u << 10},
      {"a portal beside its own slow upload, with a length", 1, false, 1u << 20},
      {"a portal beside its own slow upload, chunked", 1, true, 3u << 20},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.name);
    const std::string body = std::string(p.size, 'x');
    Uploader u(svc.port());
    ASSERT_TRUE(u.SendAll(head(p.portal, tokens[p.portal - 1],
                               p.chunked ? "Transfer-Encoding: chunked"
                                         : "Content-Length: " + std::to_string(body.size()))));
    u.Push(0, 60s);
    ASSERT_EQ(u.in(), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(u.SendAll(p.chunked ? Chunk(body) + "0\r\n\r\n" : body));
    u.ReadToEnd(60s);
    // Read whole and refused by the import itself: one column is no header.
    EXPECT_TRUE(u.in().find("HTTP/1.1 400 Bad Request\r\n") != std::string::npos) << u.in();
  }

  // The slow uploads end; each spooled body reaches its handler whole.
  for (auto& u : slow) {
    ASSERT_TRUE(u->SendAll(Chunk(file.substr(16u << 10)) + "0\r\n\r\n"));
  }
  for (auto& u : slow) {
    u->ReadToEnd(120s);
    EXPECT_NE(u->in().find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos) << u->in();
    EXPECT_NE(u->in().find(refused_at), std::string::npos) << u->in();
  }
  // Nothing is left once the requests have ended.
  for (int i = 0; i < 600 && spooled() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(spooled(), 0);
  EXPECT_TRUE(spool.Empty());

  // A spool folder that is gone cannot hold bodies: the instance's trouble
  // (503 with Retry-After), its cause logged, the upload's bytes unread.
  ASSERT_TRUE(std::filesystem::remove(spool.path));
  Uploader gone(svc.port());
  ASSERT_TRUE(gone.SendAll(head(5, tokens[4], "Transfer-Encoding: chunked")));
  gone.Push(0, 60s);
  gone.ReadToEnd(60s);
  EXPECT_TRUE(gone.in().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << gone.in();
  EXPECT_NE(gone.in().find("Retry-After: "), std::string::npos) << gone.in();
  EXPECT_TRUE(
      gone.in().ends_with(R"("the service cannot hold request bodies now, try again later"})"))
      << gone.in();
  EXPECT_NE(svc.Stderr().find("the spool folder is gone"), std::string::npos);
}

// The spool's budget is shared out as the memory's: a portal whose chunked
// upload holds its quarter (64 MiB of a 256 MiB spool) is refused a second
// upload on its header as its own share (429 with Retry-After, no "100
// Continue"), while another portal's upload is admitted. A service killed in
// the middle of uploads leaves no file in its spool folder: a body's file has
// no name from its making.
TEST(Admission, AFullSpoolRefusesOnTheHeaderAndNoFileOutlivesAKill) {
  auto& db = TestDb::Get();
  SpoolFolder spool;
  ASSERT_FALSE(spool.path.empty());
  for (const char* p : {"e2e_spl6", "e2e_spl7"}) {
    SeedPortal(db, p);
    SeedUser(db, p, "sp", "pw", std::string(p) + "-token", {"trinity"});
  }
  ServiceOptions o;
  o.extra_toml =
      "max_heavy_requests = 16\nspool_budget = 268435456\nspool_folder = \"" + spool.path + "\"\n";
  o.env = {"VANTU_BODY_WINDOW_MS=120000"};
  Service svc;
  ASSERT_TRUE(svc.Start(db.params(), o)) << svc.Stderr();
  struct Upload {
    const char* name;
    const char* portal;
    const char* framing;
    bool admitted;
  };
  const Upload uploads[] = {
      {"a portal's chunked upload takes its quarter", "e2e_spl6", "Transfer-Encoding: chunked",
       true},
      {"its second upload", "e2e_spl6", "Content-Length: 33554432", false},
      {"another portal's upload", "e2e_spl7", "Content-Length: 33554432", true},
  };
  std::vector<std::unique_ptr<Uploader>> held;
  for (const Upload& up : uploads) {
    SCOPED_TRACE(up.name);
    auto u = std::make_unique<Uploader>(svc.port());
    ASSERT_TRUE(
        u->SendAll("POST /file-importer/trinity/import?portal=" + std::string(up.portal) +
                   "&table=customers HTTP/1.1\r\nHost: x\r\nAuthorization: token sp:" + up.portal +
                   "-token\r\nExpect: 100-continue\r\n" + up.framing + "\r\n\r\n"));
    u->Push(0, 60s);
    if (!up.admitted) {
      u->ReadToEnd(60s);
      EXPECT_TRUE(u->in().starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << u->in();
      EXPECT_NE(u->in().find("Retry-After: "), std::string::npos) << u->in();
      continue;
    }
    ASSERT_EQ(u->in(), "HTTP/1.1 100 Continue\r\n\r\n");
    const std::string part(2u << 20, 'x');
    ASSERT_TRUE(u->SendAll(std::string(up.framing).starts_with("Transfer") ? Chunk(part) : part));
    held.push_back(std::move(u));
  }
  for (int i = 0; i < 600 && FilesOpenIn(svc.pid(), spool.path) < 2; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(FilesOpenIn(svc.pid(), spool.path), 2);
  svc.Kill();
  EXPECT_TRUE(spool.Empty());
}

}  // namespace
