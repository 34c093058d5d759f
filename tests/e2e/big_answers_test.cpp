// Answers that grow with a portal go out while their rows are read: the same
// bytes as an answer built whole, a cap on how many such requests run at
// once, and a deadline for clients that do not take their answer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/raw_socket.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Rows of the portal e2e_big: more than the stream's buffer (64 KiB) holds.
constexpr int kSales = 1500;
constexpr int kAccounts = 50;
constexpr int kMeters = 6000;

std::string Fixed(double v) {
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed);
  return std::string(b, r.ptr);
}

std::string Clock(int seconds) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return b;
}

std::string Serial(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "M%06d", i);
  return b;
}

void SeedBig(TestDb& db, const std::string& portal, int sales, int meters) {
  SeedPortal(db, portal);
  db.MustExec(
      "INSERT INTO customers (account, contract, portal, name) SELECT CONCAT('A', seq), "
      "CONCAT('K', seq), '" +
      portal + "', CONCAT('Name <', seq, '>') FROM seq_0_to_" + std::to_string(kAccounts - 1));
  // Sale i: created i*50 s after midnight, services i%7 (the wallet part
  // when 0), i*10 Wh.
  db.MustExec(
      "INSERT INTO transactions (uniq, portal, login, vendornumber, account, "
      "serialnumber, created, type, services, wallet, amount, arrears, wh, checknum, "
      "checkname, payinfo) SELECT 100000 + seq, '" +
      portal + "', 'cas', CONCAT('V', seq % 3), CONCAT('A', seq % " + std::to_string(kAccounts) +
      "), CONCAT('S', seq), '2021-08-16 00:00:00' + INTERVAL seq * 50 SECOND, 'cash', "
      "seq % 7, 2.5, 9, 0.5, seq * 10, seq, CONCAT('N', seq), '' FROM seq_1_to_" +
      std::to_string(sales));
  db.MustExec("INSERT INTO meters (portal, serialnumber, com) SELECT '" + portal +
              "', CONCAT('M', LPAD(seq, 6, '0')), IF(seq % 3 = 0, 'STS', 'MultiSpeak') FROM "
              "seq_1_to_" +
              std::to_string(meters));
}

// The dump of the day as the rows above give it.
std::string ExpectedDump() {
  std::string out = R"({"error":0,"data":[)";
  for (int i = 1; i <= kSales; ++i) {
    if (i > 1) out += ',';
    const int a = i % kAccounts;
    const std::string amount = i % 7 != 0 ? std::to_string(i % 7) : "2.5";
    out += R"({"vendor_number":"V)" + std::to_string(i % 3) + R"(","login":"cas","customer":{)" +
           R"("account":"A)" + std::to_string(a) + R"(","contract":"K)" + std::to_string(a) +
           R"(","name":"Name \u003c)" + std::to_string(a) + R"(\u003e","serial_number":"S)" +
           std::to_string(i) + R"("},"transaction":{"id":)" + std::to_string(100000 + i) +
           R"(,"type":"cash","trans_date":"2021-08-16T)" + Clock(i * 50) +
           R"(Z","arrears_payment":0.5,"amount":)" + amount + R"(,"kwh":)" +
           Fixed(i * 10 / 1000.0) + R"(,"check":{"number":)" + std::to_string(i) + R"(,"name":"N)" +
           std::to_string(i) + R"("}}})";
  }
  return out + "]}";
}

// The meter list (com "all", or only the meters of one type) of a portal
// seeded with this many meters.
std::string ExpectedMeters(const std::string& com, int meters = kMeters) {
  std::string out = R"({"error":0,"data":{"meters":[)";
  bool first = true;
  for (int i = 1; i <= meters; ++i) {
    const std::string type = i % 3 == 0 ? "STS" : "MultiSpeak";
    if (com != "all" && com != type) continue;
    if (!first) out += ',';
    first = false;
    out += R"({"serial_number":")" + Serial(i) + R"(","com_type":")" + type + R"("})";
  }
  return out + "]}}";
}

class BigAnswers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedBig(db, "e2e_big", kSales, kMeters);
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params())) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static std::pair<std::string, std::string> System() {
    return {"Authorization", "token system:" + ServiceOptions().system_user_token};
  }
  static Service* svc_;
};
Service* BigAnswers::svc_ = nullptr;

