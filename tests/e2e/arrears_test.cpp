// Special arrears over HTTP: "/arrears/list-types", the arrears views under
// "/customers/arrears/" and paying arrears down from wallets with
// "/wallet/apply-to-arrears".
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;

using Header = std::pair<std::string, std::string>;

// The first column of every row, NULL as "NULL".
class ArrearsE2E : public ::testing::Test {
 protected:
  // Runs once before the first test, so the tests share these rows and this one service. The
  // listing tests compare whole response bodies for e2e_ar, so a row added to that portal changes
  // their expected text.
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    // A pay-down run works on a whole portal, so the tests that pay use portals apart from the
    // listing data: e2e_pd with e2e_pd2, e2e_pdc and e2e_pdf. e2e_arnone and e2e_pdn get no
    // customers here and stand for the empty case.
    for (const char* p : {"e2e_ar", "e2e_ar2", "e2e_arnone", "e2e_pd", "e2e_pd2", "e2e_pdc",
                          "e2e_pdf", "e2e_pdn"}) {
      SeedPortal(db, p);
    }
    // The last argument has to be the login followed by "-token", because User() builds its header
    // in that form.
    SeedUser(db, "e2e_ar", "arnie", "pw", "arnie-token");
    SeedUser(db, "e2e_ar2", "other", "pw", "other-token");
    // Listings: A1 owes two arrears (one part paid), A2's payment was
    // reversed, A3 has a payment without an issuing row, A4 is paid off.
    db.MustExec(
        "INSERT INTO customers (portal, account, contract, name) VALUES "
        "('e2e_ar', 'A1', 'AK1', 'a'), ('e2e_ar', 'A2', NULL, 'b'), ('e2e_ar', 'A3', NULL, 'c'), "
        "('e2e_ar', 'A4', NULL, 'd'), ('e2e_ar', 'A5', NULL, 'e');"
        "INSERT INTO specialarrears (portal, account, arrearsid, created, `transaction`, "
        "arrearstype, payplan, amount, comment, login, startdate) VALUES "
        "('e2e_ar', 'A1', 1, '2024-01-11 08:00:00', 500, 'Water', '100%', -100.00, NULL, 'imp', "
        "'2024-01-10 00:00:00'),"
        "('e2e_ar', 'A1', 1, '2024-02-01 09:30:00', 501, 'Water', 'payment', 40.00, 'x', 'imp', "
        "NULL),"
        "('e2e_ar', 'A1', 2, '2024-03-02 00:00:00', 502, 'Water', '12x', -12.50, NULL, 'imp', "
        "'2024-03-01 00:00:00'),"
        "('e2e_ar', 'A2', 1, '2024-01-06 00:00:00', 600, 'Power', '100%', -50.00, NULL, 'imp', "
        "'2024-01-05 00:00:00'),"
        "('e2e_ar', 'A2', 1, '2024-01-07 00:00:00', 601, 'Power', 'payment', 50.00, NULL, 'imp', "
        "NULL),"
        "('e2e_ar', 'A2', 1, '2024-01-08 00:00:00', 602, 'REVERSAL', 'payment', -50.00, NULL, "
        "'imp', NULL),"
        "('e2e_ar', 'A3', 1, '2024-04-01 00:00:00', 700, 'Water', 'writeoff', 10.00, NULL, 'imp', "
        "NULL),"
        "('e2e_ar', 'A4', 1, '2024-01-01 00:00:00', 800, 'Water', '100%', -5.00, NULL, 'imp', "
        "'2024-01-01 00:00:00'),"
        "('e2e_ar', 'A4', 1, '2024-01-02 00:00:00', 801, 'Water', 'payment', 5.00, NULL, 'imp', "
        "NULL),"
        "('e2e_ar2', 'A1', 1, '2024-01-01 00:00:00', 900, 'Water', '100%', -1.00, NULL, 'imp', "
        "'2024-01-01 00:00:00');"
        "INSERT INTO arrearstype (portal, arrearstype, description, coa, lastmod, selectable) "
        "VALUES ('e2e_ar', 'Water', 'water arrears', '1100', '2024-05-01 10:00:00', 1), "
        "('e2e_ar', 'Broken', NULL, '1300', NULL, NULL), "
        "('e2e_ar2', 'Gas', NULL, NULL, NULL, 1)");
    // The suite owns this raw pointer until TearDownTestSuite deletes it. The service starts after
    // the rows above are in place.
    svc_ = new Service();
    // A failed start returns from this function here, so the request below is not sent to a
    // service that did not come up; its stderr is shown as the reason.
    ASSERT_TRUE(svc_->Start(db.params())) << svc_->Stderr();
    // Before any type of every portal exists: a portal without types.
    none_answer_ = Get(svc_->port(), "/arrears/list-types?portal=e2e_arnone", {System()}).body;
    // A '%' row shows up in the type list of other portals, so once it is in, e2e_arnone can no
    // longer answer with "data":null. That is why the answer is taken first. The NULL lastmod and
    // the 0 for selectable turn up in ListTypes as the zero time and false.
    db.MustExec(
        "INSERT INTO arrearstype (portal, arrearstype, description, coa, lastmod, selectable) "
        "VALUES ('%', 'Power', 'power arrears', '7701', NULL, 0)");
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  // The part before the colon is the login and the part after it the token. Apply() repeats this
  // literal because it is a free function and this helper is a protected member.
  static Header System() { return {"Authorization", "token system:sys-token-for-tests"}; }
  static Header User(const std::string& login) {
    return {"Authorization", "token " + login + ":" + login + "-token"};
  }

