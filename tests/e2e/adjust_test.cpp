// Wallet adjustments over HTTP: adjustment files through "/transactions/adjust"
// (positive rows fund the currency wallet, negative rows raise arrears) and
// the wallet targets of "/file-importer/balance-adj/", with the customer
// notices they queue.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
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
using Lines = std::vector<std::string>;

const std::string kHeader = "account,startdate,amount,paid,payplan\n";
const std::string kPortal = "e2e_adj";

Header System() { return {"Authorization", "token system:sys-token-for-tests"}; }
Header User(const std::string& login) {
  return {"Authorization", "token " + login + ":" + login + "-token"};
}

class AdjustE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, kPortal);
    SeedPortal(db, "e2e_adj2");
    SeedUser(db, kPortal, "ops1", "pw", "ops1-token", {"bulkadj", "trinity"});
    SeedUser(db, kPortal, "noperm", "pw", "noperm-token");
    SeedUser(db, "e2e_adj2", "other", "pw", "other-token", {"bulkadj", "trinity"});
    // Flags: smsnotify, sms1, sms2, fcmnotify.
    db.MustExec(
        "INSERT INTO customers (portal, account, contract, name, smsnotify, sms1, sms2, "
        "fcmnotify) VALUES "
        "('e2e_adj', 'AJA', 'KA', 'a', 1, '15550001', '15550002', 1),"
        "('e2e_adj', 'AJB', NULL, 'b', 1, '15550003', '', 0),"
        "('e2e_adj', 'AJC', NULL, 'c', 0, '', '', 0),"
        "('e2e_adj', 'AJD', NULL, 'd', 0, '', '', 0),"
        "('e2e_adj', 'AJU', NULL, 'u', 1, '15550004', '', 0),"
        "('e2e_adj', 'AJN', NULL, 'n', 0, '', '', 0),"
        "('e2e_adj', 'AJW', NULL, 'w', 0, '', '', 0),"
        "('e2e_adj', 'N1', NULL, 'n1', 1, '15550011', '15550012', 0),"
        "('e2e_adj', 'N2', NULL, 'n2', 1, '', '15550022', 0),"
        "('e2e_adj', 'N3', NULL, 'n3', 0, '15550031', '15550032', 1),"
        "('e2e_adj', 'AJ2', 'K2', 'two', 0, '', '', 0);"
        "INSERT INTO meters (portal, account, locid, serialnumber, amiwallet, units) VALUES "
        "('e2e_adj', 'AJA', 'LA', 'MA', 'currency', 'kWh'),"
        "('e2e_adj', 'AJB', 'LB', 'MB', 'currency', 'kWh'),"
        "('e2e_adj', 'AJC', 'LC', 'MC', 'currency', 'kWh'),"
        "('e2e_adj', 'AJD', 'LD', 'MD', 'currency', 'kWh'),"
        "('e2e_adj', 'AJU', 'LU', 'MU', 'units', 'kWh'),"
        "('e2e_adj', 'AJW', 'LW', 'MW', 'units', 'kVAh'),"
        "('e2e_adj', 'N1', 'L1', 'M1', 'currency', 'kWh'),"
        "('e2e_adj', 'N2', 'L2', 'M2', 'currency', 'kWh'),"
        "('e2e_adj', 'N3', 'L3', 'M3', 'currency', 'kWh'),"
        "('e2e_adj', 'AJ2', 'L2A', 'M2A', 'currency', 'kWh'),"
        "('e2e_adj', 'AJ2', 'L2B', 'M2B', 'currency', 'kWh');"
        "INSERT INTO arrearstype (portal, arrearstype, description, coa, selectable) VALUES "
        "('e2e_adj', 'Electric', 'electricity', '4400', 1);"
        "INSERT INTO content (portal, contentid, lang, content, comments) VALUES "
        "('e2e_adj', 'smscurrwalladj', 'en', 'Adjusted [amount] on [account], wallet [wallet]', "
        "''),"
        "('e2e_adj', 'smsunitwalladj', 'en', 'Adjusted [unit_amt] [units] on [account], wallet "
        "[wallet]', '')");
    ServiceOptions o;
    o.extra_toml = "[portals.e2e_adj]\ntrans_adj_arrears_coa = 4400\n";
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params(), o)) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }

  static HttpResult Adjust(const std::string& body, const Header& auth = User("ops1"),
                           const std::string& portal = kPortal) {
    return Post(svc_->port(), "/transactions/adjust?portal=" + portal, body, {auth});
  }
  static HttpResult BalanceAdj(const std::string& target, const std::string& body,
                               const Header& auth = User("ops1")) {
    return Post(svc_->port(), "/file-importer/balance-adj/" + target + "?portal=" + kPortal, body,
                {auth});
  }

  // The transactions rows of an account, oldest first.
  static Lines Trans(const std::string& account) {
    return QueryLines(
        "SELECT CONCAT_WS('|', type, currency, status, substatus, authcode, paid, amount, other, "
        "wh, bt1wh, units, source, login, locid, serialnumber) FROM transactions WHERE portal = "
        "'e2e_adj' AND account = '" +
        account + "' ORDER BY uniq");
  }
  // The currency movements of an account, each with the type of its transaction.
  static Lines Moves(const std::string& account) {
    return QueryLines(
        "SELECT CONCAT_WS('|', w.type, w.amount, w.login, w.description, t.type) FROM walltrans w "
        "JOIN transactions t ON t.uniq = w.`transaction` WHERE w.portal = 'e2e_adj' AND w.wallet "
        "= '" +
        account + "' ORDER BY w.uniq");
  }
  // The unit movements of an account, each with the watt-hours of its transaction.
  static Lines UnitMoves(const std::string& account) {
    return QueryLines(
        "SELECT CONCAT_WS('|', u.type, u.amount, u.units, u.login, t.wh) FROM unitwalltrans u "
        "JOIN transactions t ON t.uniq = u.`transaction` WHERE u.portal = 'e2e_adj' AND "
        "u.account = '" +
        account + "' ORDER BY u.uniq");
  }
  static std::string Wallet(const std::string& account) {
    return QueryValue("SELECT balance FROM wallet WHERE portal = 'e2e_adj' AND wallet = '" +
                      account + "'");
  }
  static Lines UnitWallets(const std::string& account) {
    return QueryLines(
        "SELECT CONCAT_WS('|', units, balance) FROM unitwallet WHERE portal = 'e2e_adj' "
        "AND account = '" +
        account + "' ORDER BY units");
  }
  // The queued SMS of an account in any portal, and its pushes.
  static Lines Sms(const std::string& account) {
    return QueryLines(
        "SELECT CONCAT_WS('|', portal, tonum, login, action, type, reply) FROM sms WHERE "
        "account = '" +
        account + "' ORDER BY uniq");
  }
  static Lines Pushes(const std::string& account) {
    return QueryLines(
        "SELECT CONCAT_WS('|', m.action, m.title, m.body, m.`transaction`, m.priority) FROM "
        "cloudmessage m JOIN customers c ON c.uniq = m.accountID WHERE c.portal = 'e2e_adj' AND "
        "c.account = '" +
        account + "' ORDER BY m.uniq");
  }
  // Rows of every table an adjustment writes.
  static std::string Counts() {
    return QueryValue(
        "SELECT CONCAT_WS('/', (SELECT COUNT(*) FROM transactions), (SELECT COUNT(*) FROM "
        "walltrans), (SELECT COUNT(*) FROM unitwalltrans), (SELECT COUNT(*) FROM specialarrears), "
        "(SELECT COUNT(*) FROM gl), (SELECT COUNT(*) FROM sms), (SELECT COUNT(*) FROM "
        "cloudmessage), (SELECT COUNT(*) FROM wallet), (SELECT COUNT(*) FROM unitwallet))");
  }

  static Service* svc_;
};
Service* AdjustE2E::svc_ = nullptr;

