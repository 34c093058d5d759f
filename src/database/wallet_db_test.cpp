#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "database/customers.h"
#include "database/transactions.h"
#include "database/wallet.h"
#include "db/transaction.h"
#include "support/db_fixture.h"
#include "support/seed.h"

namespace database {
namespace {

using testsupport::TestDb;

Customer CustomerOf(std::string portal, std::string account) {
  Customer c;
  c.Portal = std::move(portal);
  c.Account = std::move(account);
  return c;
}

std::string Scalar(TestDb& t, const std::string& sql) {
  auto row = t.pool().QueryRow(sql);
  if (!row) return "error: " + row.error().message();
  std::string v;
  if (!row->Scan(db::OrZero(v))) return "scan error";
  return v;
}

TEST(CurrencyWallet, GetOrCreateThenStoredBalance) {
  auto& t = TestDb::Get();
  testsupport::SeedPortal(t, "cw_get", "JMD");
  const Customer c = CustomerOf("cw_get", "A1");
  auto first = GetCurrencyWalletOfCustomer(t.pool(), c);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Balance, currency::Money(0, "JMD"));
  t.MustExec("UPDATE wallet SET balance = 12.34 WHERE portal = 'cw_get' AND wallet = 'A1'");
  auto second = GetCurrencyWalletOfCustomer(t.pool(), c);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Balance, currency::Money(1234, "JMD"));
  EXPECT_EQ(Scalar(t, "SELECT COUNT(*) FROM wallet WHERE portal = 'cw_get'"), "1");
}

