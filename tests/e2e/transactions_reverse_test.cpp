// POST "/transactions/reverse": reversal of a sale with every row that hangs
// on it, over HTTP against the running service and the real database.
#include <gtest/gtest.h>

#include <atomic>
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

// The data of a refused reversal.
const std::string kZeroData =
    R"("data":{"id":0,"account":"","type":"","original_created":"0001-01-01T00:00:00Z","amount":""}})";
// The whole body expected when a step inside the reversal fails. kZeroData ends with two closing
// braces, one for "data" and one for the outer object, so a text that ends with it needs no brace
// of its own. It must stay defined above this string, because both are built at start-up in the
// order they appear.
const std::string kTryAgain =
    R"({"error":300,"error_message":"failed to reverse the given transaction: an error occurred, please try again in a few minutes",)" +
    kZeroData;

// The service and its rows are set up once for the suite, so tests keep apart by using their own
// sale ids and accounts: 7001 with A1, 7010 with A4, 7020 and 7021 with A5, 7030 to 7032 with A6.
// A new test needs ids and accounts of its own, since several checks count every row of an
// account.
class ReverseE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, "rev_p");
    SeedPortal(db, "rev_q");
    // Each login gets the token "<login>-token", which User() rebuilds when it makes the header.
    // "nogrp" is missing from the vendor updates below, so it stays outside every vendor group.
    for (const char* login : {"boss", "admin", "cash1", "cash2", "cash3", "cash4", "nogrp"}) {
      SeedUser(db, "rev_p", login, "pw", std::string(login) + "-token");
    }
    SeedUser(db, "rev_q", "quser", "pw", "quser-token");
    // In the Credit group V1 the balance row belongs to a login, in the PrePaid groups V2 and V3
    // one row with login '*' serves the group. V3 exists apart from V2 so that the concurrent test
    // can move a balance that Balances() does not read. Both wallets of A1 start at 0 although
    // their movements sum to 112.50 and 51.8; only a recomputed balance can then pass the first
    // test.
    db.MustExec(
        "INSERT INTO vendors (portal, vendornumber, vendorname, vendmode) VALUES "
        "('rev_p', 'V1', 'Credit group', 'Credit'), ('rev_p', 'V2', 'PrePaid group', 'PrePaid'),"
        "('rev_p', 'V3', 'Second PrePaid group', 'PrePaid');"
        "UPDATE systemusers SET vendor = 1, vendornumber = 'V1' WHERE portal = 'rev_p' AND "
        "login IN ('cash1', 'cash3');"
        "UPDATE systemusers SET vendor = 1, vendornumber = 'V2' WHERE portal = 'rev_p' AND "
        "login = 'cash2';"
        "UPDATE systemusers SET vendor = 1, vendornumber = 'V3' WHERE portal = 'rev_p' AND "
        "login = 'cash4';"
        // cash3 has no balance row of its own.
        "INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) VALUES "
        "('rev_p', 'cash1', 100.00, 3, 'V1'), ('rev_p', '*', 200.00, 4, 'V2'),"
        "('rev_p', '*', 50.00, 1, 'V3');"
        // The sale with dependent rows, and its customer's wallets with stale balances.
        "INSERT INTO transactions (uniq, portal, login, account, locid, serialnumber, created, "
        "type, source, status, ststoken, amount, arrears, other, services, levy, bt1amt, bt1wh, "
        "wh, units, vendornumber, vendortrans, ccnum, checknum) VALUES "
        "(7001, 'rev_p', 'cash1', 'A1', 'L1', 'S1', '2021-08-16 10:00:00', 'cash', 'pos', 'OK', "
        "'1234567890', 10.00, 2.00, 1.00, 8.00, -0.50, 8.00, 1500, 1500, 'kWh', 'V1', 1, 'CC9', "
        "55);"
        "INSERT INTO gl (portal, login, account, created, source, `transaction`, coa, debit, "
        "credit, description, batch, vendornumber) VALUES "
        "('rev_p', 'cash1', 'A1', '2021-08-16 10:00:00', 'pos', '7001', '1010', 12.00, 0, 'sale', "
        "3, 'V1'),"
        "('rev_p', 'cash1', 'A1', '2021-08-16 10:00:00', 'pos', '7001', '4000', 0, 12.00, 'sale', "
        "3, 'V1');"
        "INSERT INTO specialarrears (portal, account, serialnumber, arrearsid, created, "
        "`transaction`, arrearstype, payplan, amount, comment, login, mgmtfeeable) VALUES "
        "('rev_p', 'A1', 'S1', 4, '2021-08-16 10:00:00', 7001, 'CIStransfer', 'payment', 30.00, "
        "'', 'cash1', 1),"
        "('rev_p', 'A1', 'S1', 5, '2021-08-16 10:00:00', 7001, 'CIStransfer', '100%', -30.00, "
        "'', 'cash1', 0);"
        "INSERT INTO walltrans (portal, wallet, login, created, type, source, status, "
        "`transaction`, amount, description) VALUES "
        "('rev_p', 'A1', 'cash1', '2021-08-16 10:00:00', 'SPEND', 'pos', 'OK', 7001, -7.50, ''),"
        "('rev_p', 'A1', 'cash1', '2021-08-16 10:00:00', 'FUND', 'pos', 'OK', 7001, 20.00, ''),"
        "('rev_p', 'A1', 'cash1', '2021-08-01 10:00:00', 'FUND', 'pos', 'OK', 6000, 100.00, '');"
        "INSERT INTO wallet (portal, wallet, balance) VALUES ('rev_p', 'A1', 0);"
        "INSERT INTO unitwalltrans (portal, account, login, type, `transaction`, amount, units, "
        "description, created, lastmod) VALUES "
        "('rev_p', 'A1', 'cash1', 'USE', '7001', -3.2, 'kWh', '', '2021-08-16 10:00:00', "
        "'2021-08-16 10:00:00'),"
        "('rev_p', 'A1', 'cash1', 'ADJ', '7001', 5, 'kWh', '', '2021-08-16 10:00:00', "
        "'2021-08-16 10:00:00'),"
        "('rev_p', 'A1', 'cash1', 'ADJ', '6000', 50, 'kWh', '', '2021-08-01 10:00:00', "
        "'2021-08-01 10:00:00');"
        "INSERT INTO unitwallet (portal, account, units, balance) VALUES ('rev_p', 'A1', 'kWh', 0);"
        // Sales without dependent rows.
        "INSERT INTO transactions (uniq, portal, login, account, created, type, amount, wh) VALUES "
        "(7002, 'rev_p', 'cash2', 'A2', '2021-08-16 11:00:00', 'cash', 10.00, 0),"
        "(7003, 'rev_p', 'cash1', 'A2', '2021-08-16 11:00:00', 'CC', 10.00, 0),"
        "(7004, 'rev_p', 'cash1', 'A3', '2021-08-16 11:00:00', 'cash', -5.00, -20),"
        "(7010, 'rev_p', 'cash4', 'A4', '2021-08-16 12:00:00', 'cash', 5.00, 0),"
        "(7020, 'rev_p', 'nogrp', 'A5', '2021-08-16 12:00:00', 'cash', 5.00, 0),"
        "(7021, 'rev_p', 'cash3', 'A5', '2021-08-16 12:00:00', 'cash', 5.00, 0),"
        "(7030, 'rev_p', 'cash1', 'A6', '2021-08-16 12:00:00', 'cash', 1.00, 0),"
        "(7031, 'rev_p', 'admin', 'A6', '2021-08-16 12:00:00', 'VC', 1.00, 0),"
        "(7032, 'rev_p', 'cash1', 'A6', '2021-08-16 12:00:00', 'arrears', 1.00, 0);"
        // Dependent rows of the sale whose reversal fails at the vendor balance.
        "INSERT INTO gl (portal, account, `transaction`, coa, debit) VALUES "
        "('rev_p', 'A5', '7020', '1010', 5.00), ('rev_p', 'A5', '7021', '1010', 5.00);"
        "INSERT INTO walltrans (portal, wallet, `transaction`, amount, created) VALUES "
        "('rev_p', 'A5', 7020, 5.00, '2021-08-16 12:00:00'),"
        "('rev_p', 'A5', 7021, 5.00, '2021-08-16 12:00:00')");
    svc_ = new Service();
    // opts_ outlives this call because User() reads the system token from it for later requests.
    ASSERT_TRUE(svc_->Start(db.params(), opts_)) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  // "system" is not one of the seeded users: its token comes from the service's options. Any other
  // login must have been seeded with the matching "-token" value, or the request is not
  // authorized.
  static Header User(const std::string& login) {
    if (login == "system") return {"Authorization", "token system:" + opts_.system_user_token};
    return {"Authorization", "token " + login + ":" + login + "-token"};
  }
  // "boss" is the default caller because it made none of the seeded sales, so the rule against
  // reversing one's own transactions does not get in the way of what a test is after.
  static HttpResult Reverse(const std::string& body, const std::string& login = "boss") {
    return Post(svc_->port(), "/transactions/reverse", body, {User(login)});
  }
  // The portal is set apart from the id, so a test can name a portal that the sale does not belong
  // to. The reason is filled in here; bodies that lack a field are written out by hand in
  // Refusals.
  static std::string Body(int id, const std::string& portal = "rev_p") {
    return R"({"portal":")" + portal + R"(","id":)" + std::to_string(id) +
           R"(,"life_note":"wrong meter"})";
  }
  // The rows of a query, each its one text column followed by ";".
  static std::string Lines(const std::string& sql) {
    // A failed query comes back as text in angle brackets, so the comparison in the test fails and
    // prints the database's message.
    auto rows = TestDb::Get().pool().Query(sql, {});
    if (!rows) return "<" + rows.error().message() + ">";
    std::string out;
    for (const auto& r : *rows) {
      std::string line;
      if (!r.Scan(line)) return "<scan>";
      // Two rows give "7020;7021;" and no rows give an empty string, so one comparison checks the
      // number, the order and the content of the rows.
      out += line + ";";
    }
    return out;
  }
  // A reversal row keeps the id of the sale it reverses in payinfo, and this is how the tests find
  // it. The result still carries the ";" of Lines(), which must be removed before it goes into
  // SQL; it is empty when the sale has no reversal.
  static std::string ReversalUniq(int id) {
    return Lines("SELECT uniq FROM transactions WHERE type = 'REVERSAL' AND payinfo = '" +
                 std::to_string(id) + "'");
  }
  // Gives one line for cash1 in V1 and one for '*' in V2, in that order. cash3 is also in V1 but
  // has no row, and V3 is left out.
  static std::string Balances() {
    return Lines(
        "SELECT CONCAT(login, ' ', vendorbalance, ' ', batchnum) FROM vendorbalance "
        "WHERE portal = 'rev_p' AND vendornumber IN ('V1', 'V2') ORDER BY vendornumber, login");
  }

  static Service* svc_;
  static ServiceOptions opts_;
};
Service* ReverseE2E::svc_ = nullptr;
ServiceOptions ReverseE2E::opts_;

