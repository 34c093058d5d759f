// "/vendor/report": shift and balance reports as CSV text, over HTTP against
// the running service and the real database.
#include <gtest/gtest.h>

#include <string>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;

// Runs all its tests against one seeded database and one running service, set up once for the
// suite. The tests only send requests and compare whole response bodies, so they can share the
// rows. A change to a seeded row shifts the expected totals as well as that row's line.
class VendorReportE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, "vr_p");
    SeedPortal(db, "vr_q");
    SeedUser(db, "vr_p", "rclerk", "pw", "rclerk-token");
    SeedUser(db, "vr_q", "qclerk", "pw", "qclerk-token");
    // The rows are inserted out of report order, batch 2 before batch 1, so the expected order has
    // to come from the report's sorting. The A4 row of 2021-08-18 lies outside the windows asked
    // for below; if it leaked in, its 99 would show up in the Amount total. Member rp2 is stored
    // with active 0, yet still appears in the group reports.
    db.MustExec(
        "INSERT INTO vendors (portal, vendornumber, vendorname, vendmode) VALUES "
        "('vr_p', 'V9', 'Group V9', 'Credit');"
        "INSERT INTO systemusers (portal, login, name, active, vendornumber, vendorlimit) VALUES "
        "('vr_p', 'rp1', 'One', 1, 'V9', 1000), ('vr_p', 'rp2', 'Two', 0, 'V9', 20);"
        "INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) VALUES "
        "('vr_p', 'rp1', 1250, 2, 'V9'), ('vr_p', 'rp2', 5, 1, 'V9');"
        "INSERT INTO transactions (portal, login, vendornumber, batchnum, created, account, "
        "serialnumber, type, wh, arrears, other, services, amount, vendoraddtransfee) VALUES "
        "('vr_p', 'rp1', 'V9', 2, '2021-08-16 15:05:00', 'A1', 'S1', 'cash', 1234, 1.5, 0, 10, "
        "11.5, NULL),"
        "('vr_p', 'rp1', 'V9', 1, '2021-08-16 09:00:00', 'A2', 'S2', 'cash', 500, 0, 2.25, 3, "
        "5.25, 0.25),"
        "('vr_p', 'rp2', 'V9', 1, '2021-08-16 10:30:00', 'A3', 'S3', 'wallet', 0, 0, 0, 0, 7, "
        "0),"
        "('vr_p', 'rp1', 'V9', 1, '2021-08-18 09:00:00', 'A4', 'S4', 'cash', 1, 0, 0, 0, 99, 0)");
    // Group V8: texts that a spreadsheet would run as formulas.
    db.MustExec(
        "INSERT INTO vendors (portal, vendornumber, vendorname, vendmode) VALUES "
        "('vr_p', 'V8', 'Group V8', 'Credit');"
        "INSERT INTO systemusers (portal, login, name, active, vendornumber, vendorlimit) VALUES "
        "('vr_p', 'rf1', 'F', 1, 'V8', 10), ('vr_p', '=rf2', 'G', 1, 'V8', 0);"
        "INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) VALUES "
        "('vr_p', 'rf1', 1, 1, 'V8'), ('vr_p', '=rf2', 30, 1, 'V8');"
        "INSERT INTO transactions (portal, login, vendornumber, batchnum, created, account, "
        "serialnumber, type, wh, arrears, other, services, amount, vendoraddtransfee) VALUES "
        "('vr_p', 'rf1', 'V8', 1, '2021-09-01 09:00:00', '=HYPERLINK(\"http://x\")', '+1-2', "
        "'@SUM(A1)', 0, 0, 0, 0, -1.5, 0),"
        "('vr_p', 'rf1', 'V8', 2, '2021-09-01 09:01:00', '-5', '+12.50', '-cash', 0, 0, 0, 0, 1, "
        "0),"
        "('vr_p', 'rf1', 'V8', 3, '2021-09-01 09:02:00', '\tA7', 'S=1', 'cash', 0, 0, 0, 0, 2, 0)");
    svc_ = new Service();
    // A failed ASSERT leaves this function at once, with the service's error output in the
    // message. svc_ is already assigned by then, so TearDownTestSuite can still delete it.
    ASSERT_TRUE(svc_->Start(db.params())) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  // Sends every request with rclerk's token, whatever login the query names, so the caller and the
  // reported user are separate things. The query is appended unchanged and must already be fit for
  // a URL.
  static HttpResult Report(const std::string& query, const std::string& method = "GET") {
    HttpRequest req;
    req.method = method;
    req.target = "/vendor/report?" + query;
    req.headers = {{"Authorization", "token rclerk:rclerk-token"}};
    return Send(svc_->port(), req);
  }

  // Static because googletest builds a new fixture object for each test, while the service has to
  // outlive them all.
  static Service* svc_;
};
Service* VendorReportE2E::svc_ = nullptr;

