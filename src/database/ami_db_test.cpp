/*
 * Runs the holiday lookup and the meter state functions against a test database. Each test inserts
 * rows under portal names of its own and then checks what the functions return or leave in the
 * table.
 */
#include "database/ami.h"

#include <gtest/gtest.h>

#include "support/db_fixture.h"
#include "support/seed.h"

namespace database {
namespace {

using testsupport::TestDb;

TEST(AmiTables, HolidayMatchesTheDayWhateverItsPadding) {
  auto& pool = TestDb::Get().pool();
  // One row should match; the others differ from it in mode or in portal and date, so a lookup
  // that ignored one of these conditions would be caught.
  TestDb::Get().MustExec(
      "INSERT INTO amical (portal, date, mode) VALUES ('p_hol', '2021-08-06', 'NO DISCONNECTS'), "
      "('p_hol', '2021-08-07', 'DISCONNECTS OK'), ('p_hol2', '2021-12-25', 'NO DISCONNECTS')");
  struct Case {
    const char *portal, *date;
    bool holiday;
  };
  const Case cases[] = {
      {"p_hol", "2021-8-6", true},
      {"p_hol", "2021-08-06", true},
      {"p_hol", "2021-8-06", true},
      {"p_hol", "2021-08-07", false},  // another mode
      {"p_hol", "2021-08-08", false},
      {"p_hol2", "2021-08-06", false},  // another portal
      {"p_hol", "not a date", false},
      {"p_hol", "", false},
      // Only a whole, well-formed date matches.
      {"p_hol", "2021-08-06x", false},
      {"p_hol", "2021-08-06 10:00:00", false},
      {"p_hol", "21-8-6", false},
      {"p_hol", "2021-008-06", false},
      {"p_hol", " 2021-08-06", false},
      {"p_hol", "2021-08-06T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    auto holiday = IsAMIHoliday(pool, c.portal, c.date);
    // Badly formed dates must come back as a plain false, not as an error, so success is required
    // for every case.
    ASSERT_TRUE(holiday) << holiday.error().message();
    EXPECT_EQ(*holiday, c.holiday) << c.portal << " " << c.date;
  }
}

TEST(AmiTables, MeterStateByExactSerialInEveryPortal) {
  auto& pool = TestDb::Get().pool();
  // Has to run before the insert below, which stores ST_1 under two portals.
  testsupport::AllowSharedSerials(TestDb::Get());  // ST_1 in two portals
  // STX1 differs from ST_1 only where the underscore stands. An underscore is a wildcard in LIKE,
  // so a pattern match in place of equality would change STX1 as well.
  TestDb::Get().MustExec(
      "INSERT INTO meters (portal, serialnumber) VALUES ('p_st1', 'ST_1'), ('p_st2', 'ST_1'), "
      "('p_st1', 'STX1')");
  ASSERT_TRUE(UpdateMeterState(pool, "ST_1", "CONNECTING"));
  ASSERT_TRUE(UpdateMeterState(pool, "NO-SUCH", "CONNECTING"));  // no row is no error
  auto rows = pool.Query(
      "SELECT CONCAT(portal, ':', serialnumber, ':', meterstate) FROM meters WHERE serialnumber "
      "IN ('ST_1', 'STX1') ORDER BY uniq");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const auto& r : *rows) {
    std::string s;
    ASSERT_TRUE(r.Scan(s));
    got.push_back(s);
  }
  // Both ST_1 rows changed although no portal was given, while STX1 keeps the state it had after
  // the insert.
  EXPECT_EQ(got, (std::vector<std::string>{"p_st1:ST_1:CONNECTING", "p_st2:ST_1:CONNECTING",
                                           "p_st1:STX1:UNKNOWN"}));
  // ST_1 also lies in p_st2, so the answer is true; STX1 exists in p_st1 alone.
  auto other = SerialInOtherPortal(pool, "ST_1", "p_st1");
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);
  other = SerialInOtherPortal(pool, "STX1", "p_st1");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

}  // namespace
}  // namespace database
