// "/transactions/": the 24-hour dump over HTTP against the running service.
#include <gtest/gtest.h>

#include <string>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;

using Header = std::pair<std::string, std::string>;

// Runs one service for the whole suite, started once two portals, three users and a fixed set of
// transaction rows are in the database. Both tests then ask it for dumps over HTTP and compare the
// answers as text. A change to a row inserted here for e2e_t therefore usually needs the matching
// change in kDay, and row 5203 is repeated in the last case of Refusals.
class TransactionsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, "e2e_t");
    SeedPortal(db, "e2e_t2");
    // The tokens follow the pattern login plus "-token" because User() builds its header from the
    // login alone. tina and uma hold "transdump" in different portals; tom is given no permission,
    // which the 401 case in Refusals needs.
    SeedUser(db, "e2e_t", "tina", "pw", "tina-token", {"transdump"});
    SeedUser(db, "e2e_t", "tom", "pw", "tom-token");
    SeedUser(db, "e2e_t2", "uma", "pw", "uma-token", {"transdump"});
    // The values are picked so that a wrong mapping shows. The expected amount is the first of
    // services, wallet and amount that is not zero: 12.50, 3 and 20 give 12.5 for row 5001, while
    // 0, 7.25 and 9 give 7.25 for row 5002. A wh of 1500 is answered as kwh 1.5. Account C1 exists
    // in both portals, so a lookup that ignored the portal could pick the wrong name. GHOST has no
    // customer and is still dumped, with empty names. A payinfo of '5001' gives
    // reversed_transaction, 'abc' does not.
    db.MustExec(
        "INSERT INTO customers (account, contract, portal, name) VALUES "
        "('C1', 'K1', 'e2e_t', 'Ann & Co'), ('C2', NULL, 'e2e_t', 'Bo'),"
        "('C1', 'X1', 'e2e_t2', 'Other portal');"
        // Inside the window of the day 2021-08-16 (both ends included) ...
        "INSERT INTO transactions (uniq, portal, login, vendornumber, account, serialnumber, "
        "created, type, services, wallet, amount, arrears, wh, checknum, checkname, payinfo) "
        "VALUES "
        "(5001, 'e2e_t', 'cas', 'V1', 'C1', 'S1', '2021-08-16 00:00:00', 'cash', 12.50, 3, 20, "
        "1.25, 1500, 77, 'Ann', ''),"
        "(5002, 'e2e_t', 'cas', 'V1', 'C2', 'S2', '2021-08-16 08:00:00', 'wallet', 0, 7.25, 9, 0, "
        "250, NULL, NULL, NULL),"
        "(5003, 'e2e_t', 'cas', '', 'GHOST', 'S9', '2021-08-16 09:00:00', 'cash-CC', 0, 0, 0.05, "
        "0, 0, NULL, NULL, NULL),"
        "(5004, 'e2e_t', 'sup', 'V1', 'C2', 'S2', '2021-08-16 10:00:00', 'cash-DC', -0.01, 5, 5, "
        "0, 1, NULL, NULL, NULL),"
        "(5005, 'e2e_t', 'sup', '', 'C1', 'S1', '2021-08-16 11:00:00', 'arrears', 0, 0, 30, 30, 0, "
        "NULL, NULL, 'x'),"
        "(5006, 'e2e_t', 'sup', '', 'C1', 'S1', '2021-08-16 23:59:59', 'REVERSAL', 0, 0, -20, 0, "
        "-1500, NULL, NULL, '5001'),"
        "(5007, 'e2e_t', 'sup', '', 'C1', 'S1', '2021-08-16 23:59:59', 'REVERSAL', 0, 0, -1, 0, 0, "
        "NULL, NULL, 'abc'),"
        // ... types that are not dumped ...
        "(5101, 'e2e_t', 'cas', '', 'C1', 'S1', '2021-08-16 12:00:00', 'CREDIT', 0, 0, 5, 0, 0, "
        "NULL, NULL, NULL),"
        "(5102, 'e2e_t', 'cas', '', 'C1', 'S1', '2021-08-16 12:00:00', 'CASH', 0, 0, 5, 0, 0, "
        "NULL, NULL, NULL),"
        "(5103, 'e2e_t', 'cas', '', 'C1', 'S1', '2021-08-16 12:00:00', 'VC', 0, 0, 5, 0, 0, NULL, "
        "NULL, NULL),"
        // ... and rows outside the window or of another portal.
        "(5201, 'e2e_t', 'cas', '', 'C1', 'S1', '2021-08-15 23:59:59', 'cash', 1, 0, 1, 0, 0, "
        "NULL, NULL, NULL),"
        "(5202, 'e2e_t', 'cas', '', 'C1', 'S1', '2021-08-17 00:00:00', 'cash', 1, 0, 1, 0, 0, "
        "NULL, NULL, NULL),"
        "(5203, 'e2e_t2', 'cas', '', 'C1', 'S1', '2021-08-16 12:00:00', 'cash', 1, 0, 1, 0, 0, "
        "NULL, NULL, NULL)");
    // The pointer is set before the assertion, so TearDownTestSuite can free the service even when
    // Start fails; the failure message then carries what the service wrote to stderr.
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params(), opts_)) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static Header System() { return {"Authorization", "token system:" + opts_.system_user_token}; }
  static Header User(const std::string& login) {
    return {"Authorization", "token " + login + ":" + login + "-token"};
  }

  static Service* svc_;
  // Start and System() share this object, so the system token that a request sends comes from the
  // same options the service was started with.
  static ServiceOptions opts_;
};
Service* TransactionsE2E::svc_ = nullptr;
ServiceOptions TransactionsE2E::opts_;