TEST_F(BigAnswers, DumpAndMeterListAreTheBytesOfTheWholeAnswer) {
  struct Case {
    std::string target;
    std::string want;
    bool auth;
  };
  const Case cases[] = {
      {"/transactions/dump?portal=e2e_big&end_date=2021-08-16T23:59:59Z", ExpectedDump(), true},
      {"/meters/get-meters?portal=e2e_big", ExpectedMeters("all"), false},
      {"/meters/get-meters?portal=e2e_big&com=STS", ExpectedMeters("STS"), false},
  };
  for (const auto& c : cases) {
    ASSERT_GT(c.want.size(), 64u << 10) << "the answer must outgrow the stream's buffer";
    // Twice on one kept-alive connection: a streamed answer ends cleanly.
    Connection conn(svc_->port());
    for (int round = 0; round < 2; ++round) {
      HttpRequest req;
      req.target = c.target;
      if (c.auth) req.headers.push_back(System());
      auto res = conn.Do(req);
      ASSERT_TRUE(res.error.empty()) << c.target << ": " << res.error;
      EXPECT_EQ(res.status, 200) << c.target;
      EXPECT_EQ(res.Header("Transfer-Encoding"), "chunked") << c.target;
      EXPECT_FALSE(res.HasHeader("Content-Length")) << c.target;
      EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(res.body.size(), c.want.size()) << c.target;
      EXPECT_TRUE(res.body == c.want)
          << c.target << ": first difference at byte "
          << std::mismatch(res.body.begin(), res.body.end(), c.want.begin(), c.want.end()).first -
                 res.body.begin();
    }
  }
  // The log line of a streamed answer gives its size, not the answer again.
  const std::string log = svc_->Stderr();
  EXPECT_NE(log.find("\"response_bytes\":" + std::to_string(ExpectedDump().size())),
            std::string::npos);
  EXPECT_EQ(log.find("\\\"serial_number\\\":\\\"M000001"), std::string::npos);
}

