/*
 * Checks the schedule decision and its helpers with fixed times and hand-made configurations,
 * without a database or connector. At builds the local time for a case, and a table runs
 * DiscoSchedule over modes, bounds and weekend switches. Separate tests cover the message for an
 * unreadable bound, and the date, weekday and time-of-day conversions.
 */
#include "tasks/meter_pending.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace tasks {
namespace {

// Monday 16 August 2021 at hh:mm:ss (weekday overridable).
LocalTime At(int hour, int minute, int second, int weekday = 1) {
  // The weekday is set apart from the date, so a case can ask for a Saturday or Sunday while the
  // date stays the same; DiscoSchedule reads the weekday field and does not derive it.
  LocalTime t;
  t.civil = core::CivilTime{2021, 8, 16, hour, minute, second, 0};
  t.weekday = weekday;
  return t;
}

TEST(DiscoSchedule, ModesDeadlinesWeekdaysAndTimes) {
  struct Case {
    const char* mode;
    const char* deadline;
    bool saturday, sunday;
    LocalTime now;
    Schedule want;
  };
  using S = Schedule;
  // The cases sit on the edges: one second before a deadline and the deadline itself, both ends of
  // a range and 30 seconds past its end. A range written across midnight is expected to be closed
  // on both sides of it.
  const Case cases[] = {
      {"PENDINGDISCO", "17:00", false, false, At(16, 59, 59), S::kBeforeDeadline},
      {"PENDINGDISCO", "17:00", false, false, At(17, 0, 0), S::kSend},
      {"PENDINGDISCO", "17:00", false, false, At(23, 59, 0), S::kSend},
      {"PENDINGDISCO", " 7:05", false, false, At(7, 4, 0), S::kBeforeDeadline},
      {"PENDINGDISCO", "5pm", false, false, At(0, 0, 0), S::kSend},  // unreadable: no hold
      {"DISCORANGE", "08:00-17:00", false, false, At(7, 59, 0), S::kOutsideRange},
      {"DISCORANGE", "08:00-17:00", false, false, At(8, 0, 0), S::kSend},
      {"DISCORANGE", "08:00-17:00", false, false, At(17, 0, 0), S::kSend},
      {"DISCORANGE", "08:00-17:00", false, false, At(17, 0, 30), S::kOutsideRange},
      {"DISCORANGE", "22:00-06:00", false, false, At(23, 0, 0), S::kOutsideRange},
      {"DISCORANGE", "22:00-06:00", false, false, At(5, 0, 0), S::kOutsideRange},
      {"DISCORANGE", "08:00 -17:00", false, false, At(0, 0, 0), S::kSend},  // no lower bound
      {"DISCORANGE", "08:00- 17:00", false, false, At(7, 0, 0), S::kOutsideRange},
      {"DISCORANGE", "08:00- 17:00", false, false, At(9, 0, 0), S::kSend},
      {"DISCORANGE", "08:00", false, false, At(9, 0, 0), S::kOutsideRange},  // no end
      {"discorange", "08:00-09:00", false, false, At(12, 0, 0), S::kSend},   // no timed mode
      {"", "", false, false, At(3, 0, 0), S::kSend},
      {"", "", false, false, At(12, 0, 0, 6), S::kWeekend},  // Saturday
      {"", "", true, false, At(12, 0, 0, 6), S::kSend},
      {"", "", true, false, At(12, 0, 0, 0), S::kWeekend},  // Sunday
      {"", "", false, true, At(12, 0, 0, 0), S::kSend},
      {"PENDINGDISCO", "17:00", true, true, At(12, 0, 0, 6), S::kBeforeDeadline},
  };
  // The two problem pointers are left at their null default, so the unreadable bounds in the table
  // also exercise the path that reports nothing.
  for (const auto& c : cases) {
    config::AMIConfig cfg;
    cfg.DiscoMode = c.mode;
    cfg.DiscoDeadline = c.deadline;
    cfg.DiscoSaturday = c.saturday;
    cfg.DiscoSunday = c.sunday;
    EXPECT_EQ(DiscoSchedule(cfg, c.now), c.want)
        << c.mode << " " << c.deadline << " weekday " << c.now.weekday << " at " << c.now.civil.hour
        << ":" << c.now.civil.minute << ":" << c.now.civil.second;
  }
}

TEST(DiscoSchedule, UnreadableRangeBoundsAreReported) {
  config::AMIConfig cfg;
  cfg.DiscoMode = "DISCORANGE";
  // "8" has no colon and does not read, so the start falls back to 0; the end reads as 1020
  // minutes, and 9:00 lies between them.
  cfg.DiscoDeadline = "8-17:00";
  std::string start, end;
  EXPECT_EQ(DiscoSchedule(cfg, At(9, 0, 0), &start, &end), Schedule::kSend);
  EXPECT_EQ(start, "failed parsing disco start date");
  EXPECT_EQ(end, "");
}

TEST(DiscoSchedule, DatesAndWeekdays) {
  EXPECT_EQ(HolidayDate(core::CivilTime{2021, 8, 5, 0, 0, 0, 0}), "2021-8-5");
  EXPECT_EQ(HolidayDate(core::CivilTime{2021, 12, 25, 0, 0, 0, 0}), "2021-12-25");
  // 2021-08-14 was a Saturday, 2021-08-15 a Sunday (UTC).
  EXPECT_EQ(
      ToLocal(core::FromCivil(core::CivilTime{2021, 8, 14, 12, 0, 0, 0}, nullptr), nullptr).weekday,
      6);
  // One minute before midnight must still count as Sunday.
  EXPECT_EQ(ToLocal(core::FromCivil(core::CivilTime{2021, 8, 15, 23, 59, 0, 0}, nullptr), nullptr)
                .weekday,
            0);
  EXPECT_EQ(ParseTimeOfDay("17:00"), 17 * 60);
  // Hours stop at 23, so "24:00" is refused and not taken as the end of the day.
  EXPECT_EQ(ParseTimeOfDay("24:00"), -1);
  EXPECT_EQ(ParseTimeOfDay("17:0"), -1);
  EXPECT_EQ(ParseTimeOfDay("17:00 "), -1);
}

}  // namespace
}  // namespace tasks