// The doubled backslash leaves a backslash and the letter n in the string, which is how a line
// break looks inside the raw JSON body. The tests compare that body without decoding it.
const std::string kHeader =
    "Login,Batch,Created,Account,SerialNumber,Type,kWh,Arrears,Wallet,Electricity,Amount,Vendor "
    "Fee\\n";

// Pastes csv in as it stands, so callers must pass text that is already JSON-escaped.
std::string Data(const std::string& csv) { return R"({"error":0,"data":")" + csv + "\"}"; }

TEST_F(VendorReportE2E, ShiftReports) {
  // A window without transactions: the header and a totals line of zeros.
  auto empty =
      Report("report=CSRShift&portal=vr_p&login=rp1&from_date=2020-01-01&to_date=2020-01-02");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, Data(kHeader + ",,,,,,0.00,0.00,0.00,0.00,0.00,0.00\\n"));

  // 15:05 shows as 03:05; 1234 Wh as 1.23; a NULL fee as 0.00, adding nothing.
  auto own =
      Report("report=CSRShift&portal=vr_p&login=rp1&from_date=2021-08-16&to_date=2021-08-17");
  // Batch 1 comes before batch 2 although it was inserted later. The totals line leaves the six
  // text columns blank and sums the rest: 1234 + 500 Wh gives 1.73, and 11.50 + 5.25 gives 16.75.
  EXPECT_EQ(own.body,
            Data(kHeader + "rp1,1,2021-08-16 09:00,A2,S2,cash,0.50,0.00,2.25,3.00,5.25,0.25\\n"
                           "rp1,2,2021-08-16 03:05,A1,S1,cash,1.23,1.50,0.00,10.00,11.50,0.00\\n"
                           ",,,,,,1.73,1.50,2.25,13.00,16.75,0.25\\n"));

  // The group's shift, by login, batch, type and time.
  auto group =
      Report("report=VendorShift&portal=vr_p&login=rp2&from_date=2021-08-16&to_date=2021-08-17");
  // The request names rp2 but rp1's rows come back too, since the login only selects the group
  // here. Amount grows by rp2's 7.00, from 16.75 to 23.75.
  EXPECT_EQ(group.body,
            Data(kHeader + "rp1,1,2021-08-16 09:00,A2,S2,cash,0.50,0.00,2.25,3.00,5.25,0.25\\n"
                           "rp1,2,2021-08-16 03:05,A1,S1,cash,1.23,1.50,0.00,10.00,11.50,0.00\\n"
                           "rp2,1,2021-08-16 10:30,A3,S3,wallet,0.00,0.00,0.00,0.00,7.00,0.00\\n"
                           ",,,,,,1.73,1.50,2.25,13.00,23.75,0.25\\n"));
}

TEST_F(VendorReportE2E, BalancesReport) {
  auto res = Report("report=VendorBalances&portal=vr_p&login=rp1");
  EXPECT_EQ(res.status, 200);
  // Money with comma groups is quoted; the over-drawn member's Available is negative.
  EXPECT_EQ(res.body, Data(R"(Login,Limit,Vended,Available\n)"
                           R"(rp1,\"$1,000.00\",\"$1,250.00\",-$250.00\n)"
                           R"(rp2,$20.00,$5.00,$15.00\n)"));
}

