// Money under contention, over HTTP against the running service: a reversal
// whose transaction the database ends stores nothing; one that meets a
// deadlock runs again and is stored once; many requests at once on one seller,
// one wallet or one vendor group are all applied, with exact balances; two
// identical connector answers at once are applied once. The test client never
// retries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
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
using namespace std::chrono_literals;
using Header = std::pair<std::string, std::string>;

Header Token(const std::string& login) {
  return {"Authorization", "token " + login + ":" + login + "-token"};
}

std::string ReverseBody(const std::string& portal, int id) {
  return R"({"portal":")" + portal + R"(","id":)" + std::to_string(id) +
         R"(,"life_note":"wrong meter"})";
}

// Runs n requests at once (released together) and gives their answers.
std::vector<HttpResult> AtOnce(int n, const std::function<HttpResult(int)>& request) {
  std::vector<HttpResult> out(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      out[static_cast<size_t>(i)] = request(i);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  return out;
}

// The first answer that is not a 200 with error 0, or "" when all are.
std::string FirstFailure(const std::vector<HttpResult>& answers) {
  for (const auto& r : answers) {
    if (r.status != 200 || r.body.find(R"("error":0)") == std::string::npos) {
      return std::to_string(r.status) + " " + r.body + r.error;
    }
  }
  return "";
}

// Waits (bounded) until a connection of this test's database runs a statement
// that starts with `head`; gives its connection id, or 0.
int64_t WaitForStatement(const std::string& head) {
  const std::string sql =
      "SELECT IFNULL(MIN(id), 0) FROM information_schema.processlist WHERE db = '" +
      TestDb::Get().name() + "' AND info LIKE '" + head + "%'";
  for (int i = 0; i < 400; ++i) {
    const std::string id = QueryValue(sql);
    if (id != "0" && id.find('<') == std::string::npos) return std::stoll(id);
    std::this_thread::sleep_for(25ms);
  }
  return 0;
}

// The service's count of units of work run again, from its stop log.
std::string RetriesAtStop(Service& svc) {
  svc.Interrupt();
  EXPECT_EQ(svc.Wait(30000), 0) << svc.Stderr();
  const std::string log = svc.Stderr();
  const auto at = log.find(R"("retries":)");
  if (at == std::string::npos) return "<no count in the log>";
  const auto from = at + 10;
  return log.substr(from, log.find_first_not_of("0123456789", from) - from);
}

// A seller (cash1 of "Credit" group V1, owing 1000.00) and the sales to reverse.
void SeedSeller(TestDb& db, const std::string& portal) {
  SeedPortal(db, portal);
  SeedUser(db, portal, "boss", "pw", "boss-token");
  SeedUser(db, portal, "cash1", "pw", "cash1-token");
  db.MustExec("INSERT INTO vendors (portal, vendornumber, vendorname, vendmode) VALUES ('" +
              portal +
              "', 'V1', 'Credit group', 'Credit');"
              "UPDATE systemusers SET vendor = 1, vendornumber = 'V1' WHERE portal = '" +
              portal +
              "' AND login = 'cash1';"
              "INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) "
              "VALUES ('" +
              portal + "', 'cash1', 1000.00, 1, 'V1')");
}

// A cash sale by cash1 of `amount` to `account`: its row, a currency
// movement and a unit movement (1 kWh, no description) of the sale; the
// sale's own units column is left empty.
void SeedSale(TestDb& db, const std::string& portal, int id, const std::string& account,
              const std::string& amount) {
  const std::string uniq = std::to_string(id);
  db.MustExec(
      "INSERT INTO transactions (uniq, portal, login, account, created, type, amount, wh, "
      "vendornumber) VALUES (" +
      uniq + ", '" + portal + "', 'cash1', '" + account + "', '2021-08-16 10:00:00', 'cash', " +
      amount + ", 1000, 'V1');" + "INSERT INTO walltrans (portal, wallet, login, created, type, " +
      "`transaction`, amount, description) VALUES ('" + portal + "', '" + account +
      "', 'cash1', '2021-08-16 10:00:00', 'FUND', " + uniq + ", " + amount +
      ", '');"
      "INSERT INTO unitwalltrans (portal, account, login, type, `transaction`, amount, units, "
      "description, created, lastmod) VALUES ('" +
      portal + "', '" + account + "', 'cash1', 'ADJ', '" + uniq +
      "', 1, 'kWh', NULL, '2021-08-16 10:00:00', '2021-08-16 10:00:00')");
}

TEST(Contention, ReversalWhoseConnectionIsKilledStoresNothing) {
  auto& db = TestDb::Get();
  SeedSeller(db, "ct_k");
  SeedSale(db, "ct_k", 9101, "K1", "10.00");
  db.MustExec("INSERT INTO wallet (portal, wallet, balance) VALUES ('ct_k', 'K1', 10.00)");
  Service svc;
  ASSERT_TRUE(svc.Start(db.params())) << svc.Stderr();

  // Another session holds the customer's wallet; the reversal waits on it
  // half-way through, and its connection is killed there.
  auto holder = db.pool().Begin();
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->Query("SELECT uniq FROM wallet WHERE portal = 'ct_k' FOR UPDATE"));
  auto reversal = std::async(std::launch::async, [&svc] {
    return Post(svc.port(), "/transactions/reverse", ReverseBody("ct_k", 9101), {Token("boss")});
  });
  const int64_t waiting = WaitForStatement("SELECT COUNT(uniq) FROM wallet");
  ASSERT_NE(waiting, 0);
  ASSERT_TRUE(db.Exec("KILL CONNECTION " + std::to_string(waiting)));
  auto res = reversal.get();
  ASSERT_TRUE((*holder)->Rollback());

  // A connection lost under the work is the database's failure, not the caller's.
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, R"({"error":300,"error_message":"database unavailable, try again later"})");
  EXPECT_EQ(res.Header("Retry-After"), "5");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM transactions WHERE portal = 'ct_k'"), "1");
  EXPECT_EQ(QueryValue("SELECT substatus FROM transactions WHERE uniq = 9101"), "");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM life WHERE portal = 'ct_k'"), "0");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM walltrans WHERE portal = 'ct_k'"), "1");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM unitwalltrans WHERE portal = 'ct_k'"), "1");
  EXPECT_EQ(QueryValue("SELECT vendorbalance FROM vendorbalance WHERE portal = 'ct_k'"), "1000.00");

  // The service lives on: the same reversal now succeeds, once.
  auto again =
      Post(svc.port(), "/transactions/reverse", ReverseBody("ct_k", 9101), {Token("boss")});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(QueryValue("SELECT vendorbalance FROM vendorbalance WHERE portal = 'ct_k'"), "990.00");
}