// A resync makes the stored balance the exact sum of the movements, whatever
// the wallet rows were; lastmod is kept; no movement fails and changes nothing.
TEST(CurrencyWallet, ResyncCases) {
  auto& t = TestDb::Get();
  testsupport::AllowWalletDuplicates(t);  // the two rows of R3
  struct Case {
    const char* account;
    int wallet_rows;
    const char* movements;  // amounts, "" for none
    const char* want;       // balances of the rows after, joined by '|'; "" when it fails
  };
  const Case cases[] = {
      {"R1", 1, "25.00,-10.00,0.50", "15.50"},
      {"R2", 0, "0.10,0.20", "0.30"},
      {"R3", 2, "1.01,1.01,1.01", "3.03|3.03"},
      {"R4", 1, "", ""},
  };
  for (const Case& k : cases) {
    const std::string acct = k.account;
    for (int i = 0; i < k.wallet_rows; ++i) {
      t.MustExec("INSERT INTO wallet (portal, wallet, balance, lastmod) VALUES ('cw_sync', '" +
                 acct + "', 99.99, '2020-01-01 00:00:00')");
    }
    std::string list = k.movements;
    size_t from = 0;
    while (!list.empty() && from <= list.size()) {
      const size_t comma = list.find(',', from);
      const std::string amount =
          list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      t.MustExec(
          "INSERT INTO walltrans (portal, wallet, type, amount, created) VALUES ('cw_sync', '" +
          acct + "', 'FUND', " + amount + ", NOW())");
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    auto st = SyncCurrencyWallet(t.pool(), "cw_sync", acct);
    const std::string balances = Scalar(t,
                                        "SELECT GROUP_CONCAT(balance SEPARATOR '|') FROM wallet "
                                        "WHERE portal = 'cw_sync' AND wallet = '" +
                                            acct + "'");
    if (std::string(k.want).empty()) {
      ASSERT_FALSE(st) << acct;
      EXPECT_EQ(st.error().message().rfind("pfaile to sync currency wallets: ", 0), 0u)
          << st.error().message();
      EXPECT_EQ(balances, "99.99") << acct;
      continue;
    }
    ASSERT_TRUE(st) << acct << ": " << st.error().message();
    EXPECT_EQ(balances, k.want) << acct;
    if (k.wallet_rows > 0) {
      EXPECT_EQ(Scalar(t,
                       "SELECT CAST(MIN(lastmod) AS CHAR) FROM wallet WHERE portal = 'cw_sync' AND "
                       "wallet = '" +
                           acct + "'"),
                "2020-01-01 00:00:00");
    }
  }
}

TEST(CurrencyWallet, AsOfAndPositiveList) {
  auto& t = TestDb::Get();
  testsupport::SeedPortal(t, "cw_asof", "USD");
  t.MustExec(
      "INSERT INTO walltrans (portal, wallet, type, amount, created) VALUES "
      "('cw_asof', 'A1', 'FUND', 10.00, '2021-05-01 10:00:00'),"
      "('cw_asof', 'A1', 'SPEND', -2.50, '2021-05-02 10:00:00'),"
      "('cw_asof', 'A1', 'FUND', 100.00, '2021-05-03 10:00:00');"
      "INSERT INTO wallet (portal, wallet, balance) VALUES ('cw_asof', 'A1', 7.50), "
      "('cw_asof', 'Z0', 0), ('cw_asof', 'N1', -1), ('cw_other', 'X', 5)");
  const Customer c = CustomerOf("cw_asof", "A1");
  auto at = GetCurrencyWalletOfCustomerUntilDate(t.pool(), c,
                                                 *core::ParseRFC3339("2021-05-02T10:00:00Z"));
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ(at->Balance, currency::Money(750, "USD")) << "a movement exactly at the end counts";
  auto before = GetCurrencyWalletOfCustomerUntilDate(t.pool(), c,
                                                     *core::ParseRFC3339("2021-01-01T00:00:00Z"));
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(before->Balance, currency::Money(0, "USD"));
  auto positive = GetPositiveCurrencyWallets(t.pool(), "cw_asof");
  ASSERT_TRUE(positive) << positive.error().message();
  ASSERT_EQ(positive->size(), 1u);
  EXPECT_EQ((*positive)[0].Wallet + " " + (*positive)[0].Balance.Display(), "A1 $7.50");
}

TEST(CurrencyWallet, MovementsOfATransaction) {
  auto& t = TestDb::Get();
  testsupport::SeedPortal(t, "cw_tx", "USD");
  WallTran m;
  m.Portal = "cw_tx";
  m.Wallet = "A1";
  m.Login = "bob";
  m.Type = "FUND";
  m.Transaction = 777001;
  m.Amount = currency::Money(-1250, "USD");
  m.Desc = "refund";
  m.Created = *core::ParseRFC3339("2021-05-01T10:00:00Z");
  ASSERT_TRUE(InsertNewWallTrans(t.pool(), m));
  t.MustExec(
      "INSERT INTO walltrans (portal, wallet, `transaction`, amount) VALUES ('cw_tx', 'A1', "
      "777001, NULL)");
  Transaction tr;
  tr.Uniq = 777001;
  tr.Portal = "cw_tx";
  auto list = WallTransForTransaction(t.pool(), tr);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Amount, currency::Money(-1250, "USD"));
  EXPECT_EQ((*list)[0].Desc + (*list)[0].Login, "refundbob");
  EXPECT_TRUE(core::IsZeroTime((*list)[0].LastMod));
  EXPECT_EQ((*list)[1].Amount, currency::Money(0, "USD")) << "a NULL amount counts as 0";
}

// Movements written and resynced by many threads at once, against one wallet:
// after the last resync the stored balance is the exact sum.
TEST(CurrencyWallet, ConcurrentMovementsAndResyncsKeepTheSum) {
  auto& t = TestDb::Get();
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&t, i] {
      // One movement per thread, made whole at once: filled field by field in
      // the loop, g++ -O3 warns that the strings may be read uninitialised.
      const WallTran m{.Portal = "cw_race",
                       .Wallet = "A1",
                       .Type = "FUND",
                       .Amount = currency::Money(101 + i, "USD")};
      for (int j = 0; j < kEach; ++j) {
        auto done = database::InTx(t.pool(), [&](db::Tx& tx) -> core::Status {
          if (auto st = InsertNewWallTrans(tx, m); !st) return st;
          return SyncCurrencyWalletTx(tx, "cw_race", "A1");
        });
        // A deadlock between two first resyncs is the database's refusal; retry it.
        if (!done) --j;
      }
    });
  }
  for (auto& th : threads) th.join();
  int64_t want = 0;
  for (int i = 0; i < kThreads; ++i) want += (101 + i) * kEach;
  EXPECT_EQ(Scalar(t, "SELECT balance FROM wallet WHERE portal = 'cw_race' AND wallet = 'A1'"),
            std::to_string(want / 100) + "." + std::to_string(want % 100));
  EXPECT_EQ(Scalar(t, "SELECT COUNT(*) FROM wallet WHERE portal = 'cw_race'"), "1");
}