TEST_F(AdjustE2E, FileFundsRaisesArrearsAndSkipsZero) {
  // A fund ignores the start date, paid part and pay plan of its row.
  auto res =
      Adjust(kHeader +
             "AJA,2024-01-01T00:00:00Z,25,5,monthly\nAJB,,0,,\nAJC,2024-01-15T00:00:00Z,-40,,\n");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(
      res.body,
      R"({"error":0,"data":{"processed":["account AJA credited $25.00","account AJC new arrears for -$40.00"],)"
      R"("arrears_data":[{"account":"AJC","arrears_id":1,"arrears_amount":"$40.00","start_date":"2024-01-15T00:00:00Z","arrears_type":"Electric"}],"error":null}})");
  EXPECT_EQ(Trans("AJA"),
            (Lines{"CREDIT|USD|APPROVED||0|25.00|25.00|25.00|0|0|kWh|api|ops1|LA|MA"}));
  EXPECT_EQ(Moves("AJA"), (Lines{"FUND|25.00|ops1|ops1 CREDITED $25.00 into wallet AJA|CREDIT"}));
  EXPECT_EQ(Wallet("AJA"), "25.00");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM specialarrears WHERE account = 'AJA'"), "0");
  // The notice: the amount and the balance after it, to Sms1 then Sms2, and the push.
  const std::string text = "Adjusted $25.00 on AJA, wallet $25.00";
  EXPECT_EQ(Sms("AJA"), (Lines{"e2e_adj|15550001|ops1|SEND|notify|" + text,
                               "e2e_adj|15550002|ops1|SEND|notify|" + text}));
  EXPECT_EQ(Pushes("AJA"), (Lines{"SEND|Account wallet balance adjusted|" + text + "|0|normal"}));
  // The zero row wrote nothing.
  EXPECT_EQ(Trans("AJB"), Lines{});
  EXPECT_EQ(Sms("AJB"), Lines{});
  // The arrear: debit "1110", credit the portal's configured code.
  EXPECT_EQ(QueryLines("SELECT CONCAT_WS('|', amount, arrearstype, login, startdate) FROM "
                       "specialarrears WHERE account = 'AJC'"),
            (Lines{"-40.00|Electric|ops1|2024-01-15 00:00:00"}));
  EXPECT_EQ(
      QueryLines("SELECT CONCAT_WS('|', coa, debit, credit) FROM gl WHERE account = 'AJC' ORDER "
                 "BY uniq"),
      (Lines{"1110|40.00|0.00", "4400|0.00|40.00"}));
  EXPECT_EQ(Moves("AJC"), Lines{});
}

TEST_F(AdjustE2E, FundRowsTakeTheMeterASingleRowTakes) {
  // No meter: "unassigned"; two meters (found by the contract): the first; a
  // units meter: its customer is told of the fund.
  auto res = Adjust(kHeader + "AJN,,1,,\nK2,,2,,\nAJU,,3,,\nAJU,,4,,\n");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(
      Trans("AJN"),
      (Lines{"CREDIT|USD|APPROVED||0|1.00|1.00|1.00|0|0|kWh|api|ops1|unassigned|unassigned"}));
  EXPECT_EQ(Trans("AJ2"),
            (Lines{"CREDIT|USD|APPROVED||0|2.00|2.00|2.00|0|0|kWh|api|ops1|L2A|M2A"}));
  EXPECT_EQ(Moves("AJ2"), (Lines{"FUND|2.00|ops1|ops1 CREDITED $2.00 into wallet AJ2|CREDIT"}));
  EXPECT_EQ(Trans("AJU"), (Lines{"CREDIT|USD|APPROVED||0|3.00|3.00|3.00|0|0|kWh|api|ops1|LU|MU",
                                 "CREDIT|USD|APPROVED||0|4.00|4.00|4.00|0|0|kWh|api|ops1|LU|MU"}));
  EXPECT_EQ(Sms("AJU"),
            (Lines{"e2e_adj|15550004|ops1|SEND|notify|Adjusted $3.00 on AJU, wallet 0.00",
                   "e2e_adj|15550004|ops1|SEND|notify|Adjusted $4.00 on AJU, wallet 0.00"}));
  EXPECT_EQ(QueryValue("SELECT CONCAT_WS('/', (SELECT balance FROM wallet WHERE wallet = 'AJN'), "
                       "(SELECT balance FROM wallet WHERE wallet = 'AJ2'), (SELECT balance FROM "
                       "wallet WHERE wallet = 'AJU'))"),
            "1.00/2.00/7.00");
}