  // One GET and its exact answer. The target carries the query string, and the body is compared
  // byte for byte, so key order and trailing newlines count.
  struct Case {
    std::string target;
    Header auth;
    int status;
    std::string body;
  };
  // Uses EXPECT rather than ASSERT so that one wrong answer does not hide the cases after it; the
  // target in the message tells which case failed.
  static void Check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto res = Get(svc_->port(), c.target, {c.auth});
      EXPECT_EQ(res.status, c.status) << c.target;
      EXPECT_EQ(res.body, c.body) << c.target;
    }
  }

  static Service* svc_;
  // Filled during set-up and compared in ListTypes, since the state it describes is gone by the
  // time the tests run.
  static std::string none_answer_;
};
Service* ArrearsE2E::svc_ = nullptr;
std::string ArrearsE2E::none_answer_;

// Expected for a blank or unknown portal, and on most endpoints here for an absent one too.
// "/arrears/list-types" differs: it has its own message when the parameter is absent.
const std::string kInvalidPortal = R"({"error":201,"error_message":"invalid portal given"})";
// How a time without a value appears in the answers, for instance the start date of A3, which has
// no issuing row.
const std::string kZero = "0001-01-01T00:00:00Z";

// The list holds the portal's own types followed by the '%' ones. Gas belongs to e2e_ar2 and is
// not expected, and neither is Broken, the e2e_ar row whose description, lastmod and selectable
// are NULL.
TEST_F(ArrearsE2E, ListTypes) {
  EXPECT_EQ(none_answer_, R"({"error":0,"data":null})");
  const std::string types =
      R"({"error":0,"data":[{"portal":"e2e_ar","arrears_type":"Water","description":"water arrears","coa":"1100","last_mod":"2024-05-01T10:00:00Z","selectable":true},)"
      R"({"portal":"%","arrears_type":"Power","description":"power arrears","coa":"7701","last_mod":"0001-01-01T00:00:00Z","selectable":false}]})";
  // Expected when the portal parameter is absent and also when it is given twice, even with the
  // same value twice. A single blank value counts as given and yields kInvalidPortal instead.
  const std::string no_portal = R"({"error":201,"error_message":"no portal given"})";
  Check({
      {"/arrears/list-types?portal=e2e_ar", System(), 200, types},
      {"/arrears/list-types?portal=e2e_ar", User("arnie"), 200, types},
      {"/arrears/list-types", System(), 400, no_portal},
      {"/arrears/list-types?portal=e2e_ar&portal=e2e_ar", System(), 400, no_portal},
      {"/arrears/list-types?portal=", System(), 400, kInvalidPortal},
      {"/arrears/list-types?portal=nowhere", System(), 400, kInvalidPortal},
      {"/arrears/list-types?portal=e2e_ar", User("other"), 401,
       R"({"error":101,"error_message":"user other not authorized to use this method"})"},
      {"/arrears/list-types/?portal=e2e_ar", System(), 404,
       "unknown endpoint requested: \"/arrears/list-types/\"\n"},
      {"/arrears/", System(), 404, "unknown endpoint requested: \"/arrears/\"\n"},
  });
  // The method is refused with 405 and plain text, not with the JSON error form, although the
  // target and the credentials are ones that work with GET.
  auto post = Post(svc_->port(), "/arrears/list-types?portal=e2e_ar", "", {System()});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "Method POST is not allowed for this endpoint\n");
}

// Each amount is the sum of the account's rows: A1 is -100.00 + 40.00 - 12.50 = -72.50, and A2 is
// -50.00 + 50.00 - 50.00 = -50.00. A3 at +10.00 and A4 at 0.00 owe nothing and are left out. The
// start date is the zero time even though the issuing rows have one, and a portal where nobody
// owes gives an empty data object without the list key.
TEST_F(ArrearsE2E, AllOwedArrears) {
  Check({
      {"/customers/arrears/all-owed-arrears?portal=e2e_ar", User("arnie"), 200,
       R"({"error":0,"data":{"customers_summery":[{"account":"A1","arrears_amount":"-$72.50","start_date":")" +
           kZero + R"("},{"account":"A2","arrears_amount":"-$50.00","start_date":")" + kZero +
           R"("}]}})"},
      {"/customers/arrears/all-owed-arrears?portal=e2e_arnone", System(), 200,
       R"({"error":0,"data":{}})"},
      {"/customers/arrears/all-owed-arrears", System(), 400, kInvalidPortal},
      {"/customers/arrears/all-owed-arrears?portal=e2e_ar", User("other"), 401,
       R"({"error":101,"error_message":"user other not authorized to use this method"})"},
  });
}

