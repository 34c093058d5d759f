// The service in front of a database that stops answering (a frozen node):
// a lookup that hangs on it holds its I/O thread only briefly, so the other
// connections of that thread are served, and it answers 503 with
// Retry-After within a bounded time, as do the other routes once the server
// does not answer a probe either; once the database answers again, so does
// the service.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "support/db_fixture.h"
#include "support/db_proxy.h"
#include "support/http_client.h"
#include "support/raw_socket.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;
using Header = std::pair<std::string, std::string>;
using Mode = DbProxy::Mode;
using Clock = std::chrono::steady_clock;

constexpr const char* kMeter = "/meters/get-meter?serialnumber=STALL-1";
constexpr const char* kCustomer = "/customers/get-customer?portal=e2e_stall&account=ST1";

class StalledDbE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, "e2e_stall");
    SeedUser(db, "e2e_stall", "clerk", "pw", "clerk-token");
    db.MustExec(
        "INSERT INTO meters (portal, serialnumber, name) VALUES ('e2e_stall', 'STALL-1', 'm');"
        "INSERT INTO customers (portal, account, name) VALUES ('e2e_stall', 'ST1', 'c')");
    proxy_ = new DbProxy(db.params().host);
    ASSERT_TRUE(proxy_->Start());
    db::ConnParams via = proxy_->Route(db.params());
    ServiceOptions opts;
    // One I/O thread: every connection shares the thread that runs the lookups.
    opts.env = {"VANTU_IO_THREADS=1"};
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(via, opts)) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    proxy_->SetMode(Mode::kPass);
    delete svc_;
    svc_ = nullptr;
    delete proxy_;
    proxy_ = nullptr;
  }
  void TearDown() override { proxy_->SetMode(Mode::kPass); }

  static Header System() {
    return {"Authorization", "token system:" + ServiceOptions().system_user_token};
  }
  static HttpRequest Req(const std::string& target, Header auth = {}) {
    HttpRequest r;
    r.target = target;
    if (!auth.first.empty()) r.headers.push_back(std::move(auth));
    return r;
  }
  static double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  static DbProxy* proxy_;
  static Service* svc_;
};
DbProxy* StalledDbE2E::proxy_ = nullptr;
Service* StalledDbE2E::svc_ = nullptr;

struct Timed {
  HttpResult res;
  double seconds = 0;
};

Timed TimedDo(Connection& conn, const HttpRequest& req) {
  const auto start = Clock::now();
  Timed t;
  t.res = conn.Do(req);
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return t;
}