TEST_F(AdjustE2E, FailedFileWritesNothing) {
  struct Case {
    std::string name, body;
    Header auth;
    std::string portal;
    int status;
    std::string answer;
  };
  const std::string failed =
      R"({"error":300,"error_message":"failed processing account adjustment, )";
  const std::string unreadable =
      R"({"error":300,"error_message":"failed to read POST body, possible malformatted CSV"})";
  const std::vector<Case> cases = {
      {"third row unknown", kHeader + "AJA,,10,,\nAJC,2024-01-01T00:00:00Z,-5,,\nNOBODY,,0,,\n",
       User("ops1"), kPortal, 400,
       failed +
           R"(failed to find matching customer with account additional: invalid account or contract number given \"NOBODY\" for portal \"e2e_adj\""})"},
      {"arrear without start date", kHeader + "AJA,,10,,\nAJC,2024-01-01,-5,,\n", User("ops1"),
       kPortal, 400,
       failed +
           R"(failed to create arrears for account adjustment, error on line 2: startdate column can not be blank"})"},
      {"short header", "account,startdate,amount,paid\nAJA,,5,\n", User("ops1"), kPortal, 400,
       unreadable},
      {"empty body", "", User("ops1"), kPortal, 400, unreadable},
      {"bad CSV", "a,\"b\nc", User("ops1"), kPortal, 400, unreadable},
      {"no portal", kHeader + "AJA,,5,,\n", User("ops1"), "", 400,
       R"({"error":201,"error_message":"invalid or missing portal"})"},
      {"unknown portal", kHeader + "AJA,,5,,\n", User("ops1"), "nowhere", 400,
       R"({"error":201,"error_message":"invalid or missing portal"})"},
      {"another portal's user", kHeader + "AJA,,5,,\n", User("other"), kPortal, 401,
       R"({"error":101,"error_message":"user other not authorized to use this method"})"},
      {"no bulkadj", kHeader + "AJA,,5,,\n", User("noperm"), kPortal, 401,
       R"({"error":300,"error_message":"not authorized to do this"})"},
  };
  const std::string before = Counts();
  for (const auto& c : cases) {
    auto res = Adjust(c.body, c.auth, c.portal);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
  }
  EXPECT_EQ(Counts(), before);
  auto get = Get(svc_->port(), "/transactions/adjust?portal=e2e_adj", {User("ops1")});
  EXPECT_EQ(get.status, 405);
}

TEST_F(AdjustE2E, LongFileFailingAtItsLastRowWritesNothing) {
  // 1,200 customers, each funded and given an arrear: more rows than one
  // statement or lookup takes, so the file is written in several batches.
  TestDb::Get().MustExec(
      "INSERT INTO customers (portal, account, name) SELECT 'e2e_adj', CONCAT('BK', seq), 'bk' "
      "FROM seq_1_to_1200");
  // A first row that settles nothing (its amount is 0) with a long pay plan.
  std::string body = kHeader + "BK1,,0,," + std::string(100000, 'p') + "\n";
  for (int i = 1; i <= 1200; ++i) {
    const std::string a = "BK" + std::to_string(i);
    body += a + ",,3,,\n" + a + ",2024-01-01T00:00:00Z,-2,1,monthly\n";
  }
  const std::string failed =
      R"({"error":300,"error_message":"failed processing account adjustment, )";
  struct Case {
    std::string name, last_row, answer_head;
  };
  const std::vector<Case> cases = {
      // Refused before anything is written.
      {"unknown account", "NOBODY,,1,,\n",
       failed +
           R"(failed to find matching customer with account additional: invalid account or contract number given \"NOBODY\" for portal \"e2e_adj\""})"},
      // A key no customer can have is refused as it is read, never sent to
      // the database (many of them would pass a statement's size).
      {"account of 100,000 bytes", std::string(100000, 'N') + ",,1,,\n",
       failed + R"(error on line 2403: account column is longer than 64 characters"})"},
      {"arrear without start date", "BK7,,-1,,\n",
       failed +
           R"(failed to create arrears for account adjustment, error on line 2: startdate column can not be blank"})"},
      {"pay plan too long to store", "BK9,2024-01-01T00:00:00Z,-1,," + std::string(80, 'p') + "\n",
       failed + R"(error on line 2403: payplan column is longer than 64 characters"})"},
  };
  const std::string before = Counts();
  for (const auto& c : cases) {
    auto res = Adjust(body + c.last_row);
    EXPECT_EQ(res.status, 400) << c.name;
    EXPECT_EQ(res.body.rfind(c.answer_head, 0), 0u) << c.name << ": " << res.body;
    EXPECT_EQ(Counts(), before) << c.name;
  }
  // Each failure's log line stays small, however large the file and its
  // cells: the count of rows and the first rows, texts cut short.
  const std::string err = svc_->Stderr();
  std::vector<nlohmann::json> lines;
  for (size_t at = err.find("failed processing account adjustments"); at != std::string::npos;
       at = err.find("failed processing account adjustments", at + 1)) {
    const size_t from = err.rfind('\n', at) + 1;
    const std::string text = err.substr(from, err.find('\n', at) - from);
    EXPECT_LT(text.size(), 4096u) << text.substr(0, 300);
    lines.push_back(nlohmann::json::parse(text));
  }
  ASSERT_EQ(lines.size(), cases.size());
  for (const auto& line : lines) {
    EXPECT_EQ(line["adjustment_rows"], 2402);
    const auto& rows = line["adjustment_data"];
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[0]["account"], "BK1");
    EXPECT_EQ(rows[0]["pay_plan"], std::string(64, 'p') + " ... (99936 bytes more)");
    EXPECT_EQ(rows[2]["pay_plan"], "monthly");
    EXPECT_EQ(rows[9]["account"], "BK5");
  }
  EXPECT_EQ(lines[1]["error"], "error on line 2403: account column is longer than 64 characters");
  // Without the failing row the whole file is applied.
  auto res = Adjust(body);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(QueryValue("SELECT CONCAT_WS('/', COUNT(*), SUM(balance)) FROM wallet WHERE portal = "
                       "'e2e_adj' AND wallet LIKE 'BK%'"),
            "1200/3600.00");
  EXPECT_EQ(QueryValue("SELECT CONCAT_WS('/', COUNT(*), SUM(amount), MAX(arrearsid)) FROM "
                       "specialarrears WHERE portal = 'e2e_adj' AND account LIKE 'BK%'"),
            "2400/-1200.00/1");
}

