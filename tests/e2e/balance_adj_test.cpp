// Balance-adjustment files over HTTP: "/file-importer/balance-adj/arrears"
// puts new special arrears on a portal's customers, all or nothing per file.
#include <gtest/gtest.h>

#include <optional>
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
const std::string kHeader = "account,startdate,amount,paid,payplan\n";

// One service and one seeded portal, e2e_ai, serve the whole suite, so rows written by one test
// are still there for the next. Tests stay apart by account: AI1 for the typed import, AI2 and AI3
// for the defaults, AI6 for contract keys, AI5 for the two threads, AIR for the long file. AI4
// appears only in files that must be refused, so it should never gain a row.
class BalanceAdjE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, "e2e_ai");
    SeedPortal(db, "e2e_ai2");
    // The three users differ only in what the refusal test needs: "imp" holds the permission in
    // the portal imported into, "noperm" lacks it, and "otherimp" holds it in e2e_ai2 alone.
    SeedUser(db, "e2e_ai", "imp", "pw", "imp-token", {"trinity"});
    SeedUser(db, "e2e_ai", "noperm", "pw", "noperm-token");
    SeedUser(db, "e2e_ai2", "otherimp", "pw", "otherimp-token", {"trinity"});
    // Only AI1 and AI6 have a contract. The one arrears type is tied to code 4400, so an import
    // with credit=4400 is reported as "Electric", while the default credit code finds no type.
    db.MustExec(
        "INSERT INTO customers (portal, account, contract, name) VALUES "
        "('e2e_ai', 'AI1', 'CK1', 'a'), ('e2e_ai', 'AI2', NULL, 'b'), ('e2e_ai', 'AI3', NULL, "
        "'c'), "
        "('e2e_ai', 'AI4', NULL, 'd'), ('e2e_ai', 'AI5', NULL, 'e'), ('e2e_ai', 'AI6', 'CK6', 'f');"
        "INSERT INTO arrearstype (portal, arrearstype, description, coa, selectable) VALUES "
        "('e2e_ai', 'Electric', 'electricity', '4400', 1)");
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params())) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  // Works only for users seeded with a token made of their login and "-token": "imp" gives "token
  // imp:imp-token".
  static Header User(const std::string& login) {
    return {"Authorization", "token " + login + ":" + login + "-token"};
  }
  // The target carries its own query string and is appended to the path as it stands, so a target
  // beginning with "?" asks for an empty target name.
  static HttpResult Import(const std::string& target, const std::string& body,
                           const Header& auth = User("imp")) {
    return Post(svc_->port(), "/file-importer/balance-adj/" + target, body, {auth});
  }

  // The rows of an account: transactions, arrears rows and legs, each linked
  // to its transaction by type.
  static std::vector<std::string> Transactions(const std::string& account) {
    // CONCAT_WS leaves NULL values out, separator included, while an empty string keeps its place
    // as "||". The description holds bars of its own, so a line shows more pieces than there are
    // selected columns.
    return QueryLines(
        "SELECT CONCAT_WS('|', type, source, status, currency, arrears, paid, login, description) "
        "FROM transactions WHERE portal = 'e2e_ai' AND account = '" +
        account + "' ORDER BY uniq");
  }
  // The inner join drops a row whose transaction does not exist, so a broken link shows up as a
  // missing line. The trailing type tells an issuing row ("arrears") from a payment row ("cash").
  // The start date goes through IFNULL so that a NULL would be visible rather than vanish from the
  // line.
  static std::vector<std::string> ArrearsRows(const std::string& account) {
    return QueryLines(
        "SELECT CONCAT_WS('|', s.arrearsid, s.arrearstype, s.payplan, s.amount, s.login, "
        "IFNULL(s.startdate, 'NULL'), s.serialnumber, s.mgmtfeeable, t.type) FROM specialarrears s "
        "JOIN transactions t ON t.uniq = s.`transaction` WHERE s.portal = 'e2e_ai' AND s.account = "
        "'" +
        account + "' ORDER BY s.uniq");
  }
  static std::vector<std::string> Legs(const std::string& account) {
    return QueryLines(
        "SELECT CONCAT_WS('|', g.coa, g.debit, g.credit, g.arrearid, g.description, g.source, "
        "g.login, g.artrans, t.type) FROM gl g JOIN transactions t ON t.uniq = g.`transaction` "
        "WHERE g.portal = 'e2e_ai' AND g.account = '" +
        account + "' ORDER BY g.uniq");
  }
  // Gives transactions/arrears rows/legs for the whole portal: a single imported row with a paid
  // part adds 2/2/4. Comparing the text before and after proves that nothing was left behind,
  // provided nothing else writes to e2e_ai in between.
  static std::string Counts() {
    return QueryValue(
        "SELECT CONCAT_WS('/', (SELECT COUNT(*) FROM transactions WHERE portal = 'e2e_ai'), "
        "(SELECT COUNT(*) FROM specialarrears WHERE portal = 'e2e_ai'), (SELECT COUNT(*) FROM gl "
        "WHERE portal = 'e2e_ai'))");
  }

  // Lines of the service's log that report a notice not sent.
  static size_t NoticeFailures() {
    const std::string log = svc_->Stderr();
    size_t n = 0;
    for (size_t at = log.find("failed to format arrears notice"); at != std::string::npos;
         at = log.find("failed to format arrears notice", at + 1)) {
      ++n;
    }
    return n;
  }

  // Set for the time between suite set-up and tear-down. The request and log helpers dereference
  // it without a check, so they can be called only from within a test.
  static Service* svc_;
};
Service* BalanceAdjE2E::svc_ = nullptr;

