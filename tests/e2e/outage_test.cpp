// The service through a database outage: the database refusing connections,
// a cluster node that is not ready, a connection lost in the middle of a
// file's transaction. The caller is not at fault: 503 with Retry-After,
// nothing written. A commit whose answer was lost, or that failed while
// committing, and a write run on its own whose answer was lost, are said to
// have an unknown outcome, never refused. A refusal
// of the database's own is no outage: it is not asked for again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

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
// The connector requests of the busy portal's meters BZM1 and BZM2.
constexpr const char* kBusyRequests[] = {"6f1c2a3b-4d5e-4f60-8a7b-000000000071",
                                         "6f1c2a3b-4d5e-4f60-8a7b-000000000072"};

class OutageE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, kPortal);
    SeedUser(db, kPortal, "clerk", "pw", "clerk-token", {"trinity", "bulkadj"});
    db.MustExec(
        "INSERT INTO customers (portal, account, contract, name) VALUES "
        "('e2e_out', 'OUT1', 'OK1', 'a'), ('e2e_out', 'OUT2', NULL, 'b'), "
        "('e2e_out', 'OUT3', NULL, 'c'), ('e2e_out', 'OUT4', NULL, 'd');"
        "INSERT INTO meters (portal, serialnumber, locid, account, amiwallet) VALUES "
        "('e2e_out', 'OUTW3', 'OUTL3', 'OUT3', 'currency'), "
        "('e2e_out', 'OUTW4', 'OUTL4', 'OUT4', 'currency');"
        "INSERT INTO numbers (tbl, pre, num, len) VALUES ('customers', 'OC', 10, 4);"
        "INSERT INTO com (com, smart, managed) VALUES ('OutageProbe', 1, 1);"
        "INSERT INTO read_source (com_id, source, pull_reads) "
        "SELECT uniq, 'collector-outsrc-1', 1 FROM com WHERE com = 'OutageProbe'");
    proxy_ = new DbProxy(db.params().host);
    ASSERT_TRUE(proxy_->Start());
    db::ConnParams via = proxy_->Route(db.params());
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
  // What the portal holds of money, customers and reads, and the e-mails queued.
  static std::string Stored() {
    return QueryValue(
        "SELECT CONCAT_WS('/', (SELECT COUNT(*) FROM transactions WHERE portal = 'e2e_out'), "
        "(SELECT COUNT(*) FROM walltrans WHERE portal = 'e2e_out'), (SELECT COUNT(*) FROM "
        "specialarrears WHERE portal = 'e2e_out'), (SELECT COUNT(*) FROM customers WHERE portal "
        "= 'e2e_out'), (SELECT COUNT(*) FROM meterreads WHERE portal = 'e2e_out'), (SELECT "
        "COUNT(*) FROM email))");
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
  const std::string reads =
      "metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,"
      "sumforwardreactive,sumreversereactive,meterstate\n"
      "w,OUTW3,,2021-05-01T10:00:00Z,,1.5,0,0,0,connected\n";
  const Header basic{"Authorization", BasicAuth("clerk", "pw")};
  const Case cases[] = {
      {"fund file, refused", "POST", "/file-importer/balance-adj/currency/fund?portal=e2e_out",
       fund, System(), Mode::kRefuse},
      // A failover onto a replica: every write answered with error 1290.
      {"fund file, read-only server", "POST",
       "/file-importer/balance-adj/currency/fund?portal=e2e_out", fund, System(), Mode::kReadOnly},
      {"adjustment file, read-only server", "POST", "/transactions/adjust?portal=e2e_out", fund,
       System(), Mode::kReadOnly},
      {"customers import, read-only server", "POST",
       "/file-importer/trinity/import?portal=e2e_out&table=customers", customers, System(),
       Mode::kReadOnly},
      {"e-mail send, read-only server", "GET", "/messaging/email/send?to=ro@cd.ef&subject=s&body=b",
       "", System(), Mode::kReadOnly},
      {"meter-read import, read-only server", "POST",
       "/meters/reads/insert?portal=e2e_out&source=outsrc&format=csv", reads, System(),
       Mode::kReadOnly},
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
      {"connector callback, refused",
       "POST",
       "/meters/ami-control/callback?portal=e2e_out&source=amr",
       "{}",
       {},
       Mode::kRefuse},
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
  // A portal that could not be checked is logged as the database's failure,
  // never as an unknown portal.
  const std::string log = svc_->Stderr();
  EXPECT_NE(log.find("failed checking the portal, the database failed"), std::string::npos);
  EXPECT_EQ(log.find("invalid portal"), std::string::npos) << LogTail();
  // Once the database is back, the same requests are served.
  auto res = Post(svc_->port(), "/file-importer/balance-adj/currency/fund?portal=e2e_out", fund,
                  {System()});
  EXPECT_EQ(res.status, 200) << res.body << LogTail();
  res = Get(svc_->port(), "/customers/get-customer?portal=e2e_out&account=OUT1", {System()});
  EXPECT_EQ(res.status, 200) << res.body;
}

// A caller's own bytes that the database could not take (a key that is not
// UTF-8, a field larger than the server's packet) or an amount that no
// money column holds are the caller's fault, refused where they are read
// and named: 400 without Retry-After, never the database's 503, and never
// stored as another value. Nothing is stored.
TEST_F(OutageE2E, ACallersOwnBytesAreRefusedAsTheCallers) {
  const std::string adj = "account,startdate,amount,paid,payplan\n";
  const std::string bad_key =
      "A\xFF"
      "B";
  const std::string huge(std::stoul(QueryValue("SELECT @@max_allowed_packet")) + 1, 'n');
  const std::string too_much = "100000000000000000000";
  const std::string reads_header =
      "metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,"
      "sumforwardreactive,sumreversereactive,meterstate\n";
  const std::string customer_row =
      "contract,name,phone1,phone2,sms1,sms2,email,address1,address2,city,state,postalcode,"
      "locname,serialnum\nNEW9,";
  struct Case {
    const char* name;
    std::string method, target, body;
    const char* says;  // in the answer
  };
  const Case cases[] = {
      {"wallet balances of a key not UTF-8", "GET",
       "/customers/wallet/get-values?portal=e2e_out&account=OUT3%7CA%FFB", "",
       "invalid 'account' given, account is not valid UTF-8"},
      {"fund file, a key not UTF-8", "POST",
       "/file-importer/balance-adj/currency/fund?portal=e2e_out",
       adj + "OUT1,,25,,\n" + bad_key + ",,25,,\n", "account column is not valid UTF-8 on line 3"},
      {"unit debit file, a key not UTF-8", "POST",
       "/file-importer/balance-adj/units/debit?portal=e2e_out", adj + bad_key + ",,2,,\n",
       "error on line 2: account column is not valid UTF-8"},
      {"arrears file, a key not UTF-8", "POST", "/file-importer/balance-adj/arrears?portal=e2e_out",
       adj + bad_key + ",2021-05-01T00:00:00Z,25,,\n",
       "error on line 2: account column is not valid UTF-8"},
      {"adjustment file, a key not UTF-8", "POST", "/transactions/adjust?portal=e2e_out",
       adj + "OUT1,,25,,\n" + bad_key + ",,25,,\n",
       "error on line 3: account column is not valid UTF-8"},
      {"customers import, a field over the packet", "POST",
       "/file-importer/trinity/import?portal=e2e_out&table=customers",
       customer_row + huge + ",555-0100,,555-0100,,a@x.org,,,,,,unassigned,unassigned\n",
       "on line 2"},
      {"meter-read import, a field over the packet", "POST",
       "/meters/reads/insert?portal=e2e_out&source=outsrc&format=csv",
       reads_header + huge + ",OUTW3,,2021-05-01T10:00:00+00:00,,1.5,0,0,0,connected\n",
       "failed parsing CSV meter reads file"},
      {"top-up file, an amount too large", "POST",
       "/file-importer/balance-adj/currency/fund?portal=e2e_out",
       adj + "OUT1,,25,,\nOUT2,," + too_much + ",,\n", "value out of range on line 3"},
      {"unit top-up file, an amount too large", "POST",
       "/file-importer/balance-adj/units/fund?portal=e2e_out", adj + "OUT1,," + too_much + ",,\n",
       "error on line 2: strconv.ParseFloat"},
      {"adjustment file, an amount too large", "POST", "/transactions/adjust?portal=e2e_out",
       adj + "OUT1,,25,,\nOUT2,," + too_much + ",,\n",
       "error on line 3: strconv.ParseFloat: parsing \\\"100000000000000000000\\\": value out "
       "of range"},
  };
  const std::string before = Stored();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    req.body = c.body;
    req.headers.push_back(System());
    HttpResult res = Send(svc_->port(), req);
    EXPECT_EQ(res.status, 400) << res.body.substr(0, 400) << LogTail();
    EXPECT_FALSE(res.HasHeader("Retry-After"));
    EXPECT_NE(res.body.find(c.says), std::string::npos) << res.body.substr(0, 400);
    EXPECT_EQ(res.body.find("Error "), std::string::npos) << res.body.substr(0, 400);
    EXPECT_EQ(Stored(), before);
  }
}