TEST_F(AdjustE2E, RowsOfOneAccountSettleInFileOrder) {
  // Each notice carries the balance after its own row; each arrear its own number.
  auto res = Adjust(kHeader +
                    "AJB,,10,,\nAJB,2024-05-01T00:00:00Z,-4,,\nAJB,,5,,\n"
                    "AJB,2024-05-02T00:00:00Z,-6,,\n");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(
      res.body,
      R"({"error":0,"data":{"processed":["account AJB credited $10.00","account AJB new arrears for -$4.00","account AJB credited $5.00","account AJB new arrears for -$6.00"],)"
      R"("arrears_data":[{"account":"AJB","arrears_id":1,"arrears_amount":"$4.00","start_date":"2024-05-01T00:00:00Z","arrears_type":"Electric"},)"
      R"({"account":"AJB","arrears_id":2,"arrears_amount":"$6.00","start_date":"2024-05-02T00:00:00Z","arrears_type":"Electric"}],"error":null}})");
  EXPECT_EQ(Sms("AJB"),
            (Lines{"e2e_adj|15550003|ops1|SEND|notify|Adjusted $10.00 on AJB, wallet $10.00",
                   "e2e_adj|15550003|ops1|SEND|notify|Adjusted $5.00 on AJB, wallet $15.00"}));
  EXPECT_EQ(Wallet("AJB"), "15.00");
}

TEST_F(AdjustE2E, AmountsRoundOnceForAnswerAndRows) {
  struct Case {
    std::string amount;
    std::string processed;  // the answer's list
    std::string row;        // newest transaction: type|paid|movement|arrear; "": nothing written
  };
  const std::vector<Case> cases = {
      {"2.675", R"(["account KA credited $2.68"])", "CREDIT|2.68|2.68|-"},
      {"0.125", R"(["account KA credited $0.13"])", "CREDIT|0.13|0.13|-"},
      {"0.004", "null", ""},
      {"-0.005", R"(["account KA new arrears for -$0.01"])", "arrears|0.00|-|-0.01"},
      {"abc", "null", ""},
      {"NaN", "null", ""},
      {"-Inf", "null", ""},
  };
  for (const auto& c : cases) {
    const std::string before = Counts();
    // The contract number finds the customer; the rows carry its account.
    auto res = Adjust(kHeader + "KA,2024-02-01T00:00:00Z," + c.amount + ",,\n");
    EXPECT_EQ(res.status, 200) << c.amount;
    const std::string head = R"({"error":0,"data":{"processed":)" + c.processed;
    EXPECT_EQ(res.body.rfind(head, 0), 0u) << res.body;
    if (c.processed == "null") {
      EXPECT_EQ(res.body, head + R"(,"error":null}})");
    }
    if (c.row.empty()) {
      EXPECT_EQ(Counts(), before) << c.amount;
      continue;
    }
    EXPECT_EQ(QueryValue("SELECT CONCAT_WS('|', t.type, t.paid, IFNULL(w.amount, '-'), "
                         "IFNULL(s.amount, '-')) FROM transactions t LEFT JOIN walltrans w ON "
                         "w.`transaction` = t.uniq LEFT JOIN specialarrears s ON s.`transaction` = "
                         "t.uniq WHERE t.account = 'AJA' ORDER BY t.uniq DESC LIMIT 1"),
              c.row)
        << c.amount;
  }
  // A number that no money column holds is refused with its line, never
  // taken as another amount.
  const std::string before = Counts();
  auto res = Adjust(kHeader + "KA,2024-02-01T00:00:00Z,1e300,,\n");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body,
            R"({"error":300,"error_message":"failed processing account adjustment, error on line )"
            R"(2: strconv.ParseFloat: parsing \"1e300\": value out of range"})");
  EXPECT_EQ(Counts(), before);
  EXPECT_EQ(Wallet("AJA"), "2.81");
}

TEST_F(AdjustE2E, ArrearStartDateGoesOnInWholeSeconds) {
  // The fraction of a start date does not travel into the arrear's row batch.
  auto res = Adjust(kHeader + "AJC,2024-03-01T08:30:00.75Z,-3,,\n");
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find(R"("arrears_amount":"$3.00","start_date":"2024-03-01T08:30:00Z")"),
            std::string::npos)
      << res.body;
  EXPECT_EQ(QueryValue("SELECT CONCAT(startdate) FROM specialarrears WHERE account = 'AJC'"),
            "2024-03-01 08:30:00");
}