// The expected bodies are put together from pieces, so the answers with and without details differ
// by the payments text alone. A2 shows that a reversal counts here: 50.00 - 50.00 leaves 0.00 paid
// and -50.00 outstanding, with both rows listed as payments.
TEST_F(ArrearsE2E, ArrearsOfOneCustomer) {
  // Left without its closing brace so that a1_payments can be put in before it; plain and detailed
  // add the brace. Outstanding is -100.00 + 40.00 = -60.00.
  const std::string a1_first =
      R"({"account":"A1","arrears_id":1,"issued_date":"2024-01-11T08:00:00Z","start_date":"2024-01-10T00:00:00Z","arrears_type":"Water","pay_plan":"100%","arrears_amount":"-$100.00","paid_amount":"$40.00","outstanding_amount":"-$60.00")";
  // Starts with a comma because it continues the open object in a1_first.
  const std::string a1_payments =
      R"(,"payments":[{"created":"2024-02-01T09:30:00Z","trans":501,"type":"payment","amount":"$40.00"}])";
  // Closed already and used in both bodies: arrears 2 has no payments, and then the payments key
  // is absent even when details are asked for.
  const std::string a1_second =
      R"({"account":"A1","arrears_id":2,"issued_date":"2024-03-02T00:00:00Z","start_date":"2024-03-01T00:00:00Z","arrears_type":"Water","pay_plan":"12x","arrears_amount":"-$12.50","paid_amount":"$0.00","outstanding_amount":"-$12.50"})";
  const std::string plain =
      R"({"error":0,"data":{"customers":{"A1":[)" + a1_first + "}," + a1_second + "]}}}";
  const std::string detailed = R"({"error":0,"data":{"customers":{"A1":[)" + a1_first +
                               a1_payments + "}," + a1_second + "]}}}";
  // The details values True, 1 and t switch the payments on, while TRue and yes count as off and
  // are not refused. A5 exists but has no arrears rows, so it gets an empty data object with
  // status 200, whereas an unknown account is an error.
  Check({
      {"/customers/arrears/get-arrears/for-customer?portal=e2e_ar&account=A1", User("arnie"), 200,
       plain},
      // A contract number answers under the account number.
      {"/customers/arrears/get-arrears/for-customer?portal=e2e_ar&account=AK1&details=True",
       System(), 200, detailed},
      {"/customers/arrears/get-arrears/for-customer?portal=e2e_ar&account=A1&details=1", System(),
       200, detailed},
      {"/customers/arrears/get-arrears/for-customer?portal=e2e_ar&account=A1&details=TRue",
       System(), 200, plain},
      {"/customers/arrears/get-arrears/for-customer?portal=e2e_ar&account=A1&details=yes", System(),
       200, plain},
      {"/customers/arrears/get-arrears/for-customer?portal=e2e_ar&account=A2&details=t", System(),
       200,
       R"({"error":0,"data":{"customers":{"A2":[{"account":"A2","arrears_id":1,"issued_date":"2024-01-06T00:00:00Z","start_date":"2024-01-05T00:00:00Z","arrears_type":"Power","pay_plan":"100%","arrears_amount":"-$50.00","paid_amount":"$0.00","outstanding_amount":"-$50.00","payments":[{"created":"2024-01-07T00:00:00Z","trans":601,"type":"payment","amount":"$50.00"},{"created":"2024-01-08T00:00:00Z","trans":602,"type":"payment","amount":"-$50.00"}]}]}}})"},
      // No issuing row: no arrears amount, the payments are what stands out.
      {"/customers/arrears/get-arrears/for-customer?portal=e2e_ar&account=A3", System(), 200,
       R"({"error":0,"data":{"customers":{"A3":[{"account":"A3","arrears_id":1,"issued_date":")" +
           kZero + R"(","start_date":")" + kZero +
           R"(","paid_amount":"$10.00","outstanding_amount":"$10.00"}]}}})"},
      {"/customers/arrears/get-arrears/for-customer?portal=e2e_ar&account=A5", System(), 200,
       R"({"error":0,"data":{}})"},
      {"/customers/arrears/get-arrears/for-customer?portal=e2e_ar", System(), 400,
       R"({"error":201,"error_message":"account is a required parameter and can not be blank"})"},
      {"/customers/arrears/get-arrears/for-customer?portal=e2e_ar&account=NOPE", System(), 400,
       R"({"error":300,"error_message":"Failed to fetch list of arrears for given customer account, failed to lookup customer: invalid account or contract number given \"NOPE\" for portal \"e2e_ar\""})"},
      {"/customers/arrears/get-arrears/for-customer?account=A1", System(), 400, kInvalidPortal},
      {"/customers/arrears/get-arrears/for-customer?portal=e2e_ar&account=A1", User("other"), 401,
       R"({"error":101,"error_message":"user other not authorized to use this method"})"},
  });
}