TEST(Contention, ReversalMeetingADeadlockRunsAgainAndIsStoredOnce) {
  auto& db = TestDb::Get();
  SeedSeller(db, "ct_d");
  SeedSale(db, "ct_d", 9102, "D1", "10.00");
  db.MustExec("CREATE TABLE ct_heavy (i INT PRIMARY KEY)");
  Service svc;
  ASSERT_TRUE(svc.Start(db.params())) << svc.Stderr();

  // A second session, heavier than the reversal (so the server rolls the
  // reversal back), holds the seller's balance row, which the reversal locks
  // once it holds the sale, and then asks for the sale.
  auto other = db.pool().Begin();
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Exec("INSERT INTO ct_heavy SELECT seq FROM seq_1_to_2000"));
  ASSERT_TRUE((*other)->Exec(
      "UPDATE vendorbalance SET vendorbalance = vendorbalance WHERE portal = 'ct_d'"));
  auto reversal = std::async(std::launch::async, [&svc] {
    return Post(svc.port(), "/transactions/reverse", ReverseBody("ct_d", 9102), {Token("boss")});
  });
  ASSERT_NE(WaitForStatement("SELECT uniq FROM vendorbalance FORCE INDEX"), 0);
  ASSERT_TRUE((*other)->Query("SELECT uniq FROM transactions WHERE uniq = 9102 FOR UPDATE"));
  std::this_thread::sleep_for(200ms);  // the second run now waits for the sale
  ASSERT_TRUE((*other)->Rollback());
  auto res = reversal.get();

  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM transactions WHERE payinfo = '9102'"), "1");
  EXPECT_EQ(QueryValue("SELECT substatus FROM transactions WHERE uniq = 9102"), "REVERSED");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM life WHERE portal = 'ct_d'"), "1");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM walltrans WHERE portal = 'ct_d'"), "2");
  EXPECT_EQ(QueryValue("SELECT vendorbalance FROM vendorbalance WHERE portal = 'ct_d'"), "990.00");
  EXPECT_EQ(RetriesAtStop(svc), "1");
}

