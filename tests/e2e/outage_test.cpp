// The service through a database outage: the database refusing connections,
// a cluster node that is not ready, a connection lost in the middle of a
// file's transaction. The caller is not at fault: 503 with Retry-After,
// nothing written. A commit whose answer was lost is said to have an unknown
// outcome, never refused.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/db_fixture.h"
#include "support/db_proxy.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;
using Header = std::pair<std::string, std::string>;
using Mode = DbProxy::Mode;

constexpr const char* kPortal = "e2e_out";

class OutageE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, kPortal);
    SeedUser(db, kPortal, "clerk", "pw", "clerk-token", {"trinity", "bulkadj"});
    db.MustExec(
        "INSERT INTO customers (portal, account, contract, name) VALUES "
        "('e2e_out', 'OUT1', 'OK1', 'a'), ('e2e_out', 'OUT2', NULL, 'b');"
        "INSERT INTO com (com, smart, managed) VALUES ('OutageProbe', 1, 1)");
    proxy_ = new DbProxy(db.params().host);
    ASSERT_TRUE(proxy_->Start());
    db::ConnParams via = db.params();
    via.host = "127.0.0.1";
    via.port = proxy_->port();
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(via)) << svc_->Stderr();
    // Its start-up work is done (else an outage would end the process).
    ASSERT_TRUE(svc_->WaitStartUpPipe("OutageProbe"));
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
    delete proxy_;
    proxy_ = nullptr;
  }
  void TearDown() override { proxy_->SetMode(Mode::kPass); }

  static Header System() {
    return {"Authorization", "token system:" + ServiceOptions().system_user_token};
  }
  // What the portal holds of money and customers.
  static std::string Stored() {
    return QueryValue(
        "SELECT CONCAT_WS('/', (SELECT COUNT(*) FROM transactions WHERE portal = 'e2e_out'), "
        "(SELECT COUNT(*) FROM walltrans WHERE portal = 'e2e_out'), (SELECT COUNT(*) FROM "
        "specialarrears WHERE portal = 'e2e_out'), (SELECT COUNT(*) FROM customers WHERE portal "
        "= 'e2e_out'))");
  }

  static std::string LogTail() {
    const std::string log = svc_->Stderr();
    return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }

  static DbProxy* proxy_;
  static Service* svc_;
};
DbProxy* OutageE2E::proxy_ = nullptr;
Service* OutageE2E::svc_ = nullptr;

// Every failure to reach or use the database answers 503 with Retry-After,
// whatever the route made of it (a portal check, a failed query, the
// credential check), and leaves nothing behind.
TEST_F(OutageE2E, EveryRouteAnswersAnOutageWith503) {
  const std::string fund = "account,startdate,amount,paid,payplan\nOUT1,,25,,\n";
  const std::string customers =
      "contract,name,phone1,phone2,sms1,sms2,email,address1,address2,city,state,postalcode,"
      "locname,serialnum\nNEW1,n,555-0100,,555-0100,,a@x.org,1 Main St,,Town,ST,12345,"
      "unassigned,unassigned\n";
  struct Case {
    const char* name;
    std::string method, target, body;
    Header auth;
    Mode fault;
  };
  const Header basic{"Authorization", BasicAuth("clerk", "pw")};
  const Case cases[] = {
      {"fund file, refused", "POST", "/file-importer/balance-adj/currency/fund?portal=e2e_out",
       fund, System(), Mode::kRefuse},
      {"fund file, node not ready", "POST",
       "/file-importer/balance-adj/currency/fund?portal=e2e_out", fund, System(), Mode::kNotReady},
      {"fund file, lost in its transaction", "POST",
       "/file-importer/balance-adj/currency/fund?portal=e2e_out", fund, System(), Mode::kCutInTx},
      {"unit fund file, lost in its transaction", "POST",
       "/file-importer/balance-adj/units/fund?portal=e2e_out", fund, System(), Mode::kCutInTx},
      {"adjustment file, refused", "POST", "/transactions/adjust?portal=e2e_out", fund, System(),
       Mode::kRefuse},
      {"adjustment file, lost in its transaction", "POST", "/transactions/adjust?portal=e2e_out",
       fund, System(), Mode::kCutInTx},
      {"customers import, lost in its transaction", "POST",
       "/file-importer/trinity/import?portal=e2e_out&table=customers", customers, System(),
       Mode::kCutInTx},
      {"public meter list, refused",
       "GET",
       "/meters/get-meters?portal=e2e_out",
       "",
       {},
       Mode::kRefuse},
      {"public meter list, node not ready",
       "GET",
       "/meters/get-meters?portal=e2e_out",
       "",
       {},
       Mode::kNotReady},
      {"customer lookup, node not ready", "GET",
       "/customers/get-customer?portal=e2e_out&account=OUT1", "", System(), Mode::kNotReady},
      {"credential check, refused", "GET", "/auth-test", "", basic, Mode::kRefuse},
  };
  const std::string before = Stored();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_->SetMode(c.fault);
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    req.body = c.body;
    if (!c.auth.first.empty()) req.headers.push_back(c.auth);
    HttpResult res = Send(svc_->port(), req);
    proxy_->SetMode(Mode::kPass);
    EXPECT_EQ(res.status, 503) << res.body;
    EXPECT_EQ(res.Header("Retry-After"), "5");
    EXPECT_NE(res.body.find(R"("error":300)"), std::string::npos) << res.body;
    EXPECT_EQ(res.body.find("Error "), std::string::npos) << res.body;  // no database text
    EXPECT_EQ(Stored(), before);
  }
  // Once the database is back, the same requests are served.
  auto res = Post(svc_->port(), "/file-importer/balance-adj/currency/fund?portal=e2e_out", fund,
                  {System()});
  EXPECT_EQ(res.status, 200) << res.body << LogTail();
  res = Get(svc_->port(), "/customers/get-customer?portal=e2e_out&account=OUT1", {System()});
  EXPECT_EQ(res.status, 200) << res.body;
}