// A raw client socket with a small receive buffer that reads nothing until
// told, connecting from the given loopback address.
class Stalled {
 public:
  explicit Stalled(int port, const char* from = "127.0.0.1")
      : sock_(port, {.receive_buffer = 4096, .from = from}) {}
  bool Send(const std::string& bytes) { return sock_.SendAll(bytes); }
  // Reads what is there; false once the server has closed the connection.
  bool Drain(std::string& in) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(sock_.fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        in.append(buf, static_cast<size_t>(n));
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  // Reads until the answer's header is in (or the wait is over); returns
  // what came.
  std::string Head(std::chrono::seconds wait) {
    std::string in;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (in.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
      if (!Drain(in)) break;
      std::this_thread::sleep_for(10ms);
    }
    return in;
  }

 private:
  RawSocket sock_;
};

// With one place for heavy requests: a dump to a client that reads nothing
// holds it, so a meter list is refused 503 with Retry-After (every place is
// taken by a party within its share: the instance is full), until the write
// deadline has closed the stalled connection and freed its place.
TEST(HeavyRequests, CapRefusesTheExcessAndTheWriteDeadlineFreesAStalledAnswer) {
  auto& db = TestDb::Get();
  // A dump larger than the socket buffers of both ends hold.
  SeedBig(db, "e2e_stall", 30000, 10);
  // All of them on the day of the dump (one a second), some 9 MB of answer.
  db.MustExec(
      "UPDATE transactions SET created = '2021-08-16 00:00:00' + INTERVAL uniq - 100000 SECOND "
      "WHERE portal = 'e2e_stall'");
  ServiceOptions o;
  o.extra_toml = "max_heavy_requests = 1\n";
  o.env = {"VANTU_WRITE_WINDOW_MS=1500", "VANTU_WRITE_MIN_RATE=1048576", "VANTU_HEAVY_WAIT_MS=200"};
  Service svc;
  ASSERT_TRUE(svc.Start(db.params(), o)) << svc.Stderr();
  const std::string meters = "/meters/get-meters?portal=e2e_stall";
  ASSERT_EQ(Get(svc.port(), meters).status, 200);

  Stalled stalled(svc.port());
  ASSERT_TRUE(stalled.Send(
      "GET /transactions/dump?portal=e2e_stall&end_date=2021-08-16T23:59:59Z HTTP/1.1\r\n"
      "Host: x\r\nAuthorization: token system:" +
      o.system_user_token + "\r\n\r\n"));
  // Wait until the dump's answer has begun (its place is taken).
  std::string in;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (in.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    stalled.Drain(in);
  }
  ASSERT_NE(in.find("HTTP/1.1 200 OK"), std::string::npos) << in.substr(0, 300);

  auto busy = Get(svc.port(), meters);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  EXPECT_EQ(busy.body, R"({"error":300,"error_message":"service busy, try again later"})");
  // Requests that are not heavy go on.
  EXPECT_EQ(Get(svc.port(), "/health-check").status, 200);
  EXPECT_EQ(Get(svc.port(), "/meters/com-types/get-supported").status, 200);

  // The stalled client is cut off once the socket buffers are full and the
  // deadline has passed (a sanitizer build on a busy machine makes the 9 MB
  // slowly: ample slack), and the place it held is free again.
  bool closed = false;
  until = std::chrono::steady_clock::now() + 90s;
  while (!closed && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    auto probe = Get(svc.port(), meters);
    closed = probe.status == 200;
  }
  EXPECT_TRUE(closed) << "the stalled answer still holds its place";
  // The connection is closed, and what reached the client is an answer cut
  // short: no final chunk.
  bool open = true;
  until = std::chrono::steady_clock::now() + 60s;
  while ((open = stalled.Drain(in)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(open);
  EXPECT_EQ(in.find("\r\n0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(Get(svc.port(), "/health-check").status, 200);
}

// Sixteen clients without credentials that ask for a large meter list and
// read nothing cannot take every heavy place: one address holds a quarter
// of them, requests without credentials together half, and a portal's
// report (and the built-in caller's dump) still get one at once. Those
// beyond their share are refused at once as their own (429 with
// Retry-After), never as the instance's trouble (503).
TEST(HeavyRequests, NoAddressNorTheAnonymousCrowdHoldsEveryPlace) {
  auto& db = TestDb::Get();
  SeedBig(db, "e2e_share", 1, 20000);
  SeedUser(db, "e2e_share", "sclerk", "pw", "sclerk-token");
  ServiceOptions o;
  o.extra_toml = "max_heavy_requests = 16\n";
  o.env = {"VANTU_HEAVY_WAIT_MS=300"};
  Service svc;
  ASSERT_TRUE(svc.Start(db.params(), o)) << svc.Stderr();
  const std::string ask = "GET /meters/get-meters?portal=e2e_share HTTP/1.1\r\nHost: x\r\n\r\n";

  // Sixteen from one address, eight from another, then one from a third.
  struct Crowd {
    const char* from;
    int clients;
    int placed;  // answered 200 (and holding a place while not read)
  };
  Crowd crowds[] = {{"127.0.0.1", 16, 4}, {"127.0.0.2", 8, 4}, {"127.0.0.3", 1, 0}};
  std::vector<std::unique_ptr<Stalled>> held;
  for (const auto& crowd : crowds) {
    std::vector<std::unique_ptr<Stalled>> clients;
    for (int i = 0; i < crowd.clients; ++i) {
      clients.push_back(std::make_unique<Stalled>(svc.port(), crowd.from));
      ASSERT_TRUE(clients.back()->Send(ask)) << crowd.from;
    }
    int placed = 0, own_share = 0;
    for (auto& c : clients) {
      const std::string head = c->Head(20s);
      if (head.starts_with("HTTP/1.1 200 ")) ++placed;
      if (head.starts_with("HTTP/1.1 429 ") && head.find("\r\nRetry-After: ") != head.npos) {
        ++own_share;
      }
    }
    EXPECT_EQ(placed, crowd.placed) << crowd.from;
    EXPECT_EQ(own_share, crowd.clients - crowd.placed) << crowd.from;
    for (auto& c : clients) held.push_back(std::move(c));
  }

  // Eight places stay free for callers with credentials, a quarter each.
  auto report = Get(svc.port(),
                    "/vendor/report?report=CSRShift&portal=e2e_share&login=sclerk&"
                    "from_date=2021-08-16&to_date=2021-08-17",
                    {{"Authorization", "token sclerk:sclerk-token"}});
  EXPECT_EQ(report.status, 200) << report.body;
  auto dump = Get(svc.port(), "/transactions/dump?portal=e2e_share&end_date=2021-08-16T23:59:59Z",
                  {{"Authorization", "token system:" + o.system_user_token}});
  EXPECT_EQ(dump.status, 200) << dump.body.substr(0, 200);
  held.clear();
}

// A portal whose day's dump is some 9 MB: 30,000 sales one second apart,
// their ids from `first` on; its user "dumper" may dump it.
void SeedDumpPortal(TestDb& db, const std::string& portal, int first) {
  SeedPortal(db, portal);
  db.MustExec(
      "INSERT INTO customers (account, contract, portal, name) SELECT CONCAT('A', seq), "
      "CONCAT('K', seq), '" +
      portal + "', 'N' FROM seq_0_to_9");
  db.MustExec(
      "INSERT INTO transactions (uniq, portal, login, vendornumber, account, serialnumber, "
      "created, type, services, wallet, amount, arrears, wh, checknum, checkname, payinfo) "
      "SELECT " +
      std::to_string(first) + " + seq, '" + portal +
      "', 'cas', 'V1', CONCAT('A', seq % 10), CONCAT('S', seq), '2021-08-16 00:00:00' + "
      "INTERVAL seq SECOND, 'cash', 1, 2.5, 9, 0.5, 10, seq, 'N', '' FROM seq_1_to_30000");
  SeedUser(db, portal, "dumper", "pw", portal + "-token", {"transdump"});
}

// The coalition of a busy month's end: eight anonymous non-readers of the
// meter list (from eight addresses) and four non-reading dumps of each of two
// portals hold what they may of sixteen places; a third portal's report and
// the built-in caller's dump are still answered.
TEST(HeavyRequests, AnonymousCrowdAndTwoBusyPortalsLeaveAPlaceForOthers) {
  auto& db = TestDb::Get();
  SeedDumpPortal(db, "e2e_co1", 200000);
  SeedDumpPortal(db, "e2e_co3", 300000);
  SeedBig(db, "e2e_co2", 1, 20000);
  SeedUser(db, "e2e_co2", "clerk2", "pw", "clerk2-token");
  ServiceOptions o;
  o.extra_toml = "max_heavy_requests = 16\n";
  o.env = {"VANTU_HEAVY_WAIT_MS=300"};
  Service svc;
  ASSERT_TRUE(svc.Start(db.params(), o)) << svc.Stderr();

  std::vector<std::unique_ptr<Stalled>> held;
  // Sends the request from each client and counts the answers that began.
  auto ask = [&](const std::string& request, const std::vector<std::string>& from) {
    std::vector<std::unique_ptr<Stalled>> clients;
    for (const auto& addr : from) {
      clients.push_back(std::make_unique<Stalled>(svc.port(), addr.c_str()));
      EXPECT_TRUE(clients.back()->Send(request)) << addr;
    }
    int placed = 0;
    for (auto& c : clients) {
      if (c->Head(20s).starts_with("HTTP/1.1 200 ")) ++placed;
      held.push_back(std::move(c));
    }
    return placed;
  };
  std::vector<std::string> crowd;
  for (int i = 11; i <= 18; ++i) crowd.push_back("127.0.0." + std::to_string(i));
  EXPECT_EQ(ask("GET /meters/get-meters?portal=e2e_co2 HTTP/1.1\r\nHost: x\r\n\r\n", crowd), 8);
  const std::vector<std::string> four(4, "127.0.0.1");
  auto dump = [](const std::string& portal) {
    return "GET /transactions/dump?portal=" + portal +
           "&end_date=2021-08-16T23:59:59Z HTTP/1.1\r\nHost: x\r\nAuthorization: token "
           "dumper:" +
           portal + "-token\r\n\r\n";
  };
  EXPECT_EQ(ask(dump("e2e_co1"), four), 4);
  // The last free places are kept for parties that hold none.
  EXPECT_EQ(ask(dump("e2e_co3"), four), 1);

  for (int round = 0; round < 2; ++round) {
    auto report = Get(svc.port(),
                      "/vendor/report?report=CSRShift&portal=e2e_co2&login=clerk2&"
                      "from_date=2021-08-16&to_date=2021-08-17",
                      {{"Authorization", "token clerk2:clerk2-token"}});
    EXPECT_EQ(report.status, 200) << report.body;
    auto system = Get(svc.port(), "/transactions/dump?portal=e2e_co2&end_date=2021-08-16T23:59:59Z",
                      {{"Authorization", "token system:" + o.system_user_token}});
    EXPECT_EQ(system.status, 200) << system.body.substr(0, 200);
  }
  held.clear();
}

// Behind a reverse proxy every client comes from the proxy's address: only
// a proxy named in trusted_proxies has its X-Forwarded-For taken, and then
// one client's non-readers no longer refuse another client of the list.
TEST(HeavyRequests, ClientsBehindATrustedProxyAreToldApartByForwardedFor) {
  auto& db = TestDb::Get();
  SeedBig(db, "e2e_proxy", 1, 20000);
  struct Case {
    const char* trusted;  // the setting
    int second_client;    // requests of the second client answered 200
  };
  for (const Case& c : {Case{"[\"127.0.0.1\"]", 2}, Case{"[]", 0}}) {
    ServiceOptions o;
    o.extra_toml = std::string("max_heavy_requests = 16\ntrusted_proxies = ") + c.trusted + "\n";
    o.env = {"VANTU_HEAVY_WAIT_MS=300"};
    Service svc;
    ASSERT_TRUE(svc.Start(db.params(), o)) << svc.Stderr();
    std::vector<std::unique_ptr<Stalled>> held;
    auto ask = [&](const char* client, int times) {
      std::vector<Stalled*> mine;
      for (int i = 0; i < times; ++i) {
        held.push_back(std::make_unique<Stalled>(svc.port()));
        mine.push_back(held.back().get());
        EXPECT_TRUE(mine.back()->Send(
            std::string("GET /meters/get-meters?portal=e2e_proxy HTTP/1.1\r\nHost: x\r\n"
                        "X-Forwarded-For: ") +
            client + "\r\n\r\n"));
      }
      int placed = 0;
      for (auto* s : mine) placed += s->Head(20s).starts_with("HTTP/1.1 200 ") ? 1 : 0;
      return placed;
    };
    EXPECT_EQ(ask("203.0.113.1", 4), 4) << c.trusted;
    EXPECT_EQ(ask("2001:db8:1:2::5", 2), c.second_client) << c.trusted;
  }
}

// Reads an answer at a steady pace (bytes a second) from a client with the
// usual buffers, through an HTTP parser: the parser is done once the whole
// answer, the final chunk included, is in.
struct PacedRead {
  bool done = false;  // the parser saw the whole answer
  std::string body;
  std::string error;
};
PacedRead ReadAtPace(int port, const std::string& request, uint64_t rate,
                     std::chrono::seconds limit) {
  PacedRead out;
  RawSocket sock(port);
  if (!sock.SendAll(request)) {
    out.error = "cannot send the request";
    return out;
  }
  const int fd = sock.fd();
  namespace bhttp = boost::beast::http;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64u << 20);
  parser.eager(true);
  std::string pending;
  const auto start = std::chrono::steady_clock::now();
  uint64_t got = 0;
  std::vector<char> buf(64 << 10);
  while (!parser.is_done() && std::chrono::steady_clock::now() - start < limit) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto allowed = static_cast<uint64_t>(elapsed * static_cast<double>(rate));
    if (allowed <= got) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    const size_t want = std::min<uint64_t>(allowed - got, buf.size());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), want, 0);
    if (n <= 0) {
      out.error = n == 0 ? "closed by the server" : "receive failed";
      break;
    }
    got += static_cast<uint64_t>(n);
    // What the parser does not use yet comes to it again with the next bytes.
    pending.append(buf.data(), static_cast<size_t>(n));
    while (!pending.empty() && !parser.is_done()) {
      boost::beast::error_code ec;
      const size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == bhttp::error::need_more) break;
      if (ec) {
        out.error = "malformed answer: " + ec.message();
        break;
      }
      if (used == 0) break;
    }
    if (!out.error.empty()) break;
  }
  out.done = parser.is_done();
  if (out.done) out.body = parser.release().body();
  return out;
}