// Follows one sale through every table. The dependent rows are found by the new row's uniq, not by
// the sale's. In that row the levy of -0.50 stays -0.50, as money becomes minus its absolute
// value, while source holds the seller "cash1" in place of "pos". CONCAT_WS drops a NULL together
// with its separator, which would shift the columns after it; ststoken therefore goes through
// IFNULL, and an empty place in the expected text means an empty string.
TEST_F(ReverseE2E, SaleWithEveryDependentRow) {
  auto res = Reverse(Body(7001));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"error":0,"data":{"id":7001,"account":"A1","type":"cash",)"
                      R"("original_created":"2021-08-16T10:00:00Z","amount":"$10.00"}})");
  std::string rev = ReversalUniq(7001);
  // Stops the test here if there is no reversal row: pop_back() on an empty string is undefined,
  // and the queries below would be malformed.
  ASSERT_FALSE(rev.empty());
  rev.pop_back();  // the ";"

  // The reversal row: money the negative of its absolute value, energy negated.
  EXPECT_EQ(Lines("SELECT CONCAT_WS('|', portal, login, account, locid, serialnumber, type, "
                  "substatus, source, status, IFNULL(ststoken, 'NULL'), amount, arrears, other, "
                  "services, levy, bt1amt, bt1wh, wh, paid, units, description, batchnum, "
                  "vendornumber, vendortrans, ccnum, checknum) FROM transactions WHERE uniq = " +
                  rev),
            "rev_p|boss|A1|L1|S1|REVERSAL|REVERSAL|cash1|OK||-10.00|-2.00|-1.00|-8.00|-0.50|"
            "-8.00|-1500|-1500|0.00|kWh|7001 cash $10.00 wrong meter|0||1|CC9|55;");
  // The sale is marked and its token blanked.
  EXPECT_EQ(Lines("SELECT CONCAT(substatus, '|', ststoken, '|', amount) FROM transactions "
                  "WHERE uniq = 7001"),
            "REVERSED|00000000000000000000|10.00;");
  // The leading "|" means that the login column is empty; the person who reversed appears only in
  // the description. The three sums are the sale's amount, arrears and other.
  EXPECT_EQ(Lines("SELECT CONCAT_WS('|', login, account, lifeevent, description) FROM life "
                  "WHERE portal = 'rev_p' AND account = 'A1'"),
            "|A1|REVERSAL|7001 cash $10.00/$2.00/$1.00 reversed by boss: wrong meter;");
  // Ledger legs with debit and credit swapped.
  EXPECT_EQ(Lines("SELECT CONCAT_WS('|', login, account, source, coa, debit, credit, "
                  "description, batch, vendornumber) FROM gl WHERE `transaction` = '" +
                  rev + "' ORDER BY uniq"),
            "boss|A1|pos|1010|0.00|12.00|wrong meter|3|V1;"
            "boss|A1|pos|4000|12.00|0.00|wrong meter|3|V1;");
  // Arrears rows: always the negative of the absolute value.
  EXPECT_EQ(Lines("SELECT CONCAT_WS('|', arrearsid, arrearstype, payplan, amount, comment, "
                  "login, serialnumber, mgmtfeeable) FROM specialarrears WHERE `transaction` = " +
                  rev + " ORDER BY uniq"),
            "4|REVERSAL|payment|-30.00|wrong meter|boss|S1|1;"
            "5|REVERSAL|100%|-30.00|wrong meter|boss|S1|0;");
  // Wallet movements negated; both wallets resynced from their movements.
  EXPECT_EQ(Lines("SELECT CONCAT_WS('|', wallet, type, login, source, status, amount, "
                  "description) FROM walltrans WHERE `transaction` = " +
                  rev + " ORDER BY uniq"),
            "A1|REVERSAL|boss|pos|OK|7.50|wrong meter;A1|REVERSAL|boss|pos|OK|-20.00|wrong meter;");
  // Each movement changes its sign, unlike the arrears rows above: -3.2 becomes 3.2 and 5 becomes
  // -5.
  EXPECT_EQ(Lines("SELECT CONCAT_WS('|', account, type, login, amount, units, description) "
                  "FROM unitwalltrans WHERE `transaction` = '" +
                  rev + "' ORDER BY uniq"),
            "A1|REVERSAL|boss|3.2|kWh|wrong meter;A1|REVERSAL|boss|-5|kWh|wrong meter;");
  // The sum of all movements is -7.50 + 20.00 + 100.00 + 7.50 - 20.00 = 100.00. Adding only the
  // two reversal movements to the stale 0 would give -12.50.
  EXPECT_EQ(Lines("SELECT balance FROM wallet WHERE portal = 'rev_p' AND wallet = 'A1'"),
            "100.00;");
  // Likewise -3.2 + 5 + 50 + 3.2 - 5 = 50, where adding to the stale 0 would give -1.8.
  EXPECT_EQ(Lines("SELECT balance FROM unitwallet WHERE portal = 'rev_p' AND account = 'A1'"),
            "50;");
}