TEST_F(BalanceAdjE2E, ArrearsWithPaidPartUnderATypedCreditCode) {
  const size_t notices = NoticeFailures();
  // A sixth column is ignored, in the header and in the rows.
  auto res = Import("arrears?portal=e2e_ai&debit=1200&credit=4400",
                    "account,startdate,amount,paid,payplan,note\n"
                    "AI1,2024-01-15T00:00:00Z,250,40,monthly,ignored\n");
  EXPECT_EQ(res.status, 200);
  // The answer reports what is still owed, 250 - 40 = $210.00, while the stored rows below keep
  // the two parts separate as -250.00 and 40.00.
  EXPECT_EQ(
      res.body,
      R"({"error":0,"data":{"records_imported":1,"customers":[{"account":"AI1","arrears_id":1,"arrears_amount":"$210.00","start_date":"2024-01-15T00:00:00Z","arrears_type":"Electric"}]}})");
  EXPECT_EQ(Transactions("AI1"),
            (std::vector<std::string>{
                "arrears|import|APPROVED|ARREARS|-250.00|0.00|imp|e2e_ai|imp|AI1|250."
                "000000Special Arrears Created by import",
                "cash|import|APPROVED|USD|40.00|40.00|imp|e2e_ai|imp|AI1|40.000000"}));
  EXPECT_EQ(ArrearsRows("AI1"), (std::vector<std::string>{
                                    "1|Electric|monthly|-250.00|imp|2024-01-15 00:00:00||0|arrears",
                                    "1|Electric|payment|40.00|imp|2024-01-15 00:00:00||0|cash"}));
  // Two balanced pairs: 250 under the codes given in the query, then 40 for the paid part under
  // 1010 and 1100. The payment pair does not follow the query's debit=1200.
  EXPECT_EQ(Legs("AI1"),
            (std::vector<std::string>{
                "1200|250.00|0.00|1|Outstanding arrears amounts imported|import|imp|1|arrears",
                "4400|0.00|250.00|1|Outstanding arrears amounts imported|import|imp|1|arrears",
                "1010|40.00|0.00|1|ArrearsID: 1 Original: $250.00|import|imp|1|cash",
                "1100|0.00|40.00|1|ArrearsID: 1 Original: $250.00|import|imp|1|cash"}));
  // No notice template is stored: one log line for the file, the import stands.
  EXPECT_EQ(NoticeFailures(), notices + 1);
  // The account's next arrear is number 2.
  res = Import("arrears?portal=e2e_ai&credit=4400", kHeader + "AI1,2024-02-01,10,,\n");
  EXPECT_EQ(res.status, 200) << res.body;
  // DISTINCT is needed because arrear 1 has two rows under the same number, the issue and its
  // payment.
  EXPECT_EQ(
      QueryValue("SELECT GROUP_CONCAT(DISTINCT arrearsid ORDER BY arrearsid) FROM specialarrears "
                 "WHERE portal = 'e2e_ai' AND account = 'AI1'"),
      "1,2");
  EXPECT_NE(res.body.find(R"("arrears_id":2,"arrears_amount":"$10.00")"), std::string::npos)
      << res.body;
}

