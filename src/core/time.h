// Time helpers: the zero time, RFC 3339 text and the display zone.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace date {
class time_zone;
}

namespace core {

using TimePoint = std::chrono::system_clock::time_point;

// The zero time ("0001-01-01T00:00:00Z" in JSON, '0000-00-00 00:00:00' in
// the database). Year 1 is out of range of the clock, so a sentinel stands
// for it.
inline constexpr TimePoint kZeroTime = TimePoint::min();
inline bool IsZeroTime(TimePoint t) { return t == kZeroTime; }

// The zone in which times are shown (JSON, logs): set once at start-up from
// the database's time_zone setting; UTC until then.
void SetDisplayZone(const date::time_zone* zone);
const date::time_zone* DisplayZone();  // nullptr means UTC

// Looks a zone name up ("" and "UTC" give nullptr, meaning UTC; "Local" the
// machine's zone).
Result<const date::time_zone*> LocateZone(std::string_view name);

// RFC 3339 with the fraction of the second trimmed of trailing zeros (left
// out when zero), in the display zone: "2021-08-16T10:04:05.25+02:00",
// "2021-08-16T08:04:05Z". An offset of zero is "Z" in any zone (London in
// winter too). The zero time gives "0001-01-01T00:00:00Z".
std::string FormatRFC3339(TimePoint t);
std::string FormatRFC3339In(TimePoint t, const date::time_zone* zone);

// The instants that a time may take to be stored and read back: the whole
// years 1678 to 2261 (UTC). The clock (int64 nanoseconds) holds 1677-09-21 to
// 2262-04-11 and DATETIME the years 1000 to 9999; the months to spare keep
// any zone's wall-clock reading of a stored time inside the clock. The zero
// time is stored as the zero date and counts as storable.
bool IsStorableTime(TimePoint t);

// Parses RFC 3339 ("2006-01-02T15:04:05Z07:00", optional fraction; "0001-01-01T00:00:00Z"
// gives kZeroTime). Failure texts (kind kInvalid):
//   parsing time "<text>" as "2006-01-02T15:04:05Z07:00": cannot parse "<rest>" as "<elem>"
//   parsing time "<text>": month out of range   (also day, hour, minute, second)
//   parsing time "<text>": time zone offset hour out of range   (above 24; minute above 60)
//   parsing time "<text>": timezone hour out of range   (24; "timezone minute": 60)
//   parsing time "<text>": extra text: "<rest>"
//   parsing time "<text>": year outside of the supported range   (not IsStorableTime)
Result<TimePoint> ParseRFC3339(std::string_view text);
// The same, also giving the offset the text was written with, in seconds
// east of UTC ("Z": 0), when offset is not null.
Result<TimePoint> ParseRFC3339(std::string_view text, int* offset);

// Local wall-clock fields of a time in a zone (nullptr: UTC) and back.
// FromCivil carries out-of-range fields over (month 13, second -1, ...) and
// resolves a skipped or repeated wall-clock reading as time.Date does: it
// takes the offset in force at the reading read as UTC, and if the result
// falls outside that offset's span, the offset in force at the result. The
// zero time maps to 0001-01-01 00:00:00 and back; results outside the
// clock's range saturate (kZeroTime below, TimePoint::max() above).
struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
};
CivilTime ToCivil(TimePoint t, const date::time_zone* zone);
TimePoint FromCivil(const CivilTime& c, const date::time_zone* zone);

}  // namespace core