// The seller's group decides which balance moves and in which direction. PrePaid adds the sale's
// amount, 200.00 + 10.00 = 210.00; Credit subtracts it, 100.00 - (-5.00) = 105.00. The batch
// numbers 3 and 4 stay as they are.
TEST_F(ReverseE2E, VendorBalanceByVendMode) {
  struct Case {
    int id;
    std::string balances_after;  // cash1 of "Credit" group V1, then "*" of "PrePaid" group V2
  };
  const std::string before = Balances();
  // The cases expect absolute balances, so they mean nothing unless the test starts from exactly
  // these.
  ASSERT_EQ(before, "cash1 100.00 3;* 200.00 4;");
  // The order matters, as each case builds on the one before: 7003 still shows the 210.00 that
  // 7002 left.
  const Case cases[] = {
      {7002, "cash1 100.00 3;* 210.00 4;"},  // PrePaid: the group's funds come back
      {7003, "cash1 100.00 3;* 210.00 4;"},  // "CC" moves no balance
      {7004, "cash1 105.00 3;* 210.00 4;"},  // Credit: the owed balance less a -5.00 sale
  };
  for (const auto& c : cases) {
    auto res = Reverse(Body(c.id));
    EXPECT_EQ(res.status, 200) << c.id << " " << res.body;
    EXPECT_EQ(Balances(), c.balances_after) << c.id;
  }
  // Amounts of a negative sale: the money stays negative, the energy turns positive.
  EXPECT_EQ(Lines("SELECT CONCAT(amount, ' ', wh) FROM transactions WHERE type = 'REVERSAL' "
                  "AND payinfo = '7004'"),
            "-5.00 20;");
}