TEST_F(BalanceAdjE2E, ArrearsWithoutCreditCodeAndWriteOff) {
  auto res =
      Import("arrears?portal=e2e_ai",
             kHeader + "AI2,2024-03-01T10:00:00+02:00,100.5,,\nAI3,2024-03-02,30,,writeoff\n");
  EXPECT_EQ(res.status, 200) << res.body;
  // The offset +02:00 is turned into UTC, so 10:00 becomes 08:00Z here and in the stored row. The
  // text searched for stops at AI3's start date, leaving the rest of that summary unchecked.
  EXPECT_NE(
      res.body.find(
          R"({"error":0,"data":{"records_imported":2,"customers":[{"account":"AI2","arrears_id":1,"arrears_amount":"$100.50","start_date":"2024-03-01T08:00:00Z","arrears_type":"CIStransfer"},{"account":"AI3","arrears_id":1,"arrears_amount":"$30.00","start_date":")"),
      std::string::npos)
      << res.body;
  // Defaults: debit "1100"; no type for credit "9100": "CIStransfer" booked to "9100".
  EXPECT_EQ(Transactions("AI2"),
            (std::vector<std::string>{"arrears|import|APPROVED|ARREARS|-100.50|0.00|imp|e2e_ai|imp|"
                                      "AI2|100.500000Special Arrears Created by import"}));
  // A blank payplan is stored as "100%".
  EXPECT_EQ(
      ArrearsRows("AI2"),
      (std::vector<std::string>{"1|CIStransfer|100%|-100.50|imp|2024-03-01 08:00:00||0|arrears"}));
  EXPECT_EQ(Legs("AI2"),
            (std::vector<std::string>{
                "1100|100.50|0.00|1|Outstanding arrears amounts imported|import|imp|1|arrears",
                "9100|0.00|100.50|1|Outstanding arrears amounts imported|import|imp|1|arrears"}));
  // A write-off keeps the issuing amount positive; the transaction still carries -A.
  EXPECT_EQ(ArrearsRows("AI3"),
            (std::vector<std::string>{
                "1|CIStransfer|writeoff|30.00|imp|2024-03-02 00:00:00||0|arrears"}));
  EXPECT_EQ(
      QueryValue("SELECT arrears FROM transactions WHERE portal = 'e2e_ai' AND account = 'AI3'"),
      "-30.00");
}

TEST_F(BalanceAdjE2E, HeaderOnlyAndContractKeys) {
  const std::string before = Counts();
  const size_t notices = NoticeFailures();
  auto res = Import("arrears?portal=e2e_ai", kHeader);
  EXPECT_EQ(res.status, 200);
  // A file without rows succeeds with an empty data object: no records_imported of 0, no rows, and
  // no attempt at a notice.
  EXPECT_EQ(res.body, R"({"error":0,"data":{}})");
  EXPECT_EQ(Counts(), before);
  EXPECT_EQ(NoticeFailures(), notices);
  // A contract-keyed file: the summary names the contract, the rows the account.
  res = Import("arrears?portal=e2e_ai&foreignkeys=True", kHeader + "CK6,2024-04-01,12,,\n");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_NE(
      res.body.find(R"("customers":[{"account":"CK6","arrears_id":1,"arrears_amount":"$12.00")"),
      std::string::npos)
      << res.body;
  // One row, as the file has no paid part. This has to be checked before the last import of the
  // test, which adds another row to the same account.
  EXPECT_EQ(ArrearsRows("AI6").size(), 1u);
  res = Import("arrears?portal=e2e_ai&foreignkeys=true", kHeader + "NOPE,2024-04-01,12,,\n");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(
      res.body,
      R"({"error":300,"error_message":"failed importing new arrears, error: error on line 2: could not find account with contract ID \"NOPE\""})");
  // "yes" is no flag: the key is read as an account or contract.
  res = Import("arrears?portal=e2e_ai&foreignkeys=yes", kHeader + "AI6,2024-04-01,1,,\n");
  // Success shows the flag was off: AI6 is no contract ID, so under foreignkeys it would have
  // failed as NOPE did.
  EXPECT_EQ(res.status, 200) << res.body;
}

