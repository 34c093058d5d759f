/*
 * Converts between clock times, RFC 3339 text and wall-clock fields. The work is done in whole
 * seconds since 1970 plus a part of 0 to 999999999 nanoseconds. Formatting and ToCivil split a
 * time, add the zone's offset and turn the sum into fields; parsing and FromCivil go the other way
 * through DaysFromCivil, take the offset off and end in FromUnix. The zero time is a sentinel, not
 * a real instant, so it is tested before a time is split. The display zone is the shared state;
 * FormatRFC3339 reads it, while the other conversions are given their zone or offset.
 */
#include "core/time.h"

#include <date/date.h>
#include <date/tz.h>

#include <atomic>
#include <cstdint>
#include <exception>

namespace core {

namespace {

namespace chr = std::chrono;

// Atomic, so that a thread may read the zone while another sets it; the release store and acquire
// load make the zone's data visible together with the pointer. The zone is not owned here and must
// outlive its use.
std::atomic<const date::time_zone*> g_display_zone{nullptr};

// Go's zero instant, 0001-01-01T00:00:00Z, in seconds since 1970.
constexpr int64_t kGoZeroUnix = -62135596800;

// Seconds that the clock (int64 nanoseconds) can hold with any fraction;
// the lowest value is kept free for the zero-time sentinel.
constexpr int64_t kMaxClockSeconds = 9223372035;

constexpr int64_t kNanosPerSecond = 1000000000;

// Seconds since 1970 of 1678-01-01T00:00:00Z and 2262-01-01T00:00:00Z: the
// storable instants lie from the first (included) to the second (excluded).
constexpr int64_t kStorableFrom = -9214560000;
constexpr int64_t kStorableUntil = 9214646400;

// Rounds down where C++ division rounds towards zero. For one second before 1970, FloorDiv(-1,
// 86400) is day -1, which leaves second 86399 of that day; plain division would give day 0 and a
// negative rest.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (any year).
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // January and February are counted to the year before, so that a leap day is the last day of its
  // year and does not shift the months after it.
  year -= month <= 2;
  const int64_t era = FloorDiv(year, 400);
  const int64_t yoe = year - era * 400;
  // Months count from March = 0 to February = 11; the next line gives the day within that year.
  const int64_t mp = (month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080: 584388 + 135080 - 719468
  // = 0.
  return era * 146097 + doe - 719468;
}

// Seconds east of UTC in force at a UTC instant, not at a local reading; FromCivil has to work
// around that difference.
int OffsetAt(const date::time_zone* zone, int64_t unix_seconds) {
  if (zone == nullptr) return 0;
  auto info = zone->get_info(date::sys_seconds(chr::seconds(unix_seconds)));
  return static_cast<int>(info.offset.count());
}

struct Split {
  int64_t seconds;  // floor of the time in seconds
  int64_t nanos;    // 0..999999999
};

// One nanosecond before 1970 splits into seconds -1 and nanos 999999999, so the fraction is never
// negative.
Split SplitTime(TimePoint t) {
  int64_t ns = chr::duration_cast<chr::nanoseconds>(t.time_since_epoch()).count();
  int64_t s = FloorDiv(ns, kNanosPerSecond);
  return {s, ns - s * kNanosPerSecond};
}

// Expects seconds to which the caller has already added the zone's offset. Offsets are whole
// seconds, so nanos passes through unchanged.
CivilTime CivilFromSeconds(int64_t local_seconds, int64_t nanos) {
  int64_t days = FloorDiv(local_seconds, 86400);
  int64_t rest = local_seconds - days * 86400;
  date::year_month_day ymd{date::sys_days(date::days(days))};
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  c.nanos = nanos;
  return c;
}

// Collects the digits from the last to the first, pads with zeros up to width and writes them in
// reverse; 25 with width 3 gives "025". A longer value is written in full. value must not be
// negative.
void PutDigits(std::string& out, int64_t value, int width) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 20);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// Go's time.quote: bytes outside printable ASCII as \xNN, '"' and '\' escaped.
std::string GoQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// rest is the input still unread when elem, a piece of the layout, was expected.
Error CannotParse(std::string_view text, std::string_view rest, std::string_view elem) {
  std::string msg = "parsing time " + GoQuote(text) + " as " + GoQuote(kRFC3339Layout) +
                    ": cannot parse " + GoQuote(rest) + " as " + GoQuote(elem);
  return Error(ErrorKind::kInvalid, std::move(msg));
}

// message is appended as it stands, so it must bring its own leading ": ".
Error ParseMessage(std::string_view text, std::string_view message) {
  return Error(ErrorKind::kInvalid, "parsing time " + GoQuote(text) + std::string(message));
}

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Two digits when present (one allowed unless fixed); false when none.
bool GetNum(std::string_view& s, bool fixed, int& value) {
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    value = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  value = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool Skip(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// seconds * kNanosPerSecond must fit int64_t, so callers check the range first: ParseRFC3339
// against the storable years, FromCivil against kMaxClockSeconds. The cast serves platforms whose
// system clock ticks more coarsely than nanoseconds.
TimePoint FromUnix(int64_t seconds, int64_t nanos) {
  return TimePoint(
      chr::duration_cast<TimePoint::duration>(chr::nanoseconds(seconds * kNanosPerSecond + nanos)));
}

}  // namespace

void SetDisplayZone(const date::time_zone* zone) {
  g_display_zone.store(zone, std::memory_order_release);
}

const date::time_zone* DisplayZone() { return g_display_zone.load(std::memory_order_acquire); }

Result<const date::time_zone*> LocateZone(std::string_view name) {
  // A successful result may hold nullptr, so callers must test the Result and not the pointer.
  if (name.empty() || name == "UTC") return nullptr;
  try {
    if (name == "Local") return date::current_zone();
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return Fail(ErrorKind::kInvalid, "unknown time zone " + std::string(name));
  }
}

std::string FormatRFC3339(TimePoint t) { return FormatRFC3339In(t, DisplayZone()); }

std::string FormatRFC3339In(TimePoint t, const date::time_zone* zone) {
  if (IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  Split split = SplitTime(t);
  // The offset is looked up at the UTC instant and only then added, so no local reading has to be
  // resolved.
  int offset = OffsetAt(zone, split.seconds);
  CivilTime c = CivilFromSeconds(split.seconds + offset, split.nanos);

  std::string out;
  out.reserve(36);
  PutDigits(out, c.year, 4);
  out += '-';
  PutDigits(out, c.month, 2);
  out += '-';
  PutDigits(out, c.day, 2);
  out += 'T';
  PutDigits(out, c.hour, 2);
  out += ':';
  PutDigits(out, c.minute, 2);
  out += ':';
  PutDigits(out, c.second, 2);
  if (c.nanos != 0) {
    // Each trailing zero dropped also narrows the width, which keeps the leading zeros: 250000000
    // becomes 25 with 2 digits, ".25", and 5000000 becomes 5 with 3 digits, ".005". The loop ends
    // because nanos is not zero.
    int64_t frac = c.nanos;
    int digits = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    out += '.';
    PutDigits(out, frac, digits);
  }
  // An offset of zero is written "Z" in any zone; seconds of an offset are
  // dropped.
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  // The sign is written first and the rest taken from the magnitude: -5400 seconds are -90
  // minutes, written "-01:30".
  int minutes = offset / 60;
  if (minutes < 0) {
    out += '-';
    minutes = -minutes;
  } else {
    out += '+';
  }
  PutDigits(out, minutes / 60, 2);
  out += ':';
  PutDigits(out, minutes % 60, 2);
  return out;
}

Result<TimePoint> ParseRFC3339(std::string_view text) { return ParseRFC3339(text, nullptr); }

Result<TimePoint> ParseRFC3339(std::string_view text, int* offset_out) {
  // v shrinks as elements are read while text stays whole, since messages quote both. The order of
  // the checks decides which error a text with several mistakes gets.
  std::string_view v = text;

  // Year: four digits.
  if (v.size() < 4 || !IsDigit(v, 0) || !IsDigit(v, 1) || !IsDigit(v, 2) || !IsDigit(v, 3)) {
    return Fail(CannotParse(text, v, "2006"));
  }
  int year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
  v.remove_prefix(4);

  if (!Skip(v, '-')) return Fail(CannotParse(text, v, "-"));
  int month = 0;
  if (!GetNum(v, true, month)) return Fail(CannotParse(text, v, "01"));
  if (month < 1 || month > 12) return Fail(ParseMessage(text, ": month out of range"));

  if (!Skip(v, '-')) return Fail(CannotParse(text, v, "-"));
  int day = 0;
  // The day's range depends on year and month and is checked only after the whole text has been
  // read, so a bad zone or extra text is reported before a bad day.
  if (!GetNum(v, true, day)) return Fail(CannotParse(text, v, "02"));

  if (!Skip(v, 'T')) return Fail(CannotParse(text, v, "T"));
  int hour = 0;
  // The hour may have a single digit, as in "T7:04:05"; month, day, minute and second need two.
  if (!GetNum(v, false, hour)) return Fail(CannotParse(text, v, "15"));
  if (hour >= 24) return Fail(ParseMessage(text, ": hour out of range"));

  if (!Skip(v, ':')) return Fail(CannotParse(text, v, ":"));
  int minute = 0;
  if (!GetNum(v, true, minute)) return Fail(CannotParse(text, v, "04"));
  if (minute >= 60) return Fail(ParseMessage(text, ": minute out of range"));

  if (!Skip(v, ':')) return Fail(CannotParse(text, v, ":"));
  int second = 0;
  if (!GetNum(v, true, second)) return Fail(CannotParse(text, v, "05"));
  if (second >= 60) return Fail(ParseMessage(text, ": second out of range"));

  // Optional fraction ("." or ","), digits past the ninth ignored.
  int64_t nanos = 0;
  // A dot without a digit after it is left unread and then fails as a bad zone.
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigit(v, 1)) {
    size_t n = 2;
    while (IsDigit(v, n)) ++n;
    // The count includes the separator, so 10 means nine digits. For ".25" used is 3, nanos
    // becomes 25, and seven further multiplications by ten give 250000000.
    size_t used = n > 10 ? 10 : n;
    for (size_t i = 1; i < used; ++i) nanos = nanos * 10 + (v[i] - '0');
    for (size_t i = used; i < 10; ++i) nanos *= 10;
    v.remove_prefix(n);
  }

  // Zone: "Z" or ±hh:mm.
  int offset = 0, offset_hour = 0, offset_minute = 0;
  if (!v.empty() && v[0] == 'Z') {
    v.remove_prefix(1);
  } else {
    // Keeps the rest from the sign on for the error text, because v is moved past the zone before
    // its digits are checked.
    std::string_view hold = v;
    if (v.size() < 6 || v[3] != ':') return Fail(CannotParse(text, hold, "Z07:00"));
    std::string_view hh = v.substr(1, 2), mm = v.substr(4, 2);
    char sign = v[0];
    v.remove_prefix(6);
    int oh = 0, om = 0;
    bool ok = GetNum(hh, true, oh) && GetNum(mm, true, om);
    // The range tests come before the test of ok, so "+25:xx" is reported as an hour out of range
    // and not as text that cannot be parsed. A part that was not read keeps 0 and passes them.
    if (om > 60) return Fail(ParseMessage(text, ": time zone offset minute out of range"));
    if (oh > 24) return Fail(ParseMessage(text, ": time zone offset hour out of range"));
    if (!ok || (sign != '+' && sign != '-')) return Fail(CannotParse(text, hold, "Z07:00"));
    offset = (oh * 60 + om) * 60;
    if (sign == '-') offset = -offset;
    offset_hour = oh;
    offset_minute = om;
  }

  if (!v.empty()) return Fail(ParseMessage(text, ": extra text: " + GoQuote(v)));

  // The last day of the month takes leap years into account: 2024-02-29 passes and 2023-02-29 does
  // not.
  auto ymd_last = date::year(year) / date::month(static_cast<unsigned>(month)) / date::last;
  if (day < 1 || static_cast<unsigned>(day) > static_cast<unsigned>(ymd_last.day())) {
    return Fail(ParseMessage(text, ": day out of range"));
  }
  // The layout lets an offset of 24 hours or 60 minutes through; RFC 3339
  // does not.
  if (offset_hour > 23) return Fail(ParseMessage(text, ": timezone hour out of range"));
  if (offset_minute > 59) return Fail(ParseMessage(text, ": timezone minute out of range"));

  // Any failure above leaves the caller's offset untouched.
  if (offset_out != nullptr) *offset_out = offset;
  // The text shows local time, which is UTC plus the offset, so the offset is subtracted:
  // 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
  int64_t seconds =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Must come before the range check, which would refuse year 1. The instant is compared, so the
  // zero time written with another offset is recognised too.
  if (seconds == kGoZeroUnix && nanos == 0) return kZeroTime;
  if (seconds < kStorableFrom || seconds >= kStorableUntil) {
    return Fail(ParseMessage(text, ": year outside of the supported range"));
  }
  return FromUnix(seconds, nanos);
}

bool IsStorableTime(TimePoint t) {
  // The sentinel is the clock's lowest value and would fail the range test below.
  if (IsZeroTime(t)) return true;
  const int64_t seconds = SplitTime(t).seconds;
  return seconds >= kStorableFrom && seconds < kStorableUntil;
}

CivilTime ToCivil(TimePoint t, const date::time_zone* zone) {
  // The zero time has the same fields in any zone; no offset is applied.
  if (IsZeroTime(t)) return CivilTime{1, 1, 1, 0, 0, 0, 0};
  Split split = SplitTime(t);
  return CivilFromSeconds(split.seconds + OffsetAt(zone, split.seconds), split.nanos);
}

TimePoint FromCivil(const CivilTime& c, const date::time_zone* zone) {
  // Out-of-range fields carry over (month 13 is January of the next year,
  // second -1 the last second of the minute before), as time.Date does.
  int64_t month0 = static_cast<int64_t>(c.month) - 1;
  // Month 13 gives month0 = 12, so the year goes up by one and month0 becomes 0; month 0 gives -1,
  // which is December of the year before.
  int64_t year = c.year + FloorDiv(month0, 12);
  month0 -= FloorDiv(month0, 12) * 12;
  // Years this far out saturate at once, before any day or second is worked out.
  if (year < -1000000 || year > 1000000) return year < 0 ? kZeroTime : TimePoint::max();
  int64_t nanos = c.nanos;
  // Days are counted on from the first of the month, so day 0 is the last day of the month before
  // and day 32 runs into the next one.
  int64_t seconds = (DaysFromCivil(year, static_cast<int>(month0) + 1, 1) + c.day - 1) * 86400 +
                    static_cast<int64_t>(c.hour) * 3600 + static_cast<int64_t>(c.minute) * 60 +
                    c.second + FloorDiv(nanos, kNanosPerSecond);
  // Takes off the seconds already carried above, leaving 0 to 999999999: nanos -1 moves one second
  // back and becomes 999999999.
  nanos -= FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond;

  // Readings outside the clock's range get no zone lookup. The year 1 reading is one of them, so
  // it returns to kZeroTime in any zone, matching ToCivil.
  if (zone != nullptr && seconds >= -kMaxClockSeconds && seconds <= kMaxClockSeconds) {
    // Take the offset in force at the wall-clock reading as if it were UTC;
    // if the result falls outside that offset's span, use the offset in
    // force at the result instead. A skipped reading thus moves forward by
    // the gap; a repeated one takes whichever offset the first guess finds.
    auto info = zone->get_info(date::sys_seconds(chr::seconds(seconds)));
    int64_t offset = info.offset.count();
    if (offset != 0) {
      // In Berlin 2021-03-28 02:30 is skipped. Read as UTC it finds +2 hours, which gives 00:30
      // UTC, before that span begins at 01:00; the offset there is +1 hour, so the result is 01:30
      // UTC, shown as 03:30.
      int64_t utc = seconds - offset;
      if (utc < info.begin.time_since_epoch().count() ||
          utc >= info.end.time_since_epoch().count()) {
        offset = OffsetAt(zone, utc);
      }
      seconds -= offset;
    }
  }

  if (seconds == kGoZeroUnix && nanos == 0) return kZeroTime;
  // These bounds keep the multiplication in FromUnix from overflowing and its result from meeting
  // the sentinel by chance.
  if (seconds < -kMaxClockSeconds) return kZeroTime;
  if (seconds > kMaxClockSeconds) return TimePoint::max();
  return FromUnix(seconds, nanos);
}

}  // namespace core