// Eight requests race for sale 7010, sold by cash4. One has to win, and the others must be told
// that the sale is already reversed.
TEST_F(ReverseE2E, OnlyOneOfConcurrentReversalsSucceeds) {
  constexpr int kRequests = 8;
  // Sized before the threads start, so each thread writes only its own element and needs no lock.
  std::vector<HttpResult> results(kRequests);
  std::vector<std::thread> threads;
  // Holds the threads back until all of them exist, so that the requests overlap instead of going
  // out as each thread is created.
  std::atomic<bool> go{false};
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Alternates two callers, neither of them the seller, so that no request is refused for any
      // reason but the race.
      results[i] = Reverse(Body(7010), i % 2 ? "boss" : "admin");
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& r : results) {
    if (r.status == 200) {
      ++ok;
      continue;
    }
    // The exact text matters: a loser that got the general "try again" answer of kTryAgain, for
    // instance after a lock failure, would fail here.
    EXPECT_EQ(r.body, R"({"error":300,"error_message":"failed to reverse the given transaction: )"
                      R"(reversal transactions and Reversed transactions can not be reversed",)" +
                          kZeroData);
  }
  // The counts below check the same in the database, where a second reversal would show even if
  // its answer were wrong. The V3 balance goes from 50.00 to 55.00; a second refund would make it
  // 60.00.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Lines("SELECT COUNT(*) FROM transactions WHERE payinfo = '7010'"), "1;");
  EXPECT_EQ(Lines("SELECT COUNT(*) FROM life WHERE portal = 'rev_p' AND account = 'A4'"), "1;");
  // The group's funds came back once.
  EXPECT_EQ(Lines("SELECT vendorbalance FROM vendorbalance WHERE portal = 'rev_p' AND "
                  "vendornumber = 'V3'"),
            "55.00;");
}