TEST_F(BalanceAdjE2E, FailuresWriteNothing) {
  // The error is only the part that varies, written as it appears inside the JSON answer, with its
  // quotes already escaped. The loop below puts the fixed text around it and compares the whole
  // body.
  struct Case {
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {kHeader + "AI4,2024-01-01,5,,\n,2024-01-01,5,,\n",
       "error on line 3: account column can not be blank"},
      {kHeader + "AI4,,5,,\n", "error on line 2: startdate column can not be blank"},
      {kHeader + "AI4,2024-01-01,,5,\n", "error on line 2: amount column can not be blank"},
      {"Account,startdate,amount,paid,payplan\nAI4,2024-01-01,5,,\n",
       "failed to validate file headers: column 1 header is not account"},
      {"account,startdate,amount,paid\nAI4,2024-01-01,5,\n",
       "failed to validate file headers: column 5 header is not payplan"},
      {kHeader + "AI4,2024-01-01,abc,,\n",
       R"(failed parsing amount value, error: strconv.ParseFloat: parsing \"abc\": invalid syntax)"},
      {kHeader + "AI4,2024-01-01,\"1,5\",,\n",
       R"(failed parsing amount value, error: strconv.ParseFloat: parsing \"1,5\": invalid syntax)"},
      {kHeader + "AI4,2024-01-01,NaN,,\n",
       R"(failed parsing amount value, error: strconv.ParseFloat: parsing \"NaN\": invalid syntax)"},
      {kHeader + "AI4,2024-01-01,5,Inf,\n",
       R"(failed parsing paid value, error: strconv.ParseFloat: parsing \"Inf\": invalid syntax)"},
      {kHeader + "AI4,2024-01-01,1e300,,\n",
       R"(failed parsing amount value, error: strconv.ParseFloat: parsing \"1e300\": value out of range)"},
      {kHeader + "AI4,2024-01-01,5,,\nNOBODY,2024-01-01,5,,\n",
       R"(error on line 3: invalid account or contract number given \"NOBODY\" for portal \"e2e_ai\")"},
  };
  const std::string before = Counts();
  for (const auto& c : cases) {
    auto res = Import("arrears?portal=e2e_ai", c.file);
    EXPECT_EQ(res.status, 400) << c.file;
    EXPECT_EQ(res.body, R"({"error":300,"error_message":"failed importing new arrears, error: )" +
                            c.error + R"("})")
        << c.file;
  }
  // A date the database refuses fails its row; the database's own message
  // stays in the log.
  auto res = Import("arrears?portal=e2e_ai", kHeader + "AI4,2024-13-45,5,,\n");
  EXPECT_EQ(res.status, 400);
  // The expected text runs up to the closing brace, so the match fails if the database's message
  // were added after it.
  EXPECT_NE(res.body.find("error on line 2: failed creating specialarrears record for arrears, "
                          "error: failed to add arrears record\"}"),
            std::string::npos)
      << res.body;
  // A file of more rows than one statement takes, failing at its last row.
  std::string many = kHeader;
  for (int i = 0; i < 1500; ++i) many += "AI4,2024-01-01,5,1,\n";
  // One failure is an account that is not found, the other a date that only the database refuses;
  // both have to undo the rows before them.
  for (const std::string last : {"NOBODY,2024-01-01,5,,\n", "AI4,2024-13-45,5,,\n"}) {
    res = Import("arrears?portal=e2e_ai", many + last);
    EXPECT_EQ(res.status, 400) << last;
    EXPECT_NE(res.body.find("error: error on line 1502: "), std::string::npos) << res.body;
  }
  EXPECT_EQ(Counts(), before);
}

TEST_F(BalanceAdjE2E, FileOfSeveralRunsIsOneImport) {
  // More rows than are read at a time, all of one customer, every other row
  // keyed by its contract: the numbers go on from run to run.
  TestDb::Get().MustExec(
      "INSERT INTO customers (portal, account, contract, name) VALUES ('e2e_ai', 'AIR', 'CKR', "
      "'r')");
  std::string file = kHeader;
  for (int i = 1; i <= 2500; ++i) file += std::string(i % 2 ? "AIR" : "CKR") + ",2024-01-01,1,,\n";
  const std::string before = Counts();
  for (const std::string last : {"NOBODY,2024-01-01,5,,\n", "AIR,,5,,\n"}) {
    auto res = Import("arrears?portal=e2e_ai&credit=4400", file + last);
    EXPECT_EQ(res.status, 400) << last;
    EXPECT_NE(res.body.find("error: error on line 2502: "), std::string::npos) << res.body;
  }
  EXPECT_EQ(Counts(), before);
  auto res = Import("arrears?portal=e2e_ai&credit=4400", file + "CKR,2024-02-01T10:00:00Z,7,2,\n");
  EXPECT_EQ(res.status, 200);
  size_t summaries = 0;
  for (size_t at = res.body.find("{\"account\":"); at != std::string::npos;
       at = res.body.find("{\"account\":", at + 1)) {
    ++summaries;
  }
  // There is one summary for each file row, not one for each customer: 2500 + 1.
  EXPECT_EQ(summaries, 2501u);
  // The opening {"error":0,"data":{ is 19 characters long, so the count must come directly after
  // it. Searching from the end also shows that it occurs just once.
  EXPECT_EQ(res.body.rfind(R"("records_imported":2501,)"), 19u) << res.body.substr(0, 80);
  // The type is read back by the account as written: a contract finds none.
  const std::string tail =
      R"({"account":"CKR","arrears_id":2501,"arrears_amount":"$5.00","start_date":"2024-02-01T10:00:00Z"}]}})";
  EXPECT_EQ(res.body.substr(res.body.size() - tail.size()), tail);
  // 2501 issuing rows and one payment row make 2502 under 2501 numbers. The sum is -2500 - 7 + 2 =
  // -2505.
  EXPECT_EQ(QueryValue("SELECT CONCAT_WS('/', COUNT(*), COUNT(DISTINCT arrearsid), MAX(arrearsid), "
                       "SUM(amount)) FROM specialarrears WHERE portal = 'e2e_ai' AND account = "
                       "'AIR'"),
            "2502/2501/2501/-2505.00");
}