// A check the database answered with an error of its own (not a lost
// connection: here a table is gone for a moment) is an outage too, never an
// unknown portal, a refused caller or an answer dropped: the portal check,
// the credential check (on the handler, and on the header of a heavy
// request), the check of the meters a portal's user names, the AMI holiday
// check and the connector's callback alike. So is any read or write of a
// route that meets it: never a possible duplicate blamed on the file, never
// an error entry or an empty balance inside a 200, and nothing stored.
TEST_F(OutageE2E, ACheckTheDatabaseFailedIsNoRefusal) {
  auto& db = TestDb::Get();
  const Header basic{"Authorization", BasicAuth("clerk", "pw")};
  const std::string answer =
      R"({"uuid":"6f1c2a3b-4d5e-4f60-8a7b-000000000070","command":"CONNECT","result":"success",)"
      R"("data":[{"serial_number":"OUTM1"}]})";
  struct Case {
    const char* name;
    const char* table;
    std::string method, target, body;
    Header auth;
    int served;  // the status once the table is back
  };
  const std::string fund = "account,startdate,amount,paid,payplan\nOUT1,,25,,\n";
  const std::string customers =
      "contract,name,phone1,phone2,sms1,sms2,email,address1,address2,city,state,postalcode,"
      "locname,serialnum\nNEW2,n,555-0100,,555-0100,,a@x.org,1 Main St,,Town,ST,12345,"
      "unassigned,unassigned\n";
  const std::string linked =
      "contract,name,phone1,phone2,sms1,sms2,email,address1,address2,city,state,postalcode,"
      "locname,serialnum\nNEW3,n,555-0100,,555-0100,,a@x.org,1 Main St,,Town,ST,12345,"
      "Main Street,unassigned\n";
  const Case cases[] = {
      {"public meter list", "portals", "GET", "/meters/get-meters?portal=e2e_out", "", {}, 200},
      {"public meter list, its meters",
       "meters",
       "GET",
       "/meters/get-meters?portal=e2e_out",
       "",
       {},
       200},
      {"top-up", "walltrans", "POST", "/file-importer/balance-adj/currency/fund?portal=e2e_out",
       fund, System(), 200},
      // Its duplicate check reads the table first.
      {"customers import", "customers", "POST",
       "/file-importer/trinity/import?portal=e2e_out&table=customers", customers, System(), 200},
      // Its link lookup: a location it could not look up is no location it lacks.
      {"customers import, its link", "locations", "POST",
       "/file-importer/trinity/import?portal=e2e_out&table=customers", linked, System(), 200},
      // Read by workers, some on threads of their own.
      {"wallet balances of accounts", "wallet", "GET",
       "/customers/wallet/get-values?portal=e2e_out&account=OUT3%7COUT4", "", System(), 200},
      {"wallet balance of a meter", "wallet", "GET",
       "/customers/wallet/get-value?portal=e2e_out&account=OUT3&serialnumber=OUTW3", "", System(),
       200},
      {"transaction dump", "transactions", "GET",
       "/transactions/dump?portal=e2e_out&end_date=2021-08-16T23:59:59Z", "", System(), 200},
      {"credential check", "portals", "GET", "/auth-test", "", basic, 200},
      {"credential check on the header", "portals", "GET",
       "/file-importer/trinity/get-keys?portal=e2e_out&table=customers", "", basic, 200},
      {"the meters a portal's user names", "meters", "POST", "/meters/ami-control/get-state",
       R"({"portal":"e2e_out","serial_numbers":["OUTM9"]})", basic, 200},
      // Never "not a holiday": a day without disconnections may be one.
      {"AMI holiday check",
       "amical",
       "GET",
       "/meters/ami-control/is-holiday?portal=e2e_out&date=2021-8-16",
       "",
       {},
       200},
      {"connector callback",
       "mq",
       "POST",
       "/meters/ami-control/callback?source=amr",
       answer,
       {},
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    req.body = c.body;
    if (!c.auth.first.empty()) req.headers.push_back(c.auth);
    const std::string before = Stored();
    db.MustExec(std::string("RENAME TABLE ") + c.table + " TO " + c.table + "_away");
    HttpResult res = Send(svc_->port(), req);
    db.MustExec(std::string("RENAME TABLE ") + c.table + "_away TO " + c.table);
    EXPECT_EQ(res.status, 503) << res.body;
    EXPECT_EQ(res.Header("Retry-After"), "5");
    EXPECT_EQ(res.body, R"({"error":300,"error_message":"database unavailable, try again later"})");
    EXPECT_EQ(Stored(), before);
    res = Send(svc_->port(), req);
    EXPECT_EQ(res.status, c.served) << res.body << LogTail();
  }
  EXPECT_EQ(svc_->Stderr().find("possible duplicate customer"), std::string::npos) << LogTail();
}

// A connector answer whose request row the database refuses for a reason of
// its own (a trigger's SIGNAL, a value the column cannot hold) would meet
// the same refusal however often it came: it is answered as the route
// answers a refused answer (an empty 200, no Retry-After), nothing of it is
// applied, and the refusal is logged. Its rows stay open.
TEST_F(OutageE2E, ACallbackTheDatabaseRefusesIsNotAskedAgain) {
  auto& db = TestDb::Get();
  struct Case {
    const char* name;
    const char* serial;
    const char* request;
    const char* logged;  // what the log shows of the refusal
  };
  const Case cases[] = {
      {"a trigger's SIGNAL", "OUTCB1", "6f1c2a3b-4d5e-4f60-8a7b-000000000073",
       "request row refused here"},
      {"a value the column cannot hold", "OUTCB2", "6f1c2a3b-4d5e-4f60-8a7b-000000000074",
       "Data too long for column 'result'"},
  };
  for (const Case& c : cases) {
    db.MustExec(
        std::string("INSERT INTO meters (portal, serialnumber, locid, account, com, meterstate) "
                    "VALUES ('e2e_out', '") +
        c.serial +
        "', 'OUTL', 'unassigned', 'MultiSpeak', 'CONNECTING'); INSERT INTO mq (portal, "
        "id, command, status, requestdatetime, reqid) VALUES ('e2e_out', '" +
        c.serial + "', 'CONNECT', 'INPROGRESS', NOW(), '" + c.request + "')");
  }
  db.MustExec(std::string("CREATE TRIGGER mq_refuse_answer BEFORE UPDATE ON mq FOR EACH ROW IF "
                          "OLD.reqid = '") +
              cases[0].request +
              "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'request row refused here'; "
              "ELSEIF OLD.reqid = '" +
              cases[1].request + "' THEN SET NEW.result = REPEAT('x', 17); END IF");
  const auto answer = [](const Case& c) {
    return R"({"uuid":")" + std::string(c.request) +
           R"(","command":"CONNECT","result":"success","data":[{"serial_number":")" + c.serial +
           R"("}]})";
  };
  const auto applied = [](const Case& c) {
    return QueryValue(
        "SELECT CONCAT_WS(' ', status, IFNULL(NULLIF(result, ''), '-'), (SELECT meterstate FROM "
        "meters m WHERE "
        "m.serialnumber = mq.id), (SELECT COUNT(*) FROM life l WHERE l.serialnumber = mq.id)) "
        "FROM mq WHERE reqid = '" +
        std::string(c.request) + "'");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res =
        Post(svc_->port(), "/meters/ami-control/callback?portal=e2e_out&source=ami", answer(c));
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "");
    EXPECT_FALSE(res.HasHeader("Retry-After"));
    EXPECT_EQ(applied(c), "INPROGRESS - CONNECTING 0");
    const std::string log = svc_->Stderr();
    EXPECT_NE(log.find("the database refused the AMI callback"), std::string::npos) << LogTail();
    EXPECT_NE(log.find(c.logged), std::string::npos) << LogTail();
  }
  db.MustExec("DROP TRIGGER mq_refuse_answer");
  // The rows stayed open: the same answers are applied now.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        Post(svc_->port(), "/meters/ami-control/callback?portal=e2e_out&source=ami", answer(c))
            .status,
        200);
    EXPECT_EQ(applied(c), "DONE SUCCESS CONNECTED 1");
  }
}