// The dumped rows of the day 2021-08-16 in e2e_t, oldest first.
const std::string kDay =
    R"({"error":0,"data":[)"
    R"({"vendor_number":"V1","login":"cas","customer":{"account":"C1","contract":"K1","name":"Ann \u0026 Co","serial_number":"S1"},)"
    R"("transaction":{"id":5001,"type":"cash","trans_date":"2021-08-16T00:00:00Z","arrears_payment":1.25,"amount":12.5,"kwh":1.5,"check":{"number":77,"name":"Ann"}}},)"
    R"({"vendor_number":"V1","login":"cas","customer":{"account":"C2","contract":"","name":"Bo","serial_number":"S2"},)"
    R"("transaction":{"id":5002,"type":"wallet","trans_date":"2021-08-16T08:00:00Z","arrears_payment":0,"amount":7.25,"kwh":0.25,"check":{"number":0,"name":""}}},)"
    R"({"vendor_number":"","login":"cas","customer":{"account":"GHOST","contract":"","name":"","serial_number":"S9"},)"
    R"("transaction":{"id":5003,"type":"cash-CC","trans_date":"2021-08-16T09:00:00Z","arrears_payment":0,"amount":0.05,"kwh":0,"check":{"number":0,"name":""}}},)"
    R"({"vendor_number":"V1","login":"sup","customer":{"account":"C2","contract":"","name":"Bo","serial_number":"S2"},)"
    R"("transaction":{"id":5004,"type":"cash-DC","trans_date":"2021-08-16T10:00:00Z","arrears_payment":0,"amount":-0.01,"kwh":0.001,"check":{"number":0,"name":""}}},)"
    R"({"vendor_number":"","login":"sup","customer":{"account":"C1","contract":"K1","name":"Ann \u0026 Co","serial_number":"S1"},)"
    R"("transaction":{"id":5005,"type":"arrears","trans_date":"2021-08-16T11:00:00Z","arrears_payment":30,"amount":30,"kwh":0,"check":{"number":0,"name":""}}},)"
    R"({"vendor_number":"","login":"sup","customer":{"account":"C1","contract":"K1","name":"Ann \u0026 Co","serial_number":"S1"},)"
    R"("transaction":{"id":5006,"reversed_transaction":5001,"type":"REVERSAL","trans_date":"2021-08-16T23:59:59Z","arrears_payment":0,"amount":-20,"kwh":-1.5,"check":{"number":0,"name":""}}},)"
    R"({"vendor_number":"","login":"sup","customer":{"account":"C1","contract":"K1","name":"Ann \u0026 Co","serial_number":"S1"},)"
    R"("transaction":{"id":5007,"type":"REVERSAL","trans_date":"2021-08-16T23:59:59Z","arrears_payment":0,"amount":-1,"kwh":0,"check":{"number":0,"name":""}}})"
    R"(]})";

// Asks for the same day with two callers and three spellings of the end time and expects one
// identical body. Rows 5006 and 5007 share the time 23:59:59 and are expected by rising id. The
// 'CREDIT', 'CASH' and 'VC' rows at noon lie inside the window but are absent from kDay, so the
// type filter has to tell 'CASH' from 'cash'.
TEST_F(TransactionsE2E, DumpOfOneDay) {
  struct Case {
    std::string end_date;
    Header auth;
  };
  // 19:59:59 at -04:00 plus four hours, and 01:59:59 on the 17th at +02:00 minus two hours, both
  // give 23:59:59Z on the 16th.
  const Case cases[] = {
      {"2021-08-16T23:59:59Z", System()},
      {"2021-08-16T23:59:59Z", User("tina")},
      {"2021-08-16T19:59:59-04:00", System()},        // the same instant in another zone
      {"2021-08-17T01:59:59.000%2B02:00", System()},  // an escaped plus sign and a fraction
  };
  for (const auto& c : cases) {
    auto res =
        Get(svc_->port(), "/transactions/dump?portal=e2e_t&end_date=" + c.end_date, {c.auth});
    EXPECT_EQ(res.status, 200) << c.end_date;
    EXPECT_EQ(res.body, kDay) << c.end_date;
  }
  // One second later the first row has left the window and the next day's has come in.
  auto later = Get(svc_->port(), "/transactions/dump?portal=e2e_t&end_date=2021-08-17T00:00:00Z",
                   {System()});
  // The window is 24 hours long and includes its end second. An end of 00:00:00 on the 17th makes
  // 00:00:01 on the 16th the first second, so row 5001 at 00:00:00 drops out, row 5202 at exactly
  // the end comes in, and row 5006 at 23:59:59 stays.
  EXPECT_EQ(later.body.find("\"id\":5001"), std::string::npos);
  EXPECT_NE(later.body.find("\"id\":5202"), std::string::npos);
  EXPECT_NE(later.body.find("\"id\":5006"), std::string::npos);
}