TEST_F(BalanceAdjE2E, TwoImportsForOneAccountDrawDistinctNumbers) {
  const std::string file = kHeader + "AI5,2024-01-01,1,,\nAI5,2024-01-02,2,,\nAI5,2024-01-03,3,,\n";
  HttpResult a, b;
  // Each thread writes only its own result, and both are joined before the results are read.
  std::thread ta([&] { a = Import("arrears?portal=e2e_ai", file); });
  std::thread tb([&] { b = Import("arrears?portal=e2e_ai", file); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.status, 200) << b.body;
  // Without DISTINCT a number drawn twice would appear twice. The order in which the two imports
  // ran does not matter, only that six rows share out 1 to 6 with no gap.
  EXPECT_EQ(
      QueryValue("SELECT GROUP_CONCAT(arrearsid ORDER BY arrearsid) FROM specialarrears WHERE "
                 "portal = 'e2e_ai' AND account = 'AI5'"),
      "1,2,3,4,5,6");
}

TEST_F(BalanceAdjE2E, Refusals) {
  struct Case {
    std::string target;
    std::string body;
    Header auth;
    int status;
    std::string answer;
  };
  // A valid file, so a request that was refused but imported anyway would change the counts
  // compared at the end.
  const std::string row = kHeader + "AI4,2024-01-01,5,,\n";
  // The pairs of cases fix the order of the checks: the wallet target with an empty body is told
  // of the empty file, and only with a row that the target is unsupported. The CSV case fails
  // because its quote is never closed.
  const std::vector<Case> cases = {
      {"arrears?portal=e2e_ai", row, User("noperm"), 401,
       R"({"error":101,"error_message":"user noperm not authorized to use this method"})"},
      {"arrears?portal=e2e_ai", row, User("otherimp"), 401,
       R"({"error":101,"error_message":"user otherimp not authorized to use this method"})"},
      {"arrears", row, User("imp"), 400, R"({"error":201,"error_message":"invalid portal given"})"},
      {"arrears?portal=nowhere", row, User("imp"), 400,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {"arrears?portal=e2e_ai", "a,\"b\nc", User("imp"), 400,
       R"({"error":201,"error_message":"failed parsing request body, contents not valid CSV?"})"},
      {"arrears?portal=e2e_ai", "", User("imp"), 400,
       R"({"error":201,"error_message":"empty file or no file given"})"},
      {"wallet/fund?portal=e2e_ai", "", User("imp"), 400,
       R"({"error":201,"error_message":"empty file or no file given"})"},
      {"wallet/fund?portal=e2e_ai", row, User("imp"), 400,
       R"({"error":200,"error_message":"target \"wallet\" is not supported"})"},
      {"?portal=e2e_ai", row, User("imp"), 400,
       R"({"error":200,"error_message":"target \"\" is not supported"})"},
  };
  const std::string before = Counts();
  for (const auto& c : cases) {
    auto res = Import(c.target, c.body, c.auth);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.answer) << c.target;
  }
  auto get = Get(svc_->port(), "/file-importer/balance-adj/arrears?portal=e2e_ai", {User("imp")});
  EXPECT_EQ(get.status, 405);
  // The refusal of the method is plain text ending in a newline, unlike the JSON errors above.
  EXPECT_EQ(get.body, "Method GET is not allowed for this endpoint\n");
  EXPECT_EQ(Counts(), before);
}

}  // namespace