TEST_F(AdjustE2E, FundPastWhatAWalletHoldsIsRefusedWithItsLine) {
  // A balance is DECIMAL(14,2): 999,999,999,999.99 either way. A row whose
  // amount would take its wallet beyond is the caller's, refused with its
  // line like an amount past the column, and nothing of the file is stored;
  // one that lands exactly on the edge is stored.
  struct Case {
    std::string name, account, start, route, rows;
    int status;
    std::string says;  // in the answer: the line (refused) or "imported" / "processed"
    std::string balance;
  };
  const std::string fund = "currency/fund", debit = "currency/debit", file = "adjust";
  const std::vector<Case> cases = {
      {"fund file, the second row of one wallet past it", "BIG1", "999999999000.00", fund,
       "AJC,,1,,\nBIG1,,100,,\nBIG1,,900,,\n", 400, "value out of range on line 4",
       "999999999000.00"},
      {"fund file, onto the edge", "BIG2", "999999999000.00", fund, "BIG2,,999.99,,\n", 200,
       R"("imported":1)", "999999999999.99"},
      {"fund file, one hundredth past the edge", "BIG3", "999999999999.99", fund, "BIG3,,0.01,,\n",
       400, "value out of range on line 2", "999999999999.99"},
      {"debit file, past the edge below zero", "BIG4", "-999999999999.00", debit, "BIG4,,1.00,,\n",
       400, "value out of range on line 2", "-999999999999.00"},
      {"debit file, onto the edge below zero", "BIG5", "-999999999999.00", debit, "BIG5,,0.99,,\n",
       200, R"("imported":1)", "-999999999999.99"},
      {"adjustment file, the second fund of one wallet past it", "BIG6", "999999999999.00", file,
       "AJC,,1,,\nBIG6,,0.5,,\nBIG6,,0.6,,\n", 400, "error on line 4: ", "999999999999.00"},
      {"adjustment file, onto the edge", "BIG7", "999999999998.99", file, "BIG7,,1.00,,\n", 200,
       R"("processed":["account BIG7 credited)", "999999999999.99"},
  };
  auto& db = TestDb::Get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The wallet at its start: one movement and the balance it sums to.
    db.MustExec("INSERT INTO customers (portal, account, name) VALUES ('e2e_adj', '" + c.account +
                "', 'big');INSERT INTO meters (portal, account, locid, serialnumber, amiwallet, "
                "units) VALUES ('e2e_adj', '" +
                c.account + "', 'L" + c.account + "', 'M" + c.account +
                "', 'currency', 'kWh');INSERT INTO walltrans (portal, wallet, type, amount) VALUES "
                "('e2e_adj', '" +
                c.account + "', 'FUND', " + c.start +
                ");INSERT INTO wallet (portal, wallet, balance) VALUES ('e2e_adj', '" + c.account +
                "', " + c.start + ")");
    const std::string before = Counts();
    auto res = c.route == file ? Adjust(kHeader + c.rows) : BalanceAdj(c.route, kHeader + c.rows);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_NE(res.body.find(c.says), std::string::npos) << res.body;
    EXPECT_EQ(Wallet(c.account), c.balance);
    EXPECT_EQ(
        QueryValue("SELECT SUM(amount) FROM walltrans WHERE portal = 'e2e_adj' AND wallet = '" +
                   c.account + "'"),
        c.balance);
    if (c.status == 200) {
      EXPECT_EQ(Trans(c.account).size(), 1u);
      continue;
    }
    EXPECT_NE(res.body.find("more than a wallet holds"), std::string::npos) << res.body;
    EXPECT_EQ(Trans(c.account), Lines{});
    EXPECT_EQ(Counts(), before);
  }
}