// Both sales have a ledger row and a wallet movement, so there are dependent rows that a half-done
// reversal could leave copies of.
TEST_F(ReverseE2E, AFailingStepLeavesNothingBehind) {
  // 7020: a seller outside every vendor group; 7021: a seller whose balance
  // row is missing. Both fail at the vendor balance, the last step.
  for (int id : {7020, 7021}) {
    auto res = Reverse(Body(id));
    EXPECT_EQ(res.status, 400) << id;
    EXPECT_EQ(res.body, kTryAgain) << id;
  }
  EXPECT_EQ(Lines("SELECT COUNT(*) FROM transactions WHERE payinfo IN ('7020', '7021')"), "0;");
  // substatus is appended to the id, so an unmarked sale reads "7020" and one still marked would
  // read "7020REVERSED".
  EXPECT_EQ(Lines("SELECT CONCAT(uniq, substatus) FROM transactions WHERE uniq IN (7020, 7021) "
                  "ORDER BY uniq"),
            "7020;7021;");
  EXPECT_EQ(Lines("SELECT COUNT(*) FROM life WHERE portal = 'rev_p' AND account = 'A5'"), "0;");
  // One seeded row for each of the two sales; a copy left by a failed reversal would raise the
  // count. The same holds for the wallet movements below.
  EXPECT_EQ(Lines("SELECT COUNT(*) FROM gl WHERE account = 'A5'"), "2;");
  EXPECT_EQ(Lines("SELECT COUNT(*) FROM walltrans WHERE wallet = 'A5'"), "2;");
}