// A top-up whose commit reached the database but whose answer was lost, or
// was an error while committing (a cluster node cut off from the primary
// component once the write set had left it, which the other nodes commit),
// may be stored (here it is): the caller hears that the outcome is unknown,
// not a refusal it would answer by sending the file again, and the work is
// not run again.
TEST_F(OutageE2E, ACommitWithoutAnAnswerIsNoRefusal) {
  struct Case {
    const char* name;
    Mode fault;
    const char* amount;
  };
  const Case cases[] = {
      {"answer lost", Mode::kDropAtCommit, "7.5"},
      {"answered with error 1180", Mode::kFailAtCommit, "8.25"},
  };
  proxy_->CommitsOf("INSERT INTO walltrans");  // not the service's own passes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fund =
        "account,startdate,amount,paid,payplan\nOUT2,," + std::string(c.amount) + ",,\n";
    const int faulted = proxy_->commits_faulted();
    proxy_->SetMode(c.fault);
    auto res = Post(svc_->port(), "/file-importer/balance-adj/currency/fund?portal=e2e_out", fund,
                    {System()});
    proxy_->SetMode(Mode::kPass);
    EXPECT_EQ(proxy_->commits_faulted(), faulted + 1);  // one commit: not run again
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_FALSE(res.HasHeader("Retry-After"));
    EXPECT_NE(res.body.find("the outcome of this request is unknown"), std::string::npos)
        << res.body;
    EXPECT_EQ(res.body.find("Error "), std::string::npos) << res.body;  // no database text
    EXPECT_EQ(QueryValue("SELECT CONCAT_WS('/', (SELECT COUNT(*) FROM transactions WHERE portal = "
                         "'e2e_out' AND account = 'OUT2' AND type = 'CREDIT' AND amount = " +
                         std::string(c.amount) +
                         "), (SELECT COUNT(*) FROM walltrans WHERE portal = 'e2e_out' AND wallet "
                         "= 'OUT2' AND type = 'FUND' AND amount = " +
                         c.amount + "))"),
              "1/1");
  }
}