TEST_F(AdjustE2E, WalletTargets) {
  // Currency debit: a positive and a negative amount both take money out.
  auto res = BalanceAdj("currency/debit", kHeader + "AJD,,12.5,,\nAJD,,-12.5,,\n");
  EXPECT_EQ(res.body, R"({"error":0,"data":{"imported":2}})");
  EXPECT_EQ(Trans("AJD"),
            (Lines{"DEBIT|USD|APPROVED||0|-12.50|-12.50|-12.50|0|0|kWh|api|ops1|LD|MD",
                   "DEBIT|USD|APPROVED||0|-12.50|-12.50|-12.50|0|0|kWh|api|ops1|LD|MD"}));
  EXPECT_EQ(Moves("AJD"), (Lines{"SPEND|-12.50|ops1|ops1 DEBITED -$12.50 into wallet AJD|DEBIT",
                                 "SPEND|-12.50|ops1|ops1 DEBITED -$12.50 into wallet AJD|DEBIT"}));
  EXPECT_EQ(Wallet("AJD"), "-25.00");
  // An amount that is no number adjusts by 0, after a warning.
  res = BalanceAdj("currency/fund", kHeader + "AJD,,abc,,\n");
  EXPECT_EQ(res.body, R"({"error":0,"data":{"imported":1}})");
  EXPECT_EQ(Moves("AJD").back(), "FUND|0.00|ops1|ops1 CREDITED $0.00 into wallet AJD|CREDIT");

  // Units: kWh truncated to whole watt-hours; a debit negates, also a negative amount.
  res = BalanceAdj("units/fund", kHeader + "AJU,,1.23456,,\n");
  EXPECT_EQ(res.body, R"({"error":0,"data":{"imported":1}})");
  res = BalanceAdj("unitwallet/debit", kHeader + "AJU,,2.5,,\nAJU,,-2.5,,\nAJU,,NaN,,\n");
  EXPECT_EQ(res.body, R"({"error":0,"data":{"imported":3}})");
  EXPECT_EQ(Trans("AJU"),
            (Lines{"CREDIT|USD|APPROVED||0|0.00|0.00|0.00|1234|1234|kWh|api|ops1|LU|MU",
                   "DEBIT|USD|APPROVED||0|0.00|0.00|0.00|-2500|-2500|kWh|api|ops1|LU|MU",
                   "DEBIT|USD|APPROVED||0|0.00|0.00|0.00|2500|2500|kWh|api|ops1|LU|MU",
                   "DEBIT|USD|APPROVED||0|0.00|0.00|0.00|0|0|kWh|api|ops1|LU|MU"}));
  EXPECT_EQ(UnitMoves("AJU"), (Lines{"ADJ|1.234|kWh|ops1|1234", "ADJ|-2.5|kWh|ops1|-2500",
                                     "ADJ|2.5|kWh|ops1|2500", "ADJ|0|kWh|ops1|0"}));
  EXPECT_EQ(UnitWallets("AJU"), (Lines{"kWh|1.234"}));
  // The unit notice of the fund (kWh as read, two decimals); the 0 kWh row finds no template.
  EXPECT_EQ(Sms("AJU"),
            (Lines{"e2e_adj|15550004|ops1|SEND|notify|Adjusted 1.23 kWh on AJU, wallet 1.23",
                   "e2e_adj|15550004|ops1|SEND|notify|Adjusted -2.50 kWh on AJU, wallet 1.23",
                   "e2e_adj|15550004|ops1|SEND|notify|Adjusted 2.50 kWh on AJU, wallet 1.23"}));

  // No meter: "unassigned" rows; the "kWh" wallet is resynced whatever the meter's units.
  res = BalanceAdj("units/fund", kHeader + "AJN,,5,,\nAJW,,3,,\n");
  EXPECT_EQ(res.body, R"({"error":0,"data":{"imported":2}})");
  EXPECT_EQ(Trans("AJN"),
            (Lines{"CREDIT|USD|APPROVED||0|0.00|0.00|0.00|5000|5000|kWh|api|ops1|unassigned|"
                   "unassigned"}));
  EXPECT_EQ(UnitWallets("AJN"), (Lines{"kWh|5"}));
  // The notice reads the balance of the meter's own units, made empty on that first read.
  EXPECT_EQ(UnitWallets("AJW"), (Lines{"kVAh|0", "kWh|3"}));

  // Refusals and failing rows write nothing.
  struct Case {
    std::string target, body;
    std::string answer;
  };
  const std::string kind =
      R"({"error":201,"error_message":"invalid adjustment type given, only 'fund' and 'debit' allowed"})";
  const std::vector<Case> cases = {
      {"units/fund", kHeader + "AJU,,1,,\nAJU,,,,\n",
       R"({"error":300,"error_message":"failed importing unit wallet credit adjustments, error: error on line 3: amount column can not be blank"})"},
      {"currency/debit", kHeader + "AJD,,1,,\n,,1,,\n",
       R"({"error":300,"error_message":"failed importing currency wallet adjustments, error: account column can not be blank on line 3"})"},
      {"currency/fund", kHeader + "AJD,,1,,\nNOBODY,,1,,\n",
       R"({"error":300,"error_message":"failed importing currency wallet adjustments, error: invalid account or contract number given \"NOBODY\" for portal \"e2e_adj\" on line 3"})"},
      {"units/debit", "account,startdate,amounts,paid,payplan\nAJU,,1,,\n",
       R"({"error":300,"error_message":"failed importing unit wallet credit adjustments, error: failed to verify file header: column 3 header is not amount"})"},
      {"currency/fund", "account,startdate,amounts,paid,payplan\nAJD,,1,,\n",
       R"({"error":300,"error_message":"failed importing currency wallet adjustments, error: failed to parse file header: column 3 header is not amount"})"},
      {"currency/Fund", kHeader + "AJD,,1,,\n", kind},
      {"units", kHeader + "AJU,,1,,\n", kind},
      {"unitwallet/", kHeader + "AJU,,1,,\n", kind},
  };
  const std::string before = Counts();
  for (const auto& c : cases) {
    res = BalanceAdj(c.target, c.body);
    EXPECT_EQ(res.status, 400) << c.target << " " << c.body;
    EXPECT_EQ(res.body, c.answer) << c.target << " " << c.body;
  }
  EXPECT_EQ(Counts(), before);
}

TEST_F(AdjustE2E, WalletFileOfSeveralRuns) {
  // 1,200 customers funded twice, in different runs of rows; a told customer
  // in the first run and again, by its contract number, in the last.
  TestDb::Get().MustExec(
      "INSERT INTO customers (portal, account, name) SELECT 'e2e_adj', CONCAT('WR', seq), 'wr' "
      "FROM seq_1_to_1200;"
      "INSERT INTO customers (portal, account, contract, name, smsnotify, sms1) VALUES "
      "('e2e_adj', 'WRN', 'KWRN', 'wrn', 1, '15550099');"
      "INSERT INTO meters (portal, account, locid, serialnumber, amiwallet, units) VALUES "
      "('e2e_adj', 'WRN', 'LWRN', 'MWRN', 'currency', 'kWh')");
  std::string body = kHeader + "WR1,,2,,\nWRN,,5,,\n";
  for (int i = 2; i <= 1200; ++i) body += "WR" + std::to_string(i) + ",,2,,\n";
  for (int i = 1; i <= 1200; ++i) body += "WR" + std::to_string(i) + ",,2,,\n";
  body += "KWRN,,7,,\n";
  const std::string sums =
      "SELECT CONCAT_WS('/', (SELECT CONCAT_WS('/', COUNT(*), SUM(balance)) FROM wallet WHERE "
      "portal = 'e2e_adj' AND wallet LIKE 'WR%'), (SELECT CONCAT_WS('/', COUNT(*), SUM(balance)) "
      "FROM unitwallet WHERE portal = 'e2e_adj' AND account LIKE 'WR%'))";

  // Refused at the last row: nothing of the earlier runs stays.
  const std::string before = Counts();
  auto res = BalanceAdj("currency/fund", body + "NOBODY,,1,,\n");
  EXPECT_EQ(
      res.body,
      R"({"error":300,"error_message":"failed importing currency wallet adjustments, error: invalid account or contract number given \"NOBODY\" for portal \"e2e_adj\" on line 2404"})");
  res = BalanceAdj("units/debit", body + "WR5,,,,\n");
  EXPECT_EQ(
      res.body,
      R"({"error":300,"error_message":"failed importing unit wallet credit adjustments, error: error on line 2404: amount column can not be blank"})");
  EXPECT_EQ(Counts(), before);

  // Applied whole: every wallet resynced once all rows are written, so both
  // notices carry the balance after the file.
  res = BalanceAdj("currency/fund", body);
  EXPECT_EQ(res.body, R"({"error":0,"data":{"imported":2402}})");
  EXPECT_EQ(QueryValue(sums), "1201/4812.00/0");
  EXPECT_EQ(Sms("WRN"), (Lines{"e2e_adj|15550099|ops1|SEND|notify|Adjusted $5.00 on WRN, wallet "
                               "$12.00",
                               "e2e_adj|15550099|ops1|SEND|notify|Adjusted $7.00 on WRN, wallet "
                               "$12.00"}));
  res = BalanceAdj("units/fund", body);
  EXPECT_EQ(res.body, R"({"error":0,"data":{"imported":2402}})");
  EXPECT_EQ(QueryValue(sums), "1201/4812.00/1201/4812");
  EXPECT_EQ(UnitWallets("WRN"), (Lines{"kWh|12"}));
  EXPECT_EQ(Sms("WRN").size(), 4u);
  EXPECT_EQ(Sms("WRN").back(),
            "e2e_adj|15550099|ops1|SEND|notify|Adjusted 7.00 kWh on WRN, wallet $12.00");
}