// The write deadline follows the client's pace: a reader that keeps twice
// the least pace takes a multi-megabyte answer whole, however the socket
// bunches its bytes; a client that reads nothing is closed. The test runs
// at a pace and window scaled up from 1 KiB/s and 20 s to run in seconds.
TEST(WriteDeadline, AReaderAtTwiceTheLeastPaceGetsEveryByteANonReaderIsClosed) {
  auto& db = TestDb::Get();
  constexpr int kPaceMeters = 60000;  // some 3 MB of answer
  SeedBig(db, "e2e_pace", 1, kPaceMeters);
  constexpr uint64_t kLeast = 256u << 10;
  ServiceOptions o;
  o.env = {"VANTU_WRITE_WINDOW_MS=1000", "VANTU_WRITE_MIN_RATE=" + std::to_string(kLeast)};
  // Both clients ask as the same party: places for both, whatever the
  // machine's cores make the default.
  o.extra_toml = "max_heavy_requests = 16\n";
  Service svc;
  ASSERT_TRUE(svc.Start(db.params(), o)) << svc.Stderr();
  const std::string ask = "GET /meters/get-meters?portal=e2e_pace HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string want = ExpectedMeters("all", kPaceMeters);
  ASSERT_GT(want.size(), 2u << 20);

  Stalled stalled(svc.port());
  ASSERT_TRUE(stalled.Send(ask));
  auto read = ReadAtPace(svc.port(), ask, 2 * kLeast, 120s);
  EXPECT_TRUE(read.done) << read.error;
  EXPECT_EQ(read.body.size(), want.size());
  EXPECT_TRUE(read.body == want);

  // Meanwhile the client that read nothing was closed, its answer cut short.
  std::string in;
  bool open = true;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while ((open = stalled.Drain(in)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(open) << "the client that reads nothing is still served";
  EXPECT_NE(in.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_EQ(in.find("\r\n0\r\n\r\n"), std::string::npos);
}

}  // namespace