// Wallet A7 holds 999,999,999,999.99 - 1.00, so undoing the -1.00 lands exactly on the limit. A8
// holds 999,999,999,999.99 - 0.99 - 1.00 + 1.00 = 999,999,999,999.00, and undoing its -1.00 would
// give 1,000,000,000,000.00, one cent past it. Both sales have the amount 0, so the balance of
// their seller's group does not change.
TEST_F(ReverseE2E, AReversalThatWouldTakeAWalletPastWhatItHoldsIsRefused) {
  // A balance is DECIMAL(14,2): a reversal whose negated movements land on
  // 999,999,999,999.99 is stored; one past it is refused, nothing stored.
  TestDb::Get().MustExec(
      "INSERT INTO transactions (uniq, portal, login, account, created, type, amount, wh) VALUES "
      "(7040, 'rev_p', 'cash2', 'A7', '2021-08-16 12:00:00', 'cash', 0, 0),"
      "(7041, 'rev_p', 'cash2', 'A8', '2021-08-16 12:00:00', 'cash', 0, 0);"
      "INSERT INTO walltrans (portal, wallet, `transaction`, amount, created) VALUES "
      "('rev_p', 'A7', 6001, 999999999999.99, '2021-08-01 12:00:00'),"
      "('rev_p', 'A7', 7040, -1.00, '2021-08-16 12:00:00'),"
      "('rev_p', 'A8', 6002, 999999999999.99, '2021-08-01 12:00:00'),"
      "('rev_p', 'A8', 6003, -0.99, '2021-08-02 12:00:00'),"
      "('rev_p', 'A8', 7041, -1.00, '2021-08-16 12:00:00'),"
      "('rev_p', 'A8', 6004, 1.00, '2021-08-03 12:00:00');"
      "INSERT INTO wallet (portal, wallet, balance) VALUES ('rev_p', 'A7', 999999999998.99), "
      "('rev_p', 'A8', 999999999999.00)");
  auto res = Reverse(Body(7040));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Lines("SELECT balance FROM wallet WHERE wallet = 'A7'"), "999999999999.99;");
  res = Reverse(Body(7041));
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(res.body,
            R"({"error":300,"error_message":"failed to reverse the given transaction: the )"
            R"(reversal would take a wallet past what a wallet holds: value out of range",)" +
                kZeroData);
  // The refusal must leave the old balance, not one clamped to the limit. The checks after it look
  // for the reversal row, the mark on the sale, the four seeded movements and the life entry.
  EXPECT_EQ(Lines("SELECT balance FROM wallet WHERE wallet = 'A8'"), "999999999999.00;");
  EXPECT_EQ(ReversalUniq(7041), "");
  EXPECT_EQ(Lines("SELECT CONCAT(uniq, substatus) FROM transactions WHERE uniq = 7041"), "7041;");
  EXPECT_EQ(Lines("SELECT COUNT(*) FROM walltrans WHERE wallet = 'A8'"), "4;");
  EXPECT_EQ(Lines("SELECT COUNT(*) FROM life WHERE portal = 'rev_p' AND account = 'A8'"), "0;");
}