// 100 reversals at once of 100 sales by one seller to five customers: every
// one is answered 200 and stored whole, the seller's balance moves by exactly
// their sum, and every wallet holds the sum of its movements (the unit
// wallets of sales whose units column is empty included, one row each).
TEST(Contention, HundredReversalsOfOneSellerAllStoredWithExactBalances) {
  auto& db = TestDb::Get();
  SeedSeller(db, "ct_r");
  constexpr int kSales = 100, kFirst = 9200;
  for (int i = 0; i < kSales; ++i) {
    SeedSale(db, "ct_r", kFirst + i, "C" + std::to_string(i % 5), "0.30");
  }
  for (int a = 0; a < 5; ++a) {
    const std::string acct = "C" + std::to_string(a);
    db.MustExec(
        "INSERT INTO wallet (portal, wallet, balance) VALUES ('ct_r', '" + acct +
        "', 0);"
        "INSERT INTO walltrans (portal, wallet, type, `transaction`, amount, description, "
        "created) VALUES ('ct_r', '" +
        acct +
        "', 'FUND', 1, 100.00, '', '2021-08-01 10:00:00');"
        "INSERT INTO unitwalltrans (portal, account, type, `transaction`, amount, units, created, "
        "lastmod) VALUES ('ct_r', '" +
        acct + "', 'ADJ', '1', 50, 'kWh', '2021-08-01 10:00:00', '2021-08-01 10:00:00')");
  }
  Service svc;
  ASSERT_TRUE(svc.Start(db.params())) << svc.Stderr();

  auto answers = AtOnce(kSales, [&svc](int i) {
    return Post(svc.port(), "/transactions/reverse", ReverseBody("ct_r", kFirst + i),
                {Token("boss")});
  });
  int ok = 0;
  for (const auto& r : answers) ok += r.status == 200 ? 1 : 0;
  EXPECT_EQ(ok, kSales) << FirstFailure(answers);
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM transactions WHERE portal = 'ct_r' AND "
                       "type = 'REVERSAL'"),
            "100");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM transactions WHERE portal = 'ct_r' AND "
                       "substatus = 'REVERSED'"),
            "100");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM walltrans WHERE portal = 'ct_r' AND type = "
                       "'REVERSAL'"),
            "100");
  EXPECT_EQ(QueryValue("SELECT vendorbalance FROM vendorbalance WHERE portal = 'ct_r'"), "970.00");
  // Each customer: one currency wallet of 100.00, one kWh wallet of 50.
  EXPECT_EQ(QueryLines("SELECT CONCAT(w.wallet, ' ', w.balance, ' ', "
                       "(SELECT SUM(amount) FROM walltrans t WHERE t.portal = w.portal AND "
                       "t.wallet = w.wallet)) FROM wallet w WHERE portal = 'ct_r' ORDER BY wallet"),
            (std::vector<std::string>{"C0 100.00 100.00", "C1 100.00 100.00", "C2 100.00 100.00",
                                      "C3 100.00 100.00", "C4 100.00 100.00"}));
  EXPECT_EQ(
      QueryLines("SELECT CONCAT(account, ' ', units, ' ', balance) FROM unitwallet "
                 "WHERE portal = 'ct_r' ORDER BY account, units"),
      (std::vector<std::string>{"C0 kWh 50", "C1 kWh 50", "C2 kWh 50", "C3 kWh 50", "C4 kWh 50"}));
  std::printf("reversals run again after a deadlock: %s\n", RetriesAtStop(svc).c_str());
}

// 100 top-ups at once of one currency wallet: all answered 200, and the
// wallet holds the sum of its movements.
TEST(Contention, HundredTopUpsOfOneWalletAllApplied) {
  auto& db = TestDb::Get();
  SeedPortal(db, "ct_t");
  SeedUser(db, "ct_t", "imp", "pw", "imp-token", {"trinity"});
  db.MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('ct_t', 'T1', 'Tess');"
      "INSERT INTO wallet (portal, wallet, balance) VALUES ('ct_t', 'T1', 0)");
  Service svc;
  ASSERT_TRUE(svc.Start(db.params())) << svc.Stderr();

  constexpr int kTopUps = 100;
  auto answers = AtOnce(kTopUps, [&svc](int) {
    return Post(svc.port(), "/file-importer/balance-adj/currency/fund?portal=ct_t",
                "account,startdate,amount,paid,payplan\nT1,,1.25,,\n", {Token("imp")});
  });
  int ok = 0;
  for (const auto& r : answers) ok += r.status == 200 ? 1 : 0;
  EXPECT_EQ(ok, kTopUps) << FirstFailure(answers);
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM walltrans WHERE portal = 'ct_t'"), "100");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM transactions WHERE portal = 'ct_t'"), "100");
  EXPECT_EQ(QueryLines("SELECT CONCAT(balance, ' ', (SELECT SUM(amount) FROM walltrans WHERE "
                       "portal = 'ct_t')) FROM wallet WHERE portal = 'ct_t'"),
            (std::vector<std::string>{"125.00 125.00"}));
}

