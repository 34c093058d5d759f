// The timed disconnection: every 60 seconds the meters that a disconnection
// left in "PENDINGDISCO" are sent to the connector, per portal of
// ami_config, when the portal's schedule allows it.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time.h"

namespace config {
struct AMIConfig;
}
namespace core {
struct Context;
}
namespace db {
class Pool;
}

namespace tasks {

struct Settings;

// A local time with its weekday (0 Sunday ... 6 Saturday).
struct LocalTime {
  core::CivilTime civil;
  int weekday = 0;
};

LocalTime ToLocal(core::TimePoint t, const date::time_zone* zone);

// Whether a portal's schedule lets disconnections go out at `now` (the
// holiday aside): the weekend switches, then disco_mode "PENDINGDISCO" (from
// the daily disco_deadline on) or "DISCORANGE" (within the daily range
// "start-end", both ends included). `problem` gets the log message of an
// unreadable range bound ("failed parsing disco start date" or "... end date").
enum class Schedule { kSend, kWeekend, kBeforeDeadline, kOutsideRange };
Schedule DiscoSchedule(const config::AMIConfig& cfg, const LocalTime& now,
                       std::string* start_problem = nullptr, std::string* end_problem = nullptr);

// A time of day "H:MM" or "HH:MM" (0-23, 00-59), blanks before it ignored;
// minutes since midnight, or -1 when it does not read.
int ParseTimeOfDay(std::string_view text);

// The date text of the holiday lookup: year, month and day without leading
// zeros ("2021-8-5").
std::string HolidayDate(const core::CivilTime& c);

// One pass over every portal of ami_config at the context's time, in the
// zone given (the process's local zone). Returns the number of
// disconnections sent. A portal whose holiday check or disconnection fails
// for the database sends nothing in this pass; the other portals go on.
int64_t MeterPendingPass(const core::Context& ctx, db::Pool& h, const date::time_zone* zone,
                         std::stop_token stop = {});

// The periodic task (at start, then 60 seconds after the end of each pass).
core::Status meterPending(const Settings& s, std::stop_token stop);

}  // namespace tasks