// The COA is first turned into an arrears type, then the rows of that type are summed per account.
// 7701 is found through the '%' row, so a shared type works for e2e_ar as well. Settled arrears
// stay in this view: A2 and A4 are listed with 0.00 outstanding.
TEST_F(ArrearsE2E, ArrearsByType) {
  // For A2 the sum is -50.00 + 50.00 = 0.00, while the view by customer gives -50.00 for the same
  // arrears. COA 1300 leads to the Broken type, whose NULL in selectable cannot be read as a bool,
  // so the request fails with the scan error in its message; 9999 matches no type and gets a
  // different message.
  Check({
      // The reversal row is not of the type, so the payment still counts.
      {"/customers/arrears/get-arrears/by-type?portal=e2e_ar&arrears_coa=7701", User("arnie"), 200,
       R"({"error":0,"data":{"customers":{"A2":[{"account":"A2","arrears_id":1,"issued_date":"2024-01-06T00:00:00Z","start_date":"2024-01-05T00:00:00Z","arrears_type":"Power","pay_plan":"100%","arrears_amount":"-$50.00","paid_amount":"$50.00","outstanding_amount":"$0.00"}]}}})"},
      {"/customers/arrears/get-arrears/by-type?portal=e2e_ar&arrears_coa=1100&details=true",
       System(), 200,
       R"({"error":0,"data":{"customers":{"A1":[{"account":"A1","arrears_id":1,"issued_date":"2024-01-11T08:00:00Z","start_date":"2024-01-10T00:00:00Z","arrears_type":"Water","pay_plan":"100%","arrears_amount":"-$100.00","paid_amount":"$40.00","outstanding_amount":"-$60.00","payments":[{"created":"2024-02-01T09:30:00Z","trans":501,"type":"payment","amount":"$40.00"}]},)"
       R"({"account":"A1","arrears_id":2,"issued_date":"2024-03-02T00:00:00Z","start_date":"2024-03-01T00:00:00Z","arrears_type":"Water","pay_plan":"12x","arrears_amount":"-$12.50","paid_amount":"$0.00","outstanding_amount":"-$12.50"}],)"
       R"("A3":[{"account":"A3","arrears_id":1,"issued_date":"0001-01-01T00:00:00Z","start_date":"0001-01-01T00:00:00Z","paid_amount":"$10.00","outstanding_amount":"$10.00","payments":[{"created":"2024-04-01T00:00:00Z","trans":700,"type":"writeoff","amount":"$10.00"}]}],)"
       R"("A4":[{"account":"A4","arrears_id":1,"issued_date":"2024-01-01T00:00:00Z","start_date":"2024-01-01T00:00:00Z","arrears_type":"Water","pay_plan":"100%","arrears_amount":"-$5.00","paid_amount":"$5.00","outstanding_amount":"$0.00","payments":[{"created":"2024-01-02T00:00:00Z","trans":801,"type":"payment","amount":"$5.00"}]}]}}})"},
      {"/customers/arrears/get-arrears/by-type?portal=e2e_ar&arrears_coa=1300", System(), 400,
       R"({"error":300,"error_message":"Failed to fetch list of arrears for given COA, failed to find arrears type by COA: failed to get arrears information: sql: Scan error on column index 5, name \"selectable\": sql/driver: couldn't convert \u003cnil\u003e (\u003cnil\u003e) into type bool"})"},
      {"/customers/arrears/get-arrears/by-type?portal=e2e_ar&arrears_coa=9999", System(), 400,
       R"({"error":300,"error_message":"Failed to fetch list of arrears for given COA, failed to find arrears type by COA: no arrears type configured with COA of 9999"})"},
      {"/customers/arrears/get-arrears/by-type?portal=e2e_ar", System(), 400,
       R"({"error":201,"error_message":"arrears_coa is a required parameter and can not be blank"})"},
      {"/customers/arrears/get-arrears/by-type?arrears_coa=1100", System(), 400, kInvalidPortal},
  });
}

// --- Paying arrears down from wallets ---

// Each account's rows written by a run, in a fixed text form.
struct Written {
  // One string per row, columns joined by '|', in the order of the uniq column, so a comparison
  // covers the row count and the order as well as the values.
  std::vector<std::string> transactions, walltrans, gl, payments;
  std::string wallet;
};