TEST_F(StalledDbE2E, ALookupOnAFrozenDatabaseHoldsNoOtherConnection) {
  // Lookups answer; the I/O thread soon holds a connection of its own and
  // runs them itself.
  Connection lookups(svc_->port());
  Connection other(svc_->port());
  for (int i = 0; i < 5; ++i) {
    auto warm = lookups.Do(Req(kMeter, System()));
    ASSERT_EQ(warm.status, 200) << warm.body << warm.error;
  }
  ASSERT_EQ(other.Do(Req("/health-check")).status, 200);

  proxy_->SetMode(Mode::kStall);
  const auto frozen = Clock::now();
  // A lookup that meets the frozen database, and one more on its own connection.
  auto hung =
      std::async(std::launch::async, [&] { return TimedDo(lookups, Req(kMeter, System())); });
  auto second = std::async(std::launch::async, [&] {
    Connection own(svc_->port());
    return TimedDo(own, Req(kCustomer, {"Authorization", BasicAuth("clerk", "pw")}));
  });
  // A route of the work pool, whose statements might rightly wait long.
  auto pooled = std::async(std::launch::async, [&] {
    Connection own(svc_->port());
    return TimedDo(own, Req("/auth-test", {"Authorization", BasicAuth("clerk", "pw")}));
  });
  // A file whose caller is checked on its header, before its body is read:
  // that check reads the database too.
  auto upload = std::async(std::launch::async, [&] {
    Connection own(svc_->port());
    HttpRequest r = Req("/transactions/adjust", {"Authorization", BasicAuth("clerk", "pw")});
    r.method = "POST";
    r.body.assign(200 * 1024, 'x');
    return TimedDo(own, r);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // The same I/O thread serves the other connections: a kept-alive one and a new one.
  Timed health = TimedDo(other, Req("/health-check"));
  EXPECT_EQ(health.res.status, 200) << health.res.error;
  EXPECT_LT(health.seconds, 1.0);
  Connection fresh(svc_->port());
  Timed health2 = TimedDo(fresh, Req("/health-check"));
  EXPECT_EQ(health2.res.status, 200) << health2.res.error;
  EXPECT_LT(health2.seconds, 1.0);

  // The lookups are answered as an outage, within the bound (5 s on the
  // work pool after the brief try on the I/O thread), not after the
  // connection's read timeout.
  for (auto* f : {&hung, &second, &upload}) {
    Timed t = f->get();
    EXPECT_EQ(t.res.status, 503) << t.res.body << t.res.error;
    EXPECT_EQ(t.res.Header("Retry-After"), "5");
    EXPECT_EQ(t.res.body.find("Error "), std::string::npos) << t.res.body;
    EXPECT_LT(t.seconds, 8.0);
  }
  EXPECT_LT(Seconds(Clock::now() - frozen), 8.0);
  // The pool's route too, once the server has not answered a probe either
  // (or a connection it began to open has given up).
  Timed t = pooled.get();
  EXPECT_EQ(t.res.status, 503) << t.res.body << t.res.error;
  EXPECT_EQ(t.res.Header("Retry-After"), "5");
  EXPECT_LT(t.seconds, 12.0);
  // The first lookup did run on the I/O thread, and gave it up.
  EXPECT_NE(svc_->Stderr().find("database slow to answer: request handed to the work pool"),
            std::string::npos);

  // Once the database answers again, so does the service, on every connection.
  proxy_->SetMode(Mode::kPass);
  auto back = lookups.Do(Req(kMeter, System()));
  EXPECT_EQ(back.status, 200) << back.body << back.error;
  EXPECT_NE(back.body.find("STALL-1"), std::string::npos) << back.body;
  auto customer = other.Do(Req(kCustomer, {"Authorization", BasicAuth("clerk", "pw")}));
  EXPECT_EQ(customer.status, 200) << customer.body << customer.error;
  // Also once the lookups run on the I/O thread again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (int i = 0; i < 5; ++i) {
    auto again = lookups.Do(Req(kMeter, System()));
    EXPECT_EQ(again.status, 200) << again.body << again.error;
  }
}

// A lookup whose caller was checked on its header (its body came later)
// and that gave up its I/O thread runs again on the work pool as the same
// caller.
TEST_F(StalledDbE2E, ALookupCheckedOnItsHeaderKeepsItsCallerOnThePool) {
  Connection lookups(svc_->port());
  for (int i = 0; i < 5; ++i) {
    auto warm = lookups.Do(Req(kCustomer, {"Authorization", BasicAuth("clerk", "pw")}));
    ASSERT_EQ(warm.status, 200) << warm.body << warm.error;
  }
  const std::string handed = "database slow to answer: request handed to the work pool";
  auto count = [&] {
    const std::string err = svc_->Stderr();
    size_t n = 0;
    for (auto at = err.find(handed); at != std::string::npos; at = err.find(handed, at + 1)) ++n;
    return n;
  };
  const size_t before = count();

  RawSocket sock(svc_->port());
  ASSERT_GE(sock.fd(), 0);
  ASSERT_TRUE(sock.SendAll(std::string("GET ") + kCustomer +
                           " HTTP/1.1\r\nHost: x\r\nAuthorization: " + BasicAuth("clerk", "pw") +
                           "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"));
  // The caller is checked on the header while the database answers; the
  // lookup itself meets it frozen, and it answers again a while later.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  proxy_->SetMode(Mode::kStall);
  ASSERT_TRUE(sock.SendAll("{}"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  proxy_->SetMode(Mode::kPass);

  std::string in;
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    pollfd p{sock.fd(), POLLIN, 0};
    ::poll(&p, 1, 50);
    char buf[4096];
    const ssize_t n = ::recv(sock.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) break;
    if (n > 0) in.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(in.rfind("HTTP/1.1 200", 0), 0u) << in;
  EXPECT_NE(in.find("ST1"), std::string::npos) << in;
  EXPECT_EQ(count(), before + 1) << svc_->Stderr();
}

}  // namespace
