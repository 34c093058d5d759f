/*
 * Tests the removal of repeated accounts on its own, and then one whole pass against the test
 * database. The pass is judged by the wallet rows it leaves, including those it must not touch or
 * create.
 */
#include <gtest/gtest.h>

#include "core/context.h"
#include "support/db_fixture.h"
#include "tasks/unit_wallets.h"

namespace tasks {
namespace {

using testsupport::TestDb;

TEST(SyncUnitWallets, UniqKeepsFirstPlaces) {
  EXPECT_EQ(sliceUniqMap({"A", "B", "A", "C", "B"}), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(sliceUniqMap({}).empty());
}

// One pass resyncs every kWh wallet of the portal, and nothing of other units or portals.
TEST(SyncUnitWallets, PassResyncsEveryAccountOfThePortal) {
  auto& t = TestDb::Get();
  // Duplicate rows as a database from before the one-row key holds them.
  t.MustExec("DROP INDEX IF EXISTS unitwallet_wallet_unique ON unitwallet");
  // A has movements but no wallet yet, B has two wallet rows, and D has movements in m3 only. The
  // account A of 'tk_other' has a movement of 5 beside a balance of 0, so a pass that strayed into
  // that portal would show.
  t.MustExec(
      "INSERT INTO unitwalltrans (portal, account, type, amount, units) VALUES "
      "('tk_uw', 'A', 'ADJ', 1.5, 'kWh'), ('tk_uw', 'A', 'USE', -0.5, 'kWh'), "
      "('tk_uw', 'B', 'ADJ', 2, 'kWh'), ('tk_uw', 'C', 'ADJ', 3, 'kWh'), "
      "('tk_uw', 'D', 'ADJ', 4, 'm3'), ('tk_other', 'A', 'ADJ', 5, 'kWh');"
      "INSERT INTO unitwallet (portal, account, units, balance) VALUES "
      "('tk_uw', 'B', 'kWh', 0), ('tk_uw', 'B', 'kWh', 0), ('tk_other', 'A', 'kWh', 0)");
  core::Context ctx;
  EXPECT_EQ(SyncUnitWalletsPass(ctx, t.pool(), "tk_uw"), 0u);
  auto rows = t.pool().Query(
      "SELECT portal, account, units, balance FROM unitwallet WHERE portal IN ('tk_uw', "
      "'tk_other') "
      "ORDER BY portal, account");
  ASSERT_TRUE(rows) << rows.error().message();
  std::string got;
  for (const auto& row : *rows) {
    std::string portal, account, units;
    double balance = 0;
    ASSERT_TRUE(row.Scan(portal, account, units, balance));
    got += portal + "/" + account + "/" + units + "=" + std::to_string(balance) + " ";
  }
  // A is created with 1.5 - 0.5 = 1, the two rows of B end as one with 2, and D gets no wallet.
  // to_string prints six decimals.
  EXPECT_EQ(got,
            "tk_other/A/kWh=0.000000 tk_uw/A/kWh=1.000000 tk_uw/B/kWh=2.000000 "
            "tk_uw/C/kWh=3.000000 ");
}

}  // namespace
}  // namespace tasks
