/*
 * Checks the time functions against fixed tables: writing an instant as RFC 3339 text, reading it
 * back, finding zones by name, and turning instants into calendar fields and back. Expected
 * instants come from Utc and zones from Zone, where a null zone pointer stands for UTC. The
 * display zone outlives the call that sets it, so the test that changes it also clears it.
 */
#include "core/time.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

namespace core {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Adds the clock fields as durations to midnight UTC of the day, so instants before 1970 need no
// special care: 1969-12-31 23:59:59 plus 999000000 ns is one millisecond before the epoch.
TimePoint Utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  return date::sys_days(date::year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

// Null is a valid answer here ("" and "UTC" both give it), so has_value, not the pointer, tells an
// unknown name from UTC. EXPECT is used because a fatal ASSERT does not compile in a function that
// returns a value.
const date::time_zone* Zone(const char* name) {
  auto z = LocateZone(name);
  EXPECT_TRUE(z.has_value()) << name;
  return z ? *z : nullptr;
}

TEST(TimeTest, FormatRFC3339In) {
  struct Case {
    TimePoint t;
    const char* zone;
    const char* want;
  };
  // The offset may move the date: 03:00 on 2 January less five hours is 22:00 on 1 January in New
  // York. Fractions lose trailing zeros, so 250000000 ns is ".25" while 1 ns takes all nine
  // digits. kZeroTime is written in UTC even when Berlin is asked for.
  const Case cases[] = {
      {kZeroTime, "Europe/Berlin", "0001-01-01T00:00:00Z"},
      {Utc(2021, 8, 16, 8, 4, 5), "UTC", "2021-08-16T08:04:05Z"},
      {Utc(2021, 8, 16, 8, 4, 5, 250000000), "", "2021-08-16T08:04:05.25Z"},
      {Utc(2021, 8, 16, 8, 4, 5, 1), "UTC", "2021-08-16T08:04:05.000000001Z"},
      {Utc(2021, 8, 16, 8, 4, 5, 250000000), "Europe/Berlin", "2021-08-16T10:04:05.25+02:00"},
      {Utc(2021, 1, 2, 3, 0, 0), "America/New_York", "2021-01-01T22:00:00-05:00"},
      {Utc(2021, 1, 2, 3, 0, 0), "Asia/Kolkata", "2021-01-02T08:30:00+05:30"},
      // A zero offset is written "Z" whatever the zone.
      {Utc(2021, 1, 2, 3, 0, 0), "Europe/London", "2021-01-02T03:00:00Z"},
      {Utc(1969, 12, 31, 23, 59, 59, 999000000), "UTC", "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339In(c.t, Zone(c.zone)), c.want) << c.want;
  }
}

TEST(TimeTest, DisplayZoneDrivesFormatRFC3339) {
  // Holds only while nothing run earlier in the same process has left a display zone set.
  EXPECT_EQ(DisplayZone(), nullptr);
  SetDisplayZone(Zone("Africa/Nairobi"));
  EXPECT_EQ(FormatRFC3339(Utc(2021, 8, 16, 8, 4, 5)), "2021-08-16T11:04:05+03:00");
  // Back to the unset state, which the check below needs and a repeated run of this test starts
  // from.
  SetDisplayZone(nullptr);
  EXPECT_EQ(FormatRFC3339(Utc(2021, 8, 16, 8, 4, 5)), "2021-08-16T08:04:05Z");
}

TEST(TimeTest, LocateZone) {
  // value() unwraps the result first: a success holding null means UTC, unlike the error that an
  // unknown name gives.
  EXPECT_EQ(LocateZone("").value(), nullptr);
  EXPECT_EQ(LocateZone("UTC").value(), nullptr);
  EXPECT_NE(LocateZone("Local").value(), nullptr);
  auto bad = LocateZone("Mars/Olympus");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown time zone Mars/Olympus");
}

TEST(TimeTest, ParseRFC3339) {
  struct Case {
    const char* in;
    TimePoint want;
  };
  // The offset is subtracted to get UTC: 03:34:05 at -04:30 is 08:04:05, and 08:04:05 at +23:59 is
  // 08:05:05 on the day before. kZeroTime lies outside the storable years yet must parse, also
  // when only the offset brings the text to that instant.
  const Case cases[] = {
      {"2021-08-16T08:04:05Z", Utc(2021, 8, 16, 8, 4, 5)},
      {"2021-08-16T10:04:05+02:00", Utc(2021, 8, 16, 8, 4, 5)},
      {"2021-08-16T03:34:05-04:30", Utc(2021, 8, 16, 8, 4, 5)},
      {"2021-08-16T08:04:05.25Z", Utc(2021, 8, 16, 8, 4, 5, 250000000)},
      {"2021-08-16T08:04:05,5Z", Utc(2021, 8, 16, 8, 4, 5, 500000000)},
      {"2021-08-16T08:04:05.1234567891Z", Utc(2021, 8, 16, 8, 4, 5, 123456789)},
      {"2020-02-29T00:00:00Z", Utc(2020, 2, 29, 0, 0, 0)},
      {"0001-01-01T00:00:00Z", kZeroTime},
      {"0001-01-01T02:00:00+02:00", kZeroTime},
      // The first and last storable instants; the largest offset.
      {"1678-01-01T00:00:00Z", Utc(1678, 1, 1, 0, 0, 0)},
      {"2261-12-31T23:59:59.999999999Z", Utc(2261, 12, 31, 23, 59, 59, 999999999)},
      {"2021-08-16T08:04:05+23:59", Utc(2021, 8, 15, 8, 5, 5)},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // The parsed instant keeps no offset, so Berlin has to be given again to get the same text.
  const char* round_trip = "2021-08-16T10:04:05.000012+02:00";
  EXPECT_EQ(FormatRFC3339In(ParseRFC3339(round_trip).value(), Zone("Europe/Berlin")), round_trip);
}

TEST(TimeTest, ParseRFC3339Errors) {
  // Closes the quoted input and opens the quoted rest, which begins at the element that failed:
  // "2021-8-16T10:04:05Z" reports "8-16T10:04:05Z" as "01".
  const std::string head = R"(" as "2006-01-02T15:04:05Z07:00": cannot parse ")";
  struct Case {
    const char* in;
    std::string want;
  };
  // Offsets meet two checks with different wording: hour 25 fails the first, while 24 passes it
  // and fails the second; minutes 61 and 60 split the same way. The year range applies to the UTC
  // instant, not the written date: 1678-01-01T00:00:00+00:01 is a minute before the first storable
  // one.
  const Case cases[] = {
      {"", R"(parsing time ")" + head + R"(" as "2006")"},
      {"21-08-16T10:04:05Z",
       R"(parsing time "21-08-16T10:04:05Z)" + head + R"(21-08-16T10:04:05Z" as "2006")"},
      {"2021/08/16T10:04:05Z",
       R"(parsing time "2021/08/16T10:04:05Z)" + head + R"(/08/16T10:04:05Z" as "-")"},
      {"2021-8-16T10:04:05Z",
       R"(parsing time "2021-8-16T10:04:05Z)" + head + R"(8-16T10:04:05Z" as "01")"},
      {"2021-08-1", R"(parsing time "2021-08-1)" + head + R"(1" as "02")"},
      {"2021-08-16", R"(parsing time "2021-08-16)" + head + R"(" as "T")"},
      {"2021-08-16 10:04:05Z",
       R"(parsing time "2021-08-16 10:04:05Z)" + head + R"( 10:04:05Z" as "T")"},
      {"2021-08-16Tx", R"(parsing time "2021-08-16Tx)" + head + R"(x" as "15")"},
      {"2021-08-16T10-04", R"(parsing time "2021-08-16T10-04)" + head + R"(-04" as ":")"},
      {"2021-08-16T10:4:05Z", R"(parsing time "2021-08-16T10:4:05Z)" + head + R"(4:05Z" as "04")"},
      {"2021-08-16T10:04:5Z", R"(parsing time "2021-08-16T10:04:5Z)" + head + R"(5Z" as "05")"},
      {"2021-08-16T10:04:05", R"(parsing time "2021-08-16T10:04:05)" + head + R"(" as "Z07:00")"},
      {"2021-08-16T10:04:05+0200",
       R"(parsing time "2021-08-16T10:04:05+0200)" + head + R"(+0200" as "Z07:00")"},
      {"2021-08-16T10:04:05 02:00",
       R"(parsing time "2021-08-16T10:04:05 02:00)" + head + R"( 02:00" as "Z07:00")"},
      {"2021-13-16T10:04:05Z", R"(parsing time "2021-13-16T10:04:05Z": month out of range)"},
      {"2021-02-29T10:04:05Z", R"(parsing time "2021-02-29T10:04:05Z": day out of range)"},
      {"2021-08-16T24:00:00Z", R"(parsing time "2021-08-16T24:00:00Z": hour out of range)"},
      {"2021-08-16T10:60:00Z", R"(parsing time "2021-08-16T10:60:00Z": minute out of range)"},
      {"2021-08-16T10:04:05Z\"x\"",
       R"(parsing time "2021-08-16T10:04:05Z\"x\"": extra text: "\"x\"")"},
      {"2021-08-16T10:04:05Zé",
       R"(parsing time "2021-08-16T10:04:05Z\xc3\xa9": extra text: "\xc3\xa9")"},
      // Offsets: the layout's own bounds, then those of RFC 3339.
      {"2021-08-16T10:04:05+25:00",
       R"(parsing time "2021-08-16T10:04:05+25:00": time zone offset hour out of range)"},
      {"2021-08-16T10:04:05+02:61",
       R"(parsing time "2021-08-16T10:04:05+02:61": time zone offset minute out of range)"},
      {"0001-01-01T00:00:00+24:00",
       R"(parsing time "0001-01-01T00:00:00+24:00": timezone hour out of range)"},
      {"2021-08-16T10:04:05-23:60",
       R"(parsing time "2021-08-16T10:04:05-23:60": timezone minute out of range)"},
      // Instants that cannot be stored.
      {"2621-08-16T08:04:00-07:00",
       R"(parsing time "2621-08-16T08:04:00-07:00": year outside of the supported range)"},
      {"2262-01-01T00:00:00Z",
       R"(parsing time "2262-01-01T00:00:00Z": year outside of the supported range)"},
      {"1678-01-01T00:00:00+00:01",
       R"(parsing time "1678-01-01T00:00:00+00:01": year outside of the supported range)"},
      {"0001-01-01T00:00:01Z",
       R"(parsing time "0001-01-01T00:00:01Z": year outside of the supported range)"},
      {"9999-12-31T23:59:59Z",
       R"(parsing time "9999-12-31T23:59:59Z": year outside of the supported range)"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
  }
}

TEST(TimeTest, CivilRoundTrip) {
  const auto* berlin = Zone("Europe/Berlin");
  const TimePoint t = Utc(2021, 8, 16, 8, 4, 5, 7);
  CivilTime c = ToCivil(t, berlin);
  EXPECT_EQ(c.year, 2021);
  EXPECT_EQ(c.month, 8);
  EXPECT_EQ(c.day, 16);
  EXPECT_EQ(c.hour, 10);
  EXPECT_EQ(c.minute, 4);
  EXPECT_EQ(c.second, 5);
  EXPECT_EQ(c.nanos, 7);
  EXPECT_EQ(FromCivil(c, berlin), t);
  EXPECT_EQ(FromCivil(ToCivil(t, nullptr), nullptr), t);
  EXPECT_EQ(ToCivil(kZeroTime, berlin).year, 1);
  EXPECT_EQ(FromCivil(CivilTime{1, 1, 1, 0, 0, 0, 0}, nullptr), kZeroTime);
}

TEST(TimeTest, FromCivilNormalisesAndResolvesTransitions) {
  struct Case {
    CivilTime c;
    const char* zone;
    TimePoint want;
  };
  // Berlin's skipped and repeated readings both take +01:00 (02:30 gives 01:30 UTC), New York's
  // both take -04:00 (02:30 gives 06:30, 01:30 gives 05:30), so no single "earlier" or "later"
  // rule covers both zones. Second -1 plus 1500000000 ns is half a second past midnight.
  const Case cases[] = {
      // Out-of-range fields carry over.
      {{2021, 13, 1, 0, 0, 0, 0}, "UTC", Utc(2022, 1, 1, 0, 0, 0)},
      {{2021, 3, 0, 0, 0, 0, 0}, "UTC", Utc(2021, 2, 28, 0, 0, 0)},
      {{2021, 1, 1, 0, 0, -1, 1500000000}, "UTC", Utc(2021, 1, 1, 0, 0, 0, 500000000)},
      // Skipped readings (clocks going forward).
      {{2021, 3, 28, 2, 30, 0, 0}, "Europe/Berlin", Utc(2021, 3, 28, 1, 30, 0)},     // 03:30 CEST
      {{2021, 3, 14, 2, 30, 0, 0}, "America/New_York", Utc(2021, 3, 14, 6, 30, 0)},  // 01:30 EST
      // Repeated readings (clocks going back).
      {{2021, 10, 31, 2, 30, 0, 0}, "Europe/Berlin", Utc(2021, 10, 31, 1, 30, 0)},   // CET
      {{2021, 11, 7, 1, 30, 0, 0}, "America/New_York", Utc(2021, 11, 7, 5, 30, 0)},  // EDT
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromCivil(c.c, Zone(c.zone)), c.want)
        << c.zone << " " << c.c.year << "-" << c.c.month;
  }
}

}  // namespace
}  // namespace core