// Turns what a run wrote into text that is the same on each run: generated ids are not printed but
// compared with the transaction's id. CONCAT_WS skips NULL but keeps empty strings, so a column
// that becomes NULL shortens the line and fails the comparison.
Written RowsOf(const std::string& portal, const std::string& account) {
  const std::string where = " WHERE portal = '" + portal + "' AND account = '" + account + "'";
  Written w;
  w.transactions = QueryLines(
      "SELECT CONCAT_WS('|', type, source, status, substatus, login, locid, serialnumber, "
      "tariff, subtariff, currency, paid, amount, arrears, fixed, wallet, wh) FROM transactions" +
      where + " ORDER BY uniq");
  // The description contains the generated transaction id, which is replaced by U so it can be
  // compared with fixed text. The inner join drops a row whose transaction does not exist; such a
  // row shows as a missing line, not as a 0 in the comparison column.
  w.walltrans = QueryLines(
      "SELECT CONCAT_WS('|', w.type, w.source, w.status, w.login, w.target, w.amount, "
      "REPLACE(w.description, CONCAT('trans: ', t.uniq), 'trans: U'), w.`transaction` = t.uniq, "
      "w.lastmod) FROM walltrans w "
      "JOIN transactions t ON t.uniq = w.`transaction` WHERE w.portal = '" +
      portal + "' AND w.wallet = '" + account + "' ORDER BY w.uniq");
  w.gl = QueryLines(
      "SELECT CONCAT_WS('|', g.coa, g.debit, g.credit, g.arrearid, g.description, g.source, "
      "g.login, g.artrans, g.`transaction` = t.uniq) FROM gl g JOIN transactions t ON t.uniq = "
      "g.`transaction` WHERE g.portal = '" +
      portal + "' AND g.account = '" + account + "' ORDER BY g.uniq");
  // Rows from SeedOwing carry transaction 0 and so join only a transaction with that id. This
  // keeps a seeded payment row, like the one of PREV, apart from the payments written by a run.
  w.payments = QueryLines(
      "SELECT CONCAT_WS('|', s.arrearsid, s.arrearstype, s.amount, s.login, s.serialnumber, "
      "s.`transaction` = t.uniq, s.startdate, s.mgmtfeeable) FROM specialarrears s JOIN "
      "transactions t ON t.uniq = s.`transaction` WHERE s.portal = '" +
      portal + "' AND s.account = '" + account + "' AND s.payplan = 'payment' ORDER BY s.uniq");
  // GROUP_CONCAT makes one value of all matching wallet rows, so a second wallet row for the
  // account would show up as a comma in the text.
  w.wallet =
      QueryValue("SELECT GROUP_CONCAT(balance) FROM wallet" + std::string(" WHERE portal = '") +
                 portal + "' AND wallet = '" + account + "'");
  return w;
}