// Each case breaks one rule and compares the whole answer. Sale 7030 was sold by cash1, 7031 by
// admin, and 7032 by cash1 with the type "arrears".
TEST_F(ReverseE2E, Refusals) {
  const std::string bad_body =
      R"({"error":300,"error_message":"failed to read POST body, possible malformatted JSON"})";
  const std::string bad_portal = R"({"error":201,"error_message":"invalid or missing portal"})";
  // Builds the answer of a reversal refused once its input was accepted, which carries the zeroed
  // data. Answers to a bad body, portal, id or reason have no "data", so those cases spell out
  // their text.
  auto refused = [](const std::string& text) {
    return R"({"error":300,"error_message":"failed to reverse the given transaction: )" + text +
           "\"," + kZeroData;
  };
  struct Case {
    std::string body;
    std::string login;
    int status;
    std::string answer;
  };
  // The bodies pass one more check each time: JSON, then portal, then id, then reason, so "{}" is
  // answered for its portal although it lacks everything. An id given as a string counts as a
  // malformed body. An id of -5 is not taken for a missing one; it gets as far as the lookup and
  // fails there.
  const Case cases[] = {
      {"", "boss", 400, bad_body},
      {"{", "boss", 400, bad_body},
      {R"({"portal":"rev_p","id":"7030","life_note":"x"})", "boss", 400, bad_body},
      {"{}", "boss", 400, bad_portal},
      {R"({"portal":"nowhere","id":7030,"life_note":"x"})", "system", 400, bad_portal},
      {R"({"portal":"rev_p","life_note":"x"})", "boss", 400,
       R"({"error":201,"error_message":"no or invalid transaction ID given for reversal"})"},
      {R"({"portal":"rev_p","id":7030})", "boss", 400,
       R"({"error":201,"error_message":"a reversal reason must be provided"})"},
      {R"({"portal":"rev_p","id":-5,"life_note":"x"})", "boss", 400,
       refused("failed to lookup transaction details: failed to get transaction details: sql: "
               "no rows in result set")},
      {Body(7030, "rev_q"), "system", 400, refused("portal does not match transaction record")},
      {Body(7030), "cash1", 400, refused("reversing ones own transactions is not allowed")},
      {Body(7032), "admin", 400, refused("arrears transactions can only be written off")},
      // A caller of another portal reverses in its own portal only.
      {Body(7030), "quser", 401,
       R"({"error":101,"error_message":"user quser not authorized to use this method"})"},
  };
  for (const auto& c : cases) {
    auto res = Reverse(c.body, c.login);
    EXPECT_EQ(res.status, c.status) << c.body << " by " << c.login;
    EXPECT_EQ(res.body, c.answer) << c.body << " by " << c.login;
  }
  // No refused attempt may have written a reversal row for 7030 or 7032.
  EXPECT_EQ(Lines("SELECT COUNT(*) FROM transactions WHERE payinfo IN ('7030', '7032')"), "0;");

  // "admin" may reverse its own sale; neither it nor its reversal row can be
  // reversed again.
  ASSERT_EQ(Reverse(Body(7031), "admin").status, 200);
  std::string rev = ReversalUniq(7031);
  ASSERT_FALSE(rev.empty());
  rev.pop_back();
  const std::string twice =
      refused("reversal transactions and Reversed transactions can not be reversed");
  EXPECT_EQ(Reverse(Body(7031)).body, twice);
  // Reverses the reversal row itself, by its own uniq. The call before it tries the sale that is
  // already marked; both get the same text.
  EXPECT_EQ(Reverse(Body(std::stoi(rev)), "system").body, twice);

  // The route takes only POST; this answer is plain text ending in a newline, not the JSON of the
  // other refusals.
  auto get = Get(svc_->port(), "/transactions/reverse", {User("boss")});
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Method GET is not allowed for this endpoint\n");
}

}  // namespace
