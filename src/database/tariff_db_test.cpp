/*
 * Runs the tariff and rate plan queries against the database that TestDb hands out, so the SQL
 * itself is under test. Each test seeds rows under a portal of its own, "tp" or "tq", which keeps
 * their data apart. The first pins the session clock inside one transaction and compares what the
 * period queries return; the second works through the pool and ends by removing a tariff and
 * looking at what is left.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "database/tariff.h"
#include "support/db_fixture.h"

namespace database {
namespace {

using testsupport::TestDb;

std::vector<std::string> Tiers(const RatePlans& plans) {
  std::vector<std::string> out;
  for (const auto& p : plans) out.push_back(p.Tier);
  return out;
}

std::vector<std::string> Names(const Tariffs& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.Tariff);
  return out;
}

// The periods at their edges, on a session whose clock stands at 2030-06-01 12:00:00.
TEST(TariffDb, PeriodsAtTheirEdges) {
  auto& db = TestDb::Get();
  // In tariff EDGE, S starts at the pinned second and E ends at it; H ended one second before and
  // F starts one second after. The two A plans overlap, with rates 2 and 4, for the average
  // further down.
  db.MustExec(
      "INSERT INTO tariff (portal, tariff, description, muni) VALUES "
      "('tp', 'EDGE', 'd', 'm'), ('tp', 'GONE', 'd', 'm'), ('tp', 'SOON', 'd', 'm');"
      "INSERT INTO rateplan (portal, tariff, service, tier, rate, startdate, enddate, units, "
      "taxable, coa, arcoa) VALUES "
      "('tp', 'EDGE', 'Electricity', 'S', 1, '2030-06-01 12:00:00', '2031-01-01 00:00:00', 'kwh', "
      "1, 4005, 1102),"
      "('tp', 'EDGE', 'Electricity', 'E', 1, '2030-01-01 00:00:00', '2030-06-01 12:00:00', 'kwh', "
      "1, 4005, 1102),"
      "('tp', 'EDGE', 'Electricity', 'H', 1, '2030-01-01 00:00:00', '2030-06-01 11:59:59', 'kwh', "
      "1, 4005, 1102),"
      "('tp', 'EDGE', 'Electricity', 'F', 1, '2030-06-01 12:00:01', '2031-01-01 00:00:00', 'kwh', "
      "1, 4005, 1102),"
      // Ends before it starts, and starts in the future: both future and historical.
      "('tp', 'EDGE', 'Electricity', 'X', 1, '2030-07-01 00:00:00', '2030-02-01 00:00:00', 'kwh', "
      "1, 4005, 1102),"
      "('tp', 'EDGE', 'Electricity', 'A', 2, '2030-06-01 12:00:00', '2031-01-01 00:00:00', 'kwh', "
      "0, 4005, 1102),"
      "('tp', 'EDGE', 'Electricity', 'A', 4, '2030-01-01 00:00:00', '2031-01-01 00:00:00', 'kwh', "
      "0, 4005, 1102),"
      "('tp', 'GONE', 'Electricity', '1', 1, '2020-01-01 00:00:00', '2021-01-01 00:00:00', 'kwh', "
      "0, 4005, 1102),"
      "('tp', 'SOON', 'Electricity', '1', 1, '2040-01-01 00:00:00', '2041-01-01 00:00:00', 'kwh', "
      "0, 4005, 1102)");
  // SET timestamp changes NOW() for one session only, and the transaction keeps the queries below
  // on that session.
  auto tx = db.pool().Begin();
  ASSERT_TRUE(tx) << tx.error().message();
  db::Tx& h = **tx;
  ASSERT_TRUE(h.Exec("SET timestamp = UNIX_TIMESTAMP('2030-06-01 12:00:00')"));
  Tariff t;
  t.Portal = "tp";
  t.Tariff = "EDGE";
  auto current = CurrentRatePlansForTariff(h, t);
  ASSERT_TRUE(current) << current.error().message();
  auto cur = Tiers(*current);
  // Sorting takes the order of the current plans out of the check; the future and past lists are
  // compared as returned.
  std::sort(cur.begin(), cur.end());
  // Both ends are inclusive: S and E each touch the clock at one end and are still current.
  EXPECT_EQ(cur, (std::vector<std::string>{"A", "A", "E", "S"}));
  auto future = FutureRatePlansForTariff(h, t);
  ASSERT_TRUE(future);
  EXPECT_EQ(Tiers(*future), (std::vector<std::string>{"F", "X"}));
  auto past = HistoricalRatePlansForTariff(h, t);
  ASSERT_TRUE(past);
  // E is missing because an end equal to now is not yet past. X, which ended in February, comes
  // before H, which ended at 11:59:59.
  EXPECT_EQ(Tiers(*past), (std::vector<std::string>{"X", "H"}));
  // The fuel-charge average leaves out the plan that starts exactly now.
  auto avg = AllTariffFuelChargeAvg(h, "tp");
  ASSERT_TRUE(avg) << avg.error().message();
  // The A plan with rate 4 counts alone; taking in the one with rate 2 would give 3.
  EXPECT_EQ(avg->Rate, 4);
  // Only tariffs with a current plan are in the catalogue.
  auto list = CurrentTariffs(h, "tp");
  ASSERT_TRUE(list);
  EXPECT_EQ(Names(*list), (std::vector<std::string>{"EDGE"}));
  // A plan by its key within its own tariff only.
  ASSERT_FALSE(future->empty());
  auto by_id = GetRatePlanByID(h, t, future->front().Uniq);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->Tier, "F");
  // The same key under another tariff must find nothing, so the lookup has to filter on the tariff
  // as well.
  Tariff other = t;
  other.Tariff = "GONE";
  auto missing = GetRatePlanByID(h, other, future->front().Uniq);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "query failed: sql: no rows in result set");
  ASSERT_TRUE(h.Rollback());
}

// Rows with portal "*" must show up among tq's charges and outlive the removal of tq's tariff.
TEST(TariffDb, ChargesOfEveryPortalAndRemoval) {
  auto& db = TestDb::Get();
  db.MustExec(
      "INSERT INTO tariff (portal, tariff, description, muni) VALUES ('tq', 'DEL', 'd', 'm');"
      "INSERT INTO rateplan (portal, tariff, service, tier, rate, startdate, enddate, units, "
      "taxable, coa, arcoa) VALUES ('tq', 'DEL', '', '1', 1, '2020-01-01', '2040-01-01', 'kwh', "
      "0, 4005, 1102);"
      "INSERT INTO tarifffixed (portal, tariff, description, amount, comment, taxable, coa, arcoa) "
      "VALUES ('*', 'DEL', 'All', 3, NULL, 1, '4900', '1102'), ('tq', 'DEL', 'Own', 0, 'c', 0, "
      "'4900', '1102');"
      "INSERT INTO kvafixed (portal, tariff) VALUES ('*', 'DEL'), ('tq', 'DEL');"
      "INSERT INTO meters (portal, serialnumber, id, account, tariff, vendable) VALUES "
      "('tq', 'TQ1', 'D1', 'A1', 'DEL', 1), ('tq', 'TQ2', 'D2', 'unassigned', 'DEL', 1), "
      "('tq', 'TQ3', 'D3', 'A3', 'DEL', 0)");
  Tariff t;
  t.Portal = "tq";
  t.Tariff = "DEL";
  auto& pool = db.pool();
  EXPECT_TRUE(HasFixedCharge(pool, t));
  auto fixed = GetFixedChargeForTariff(pool, t);
  ASSERT_TRUE(fixed) << fixed.error().message();
  ASSERT_EQ(fixed->size(), 2u);
  EXPECT_EQ((*fixed)[0].Portal, "tq");  // the "*" row, with the asking portal
  EXPECT_EQ((*fixed)[0].Desc, "All");
  EXPECT_EQ((*fixed)[1].Comment, "c");
  auto kva = GetKVAFixedForTariff(pool, t);
  ASSERT_TRUE(kva) << kva.error().message();
  ASSERT_EQ(kva->size(), 2u);
  core::JsonWriter w2;
  (*kva)[0].WriteJson(w2);
  EXPECT_EQ(w2.str().substr(w2.str().find("\"levy\"")),
            R"("levy":[{},{},{}],"last_mod":"0001-01-01T00:00:00Z"})");
  auto count = CountMetersOnTariff(pool, t);
  ASSERT_TRUE(count);
  // D1 alone counts: D2 has the account 'unassigned' and D3 is not vendable.
  EXPECT_EQ(*count, 1);

  ASSERT_TRUE(DeleteTariff(pool, t));
  EXPECT_FALSE(GetTariff(pool, "tq", "DEL"));
  auto left = GetFixedChargeForTariff(pool, t);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Desc, "All");
  auto meters =
      pool.QueryRow("SELECT COUNT(*) FROM meters WHERE portal = 'tq' AND tariff = 'unassigned'");
  ASSERT_TRUE(meters);
  int64_t n = 0;
  ASSERT_TRUE(meters->Scan(n));
  // Removal moves the three meters to 'unassigned', D2 and D3 included, although the count above
  // left them out.
  EXPECT_EQ(n, 3);
}

}  // namespace
}  // namespace database