// A top-up whose commit reached the database but whose answer was lost may
// be stored (here it is): the caller hears that the outcome is unknown, not
// a refusal it would answer by sending the file again.
TEST_F(OutageE2E, ACommitWithoutAnAnswerIsNoRefusal) {
  const std::string fund = "account,startdate,amount,paid,payplan\nOUT2,,7.5,,\n";
  const int dropped = proxy_->commits_dropped();
  proxy_->DropCommitsOf("INSERT INTO walltrans");  // not the service's own passes
  proxy_->SetMode(Mode::kDropAtCommit);
  auto res = Post(svc_->port(), "/file-importer/balance-adj/currency/fund?portal=e2e_out", fund,
                  {System()});
  proxy_->SetMode(Mode::kPass);
  EXPECT_EQ(proxy_->commits_dropped(), dropped + 1);
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_FALSE(res.HasHeader("Retry-After"));
  EXPECT_NE(res.body.find("the outcome of this request is unknown"), std::string::npos) << res.body;
  EXPECT_EQ(QueryValue("SELECT CONCAT_WS('/', (SELECT COUNT(*) FROM transactions WHERE portal = "
                       "'e2e_out' AND account = 'OUT2' AND type = 'CREDIT' AND amount = 7.5), "
                       "(SELECT COUNT(*) FROM walltrans WHERE portal = 'e2e_out' AND wallet = "
                       "'OUT2' AND type = 'FUND'))"),
            "1/1");
}

// A top-up of a wallet that another holds past every run of the batch (a
// long file holds it; here a test transaction, with the service's lock wait
// at its shortest): the database is busy, not the caller at fault: 503 with
// Retry-After, the text naming the wallets being written, nothing stored.
TEST(BusyE2E, ALockWaitPastEveryRunIs503) {
  auto& db = TestDb::Get();
  constexpr const char* kBusy = "e2e_busy";
  SeedPortal(db, kBusy);
  db.MustExec(
      "INSERT INTO customers (portal, account, contract, name) VALUES ('e2e_busy', 'BZ1', NULL, "
      "'a')");
  Service svc;
  ServiceOptions opts;
  opts.env.push_back("VANTU_LOCK_WAIT_S=0");
  ASSERT_TRUE(svc.Start(db.params(), opts)) << svc.Stderr();
  const Header system{"Authorization", "token system:" + opts.system_user_token};
  const std::string fund = "account,startdate,amount,paid,payplan\nBZ1,,4,,\n";
  const auto stored = [] {
    return QueryValue(
        "SELECT CONCAT_WS('/', (SELECT COUNT(*) FROM transactions WHERE portal = 'e2e_busy'), "
        "(SELECT COUNT(*) FROM walltrans WHERE portal = 'e2e_busy'), (SELECT COUNT(*) FROM "
        "unitwalltrans WHERE portal = 'e2e_busy'))");
  };
  struct Case {
    const char* target;
    const char* lock;  // takes the wallet row the top-up writes
    const char* named;
  };
  const Case cases[] = {
      {"/file-importer/balance-adj/currency/fund?portal=e2e_busy",
       "SELECT balance FROM wallet WHERE portal = 'e2e_busy' AND wallet = 'BZ1' FOR UPDATE",
       "failed importing currency wallet adjustments, error: failed recording currency wallet "
       "adjustments: database busy, try again later"},
      {"/file-importer/balance-adj/units/fund?portal=e2e_busy",
       "SELECT balance FROM unitwallet WHERE portal = 'e2e_busy' AND account = 'BZ1' FOR UPDATE",
       "failed importing unit wallet credit adjustments, error: failed recording unit wallet "
       "adjustments: database busy, try again later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The first top-up makes the wallet; the second waits on it.
    auto res = Post(svc.port(), c.target, fund, {system});
    ASSERT_EQ(res.status, 200) << res.body;
    const std::string before = stored();
    auto holder = db.pool().Begin();
    ASSERT_TRUE(holder);
    auto locked = (*holder)->Query(c.lock);
    ASSERT_TRUE(locked);
    ASSERT_EQ(locked->size(), 1u);
    res = Post(svc.port(), c.target, fund, {system});
    ASSERT_TRUE((*holder)->Rollback());
    EXPECT_EQ(res.status, 503) << res.body;
    EXPECT_EQ(res.Header("Retry-After"), "5");
    EXPECT_NE(res.body.find(c.named), std::string::npos) << res.body;
    EXPECT_EQ(res.body.find("Error "), std::string::npos) << res.body;  // no database text
    EXPECT_EQ(stored(), before);
  }
}

}  // namespace