// Seeds an owing customer with a meter (when serial is not empty), a wallet
// and arrears rows "id:amount:startdate[:type]".
void SeedOwing(const std::string& portal, const std::string& account, const std::string& wallet,
               const std::string& serial, const std::vector<std::string>& rows) {
  auto& db = TestDb::Get();
  // The statements are collected in one string and executed together at the end. Values are pasted
  // in without escaping, so arguments must not contain quotes.
  std::string sql = "INSERT INTO customers (portal, account, name) VALUES ('" + portal + "', '" +
                    account + "', 'n');";
  // The location is derived from the account, for example L-P30 for P30, and the expected meter
  // text in PayDownFromWallets relies on that form.
  if (!serial.empty()) {
    sql +=
        "INSERT INTO meters (portal, account, serialnumber, locid, tariff, subtariff) VALUES ('" +
        portal + "', '" + account + "', '" + serial + "', 'L-" + account + "', 'T1', 'ST1');";
  }
  // An empty string means no wallet row at all, which is different from "0.00", a wallet that
  // exists and holds nothing.
  if (!wallet.empty()) {
    sql += "INSERT INTO wallet (portal, wallet, balance) VALUES ('" + portal + "', '" + account +
           "', " + wallet + ");";
  }
  // Gives the rows rising creation seconds. The number is appended to "00:00:0", so it must stay a
  // single digit: at most ten rows for each call.
  int n = 0;
  for (const auto& r : rows) {
    // id:amount:startdate:type:payplan
    std::vector<std::string> f;
    size_t from = 0;
    // Splits at each colon and keeps empty fields: "1:-40.00::REVERSAL:payment" gives 1, -40.00,
    // an empty start date, REVERSAL and payment. A start date therefore cannot include a time of
    // day. Short rows are padded to five fields below, so f[3] and f[4] can be read.
    while (true) {
      size_t colon = r.find(':', from);
      f.push_back(r.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
    while (f.size() < 5) f.push_back("");
    // With both fields blank the row becomes an issuing row of type Water with plan 100%. Naming a
    // plan such as writeoff or payment makes it another kind of row.
    const std::string type = f[3].empty() ? "Water" : f[3];
    const std::string plan = f[4].empty() ? "100%" : f[4];
    sql +=
        "INSERT INTO specialarrears (portal, account, arrearsid, created, `transaction`, "
        "arrearstype, payplan, amount, login, startdate) VALUES ('" +
        portal + "', '" + account + "', " + f[0] + ", '2023-12-01 00:00:0" + std::to_string(n++) +
        "', 0, '" + type + "', '" + plan + "', " + f[1] + ", 'imp', " +
        (f[2].empty() ? "NULL" : "'" + f[2] + "'") + ");";
  }
  db.MustExec(sql);
}

// Takes the port instead of using the fixture, so it can also be called from the threads of the
// concurrent test. It is a GET, but it writes to the database.
HttpResult Apply(int port, const std::string& portal) {
  return Get(port, "/wallet/apply-to-arrears?portal=" + portal,
             {{"Authorization", "token system:sys-token-for-tests"}});
}

// Success carries no data key, and a run that finds nothing to pay gives the same answer. What was
// paid has to be read from the tables.
const std::string kOK = R"({"error":0})";

// Seeds all accounts first, since one request handles the whole portal, then compares the rows
// written per account and runs the request again to show that the repeat writes nothing.
TEST_F(ArrearsE2E, PayDownFromWallets) {
  // Arrears 1 owes 20.00 from January, arrears 2 25.00 from February.
  const std::vector<std::string> two = {"1:-20.00:2024-01-15", "2:-25.00:2024-02-15:Power"};
  // These four owe 45.00 each and differ in where the money ends: 30.00 runs out within arrears 2,
  // 100.00 covers both, 12.34 runs out within arrears 1, and 20.00 ends exactly with arrears 1,
  // where no zero entry for arrears 2 may follow.
  SeedOwing("e2e_pd", "P30", "30.00", "S-P30", two);
  SeedOwing("e2e_pd", "P100", "100.00", "S-P100", two);
  SeedOwing("e2e_pd", "P1234", "12.34", "S-P1234", two);
  SeedOwing("e2e_pd", "P20", "20.00", "", two);  // no meter
  // Owing only through a reversal row: nothing is listed, nothing written.
  SeedOwing("e2e_pd", "PREV", "50.00", "S-PREV",
            {"1:10.00:2024-01-01::writeoff", "1:-40.00::REVERSAL:payment"});
  // One arrear with two negative rows (January and March), a second one in April.
  SeedOwing("e2e_pd", "PDUP", "100.00", "S-PDUP",
            {"1:-20.00:2024-01-01", "1:-10.00:2024-03-01", "2:-25.00:2024-04-01"});
  // The same account number owes in another portal, with an older arrear.
  SeedOwing("e2e_pd", "PX", "50.00", "S-PX", {"1:-10.00:2024-05-01"});
  // If portals were mixed up, this older debt would be served first and take 40.00 of the PX
  // wallet in e2e_pd. Expected is that 10.00 is paid there and 40.00 remains.
  SeedOwing("e2e_pd2", "PX", "", "", {"1:-40.00:2020-01-01"});
  // A wallet at zero, and a positive wallet without arrears.
  SeedOwing("e2e_pd", "PZERO", "0.00", "", {"1:-10.00:2024-01-01"});
  SeedOwing("e2e_pd", "PNONE", "10.00", "", {});

  ASSERT_EQ(Apply(svc_->port(), "e2e_pd").body, kOK);

  // The legs and payments hold the leading columns of each line; the loop below appends the
  // columns that are the same for all accounts.
  struct Paid {
    std::string account, amount, wallet;
    std::string meter;  // "locid|serial|tariff|subtariff", or "|||" without a meter
    std::vector<std::string> legs, payments;
  };
  // Arrears are paid in ascending order until the wallet is empty. PDUP shows that rows with the
  // same id are added up before paying: 20.00 + 10.00 is one entry of 30.00, and 100.00 - 30.00 -
  // 25.00 leaves 45.00. The ledger account is 1100 for Power arrears as well as for Water, not the
  // 7701 of the shared Power type.
  const std::vector<Paid> paid = {
      {"P30",
       "30.00",
       "0.00",
       "L-P30|S-P30|T1|ST1",
       {"1100|0.00|20.00|1|ArrearsID: 1 Original: -$20.00",
        "1100|0.00|10.00|2|ArrearsID: 2 "
        "Original: -$25.00"},
       {"1|Water|20.00", "2|Power|10.00"}},
      {"P100",
       "45.00",
       "55.00",
       "L-P100|S-P100|T1|ST1",
       {"1100|0.00|20.00|1|ArrearsID: 1 Original: -$20.00",
        "1100|0.00|25.00|2|ArrearsID: 2 Original: -$25.00"},
       {"1|Water|20.00", "2|Power|25.00"}},
      {"P1234",
       "12.34",
       "0.00",
       "L-P1234|S-P1234|T1|ST1",
       {"1100|0.00|12.34|1|ArrearsID: 1 Original: -$20.00"},
       {"1|Water|12.34"}},
      {"P20",
       "20.00",
       "0.00",
       "|||",
       {"1100|0.00|20.00|1|ArrearsID: 1 Original: -$20.00"},
       {"1|Water|20.00"}},
      {"PDUP",
       "55.00",
       "45.00",
       "L-PDUP|S-PDUP|T1|ST1",
       {"1100|0.00|30.00|1|ArrearsID: 1 Original: -$30.00",
        "1100|0.00|25.00|2|ArrearsID: 2 Original: -$25.00"},
       {"1|Water|30.00", "2|Water|25.00"}},
      {"PX",
       "10.00",
       "40.00",
       "L-PX|S-PX|T1|ST1",
       {"1100|0.00|10.00|1|ArrearsID: 1 Original: -$10.00"},
       {"1|Water|10.00"}},
  };
  for (const auto& p : paid) {
    SCOPED_TRACE(p.account);
    const Written w = RowsOf("e2e_pd", p.account);
    // locid, serial, tariff and subtariff sit between login and currency.
    std::string meter = p.meter;
    // One transaction per account whatever the number of arrears paid, with paid, amount and
    // arrears all equal to the total. The empty field after APPROVED is the substatus.
    EXPECT_EQ(w.transactions, (std::vector<std::string>{"wallet|api|APPROVED||system|" + meter +
                                                        "|USD|" + p.amount + "|" + p.amount + "|" +
                                                        p.amount + "|0.00|0.00|0"}));
    EXPECT_EQ(w.walltrans,
              (std::vector<std::string>{"SPEND|web|ACCEPTED|system||-" + p.amount +
                                        "|system spent -$" + p.amount + " from wallet " +
                                        p.account + " for trans: U|1|0000-00-00 00:00:00"}));
    // The first leg debits 2200 with the whole amount under arrears id 0, and the others credit
    // one arrear each, so both sides balance: for P30, 30.00 against 20.00 + 10.00.
    std::vector<std::string> legs = {"2200|" + p.amount + "|0.00|0||vantu-api|system|0|1"};
    for (const auto& l : p.legs) legs.push_back(l + "|vantu-api|system|0|1");
    EXPECT_EQ(w.gl, legs);
    std::vector<std::string> payments;
    for (const auto& r : p.payments) {
      // The empty field after the login is the serial number, which stays blank on these rows even
      // for accounts with a meter. The 1 says that the row points at the joined transaction.
      payments.push_back(r + "|system||1|0000-00-00 00:00:00|0");
    }
    EXPECT_EQ(w.payments, payments);
    EXPECT_EQ(w.wallet, p.wallet);
  }
  // Left alone: owing only through a reversal, an empty wallet, no arrears.
  for (const char* account : {"PREV", "PZERO", "PNONE"}) {
    SCOPED_TRACE(account);
    const Written w = RowsOf("e2e_pd", account);
    EXPECT_TRUE(w.transactions.empty());
    EXPECT_TRUE(w.walltrans.empty());
    EXPECT_TRUE(w.gl.empty());
  }
  // The rows of PREV add up to -30.00 and the wallet could cover that, yet nothing is taken,
  // because the negative amount comes from a reversal and not from an issuing row.
  EXPECT_EQ(RowsOf("e2e_pd", "PREV").wallet, "50.00");
  // The arrear of the other portal is not paid from this portal's wallet.
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM specialarrears WHERE portal = 'e2e_pd2'"), "1");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM transactions WHERE portal = 'e2e_pd2'"), "0");

  // What is left: P30 owes 15.00 of arrears 2; a second run has nothing to pay
  // for the accounts paid (an empty wallet, or no arrears left).
  const auto count = [] {
    // Counts the rows of the four tables a run writes to, so one string comparison shows whether
    // the second run added any.
    return QueryValue(
        "SELECT CONCAT_WS('/', (SELECT COUNT(*) FROM transactions WHERE portal = 'e2e_pd'), "
        "(SELECT COUNT(*) FROM walltrans WHERE portal = 'e2e_pd'), (SELECT COUNT(*) FROM gl WHERE "
        "portal = 'e2e_pd'), (SELECT COUNT(*) FROM specialarrears WHERE portal = 'e2e_pd'))");
  };
  const std::string before = count();
  ASSERT_EQ(Apply(svc_->port(), "e2e_pd").body, kOK);
  EXPECT_EQ(count(), before);
  // The second run leaves the remainder alone because the wallet of P30 is empty: -25.00 + 10.00 =
  // -15.00.
  EXPECT_EQ(
      QueryValue("SELECT SUM(amount) FROM specialarrears WHERE portal = 'e2e_pd' AND account = "
                 "'P30' AND arrearsid = 2"),
      "-15.00");
}