// Text cells that begin with "=", "+", "-", "@" or a tab get a leading
// apostrophe, so a spreadsheet shows them as text; numbers stay numbers.
TEST_F(VendorReportE2E, FormulaTextIsNeutralised) {
  struct Case {
    std::string query, csv;
  };
  // In these raw strings a backslash pair is the JSON escape itself. The HYPERLINK cell is escaped
  // twice: CSV wraps it in quotes and doubles the inner ones, then JSON puts a backslash before
  // each. The cells -5 and +12.50 read as numbers and get no apostrophe, while +1-2 does; S=1 is
  // untouched because its sign is not first. Amounts -1.50 + 1.00 + 2.00 total 1.50.
  const Case cases[] = {
      {"report=CSRShift&portal=vr_p&login=rf1&from_date=2021-09-01&to_date=2021-09-02",
       kHeader + R"(rf1,1,2021-09-01 09:00,\"'=HYPERLINK(\"\"http://x\"\")\",'+1-2,'@SUM(A1),)"
                 R"(0.00,0.00,0.00,0.00,-1.50,0.00\n)"
                 R"(rf1,2,2021-09-01 09:01,-5,+12.50,'-cash,0.00,0.00,0.00,0.00,1.00,0.00\n)"
                 R"(rf1,3,2021-09-01 09:02,'\tA7,S=1,cash,0.00,0.00,0.00,0.00,2.00,0.00\n)"
                 R"(,,,,,,0.00,0.00,0.00,0.00,1.50,0.00\n)"},
      {"report=VendorBalances&portal=vr_p&login=rf1",
       R"(Login,Limit,Vended,Available\n'=rf2,$0.00,$30.00,-$30.00\nrf1,$10.00,$1.00,$9.00\n)"},
  };
  for (const auto& c : cases) {
    auto res = Report(c.query);
    EXPECT_EQ(res.status, 200) << c.query;
    EXPECT_EQ(res.body, Data(c.csv)) << c.query;
  }
}

TEST_F(VendorReportE2E, Refusals) {
  const std::string failed =
      R"({"error":300,"error_message":"failed to run the requested report","data":""})";
  struct Case {
    std::string method, query;
    int status;
    std::string body;
  };
  // Each case breaks one thing, except the empty query, which lacks everything and shows that the
  // report ID is complained about first. Report names are case-sensitive, so csrshift fails. The
  // last case names a portal other than the one rclerk was seeded in, hence 401 rather than 400.
  const Case cases[] = {
      {"POST", "report=CSRShift&portal=vr_p&login=rp1", 405,
       "Method POST is not allowed for this endpoint\n"},
      {"GET", "", 400, R"({"error":201,"error_message":"report ID is required"})"},
      {"GET", "report=CSRShift&portal=nope&login=rp1", 400,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {"GET", "report=CSRShift&portal=vr_p", 400,
       R"({"error":201,"error_message":"system login is required"})"},
      {"GET", "report=CSRShift&portal=vr_p&login=ghost", 400,
       R"({"error":201,"error_message":"invalid system user given"})"},
      {"GET", "report=csrshift&portal=vr_p&login=rp1", 500, failed},
      // A member whose group has no vendors row fails the balances report.
      {"GET", "report=VendorBalances&portal=vr_p&login=rclerk", 500, failed},
      {"GET", "report=CSRShift&portal=vr_q&login=qclerk", 401,
       R"({"error":101,"error_message":"user rclerk not authorized to use this method"})"},
  };
  // EXPECT lets the loop carry on after a mismatch, and the query printed with it tells which case
  // failed.
  for (const auto& c : cases) {
    auto res = Report(c.query, c.method);
    EXPECT_EQ(res.status, c.status) << c.query;
    EXPECT_EQ(res.body, c.body) << c.query;
  }
}

}  // namespace