// The first top-ups of accounts without a wallet, many at once per account:
// each account ends with exactly one wallet row, holding the sum of its
// movements (the table has no unique key that would refuse a second row).
TEST(Contention, FirstTopUpsOfNewWalletsMakeOneWalletEach) {
  auto& db = TestDb::Get();
  SeedPortal(db, "ct_n");
  SeedUser(db, "ct_n", "imp", "pw", "imp-token", {"trinity"});
  db.MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('ct_n', 'N0', 'Nia'), "
      "('ct_n', 'N1', 'Ned'), ('ct_n', 'N2', 'Noor'), ('ct_n', 'N3', 'Nils')");
  Service svc;
  ASSERT_TRUE(svc.Start(db.params())) << svc.Stderr();

  constexpr int kTopUps = 80;
  auto answers = AtOnce(kTopUps, [&svc](int i) {
    return Post(svc.port(), "/file-importer/balance-adj/currency/fund?portal=ct_n",
                "account,startdate,amount,paid,payplan\nN" + std::to_string(i % 4) + ",,2.50,,\n",
                {Token("imp")});
  });
  int ok = 0;
  for (const auto& r : answers) ok += r.status == 200 ? 1 : 0;
  EXPECT_EQ(ok, kTopUps) << FirstFailure(answers);
  EXPECT_EQ(
      QueryLines("SELECT CONCAT(wallet, ' ', balance, ' ', (SELECT SUM(amount) FROM walltrans "
                 "t WHERE t.portal = w.portal AND t.wallet = w.wallet)) FROM wallet w "
                 "WHERE portal = 'ct_n' ORDER BY wallet"),
      (std::vector<std::string>{"N0 50.00 50.00", "N1 50.00 50.00", "N2 50.00 50.00",
                                "N3 50.00 50.00"}));
}

// Payments of an external "Credit" group at once with its conversion to
// "PrePaid": every request is answered 200; each payment is applied in the
// mode the group had when it got the group's lock, so the group row holds
// what the conversion gave it plus exactly the payments that came after it.
TEST(Contention, PaymentsRacingAVendModeConversion) {
  auto& db = TestDb::Get();
  SeedPortal(db, "ct_v");
  SeedUser(db, "ct_v", "clerk", "pw", "clerk-token");
  db.MustExec(
      "INSERT INTO vendors (portal, vendornumber, vendorname, vendmode, `external`) VALUES "
      "('ct_v', 'EX', 'External group', 'Credit', 1)");
  // ex1 administers the group: a "PrePaid" payment is booked through it.
  for (const char* login : {"ex1", "ex2", "ex3"}) {
    const std::string role = login == std::string("ex1") ? "VENDORADM" : "Cashier";
    db.MustExec(
        "INSERT INTO systemusers (portal, login, name, systemrole, active, vendor, vendornumber) "
        "VALUES ('ct_v', '" +
        std::string(login) + "', 'Cashier', '" + role +
        "', 1, 1, 'EX');"
        "INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) VALUES "
        "('ct_v', '" +
        login + "', 100.00, 0, 'EX')");
  }
  Service svc;
  ASSERT_TRUE(svc.Start(db.params())) << svc.Stderr();

  constexpr int kPayments = 29;
  auto answers = AtOnce(kPayments + 1, [&svc](int i) {
    if (i == kPayments / 2) {
      return Post(svc.port(), "/vendormgmt/change-vend-mode",
                  R"({"portal":"ct_v","vendor_number":"EX","new_vend_mode":"PrePaid","Balance":{)"
                  R"("current":{"amount":0,"currency":"USD"},"new":{"amount":100000,)"
                  R"("currency":"USD"},"outstanding":{"amount":20000,"currency":"USD"}}})",
                  {Token("clerk")});
    }
    return Post(svc.port(), "/vendormgmt/payment/receive?vendor_number=EX",
                R"({"portal":"ct_v","vendor_number":"EX","amount":1,"comment":"c"})",
                {Token("clerk")});
  });
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(FirstFailure({answers[i]}), "") << "request " << i;
  }
  EXPECT_EQ(QueryValue("SELECT vendmode FROM vendors WHERE portal = 'ct_v'"), "PrePaid");
  EXPECT_EQ(QueryLines("SELECT login FROM vendorbalance WHERE portal = 'ct_v'"),
            (std::vector<std::string>{"*"}));
  const std::string after = QueryValue(
      "SELECT IFNULL(SUM(amount), 0) FROM vendorpayments WHERE portal = 'ct_v' AND "
      "vendorlogin = '*' AND type = 'payment'");
  EXPECT_EQ(QueryValue("SELECT vendorbalance - 800.00 FROM vendorbalance WHERE portal = 'ct_v'"),
            after);
}

