/*
 * Checks the rounding arithmetic and the JSON log text of unit balances with plain values and no
 * database.
 */
#include "customer/reconcile.h"

#include <gtest/gtest.h>

namespace {

TEST(UnitBalanceCompare, SubtractsInThirtyTwoBitsAndRoundsHalvesAwayFromZero) {
  struct Case {
    float first, second, want;
  };
  // 10.0625 and 10 are exact in binary, so their difference is a true half, 62.5 thousandths, and
  // shows the rounding direction for both signs.
  const Case cases[] = {
      {10.0625f, 10.0f, 0.063f}, {10.0f, 10.0625f, -0.063f}, {5.0f, 7.0f, -2.0f},
      {1.0004f, 1.0f, 0.0f},     {7.25f, 7.25f, 0.0f},       {0.0f, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    customer::UnitBalance a, b;
    a.Balance = c.first;
    b.Balance = c.second;
    EXPECT_EQ(a.Compare(b), c.want) << c.first << " - " << c.second;
  }
  EXPECT_EQ(customer::RoundThousandths(-2.0625), -2.063);
}

TEST(UnitBalanceLog, WritesTheFourLoggedFields) {
  customer::UnitBalance b{"p", "a", "s", 0.063f, "kWh"};
  EXPECT_EQ(b.LogObject(), R"({"portal":"p","account":"a","serial_number":"s","balance":0.063})");
  // The second, default-built entry shows that empty texts and a zero balance are still written.
  EXPECT_EQ(customer::UnitBalancesLog({b, {}}),
            R"([{"portal":"p","account":"a","serial_number":"s","balance":0.063},)"
            R"({"portal":"","account":"","serial_number":"","balance":0}])");
}

}  // namespace
