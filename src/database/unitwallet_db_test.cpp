/*
 * Runs the unit wallet functions against a real database and compares what they return and what
 * they leave in unitwallet and unitwalltrans. Each test works under a portal value of its own, so
 * the rows of one do not enter the sums of another. A test places rows with plain SQL, calls the
 * function under test, then reads the wallet back, often through UnitRows, which turns rows into
 * one comparable string. The unique index is the exception to this separation: dropping it affects
 * the whole table, and the migration test relies on the schema script to put it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "database/customers.h"
#include "database/meters.h"
#include "database/unitwallet.h"
#include "support/db_fixture.h"

namespace database {
namespace {

using testsupport::TestDb;

// A customer record with only its keys set.
Customer CustomerOf(std::string portal, std::string account) {
  Customer c;
  c.Portal = std::move(portal);
  c.Account = std::move(account);
  return c;
}

// The rows are inserted out of date order (1, 3, then 2 January), so a list sorted by insertion
// would fail. The newest row of all belongs to A2 and must not appear in the list of A1.
TEST(UnitWallet, MovementsNewestFirstWithLimit) {
  auto& t = TestDb::Get();
  t.MustExec(
      "INSERT INTO unitwalltrans (portal, account, login, type, `transaction`, amount, units, "
      "description, created, "
      "lastmod) VALUES "
      "('uw_list', 'A1', 'bob', 'ADJ', '11', 10.5, 'kWh', 'first', '2021-01-01 00:00:00', "
      "'2021-01-01 00:00:01'),"
      "('uw_list', 'A1', '', 'USE', '', -2.123456789, 'kWh', NULL, '2021-01-03 00:00:00', NULL),"
      "('uw_list', 'A1', 'bob', 'ADJ', '12', 1, 'kWh', 'second', '2021-01-02 00:00:00', "
      "'2021-01-02 00:00:00'),"
      "('uw_list', 'A2', 'bob', 'ADJ', '13', 5, 'kWh', 'other', '2021-01-04 00:00:00', '2021-01-04 "
      "00:00:00')");
  const Customer c = CustomerOf("uw_list", "A1");
  auto list = GetUnitWalletTransOfCustomer(t.pool(), c, 2);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  core::JsonWriter w;
  WriteUnitWalletTransList(w, *list);
  // The database assigns uniq, so the expected text takes it from the result and fixes all else.
  // In that text an empty login, an empty transaction and a NULL description leave their keys out,
  // while a NULL lastmod is still written, as year 1.
  const std::string uniq0 = std::to_string((*list)[0].Uniq),
                    uniq1 = std::to_string((*list)[1].Uniq);
  EXPECT_EQ(
      w.str(),
      R"([{"uniq":)" + uniq0 +
          R"(,"portal":"uw_list","account":"A1","type":"USE","amount":-2.123456789,"units":"kWh",)"
          R"("created":"2021-01-03T00:00:00Z","lastmod":"0001-01-01T00:00:00Z"},{"uniq":)" +
          uniq1 +
          R"(,"portal":"uw_list","account":"A1","login":"bob","type":"ADJ","transaction":"12",)"
          R"("amount":1,"units":"kWh","description":"second","created":"2021-01-02T00:00:00Z",)"
          R"("lastmod":"2021-01-02T00:00:00Z"}])");
  // A limit of 0 is a valid request that yields an empty list, and the writer turns that into
  // null, not [].
  auto none = GetUnitWalletTransOfCustomer(t.pool(), c, 0);
  ASSERT_TRUE(none);
  core::JsonWriter empty;
  WriteUnitWalletTransList(empty, *none);
  EXPECT_EQ(empty.str(), "null");
  // The largest unsigned limit must mean all three rows of A1; it would break if the value were
  // narrowed to a signed type on its way to the query.
  auto all = GetUnitWalletTransOfCustomer(t.pool(), c, UINT64_MAX);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 3u);
}

// The first call finds no wallet and has to create one, hence a real uniq with balance 0. The
// second must find that same row, shown by the equal uniq, and return the balance written in
// between without rounding.
TEST(UnitWallet, GetOrCreate) {
  auto& t = TestDb::Get();
  const Customer c = CustomerOf("uw_get", "A1");
  auto first = GetUnitWalletOfCustomer(t.pool(), c, "kWh");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_GT(first->Uniq, 0);
  EXPECT_EQ(first->Balance, 0);
  // Energy keeps every decimal.
  t.MustExec("UPDATE unitwallet SET balance = 8.123456789 WHERE portal = 'uw_get'");
  auto again = GetUnitWalletOfCustomer(t.pool(), c, "kWh");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Uniq, first->Uniq);
  EXPECT_EQ(again->Balance, 8.123456789);
}

// Gives the kWh rows of a wallet as balance@lastmod, oldest first and joined by a bar, with a dash
// for a NULL lastmod. Two rows of 99 thus read 99@2020-01-01 00:00:00|99@2020-01-01 00:00:00, so
// one comparison checks the number of rows, the balances and the dates. Errors come back as text
// too, which makes the caller's comparison fail and show the cause.
std::string UnitRows(TestDb& t, const std::string& portal, const std::string& account) {
  auto rows = t.pool().Query(
      "SELECT balance, IFNULL(lastmod, '-') FROM unitwallet WHERE portal = ? AND account = ? "
      "AND units = 'kWh' ORDER BY uniq",
      {portal, account});
  if (!rows) return "error: " + rows.error().message();
  std::string out;
  for (const auto& row : *rows) {
    double b = 0;
    std::string lastmod;
    if (!row.Scan(b, lastmod)) return "scan error";
    out += (out.empty() ? "" : "|") + core::JsonWriter::FormatDouble(b) + "@" + lastmod;
  }
  return out;
}

// Resync: duplicates removed, the sum exact, lastmod kept on a single row; a
// wallet without movements fails and keeps its row(s).
TEST(UnitWallet, ResyncCases) {
  auto& t = TestDb::Get();
  // Duplicate rows as a database from before the one-row key holds them.
  t.MustExec("DROP INDEX IF EXISTS unitwallet_wallet_unique ON unitwallet");
  struct Case {
    const char* account;
    // How many wallet rows exist before the resync, each with the wrong balance 99, so a row that
    // was not recomputed is easy to tell.
    int rows;
    std::vector<const char*> amounts;
    // The expected UnitRows text after the resync, also for the cases that fail.
    const char* want;
    bool ok;
  };
  // S1 has one row: 10.5 - 2.25 = 8.25 and its date stays. S2 has three rows that shrink to one
  // with 1.5 + 2.25 + 0.125 = 3.875 and no date. S3 has no row, so one is created. S4 and S5 have
  // no kWh movement and must keep their rows as they were, duplicates included.
  const Case cases[] = {
      {"S1", 1, {"10.5", "-2.25"}, "8.25@2020-01-01 00:00:00", true},
      {"S2", 3, {"1.5", "2.25", "0.125"}, "3.875@-", true},
      {"S3", 0, {"4"}, "4@-", true},
      {"S4", 1, {}, "99@2020-01-01 00:00:00", false},
      {"S5", 2, {}, "99@2020-01-01 00:00:00|99@2020-01-01 00:00:00", false},
  };
  for (const Case& k : cases) {
    const std::string acct = k.account;
    for (int i = 0; i < k.rows; ++i) {
      t.MustExec(
          "INSERT INTO unitwallet (portal, account, units, balance, lastmod) VALUES "
          "('uw_sync', '" +
          acct + "', 'kWh', 99, '2020-01-01 00:00:00')");
    }
    for (const char* a : k.amounts) {
      t.MustExec(
          "INSERT INTO unitwalltrans (portal, account, type, amount, units, created) VALUES "
          "('uw_sync', '" +
          acct + "', 'ADJ', " + a + ", 'kWh', NOW())");
    }
    // A movement of other units never counts.
    t.MustExec(
        "INSERT INTO unitwalltrans (portal, account, type, amount, units) VALUES "
        "('uw_sync', '" +
        acct + "', 'ADJ', 1000, 'm3')");
    auto st = SyncUnitWallet(t.pool(), "uw_sync", acct, "kWh");
    EXPECT_EQ(static_cast<bool>(st), k.ok) << acct;
    if (!st) {
      // rfind from position 0 tests for a prefix, so the underlying cause after the colon may
      // vary.
      EXPECT_EQ(st.error().message().rfind("failed to parse unit wallet trans information: ", 0),
                0u);
    }
    EXPECT_EQ(UnitRows(t, "uw_sync", acct), k.want) << acct;
  }
  // Sorted before comparing so that the test does not depend on the order of the query. S4 and S5
  // are absent because their only movements are in m3.
  auto accounts = AccountsWithUnitWallTrans(t.pool(), "uw_sync", "kWh");
  std::sort(accounts.begin(), accounts.end());
  EXPECT_EQ(accounts, (std::vector<std::string>{"S1", "S2", "S3"}));
  EXPECT_TRUE(AccountsWithUnitWallTrans(t.pool(), "uw_none", "kWh").empty());
}

// The resync of many accounts at once settles an account as the resync of it
// alone would, and leaves the cases that one handles (no movement, two
// rows) untouched for it.
TEST(UnitWallet, BulkResyncSettlesWhatTheSingleOneWould) {
  auto& t = TestDb::Get();
  t.MustExec(
      "INSERT INTO unitwallet (portal, account, units, balance, lastmod) VALUES "
      "('uw_bulk', 'B1', 'kWh', 99, '2020-01-01 00:00:00'), "
      "('uw_bulk', 'B3', 'kWh', 99, '2020-01-01 00:00:00');"
      "INSERT INTO unitwalltrans (portal, account, type, amount, units) VALUES "
      "('uw_bulk', 'B1', 'ADJ', 10.5, 'kWh'), ('uw_bulk', 'B1', 'ADJ', -2.25, 'kWh'), "
      "('uw_bulk', 'B2', 'ADJ', 0.1, 'kWh'), ('uw_bulk', 'B2', 'ADJ', 0.2, 'kWh'), "
      "('uw_bulk', 'B1', 'ADJ', 1000, 'm3'), ('uw_bulk', 'B3', 'ADJ', 1000, 'm3')");
  // The bulk resync in a transaction of its own, committed when it succeeds.
  auto bulk =
      [&t](const std::vector<std::string>& accounts) -> core::Result<std::vector<std::string>> {
    auto tx = t.pool().Begin();
    if (!tx) return core::Fail(tx.error());
    auto left = SyncUnitWalletsTx(**tx, "uw_bulk", accounts, "kWh");
    if (!left) {
      // The rollback's own status is dropped because the error worth reporting is the one already
      // held in left.
      static_cast<void>((*tx)->Rollback());
      return left;
    }
    if (auto st = (*tx)->Commit(); !st) return core::Fail(st.error());
    return left;
  };
  // B1 has a row and movements, B2 has movements but no row yet, and B3 has a row but movements in
  // m3 only. The first two are settled and B3 is handed back.
  auto left = bulk({"B1", "B2", "B3"});
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_EQ(*left, std::vector<std::string>{"B3"});
  EXPECT_EQ(UnitRows(t, "uw_bulk", "B1"), "8.25@2020-01-01 00:00:00");
  EXPECT_EQ(UnitRows(t, "uw_bulk", "B3"), "99@2020-01-01 00:00:00");
  // The sum as the resync of the account alone stores it, to the last bit.
  const std::string b2 = UnitRows(t, "uw_bulk", "B2");
  // The bulk result was read first, so this second resync would expose a different way of summing.
  // As doubles, 0.1 + 0.2 gives 0.30000000000000004, and both paths must store exactly that.
  ASSERT_TRUE(SyncUnitWallet(t.pool(), "uw_bulk", "B2", "kWh"));
  EXPECT_EQ(UnitRows(t, "uw_bulk", "B2"), b2);
  EXPECT_EQ(b2, "0.30000000000000004@-");

  // Without the one-row key (a database from before it) nothing is settled
  // in bulk and nothing changes: every account is the single resync's.
  t.MustExec("DROP INDEX IF EXISTS unitwallet_wallet_unique ON unitwallet");
  t.MustExec(
      "INSERT INTO unitwalltrans (portal, account, type, amount, units) VALUES "
      "('uw_bulk', 'B1', 'ADJ', 1, 'kWh')");
  // The new movement would bring B1 to 9.25, so a balance still at 8.25 shows that the failed call
  // wrote nothing.
  EXPECT_FALSE(bulk({"B1"}));
  EXPECT_EQ(UnitRows(t, "uw_bulk", "B1"), "8.25@2020-01-01 00:00:00");
}

TEST(UnitWallet, AsOfAndNewMovement) {
  auto& t = TestDb::Get();
  UnitWalletTrans m;
  m.Portal = "uw_asof";
  m.Account = "A1";
  m.Type = "ADJ";
  m.Units = "kWh";
  m.Amount = 12.346;
  m.Created = *core::ParseRFC3339("2021-05-01T10:00:00Z");
  // The movement is passed without a LastMod; the call must set it on the caller's object, which
  // the next check reads.
  ASSERT_TRUE(AddNewUnitWalletTrans(t.pool(), m));
  EXPECT_FALSE(core::IsZeroTime(m.LastMod));
  const Customer c = CustomerOf("uw_asof", "A1");
  Meter meter;
  meter.Units = "kWh";
  // The date equals the movement's Created, so this pins the upper bound as inclusive. Uniq stays
  // 0 in the result, unlike the stored wallet that get-or-create returns.
  auto at = GetUnitWalletOfCustomerUntilDate(t.pool(), c, meter, m.Created);
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ(at->Balance, 12.346);
  EXPECT_EQ(at->Uniq, 0);
  // One second earlier there is no movement to sum, and that is reported as an error, not as a
  // balance of 0.
  auto before = GetUnitWalletOfCustomerUntilDate(t.pool(), c, meter,
                                                 *core::ParseRFC3339("2021-05-01T09:59:59Z"));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(),
            "failed to get unit wallet record: sql: no rows in result set");
}

// A resync waits for the wallet rows locked by a writer's open transaction and
// then counts the movement that writer committed.
TEST(UnitWallet, ResyncCountsAMovementCommittedWhileItWaited) {
  auto& t = TestDb::Get();
  t.MustExec(
      "INSERT INTO unitwallet (portal, account, units, balance) VALUES ('uw_race', 'A1', 'kWh', 0);"
      "INSERT INTO unitwalltrans (portal, account, type, amount, units) VALUES ('uw_race', 'A1', "
      "'ADJ', 5, 'kWh')");
  auto writer = t.pool().Begin();
  ASSERT_TRUE(writer);
  // Locks the wallet row until the commit below, which is what the resync in the other thread has
  // to wait for.
  ASSERT_TRUE((*writer)->Query("SELECT uniq FROM unitwallet WHERE portal = 'uw_race' FOR UPDATE"));
  std::thread resync([&t] { EXPECT_TRUE(SyncUnitWallet(t.pool(), "uw_race", "A1", "kWh")); });
  // Gives the thread time to reach the lock. A resync that summed before obtaining it would see
  // only the first movement and store 5 instead of 5 + 2.5 = 7.5.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(
      (*writer)->Exec("INSERT INTO unitwalltrans (portal, account, type, amount, units) VALUES "
                      "('uw_race', 'A1', 'ADJ', 2.5, 'kWh')"));
  ASSERT_TRUE((*writer)->Commit());
  // Joined before the rows are read, so the resync has finished its write by then.
  resync.join();
  EXPECT_EQ(UnitRows(t, "uw_race", "A1"), "7.5@-");
}

// The migration to one row per wallet, on a table holding duplicates (also
// ones that differ only in letter case, as the key compares them): the oldest
// row of each wallet stays with the sum of the wallet's movements, the others
// go, other wallets are untouched; applied twice it changes nothing more.
// Afterwards get-or-create from many requests at once leaves one row.
TEST(UnitWallet, MigrationMergesDuplicatesAndGetOrCreateCannotRace) {
  auto& t = TestDb::Get();
  // The duplicates below can only be inserted while the unique index is gone.
  t.MustExec("DROP INDEX IF EXISTS unitwallet_wallet_unique ON unitwallet");
  t.MustExec(
      "INSERT INTO unitwallet (portal, account, units, balance, lastmod) VALUES "
      "('uw_mig', 'D1', 'kWh', 5, '2020-01-01 00:00:00'), ('uw_mig', 'D1', 'kWh', 6, NULL),"
      "('uw_mig', 'D1', 'kWh', 7, NULL), ('uw_mig', 'D1', 'm3', 1, NULL),"
      "('uw_mig', 'D2', 'kWh', 7, NULL), ('uw_mig', 'd3', 'kWh', 2, NULL),"
      "('uw_mig', 'D3', 'kWh', 3, NULL), ('uw_mig', 'D4', 'kWh', 4, NULL),"
      "('uw_mig', 'D4', 'kWh', 4, NULL);"
      "INSERT INTO unitwalltrans (portal, account, type, amount, units) VALUES "
      "('uw_mig', 'D1', 'ADJ', 1.5, 'kWh'), ('uw_mig', 'D1', 'USE', 2.25, 'kWh'),"
      "('uw_mig', 'D1', 'ADJ', 40, 'm3'), ('uw_mig', 'D3', 'ADJ', 10, 'kWh')");
  std::ifstream in(testsupport::SourceDir() + "/schema/100_unitwallet_unique.sql");
  std::stringstream migration;
  migration << in.rdbuf();
  // A script that could not be opened would leave the text empty, and the test should stop here
  // with that cause.
  ASSERT_FALSE(migration.str().empty());
  ASSERT_TRUE(t.Exec(migration.str()));
  ASSERT_TRUE(t.Exec(migration.str()));
  auto rows = t.pool().Query(
      "SELECT CONCAT(account, ' ', units, ' ', balance, ' ', IFNULL(lastmod, '-')) FROM unitwallet "
      "WHERE portal = 'uw_mig' ORDER BY uniq");
  ASSERT_TRUE(rows) << rows.error().message();
  std::string got;
  for (const auto& row : *rows) {
    std::string line;
    ASSERT_TRUE(row.Scan(line));
    got += line + ";";
  }
  // D1 kWh keeps its oldest row and date with 1.5 + 2.25 = 3.75. D1 m3 and D2 have one row each
  // and keep 1 and 7, although the m3 movements add up to 40. The row d3 was inserted before D3,
  // so it survives with the 10 booked under D3. D4 has duplicates but no movements and ends at 0.
  EXPECT_EQ(got, "D1 kWh 3.75 2020-01-01 00:00:00;D1 m3 1 -;D2 kWh 7 -;d3 kWh 10 -;D4 kWh 0 -;");
  // Proves that the script also left the unique key in place, which the concurrent part below
  // depends on.
  auto dup = t.pool().Exec(
      "INSERT INTO unitwallet (portal, account, units) VALUES ('uw_mig', 'D2', 'kWh')");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(db::IsDuplicateKey(dup.error())) << dup.error().message();

  const Customer c = CustomerOf("uw_mig", "NEW");
  // Starts at -1, which no stored row is expected to have, so a thread that failed cannot pass the
  // final comparison by accident.
  std::vector<int64_t> uniqs(20, -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < uniqs.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element of uniqs, so no lock is needed.
    threads.emplace_back([&, i] {
      auto w = GetUnitWalletOfCustomer(t.pool(), c, "kWh");
      EXPECT_TRUE(w) << w.error().message();
      if (w) uniqs[i] = w->Uniq;
    });
  }
  for (auto& th : threads) th.join();
  auto one = t.pool().QueryRow(
      "SELECT COUNT(*), MIN(uniq) FROM unitwallet WHERE portal = 'uw_mig' AND account = 'NEW'");
  ASSERT_TRUE(one);
  int64_t n = 0, uniq = 0;
  ASSERT_TRUE(one->Scan(n, uniq));
  EXPECT_EQ(n, 1);
  // One row in the table is not enough: the callers that lost the race must also have been given
  // the uniq of the row that won.
  for (int64_t u : uniqs) EXPECT_EQ(u, uniq);
}

}  // namespace
}  // namespace database