TEST_F(AdjustE2E, NoticeRowsFollowTheCustomersFlags) {
  // The built-in caller: the SMS rows belong to the customer's portal, login kept.
  auto res = BalanceAdj("currency/fund", kHeader + "N1,,5,,\nN2,,6,,\nN3,,7,,\n", System());
  EXPECT_EQ(res.body, R"({"error":0,"data":{"imported":3}})");
  EXPECT_EQ(Sms("N1"),
            (Lines{"e2e_adj|15550011|system|SEND|notify|Adjusted $5.00 on N1, wallet $5.00",
                   "e2e_adj|15550012|system|SEND|notify|Adjusted $5.00 on N1, wallet "
                   "$5.00"}));
  EXPECT_EQ(Pushes("N1"), Lines{});
  EXPECT_EQ(Sms("N2"),
            (Lines{"e2e_adj|15550022|system|SEND|notify|Adjusted $6.00 on N2, wallet $6.00"}));
  EXPECT_EQ(Sms("N3"), Lines{});
  EXPECT_EQ(Pushes("N3"),
            (Lines{"SEND|Account wallet balance adjusted|Adjusted $7.00 on N3, wallet $7.00|0|"
                   "normal"}));
  // A unit adjustment of 0 kWh has no template: nothing is queued, the rows stand.
  const std::string sms_before = QueryValue("SELECT COUNT(*) FROM sms");
  res = BalanceAdj("units/fund", kHeader + "N1,,0,,\n");
  EXPECT_EQ(res.body, R"({"error":0,"data":{"imported":1}})");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM sms"), sms_before);
  EXPECT_EQ(UnitMoves("N1"), (Lines{"ADJ|0|kWh|ops1|0"}));
}

// A unit fund file of two runs of rows, its service killed (-9) once the
// file has committed, while it queues the customers' notices: every wallet
// already holds the sum of its movements, since the balances commit with the
// movements; nothing is left to repair at the next start.
TEST(UnitFileCrash, KilledAfterTheCommitLeavesNoWalletBehindItsMovements) {
  auto& db = TestDb::Get();
  const std::string portal = "e2e_ukill";
  SeedPortal(db, portal);
  SeedUser(db, portal, "ops1", "pw", "ops1-token", {"trinity"});
  constexpr int kAccounts = 1500;  // more than one run of rows
  db.MustExec(
      "INSERT INTO customers (portal, account, name, smsnotify, sms1) SELECT 'e2e_ukill', "
      "CONCAT('UK', seq), 'k', 1, CONCAT('1555', seq) FROM seq_1_to_" +
      std::to_string(kAccounts) +
      ";"
      "INSERT INTO meters (portal, account, locid, serialnumber, amiwallet, units) SELECT "
      "'e2e_ukill', CONCAT('UK', seq), CONCAT('LUK', seq), CONCAT('MUK', seq), 'currency', "
      "'kWh' FROM seq_1_to_" +
      std::to_string(kAccounts) +
      ";"
      "INSERT INTO content (portal, contentid, lang, content, comments) VALUES ('e2e_ukill', "
      "'smsunitwalladj', 'en', 'Adjusted [unit_amt] [units] on [account]', '');"
      // Earlier movements, so that a wallet left behind its movements shows.
      "INSERT INTO unitwalltrans (portal, account, type, `transaction`, amount, units, created, "
      "lastmod) SELECT 'e2e_ukill', CONCAT('UK', seq), 'ADJ', '1', 1.5, 'kWh', NOW(), NOW() "
      "FROM seq_1_to_" +
      std::to_string(kAccounts) +
      ";"
      "INSERT INTO unitwallet (portal, account, units, balance) SELECT 'e2e_ukill', "
      "CONCAT('UK', seq), 'kWh', 1.5 FROM seq_1_to_" +
      std::to_string(kAccounts));
  std::string body = kHeader;
  for (int i = 1; i <= kAccounts; ++i) body += "UK" + std::to_string(i) + ",,2,,\n";
  const std::string unequal =
      "SELECT COUNT(*) FROM (SELECT account, SUM(amount) AS total FROM unitwalltrans WHERE portal "
      "= 'e2e_ukill' GROUP BY account) m LEFT JOIN unitwallet w ON w.portal = 'e2e_ukill' AND "
      "w.account = m.account AND w.units = 'kWh' WHERE w.balance IS NULL OR w.balance <> m.total";
  Service svc;
  ASSERT_TRUE(svc.Start(db.params())) << svc.Stderr();

  // Another session holds the end of the SMS queue: the first notice, which
  // the service queues once the file has committed, waits there.
  auto holder = db.pool().Begin();
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->Query("SELECT uniq FROM sms FOR UPDATE"));
  auto file = std::async(std::launch::async, [&] {
    return Post(svc.port(), "/file-importer/balance-adj/units/fund?portal=" + portal, body,
                {User("ops1")});
  });
  bool waiting = false;
  for (int i = 0; i < 1200 && !waiting; ++i) {
    waiting = QueryValue("SELECT COUNT(*) FROM information_schema.processlist WHERE db = '" +
                         db.name() + "' AND info LIKE 'INSERT INTO sms%'") != "0";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(waiting) << svc.Stderr();
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM unitwalltrans WHERE portal = 'e2e_ukill' AND "
                       "login = 'ops1'"),
            std::to_string(kAccounts));
  EXPECT_EQ(QueryValue(unequal), "0");

  svc.Kill();
  ASSERT_TRUE((*holder)->Rollback());
  EXPECT_EQ(file.get().status, 0);  // no answer: the process was killed
  EXPECT_EQ(QueryValue(unequal), "0");
  EXPECT_EQ(QueryValue("SELECT SUM(balance) FROM unitwallet WHERE portal = 'e2e_ukill'"),
            std::to_string(kAccounts * 35 / 10));
}