// A write run on its own (an e-mail queued) that reached the database but
// whose answer was lost is stored (it commits on its own): the caller hears
// that the outcome is unknown, not a refusal it would answer by queuing the
// e-mail again, and the statement is not run again.
TEST_F(OutageE2E, AWriteWithoutAnAnswerIsNoRefusal) {
  proxy_->StatementsOf("INSERT INTO email (");
  const int dropped = proxy_->statements_dropped();
  proxy_->SetMode(Mode::kDropAtStatement);
  auto res =
      Get(svc_->port(), "/messaging/email/send?to=lost@cd.ef&subject=s&body=once", {System()});
  proxy_->SetMode(Mode::kPass);
  EXPECT_EQ(proxy_->statements_dropped(), dropped + 1);
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_FALSE(res.HasHeader("Retry-After"));
  EXPECT_NE(res.body.find("the outcome of this request is unknown"), std::string::npos) << res.body;
  EXPECT_EQ(res.body.find("Error "), std::string::npos) << res.body;  // no database text
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM email WHERE email = 'lost@cd.ef'"), "1");
}

// A unit of work whose rows another holds past every run (a long file holds
// them; here a test transaction, with the service's lock wait at its
// shortest): the database is busy, not the caller at fault. Every route
// answers that cause alike: 503 with Retry-After and one text, nothing stored.
TEST(BusyE2E, ALockWaitPastEveryRunIsAnsweredAlikeOnEveryRoute) {
  auto& db = TestDb::Get();
  SeedPortal(db, "e2e_busy");
  db.MustExec(
      "INSERT INTO customers (portal, account, contract, name) VALUES ('e2e_busy', 'BZ1', NULL, "
      "'a');"
      "INSERT INTO numbers (tbl, pre, num, len) VALUES ('customers', 'BZ', 10, 4);"
      // Meters connecting, their requests open until the connector answers.
      "INSERT INTO meters (portal, serialnumber, locid, account, com, meterstate) VALUES "
      "('e2e_busy', 'BZM1', 'BZL', 'unassigned', 'MultiSpeak', 'CONNECTING'), "
      "('e2e_busy', 'BZM2', 'BZL', 'unassigned', 'MultiSpeak', 'CONNECTING');"
      "INSERT INTO mq (portal, id, command, status, requestdatetime, reqid) VALUES ('e2e_busy', "
      "'BZM1', 'CONNECT', 'INPROGRESS', NOW(), '" +
      std::string(kBusyRequests[0]) + "'), ('e2e_busy', 'BZM2', 'CONNECT', 'INPROGRESS', NOW(), '" +
      kBusyRequests[1] + "')");
  Service svc;
  ServiceOptions opts;
  opts.env.push_back("VANTU_LOCK_WAIT_S=0");
  ASSERT_TRUE(svc.Start(db.params(), opts)) << svc.Stderr();
  const Header system{"Authorization", "token system:" + opts.system_user_token};
  // The connector's answers for the two meters.
  std::string answers[2];
  for (int i = 0; i < 2; ++i) {
    answers[i] = R"({"uuid":")" + std::string(kBusyRequests[i]) +
                 R"(","command":"CONNECT","result":"success","data":[{"serial_number":"BZM)" +
                 std::to_string(i + 1) + R"("}]})";
  }
  const std::string head = "account,startdate,amount,paid,payplan\n";
  const std::string fund = head + "BZ1,,4,,\n";
  const std::string arrear = head + "BZ1,2021-08-16T00:00:00Z,3,,\n";
  const std::string customers =
      "contract,name,phone1,phone2,sms1,sms2,email,address1,address2,city,state,postalcode,"
      "locname,serialnum\nBZC1,n,555-0100,,555-0100,,a@x.org,1 Main St,,Town,ST,12345,"
      "unassigned,unassigned\n";
  // The wallets and an arrear of the account, made while nothing holds them.
  for (const auto& [target, body] :
       {std::pair{"/file-importer/balance-adj/currency/fund?portal=e2e_busy", fund},
        std::pair{"/file-importer/balance-adj/units/fund?portal=e2e_busy", fund},
        std::pair{"/file-importer/balance-adj/arrears?portal=e2e_busy", arrear}}) {
    auto res = Post(svc.port(), target, body, {system});
    ASSERT_EQ(res.status, 200) << target << ": " << res.body;
  }
  const auto stored = [] {
    return QueryValue(
        "SELECT CONCAT_WS('/', (SELECT COUNT(*) FROM transactions WHERE portal = 'e2e_busy'), "
        "(SELECT COUNT(*) FROM walltrans WHERE portal = 'e2e_busy'), (SELECT COUNT(*) FROM "
        "unitwalltrans WHERE portal = 'e2e_busy'), (SELECT COUNT(*) FROM specialarrears WHERE "
        "portal = 'e2e_busy'), (SELECT COUNT(*) FROM customers WHERE portal = 'e2e_busy'), "
        "(SELECT num FROM numbers WHERE tbl = 'customers'), (SELECT IFNULL(email1, '-') FROM "
        "customers WHERE portal = 'e2e_busy' AND account = 'BZ1'), (SELECT GROUP_CONCAT(status, "
        "IFNULL(result, '') ORDER BY id) FROM mq WHERE portal = 'e2e_busy'), (SELECT "
        "GROUP_CONCAT(meterstate ORDER BY serialnumber) FROM meters WHERE portal = 'e2e_busy'), "
        "(SELECT COUNT(*) FROM life WHERE portal = 'e2e_busy'))");
  };
  const std::string before = stored();
  // Another session holds the account, its wallets, the account numbering,
  // the connector request of one meter and the row of the other.
  auto holder = db.pool().Begin();
  ASSERT_TRUE(holder);
  for (const std::string& lock : std::vector<std::string>{
           "SELECT uniq FROM customers WHERE portal = 'e2e_busy' FOR UPDATE",
           "SELECT balance FROM wallet WHERE portal = 'e2e_busy' FOR UPDATE",
           "SELECT balance FROM unitwallet WHERE portal = 'e2e_busy' FOR UPDATE",
           "SELECT num FROM numbers WHERE tbl = 'customers' FOR UPDATE",
           "SELECT uniq FROM mq WHERE reqid = '" + std::string(kBusyRequests[0]) + "' FOR UPDATE",
           "SELECT uniq FROM meters WHERE serialnumber = 'BZM2' FOR UPDATE"}) {
    auto locked = (*holder)->Query(lock);
    ASSERT_TRUE(locked) << lock;
    ASSERT_EQ(locked->size(), 1u) << lock;
  }
  struct Case {
    const char* method;
    const char* target;
    std::string body;
  };
  const Case cases[] = {
      {"POST", "/file-importer/balance-adj/currency/fund?portal=e2e_busy", fund},
      {"POST", "/file-importer/balance-adj/currency/debit?portal=e2e_busy", fund},
      {"POST", "/file-importer/balance-adj/units/fund?portal=e2e_busy", fund},
      {"POST", "/file-importer/balance-adj/unitwallet/debit?portal=e2e_busy", fund},
      {"POST", "/file-importer/balance-adj/arrears?portal=e2e_busy", arrear},
      {"POST", "/transactions/adjust?portal=e2e_busy", fund},
      {"POST", "/transactions/adjust?portal=e2e_busy", head + "BZ1,2021-08-16T00:00:00Z,-3,,\n"},
      {"POST", "/file-importer/trinity/import?portal=e2e_busy&table=customers", customers},
      {"GET", "/wallet/apply-to-arrears?portal=e2e_busy", ""},
      // One statement outside a transaction that waits out its lock wait.
      {"POST", "/customers/set-customer-email",
       R"({"portal":"e2e_busy","account":"BZ1","email":"bz@x.org"})"},
      // The connector's answers, whose request row or meter row is held: not dropped.
      {"POST", "/meters/ami-control/callback?portal=e2e_busy&source=ami", answers[0]},
      {"POST", "/meters/ami-control/callback?portal=e2e_busy&source=ami", answers[1]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    req.body = c.body;
    req.headers.push_back(system);
    HttpResult res = Send(svc.port(), req);
    EXPECT_EQ(res.status, 503) << res.body;
    EXPECT_EQ(res.Header("Retry-After"), "5");
    EXPECT_EQ(res.body, R"({"error":300,"error_message":"database busy, try again later"})");
    EXPECT_EQ(stored(), before);
  }
  ASSERT_TRUE((*holder)->Rollback());
  // The requests are still open (above), and the answers sent again are applied.
  for (const std::string& answer : answers) {
    auto res = Post(svc.port(), "/meters/ami-control/callback?portal=e2e_busy&source=ami", answer);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "");
  }
  EXPECT_EQ(
      QueryLines("SELECT CONCAT_WS(' ', id, status, result, (SELECT meterstate FROM meters "
                 "m WHERE m.serialnumber = mq.id), (SELECT COUNT(*) FROM life l WHERE "
                 "l.serialnumber = mq.id AND lifeevent = 'connected')) FROM mq WHERE portal "
                 "= 'e2e_busy' ORDER BY id"),
      (std::vector<std::string>{"BZM1 DONE SUCCESS CONNECTED 1", "BZM2 DONE SUCCESS CONNECTED 1"}));
}

