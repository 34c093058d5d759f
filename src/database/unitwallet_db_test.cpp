#include <gtest/gtest.h>

#include "database/customers.h"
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
  auto none = GetUnitWalletTransOfCustomer(t.pool(), c, 0);
  ASSERT_TRUE(none);
  core::JsonWriter empty;
  WriteUnitWalletTransList(empty, *none);
  EXPECT_EQ(empty.str(), "null");
  auto all = GetUnitWalletTransOfCustomer(t.pool(), c, UINT64_MAX);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 3u);
}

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

}  // namespace
}  // namespace database