// A customers import goes on beside a file whose transaction is open: the
// file's reads of its customers lock those rows alone, not the end of the
// portal's customers where the import puts its new accounts. The file's
// first notice is held at the end of the SMS queue, so its transaction stays
// open (its customers locked) while the import runs. No lock wait is
// allowed: the import may neither wait nor be refused.
TEST(FileLocks, CustomersImportBesideAnOpenFile) {
  auto& db = TestDb::Get();
  const std::string portal = "e2e_flock";
  SeedPortal(db, portal);
  SeedUser(db, portal, "ops1", "pw", "ops1-token", {"bulkadj", "trinity"});
  // AF000001 takes no notices, the portal's last account AF000005 does.
  db.MustExec(
      "INSERT INTO customers (portal, account, name, smsnotify, sms1) SELECT 'e2e_flock', "
      "CONCAT('AF00000', seq), 'f', seq = 5, IF(seq = 5, '15550501', '') FROM seq_1_to_5;"
      "INSERT INTO arrearstype (portal, arrearstype, description, coa, selectable) VALUES "
      "('e2e_flock', 'Electric', 'electricity', '4400', 1);"
      "INSERT INTO content (portal, contentid, lang, content, comments) VALUES "
      "('e2e_flock', 'smscurrwalladj', 'en', 'Adjusted [amount] on [account]', ''),"
      "('e2e_flock', 'smsarrearsissue', 'en', 'Arrears on [account]', '')");
  ServiceOptions o;
  o.extra_toml = "[portals.e2e_flock]\ntrans_adj_arrears_coa = 4400\n";
  Service svc;
  ASSERT_TRUE(svc.Start(db.params(), o)) << svc.Stderr();

  struct Case {
    std::string name, target, file;
  };
  const Case cases[] = {
      // A new arrear on the first account, then a fund (a new wallet) of the last.
      {"adjustment file", "/transactions/adjust?portal=" + portal,
       kHeader + "AF000001,2024-01-15T00:00:00Z,-40,,monthly\nAF000005,,25,,\n"},
      {"arrears file", "/file-importer/balance-adj/arrears?portal=" + portal,
       kHeader + "AF000001,2024-01-15,40,,monthly\nAF000005,2024-01-15,40,,monthly\n"},
  };
  int contract = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New accounts are numbered after the portal's last one.
    db.MustExec(
        "DELETE FROM numbers WHERE tbl = 'customers';"
        "INSERT INTO numbers (tbl, pre, num, len) SELECT 'customers', 'AF', COUNT(*), 6 FROM "
        "customers WHERE portal = 'e2e_flock'");
    auto holder = db.pool().Begin();
    ASSERT_TRUE(holder);
    ASSERT_TRUE((*holder)->Query("SELECT uniq FROM sms FOR UPDATE"));
    auto file = std::async(std::launch::async,
                           [&] { return Post(svc.port(), c.target, c.file, {User("ops1")}); });
    bool held = false;
    for (int i = 0; i < 1200 && !held; ++i) {
      held = QueryValue("SELECT COUNT(*) FROM information_schema.processlist WHERE db = '" +
                        db.name() + "' AND info LIKE 'INSERT INTO sms%'") != "0";
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(held) << svc.Stderr();

    const std::string row = "KF" + std::to_string(++contract) +
                            ",Fay Lane,555-0100,,555-0100,,f@x.org,1 Main St,,Town,ST,12345,"
                            "unassigned,unassigned\n";
    auto import = std::async(std::launch::async, [&] {
      return Post(svc.port(), "/file-importer/trinity/import?portal=" + portal + "&table=customers",
                  "contract,name,phone1,phone2,sms1,sms2,email,address1,address2,city,state,"
                  "postalcode,locname,serialnum\n" +
                      row,
                  {User("ops1")});
    });
    // Until the import answers (within a minute), or a second transaction
    // of this database waits for a lock (the file's own waits at the SMS
    // queue). The server refreshes innodb_trx every 0.1 s: looked at no
    // more often.
    const std::string waits =
        "SELECT COUNT(*) FROM information_schema.innodb_trx t JOIN "
        "information_schema.processlist p ON p.id = t.trx_mysql_thread_id WHERE t.trx_state = "
        "'LOCK WAIT' AND p.db = '" +
        db.name() + "'";
    int waiting = 1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool answered = false;
    while (!(answered =
                 import.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) &&
           std::chrono::steady_clock::now() < until) {
      const std::string seen = QueryValue(waits);
      waiting = seen.empty() || seen[0] == '<' ? 1 : std::stoi(seen);
      if (waiting > 1) break;
    }
    EXPECT_EQ(waiting, 1) << "the import waits for a lock the open file holds";
    ASSERT_TRUE(answered || waiting > 1) << "the import did not answer within a minute";
    ASSERT_TRUE((*holder)->Rollback());
    const HttpResult imported = import.get();
    EXPECT_EQ(imported.status, 200) << imported.body;
    EXPECT_NE(imported.body.find(R"("error":0)"), std::string::npos) << imported.body;
    const HttpResult applied = file.get();
    EXPECT_EQ(applied.status, 200) << applied.body;
  }
  EXPECT_EQ(QueryLines("SELECT account FROM customers WHERE portal = 'e2e_flock' AND contract "
                       "LIKE 'KF%' ORDER BY account"),
            (Lines{"AF000006", "AF000007"}));
}

}  // namespace