// Either run may pay any of the accounts, so the checks look at the outcome and not at who did it:
// 100.00 - 45.00 = 55.00 left, one transaction and two payments per account. Both requests must
// report success, including one that found accounts already paid.
TEST_F(ArrearsE2E, TwoRunsAtOncePayEachArrearOnce) {
  for (int i = 0; i < 5; ++i) {
    SeedOwing("e2e_pdc", "C" + std::to_string(i), "100.00", "",
              {"1:-20.00:2024-01-15", "2:-25.00:2024-02-15"});
  }
  // Each thread writes its own result, and both are joined before the results are read, so no lock
  // is needed.
  HttpResult a, b;
  std::thread ta([&] { a = Apply(svc_->port(), "e2e_pdc"); });
  std::thread tb([&] { b = Apply(svc_->port(), "e2e_pdc"); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.body, kOK);
  EXPECT_EQ(b.body, kOK);
  for (int i = 0; i < 5; ++i) {
    const std::string account = "C" + std::to_string(i);
    SCOPED_TRACE(account);
    const Written w = RowsOf("e2e_pdc", account);
    EXPECT_EQ(w.wallet, "55.00");
    EXPECT_EQ(w.payments.size(), 2u);
    EXPECT_EQ(w.transactions.size(), 1u);
    // Checks the sum per arrear: an arrear paid twice would end above zero, for example at 20.00
    // for arrears 1, and one left unpaid would stay negative.
    EXPECT_EQ(
        QueryValue("SELECT GROUP_CONCAT(s ORDER BY arrearsid) FROM (SELECT arrearsid, SUM(amount) "
                   "s FROM specialarrears WHERE portal = 'e2e_pdc' AND account = '" +
                   account + "' GROUP BY arrearsid) x"),
        "0.00,0.00");
  }
}

// Shows that each account is settled as a unit of its own: the one before the failure stays paid,
// the failing one is undone completely, and the one after it is not started.
TEST_F(ArrearsE2E, FailingAccountLeavesTheOnesBeforeIt) {
  SeedOwing("e2e_pdf", "PDF-1", "10.00", "", {"1:-10.00:2024-01-01"});
  SeedOwing("e2e_pdf", "PDF-2", "10.00", "", {"1:-10.00:2024-01-01"});
  SeedOwing("e2e_pdf", "PDF-3", "10.00", "", {"1:-10.00:2024-01-01"});
  // A ledger leg of PDF-2 fails: its subquery gives two rows.
  TestDb::Get().MustExec(
      "CREATE TRIGGER pdf_gl_fails BEFORE INSERT ON gl FOR EACH ROW SET NEW.coa = (SELECT "
      "NEW.coa UNION ALL SELECT NEW.coa FROM DUAL WHERE NEW.account = 'PDF-2')");
  // For other accounts the trigger's subquery returns one row and sets coa to itself, so their
  // ledger rows go in unchanged. For PDF-2 the UNION ALL adds a second row, which MySQL refuses
  // where a single value is needed, and the insert fails.
  auto res = Apply(svc_->port(), "e2e_pdf");
  // The trigger sits on the shared gl table, so it is removed right after the request and before
  // the checks.
  TestDb::Get().MustExec("DROP TRIGGER pdf_gl_fails");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(
      res.body,
      R"({"error":300,"error_message":"failed to apply account wallet balances towards owed arrears"})");
  // An empty wallet together with a payment row shows that PDF-1 was kept although the request as
  // a whole answered with an error.
  EXPECT_EQ(RowsOf("e2e_pdf", "PDF-1").wallet, "0.00");
  EXPECT_EQ(RowsOf("e2e_pdf", "PDF-1").payments.size(), 1u);
  for (const char* account : {"PDF-2", "PDF-3"}) {
    SCOPED_TRACE(account);
    // All parts are checked because a partial undo would matter: for PDF-2 neither the wallet
    // balance nor the transaction may change when a ledger leg fails.
    const Written w = RowsOf("e2e_pdf", account);
    EXPECT_EQ(w.wallet, "10.00");
    EXPECT_TRUE(w.transactions.empty());
    EXPECT_TRUE(w.walltrans.empty());
    EXPECT_TRUE(w.gl.empty());
    EXPECT_TRUE(w.payments.empty());
  }
}

// e2e_pdn is a known portal without customers, so having nothing to pay is a success, while an
// absent or unknown portal is refused. With a trailing slash the path is a different, unknown
// endpoint.
TEST_F(ArrearsE2E, PayDownRefusals) {
  Check({
      {"/wallet/apply-to-arrears?portal=e2e_pdn", System(), 200, kOK},
      {"/wallet/apply-to-arrears", System(), 400, kInvalidPortal},
      {"/wallet/apply-to-arrears?portal=nowhere", System(), 400, kInvalidPortal},
      {"/wallet/apply-to-arrears?portal=e2e_pdn", User("arnie"), 401,
       R"({"error":101,"error_message":"user arnie not authorized to use this method"})"},
      {"/wallet/apply-to-arrears/?portal=e2e_pdn", System(), 404,
       "unknown endpoint requested: \"/wallet/apply-to-arrears/\"\n"},
      {"/wallet/", System(), 404, "unknown endpoint requested: \"/wallet/\"\n"},
  });
  auto post = Post(svc_->port(), "/wallet/apply-to-arrears?portal=e2e_pdn", "", {System()});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "Method POST is not allowed for this endpoint\n");
}

}  // namespace