// A privilege the database stops granting the service's user while it runs
// (revoked on one table: a grant on a table reaches open connections at
// once) is the instance's trouble, never the caller's, whatever the route
// made of the failure (a file refused, a write it steps over, a customer, a
// portal or a caller not found): 503 with Retry-After, nothing stored, the privilege
// logged in the server's words. Granted again, the same request is served.
TEST(PrivilegeE2E, APrivilegeRevokedWhileRunningIsAnOutage) {
  auto& db = TestDb::Get();
  SeedPortal(db, "e2e_priv");
  SeedUser(db, "e2e_priv", "privclerk", "pw", "privclerk-token", {});
  db.MustExec(
      "INSERT INTO customers (portal, account, contract, name) VALUES ('e2e_priv', 'PRV1', NULL, "
      "'a')");
  const std::string user = "t_service_" + std::to_string(getpid());
  std::string grants = "CREATE OR REPLACE USER '" + user + "'@'localhost' IDENTIFIED BY 'pw'";
  for (const std::string& table : QueryLines(
           "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()")) {
    grants += "; GRANT SELECT, INSERT, UPDATE, DELETE ON " + db.name() + "." + table + " TO '" +
              user + "'@'localhost'";
  }
  ASSERT_TRUE(db.MustExec(grants));
  db::ConnParams as_user = db.params();
  as_user.user = user;
  as_user.password = "pw";
  Service svc;
  ASSERT_TRUE(svc.Start(as_user)) << svc.Stderr();
  const std::string fund = "account,startdate,amount,paid,payplan\nPRV1,,25,,\n";
  const auto stored = [] {
    return QueryValue(
        "SELECT CONCAT_WS('/', (SELECT COUNT(*) FROM transactions WHERE portal = 'e2e_priv'), "
        "(SELECT COUNT(*) FROM walltrans WHERE portal = 'e2e_priv'), (SELECT IFNULL(SUM(balance), "
        "0) FROM wallet WHERE portal = 'e2e_priv'))");
  };
  struct Case {
    const char* name;
    const char* privilege;
    const char* table;
    std::string method, target, body;
    Header auth;
  };
  const Header system{"Authorization", "token system:" + ServiceOptions().system_user_token};
  const Case cases[] = {
      {"top-up, its transaction row", "INSERT", "transactions", "POST",
       "/file-importer/balance-adj/currency/fund?portal=e2e_priv", fund, system},
      // The resync of the wallet's balance, whose failure the file steps over.
      {"top-up, its wallet's balance", "UPDATE", "wallet", "POST",
       "/file-importer/balance-adj/currency/fund?portal=e2e_priv", fund, system},
      {"customer lookup", "SELECT", "customers", "GET",
       "/customers/get-customer?portal=e2e_priv&account=PRV1", "", system},
      // The portal check, which takes a failure for an unknown portal.
      {"public meter list",
       "SELECT",
       "portals",
       "GET",
       "/meters/get-meters?portal=e2e_priv",
       "",
       {}},
      {"credential check",
       "SELECT",
       "systemusers",
       "GET",
       "/auth-test",
       "",
       {"Authorization", BasicAuth("privclerk", "pw")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    req.body = c.body;
    if (!c.auth.first.empty()) req.headers.push_back(c.auth);
    const std::string on = std::string(" ON ") + db.name() + "." + c.table;
    const std::string before = stored();
    db.MustExec(std::string("REVOKE ") + c.privilege + on + " FROM '" + user + "'@'localhost'");
    HttpResult res = Send(svc.port(), req);
    db.MustExec(std::string("GRANT ") + c.privilege + on + " TO '" + user + "'@'localhost'");
    EXPECT_EQ(res.status, 503) << res.body;
    EXPECT_EQ(res.Header("Retry-After"), "5");
    EXPECT_EQ(res.body, R"({"error":300,"error_message":"database unavailable, try again later"})");
    EXPECT_EQ(stored(), before);
    const std::string log = svc.Stderr();
    const std::string said = std::string(c.privilege) + " command denied to user '" + user +
                             "'@'localhost' for table `" + db.name() + "`.`" + c.table + "`";
    const size_t line = log.rfind("\"answered for the database\"");
    ASSERT_NE(line, std::string::npos) << log;
    const std::string answered = log.substr(line, log.find('\n', line) - line);
    EXPECT_NE(answered.find("\"privilege_refused\":true"), std::string::npos) << answered;
    EXPECT_NE(answered.find(said), std::string::npos) << answered;
    EXPECT_EQ(Send(svc.port(), req).status, 200);
  }
  EXPECT_EQ(stored(), "2/2/50.00");
  db.MustExec("DROP USER '" + user + "'@'localhost'");
}

}  // namespace