// A hundred reversals of the sales of two cashiers of one group, at once
// with conversions of that group between "Credit" and "PrePaid" one after the
// other: every reversal and every conversion is answered 200, and each
// reversal lands in the balance rows of the mode the group had when it got
// the group's lock. The audit notes tell that order (each writer records its
// note under the lock): the rows hold what the last conversion gave them,
// moved by exactly the reversals noted after it.
TEST(Contention, ReversalsRacingVendModeConversionsOfTheSellersGroup) {
  auto& db = TestDb::Get();
  SeedPortal(db, "ct_m");
  SeedUser(db, "ct_m", "boss", "pw", "boss-token");
  db.MustExec(
      "INSERT INTO vendors (portal, vendornumber, vendorname, vendmode) VALUES "
      "('ct_m', 'V1', 'Mixed group', 'Credit')");
  for (const std::string login : {"cash1", "cash2"}) {
    SeedUser(db, "ct_m", login, "pw", login + "-token");
    db.MustExec(
        "UPDATE systemusers SET vendor = 1, vendornumber = 'V1' WHERE portal = 'ct_m' "
        "AND login = '" +
        login +
        "';"
        "INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) "
        "VALUES ('ct_m', '" +
        login + "', 0, 1, 'V1')");
  }
  // Cash sales to one account each, 1.00 to 7.00, by cash1 and cash2 in turn.
  constexpr int kSales = 100, kFirst = 9400;
  db.MustExec(
      "INSERT INTO transactions (uniq, portal, login, account, created, type, amount, "
      "vendornumber) SELECT " +
      std::to_string(kFirst) +
      " + seq, 'ct_m', CONCAT('cash', 1 + seq % 2), CONCAT('M', seq), '2021-08-16 10:00:00', "
      "'cash', 1 + seq % 7, 'V1' FROM seq_0_to_" +
      std::to_string(kSales - 1));
  Service svc;
  ASSERT_TRUE(svc.Start(db.params())) << svc.Stderr();

  std::atomic<bool> go{false}, reversed{false};
  std::vector<HttpResult> conversions;
  std::thread converter([&] {
    while (!go.load()) std::this_thread::yield();
    // Each conversion waits for the one before it, so each is a real change.
    for (int i = 0; i < 200 && !(reversed.load() && conversions.size() >= 2); ++i) {
      conversions.push_back(Post(
          svc.port(), "/vendormgmt/change-vend-mode",
          i % 2 == 0
              ? R"({"portal":"ct_m","vendor_number":"V1","new_vend_mode":"PrePaid","Balance":{)"
                R"("current":{"amount":0,"currency":"USD"},"new":{"amount":100000,)"
                R"("currency":"USD"}}})"
              : R"({"portal":"ct_m","vendor_number":"V1","new_vend_mode":"PostPaid","Balance":{)"
                R"("current":{"amount":0,"currency":"USD"},"new":{"amount":10000,)"
                R"("currency":"USD"}}})",
          {Token("boss")}));
    }
  });
  go = true;
  auto answers = AtOnce(kSales, [&](int i) {
    return Post(svc.port(), "/transactions/reverse", ReverseBody("ct_m", kFirst + i),
                {Token("boss")});
  });
  reversed = true;
  converter.join();

  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(FirstFailure({answers[i]}), "") << "reversal " << i;
  }
  for (size_t i = 0; i < conversions.size(); ++i) {
    EXPECT_EQ(FirstFailure({conversions[i]}), "") << "conversion " << i;
  }
  std::printf("conversions during the reversals: %zu\n", conversions.size());
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM transactions WHERE portal = 'ct_m' AND "
                       "type = 'REVERSAL'"),
            "100");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM transactions WHERE portal = 'ct_m' AND "
                       "substatus = 'REVERSED'"),
            "100");

  // The sales reversed after the last conversion, per seller.
  const std::string last = QueryValue(
      "SELECT IFNULL(MAX(uniq), 0) FROM life WHERE portal = 'ct_m' AND "
      "lifeevent = 'vend-mode-change'");
  auto after = [&](const std::string& sellers) {
    return QueryValue(
        "SELECT IFNULL(SUM(t.amount), 0) FROM life l JOIN transactions t ON t.portal = l.portal "
        "AND t.account = l.account AND t.type = 'cash' WHERE l.portal = 'ct_m' AND "
        "l.lifeevent = 'REVERSAL' AND l.uniq > " +
        last + " AND t.login IN (" + sellers + ")");
  };
  if (QueryValue("SELECT vendmode FROM vendors WHERE portal = 'ct_m'") == "PrePaid") {
    // The group row: the conversion's 1,000.00, raised by each reversal after it.
    EXPECT_EQ(QueryLines("SELECT CONCAT(login, ' ', vendorbalance) FROM vendorbalance WHERE "
                         "portal = 'ct_m'"),
              (std::vector<std::string>{
                  "* " + QueryValue("SELECT 1000.00 + " + after("'cash1', 'cash2'"))}));
  } else {
    // The cashiers' rows: 0 from the conversion, each lowered by his sales reversed after it.
    EXPECT_EQ(
        QueryLines("SELECT CONCAT(login, ' ', vendorbalance) FROM vendorbalance WHERE "
                   "portal = 'ct_m' ORDER BY login"),
        (std::vector<std::string>{"cash1 " + QueryValue("SELECT 0.00 - " + after("'cash1'")),
                                  "cash2 " + QueryValue("SELECT 0.00 - " + after("'cash2'"))}));
  }
}