// Sends each case as a request of its own and compares status and whole body. The last two cases
// are answered with 200: they fix that an empty dump is null rather than an empty list, and that
// uma gets her own portal's row with the customer name stored there.
TEST_F(TransactionsE2E, Refusals) {
  // A missing portal and an unknown one share this answer.
  const std::string bad_portal = R"({"error":201,"error_message":"invalid or missing portal"})";
  // Used for a date without a time, a blank where the plus sign stood and a blank in place of the
  // "T".
  const std::string bad_time = R"({"error":201,"error_message":"invalid datetime value given"})";
  struct Case {
    std::string method;
    std::string target;
    Header auth;
    int status;
    std::string body;
  };
  // The two 401 answers differ: tom lacks the permission and gets error 300, uma holds it but
  // names a foreign portal and gets error 101. The path is matched exactly, so a trailing slash or
  // upper-case letters end in 404. An empty end_date counts as a missing one, while a value that
  // is present but malformed gets bad_time.
  const Case cases[] = {
      {"GET", "/transactions/dump?portal=e2e_t&end_date=2021-08-16T23:59:59Z", User("tom"), 401,
       R"({"error":300,"error_message":"not authorized to do this"})"},
      // The method is checked before the permission.
      {"POST", "/transactions/dump?portal=e2e_t&end_date=2021-08-16T23:59:59Z", User("tom"), 405,
       "Method POST is not allowed for this endpoint\n"},
      {"GET", "/transactions/", System(), 404, "404 page not found\n"},
      {"GET", "/transactions/dump/?portal=e2e_t", System(), 404, "404 page not found\n"},
      {"GET", "/transactions/DUMP?portal=e2e_t", System(), 404, "404 page not found\n"},
      {"GET", "/transactions/dump?end_date=2021-08-16T23:59:59Z", System(), 400, bad_portal},
      {"GET", "/transactions/dump?portal=nowhere&end_date=2021-08-16T23:59:59Z", System(), 400,
       bad_portal},
      // A caller of another portal dumps its own portal only.
      {"GET", "/transactions/dump?portal=e2e_t&end_date=2021-08-16T23:59:59Z", User("uma"), 401,
       R"({"error":101,"error_message":"user uma not authorized to use this method"})"},
      {"GET", "/transactions/dump?portal=e2e_t", System(), 400,
       R"({"error":201,"error_message":"no end datetime given for transaction dump"})"},
      {"GET", "/transactions/dump?portal=e2e_t&end_date=", System(), 400,
       R"({"error":201,"error_message":"no end datetime given for transaction dump"})"},
      {"GET", "/transactions/dump?portal=e2e_t&end_date=2021-08-16", System(), 400, bad_time},
      // An unescaped plus sign arrives as a blank.
      {"GET", "/transactions/dump?portal=e2e_t&end_date=2021-08-17T01:59:59+02:00", System(), 400,
       bad_time},
      {"GET", "/transactions/dump?portal=e2e_t&end_date=2021-08-16%2023:59:59", System(), 400,
       bad_time},
      // A window without dumpable rows.
      {"GET", "/transactions/dump?portal=e2e_t&end_date=2020-01-01T00:00:00Z", System(), 200,
       R"({"error":0,"data":null})"},
      {"GET", "/transactions/dump?portal=e2e_t2&end_date=2021-08-16T23:59:59Z", User("uma"), 200,
       R"({"error":0,"data":[{"vendor_number":"","login":"cas","customer":{"account":"C1",)"
       R"("contract":"X1","name":"Other portal","serial_number":"S1"},"transaction":{"id":5203,)"
       R"("type":"cash","trans_date":"2021-08-16T12:00:00Z","arrears_payment":0,"amount":1,)"
       R"("kwh":0,"check":{"number":0,"name":""}}}]})"},
  };
  for (const auto& c : cases) {
    // Built by hand and passed to Send because the method changes from case to case.
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    req.headers = {c.auth};
    auto res = Send(svc_->port(), req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
}

}  // namespace