// The migration to one row per wallet, on a table holding duplicates (also
// ones that differ only in letter case, as the key compares them): the oldest
// row of each wallet stays with the sum of the wallet's movements (its own
// balance when there are none), the others go, other wallets are untouched;
// applied twice it changes nothing more, and a second row is refused. Then
// first top-ups of one new account from many transactions at once (the
// makers of the adjustment files and of the resync) leave one row that holds
// their sum.
TEST(CurrencyWallet, MigrationMergesDuplicatesAndMakersLeaveOneRow) {
  auto& t = TestDb::Get();
  testsupport::SeedPortal(t, "cw_mig", "USD");
  testsupport::AllowWalletDuplicates(t);
  t.MustExec(
      "INSERT INTO wallet (portal, wallet, balance, lastmod) VALUES "
      "('cw_mig', 'D1', 5, '2020-01-01 00:00:00'), ('cw_mig', 'D1', 6, NULL),"
      "('cw_mig', 'D1', 7, NULL), ('cw_mig', 'D2', 7, NULL), ('cw_mig', 'd3', 2, NULL),"
      "('cw_mig', 'D3', 3, NULL), ('cw_mig', 'D4', 4, NULL), ('cw_mig', 'D4', 1, NULL),"
      "('cw_other', 'D1', 8, NULL);"
      "INSERT INTO walltrans (portal, wallet, type, amount) VALUES "
      "('cw_mig', 'D1', 'FUND', 1.50), ('cw_mig', 'D1', 'SPEND', -0.25),"
      "('cw_mig', 'D3', 'FUND', 10), ('cw_mig', 'D2', 'FUND', 100)");
  std::ifstream in(testsupport::SourceDir() + "/schema/102_wallet_unique.sql");
  std::stringstream migration;
  migration << in.rdbuf();
  ASSERT_FALSE(migration.str().empty());
  ASSERT_TRUE(t.Exec(migration.str()));
  ASSERT_TRUE(t.Exec(migration.str()));
  auto rows = t.pool().Query(
      "SELECT CONCAT(portal, ' ', wallet, ' ', balance, ' ', IFNULL(lastmod, '-')) FROM wallet "
      "WHERE portal IN ('cw_mig', 'cw_other') ORDER BY uniq");
  ASSERT_TRUE(rows) << rows.error().message();
  std::string got;
  for (const auto& row : *rows) {
    std::string line;
    ASSERT_TRUE(row.Scan(line));
    got += line + ";";
  }
  EXPECT_EQ(got,
            "cw_mig D1 1.25 2020-01-01 00:00:00;cw_mig D2 7.00 -;cw_mig d3 10.00 -;"
            "cw_mig D4 4.00 -;cw_other D1 8.00 -;");
  auto dup = t.pool().Exec("INSERT INTO wallet (portal, wallet) VALUES ('cw_mig', 'd2')");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(db::IsDuplicateKey(dup.error())) << dup.error().message();

  // Each maker: a transaction at read committed that locks or makes the
  // wallet, writes a movement and resyncs, as a top-up does.
  constexpr int kMakers = 16;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kMakers);
  for (int i = 0; i < kMakers; ++i) {
    threads.emplace_back([&t, &errors, i] {
      const std::vector<std::string> accounts{"NEW"};
      auto done =
          db::InTx(t.pool(), db::Isolation::kReadCommitted, [&](db::Tx& tx) -> core::Status {
            if (auto st = i % 2 == 0 ? LockOrCreateCurrencyWallets(tx, "cw_mig", accounts)
                                     : LockCurrencyWalletRows(tx, "cw_mig", "NEW", true);
                !st) {
              return st;
            }
            if (auto r = tx.Exec("INSERT INTO walltrans (portal, wallet, type, amount) VALUES "
                                 "('cw_mig', 'NEW', 'FUND', 1)");
                !r) {
              return core::Fail(r.error());
            }
            return SyncCurrencyWalletsTx(tx, "cw_mig", accounts);
          });
      if (!done) errors[i] = done.error().error.message();
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(Scalar(t,
                   "SELECT CONCAT(COUNT(*), ' ', MIN(balance)) FROM wallet "
                   "WHERE portal = 'cw_mig' AND wallet = 'NEW'"),
            "1 16.00");
}

}  // namespace
}  // namespace database