// Twenty connector answers, each posted twice at the same moment: each meter
// is connected, noted and read once.
TEST(Contention, DoubledCallbacksAreAppliedOnce) {
  auto& db = TestDb::Get();
  SeedPortal(db, "ct_c");
  constexpr int kMeters = 20;
  std::vector<std::string> bodies;
  for (int i = 0; i < kMeters; ++i) {
    char serial[16], uuid[40];
    std::snprintf(serial, sizeof serial, "CB%02d", i);
    std::snprintf(uuid, sizeof uuid, "6f1c2a3b-4d5e-4f60-8a7b-%012d", i);
    db.MustExec(
        "INSERT INTO meters (portal, serialnumber, locid, account, com, meterstate) VALUES "
        "('ct_c', '" +
        std::string(serial) +
        "', 'CL', 'unassigned', 'MultiSpeak', 'CONNECTING');"
        "INSERT INTO mq (portal, id, command, status, requestdatetime, reqid) VALUES ('ct_c', '" +
        serial + "', 'CONNECT', 'INPROGRESS', NOW(), '" + uuid + "')");
    bodies.push_back(R"({"uuid":")" + std::string(uuid) +
                     R"(","command":"CONNECT","result":"success","data":[{"serial_number":")" +
                     serial +
                     R"(","reading":12.5,"read_timestamp":"2021-08-16T10:00:00Z",)"
                     R"("meter_state":"connected"}]})");
  }
  // The seeded requests stay open until the answers come: the test
  // support's retention settings keep the start-up expiry pass off them.
  Service svc;
  ASSERT_TRUE(svc.Start(db.params())) << svc.Stderr();

  auto answers = AtOnce(2 * kMeters, [&](int i) {
    return Post(svc.port(), "/meters/ami-control/callback?portal=ct_c&source=ami",
                bodies[static_cast<size_t>(i / 2)]);
  });
  for (const auto& r : answers) EXPECT_EQ(r.status, 200) << r.body << r.error;
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM life WHERE portal = 'ct_c' AND lifeevent = "
                       "'connected'"),
            "20");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM meterreads WHERE portal = 'ct_c'"), "20");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM meters WHERE portal = 'ct_c' AND meterstate = "
                       "'CONNECTED'"),
            "20");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM mq WHERE portal = 'ct_c' AND status = 'DONE' AND "
                       "result = 'SUCCESS'"),
            "20");
}

}  // namespace
