#include "meter/read/parse.h"

#include <chrono>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>

#include "clog/clog.h"
#include "core/column_text.h"
#include "core/context.h"
#include "core/csv.h"
#include "core/json_in.h"
#include "core/strconv.h"
#include "core/time.h"
#include "database/blank_key.h"

namespace meter::read {
namespace {

constexpr size_t kCsvColumns = std::size(kCsvHeader);

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One or two digits; exactly two when fixed.
bool Number(std::string_view& s, bool fixed, int& out) {
  if (s.empty() || !IsDigit(s[0])) return false;
  if (s.size() < 2 || !IsDigit(s[1])) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool Literal(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

// "2006-01-02" at the front of s: four-digit year, two-digit month and day.
bool DatePart(std::string_view& s, int& year, int& month, int& day) {
  if (s.size() < 4) return false;
  year = 0;
  for (int i = 0; i < 4; ++i) {
    if (!IsDigit(s[static_cast<size_t>(i)])) return false;
    year = year * 10 + (s[static_cast<size_t>(i)] - '0');
  }
  s.remove_prefix(4);
  if (!Literal(s, "-") || !Number(s, true, month) || month < 1 || month > 12) return false;
  if (!Literal(s, "-") || !Number(s, true, day)) return false;
  return day >= 1 && day <= DaysIn(month, year);
}

// The registers in watt-hours (var-hours) unless they already are.
void ToWattHours(database::MeterRead& r, bool watts, bool volts) {
  if (!watts) {
    r.SumForwardActive = std::round(r.SumForwardActive * 1000);
    r.SumReverseActive = std::round(r.SumReverseActive * 1000);
  }
  if (!volts) {
    r.SumForwardReactive = std::round(r.SumForwardReactive * 1000);
    r.SumReverseReactive = std::round(r.SumReverseReactive * 1000);
  }
}

// Bytes of a file's beginning in its "raw meter read data" line at most.
constexpr size_t kLoggedRaw = 1024;

// The file's size and its first bytes: a line of bounded size, whatever the
// file (the whole file is the request's, and would make one line of as many
// megabytes).
void LogRaw(const core::Context& ctx, std::string_view body) {
  clog::From(ctx).Info("raw meter read data",
                       {clog::Int("raw_size", static_cast<int64_t>(body.size())),
                        clog::Str("raw", clog::AtMost(body, kLoggedRaw))});
}

// Reads the rest of the file for a fault of the CSV itself, which the reader
// reports before any fault of the contents (the whole file is read first).
core::Error CsvFaultFirst(core::CsvReader& reader, core::Error content_fault) {
  core::CsvRecord rec;
  while (reader.Next(rec)) {
  }
  if (!reader.error().empty()) {
    return core::Error(core::ErrorKind::kInvalid,
                       "failed to parse meter read CSV data: " + reader.error());
  }
  return content_fault;
}

// Characters of the columns a reading's texts go to (meterreads, and meters
// for a meter the import makes), and of the texts it carries along.
constexpr size_t kKeyChars = 64;         // serialnumber, deviceid, portal, source, ...
constexpr size_t kMeterNameChars = 255;  // meters.name
constexpr size_t kStateChars = 32;       // meters.meterstate
constexpr size_t kStatusChars = 16;      // meterreads.status
constexpr size_t kXmlChars = 65535;      // meterreads.xml

// The texts of a CSV record as the database can take them: UTF-8, within
// their columns. A longer text is no value of its column (and the file is
// kept in the database until it is stored, a part of whole readings per
// statement). The numbers and the time are read as such, never as text.
core::Status CheckCsvTexts(const core::CsvRecord& rec) {
  const std::pair<size_t, size_t> texts[] = {
      {0, kMeterNameChars}, {1, kKeyChars}, {2, kKeyChars}, {9, kStateChars}};
  for (const auto& [col, chars] : texts) {
    if (auto st = core::CheckColumnText(kCsvHeader[col], rec[col], chars); !st) return st;
  }
  return {};
}

// The same for the texts of a JSON reading.
core::Status CheckJsonTexts(const database::MeterRead& r) {
  const std::tuple<std::string_view, std::string_view, size_t> texts[] = {
      {"portal", r.Portal, kKeyChars},
      {"account", r.Account, kKeyChars},
      {"locid", r.LocID, kKeyChars},
      {"metername", r.MeterName, kMeterNameChars},
      {"serialnumber", r.SerialNumber, kKeyChars},
      {"deviceid", r.DeviceID, kKeyChars},
      {"source", r.Source, kKeyChars},
      {"status", r.Status, kStatusChars},
      {"xml", r.XML ? std::string_view(*r.XML) : std::string_view(), kXmlChars},
      {"meterstate", r.MeterState, kStateChars},
  };
  for (const auto& [name, text, chars] : texts) {
    if (auto st = core::CheckColumnText(name, text, chars); !st) return st;
  }
  return {};
}

// A reading without a serial number names no meter: it is skipped (logged),
// never stored under a meter of an empty serial number, which the import
// would make. A serial number of spaces (or of characters the key columns
// weigh as nothing) is the empty one there, and no serial number either.
bool NamesNoMeter(const core::Context& ctx, const database::MeterRead& r) {
  if (!database::BlankKey(r.SerialNumber)) return false;
  clog::From(ctx).Warn(
      "no serial number supplied for meter read, skipping",
      {clog::StrCut("portal", r.Portal), clog::StrCut("source", r.Source),
       clog::StrCut("metername", r.MeterName), clog::StrCut("deviceid", r.DeviceID),
       clog::StrCut("meterstate", r.MeterState)});
  return true;
}

}  // namespace

std::optional<core::TimePoint> ParseCsvReadTime(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, off_h = 0, off_m = 0;
  if (!DatePart(s, year, month, day)) return std::nullopt;
  if (!Literal(s, "T") || !Number(s, false, hour) || hour > 23) return std::nullopt;
  if (!Literal(s, ":") || !Number(s, true, minute) || minute > 59) return std::nullopt;
  if (!Literal(s, ":00")) return std::nullopt;
  if (s.size() != 6 || s[3] != ':' || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  std::string_view hh = s.substr(1, 2), mm = s.substr(4, 2);
  if (!Number(hh, true, off_h) || !Number(mm, true, off_m) || off_h > 23 || off_m > 59) {
    return std::nullopt;
  }
  int64_t offset = (off_h * 60 + off_m) * 60;
  if (s[0] == '-') offset = -offset;
  const core::TimePoint local =
      core::FromCivil(core::CivilTime{year, month, day, hour, minute, 0, 0}, nullptr);
  if (core::IsZeroTime(local)) {
    // Year 1 begins the zero time only at offset zero.
    if (offset == 0) return local;
    return std::nullopt;
  }
  // Outside the storable years the reading (and the offset arithmetic) would
  // leave the clock's range.
  if (!core::IsStorableTime(local)) return std::nullopt;
  const core::TimePoint t = local - std::chrono::seconds(offset);
  if (!core::IsStorableTime(t)) return std::nullopt;
  return t;
}

std::optional<core::TimePoint> ParseDate(std::string_view s) {
  int year = 0, month = 0, day = 0;
  if (!DatePart(s, year, month, day) || !s.empty()) return std::nullopt;
  return core::FromCivil(core::CivilTime{year, month, day, 0, 0, 0, 0}, nullptr);
}

core::Result<size_t> ParseMeterReadsCSV(const core::Context& ctx, std::string_view body, bool watts,
                                        bool volts, std::string_view portal,
                                        std::string_view source, const ReadSink& each) {
  LogRaw(ctx, body);
  core::CsvReader reader(body);
  core::CsvRecord rec;
  auto csv_fault = [&reader] {
    return core::Fail(core::ErrorKind::kInvalid,
                      "failed to parse meter read CSV data: " + reader.error());
  };
  if (!reader.Next(rec)) {
    if (!reader.error().empty()) return csv_fault();
    return core::Fail(core::ErrorKind::kInvalid, "empty CSV file, no header given");
  }
  for (size_t i = 0; i < kCsvColumns; ++i) {
    if (i >= rec.size() || rec[i] != kCsvHeader[i]) {
      return core::Fail(CsvFaultFirst(
          reader,
          core::Error(core::ErrorKind::kInvalid, "column " + std::to_string(i + 1) + " is not " +
                                                     std::string(kCsvHeader[i]) + " in CSV file")));
    }
  }
  if (rec.size() > kCsvColumns) {
    return core::Fail(CsvFaultFirst(
        reader, core::Error(core::ErrorKind::kInvalid,
                            "CSV header has " + std::to_string(rec.size()) + " columns, expected " +
                                std::to_string(kCsvColumns))));
  }

  size_t count = 0;
  database::MeterRead r;
  while (reader.Next(rec)) {
    if (auto st = CheckCsvTexts(rec); !st) {
      return core::Fail(CsvFaultFirst(
          reader,
          core::Error(core::ErrorKind::kInvalid, "record on line " + std::to_string(reader.line()) +
                                                     ": " + st.error().message())));
    }
    r = database::MeterRead{};
    r.Portal = portal;
    r.Source = source;
    r.MeterName = std::move(rec[0]);
    r.SerialNumber = std::move(rec[1]);
    r.DeviceID = rec[2].empty() ? r.SerialNumber : std::move(rec[2]);
    auto when = ParseCsvReadTime(rec[3]);
    r.BillingTimestamp = when ? *when : ctx.Now();
    auto mult = core::ParseFloat(rec[4]);
    r.Multiplier = mult ? *mult : 1;
    double* registers[] = {&r.SumForwardActive, &r.SumReverseActive, &r.SumForwardReactive,
                           &r.SumReverseReactive};
    for (size_t k = 0; k < 4; ++k) {
      auto v = core::ParseFloat(rec[5 + k]);
      if (!v) {
        return core::Fail(CsvFaultFirst(
            reader, core::Wrap(core::Wrap(v.error(), "failed to parse " +
                                                         std::string(kCsvHeader[5 + k]) + " data"),
                               "record on line " + std::to_string(reader.line()))));
      }
      *registers[k] = *v;
    }
    r.MeterState = std::move(rec[9]);
    ToWattHours(r, watts, volts);
    ++count;
    if (NamesNoMeter(ctx, r)) continue;
    each(r);
  }
  if (!reader.error().empty()) return csv_fault();
  return count;
}

core::Result<database::MeterReads> ParseMeterReadsCSV(const core::Context& ctx,
                                                      std::string_view body, bool watts, bool volts,
                                                      std::string_view portal,
                                                      std::string_view source) {
  database::MeterReads reads;
  auto n = ParseMeterReadsCSV(ctx, body, watts, volts, portal, source,
                              [&reads](database::MeterRead& r) { reads.push_back(std::move(r)); });
  if (!n) return core::Fail(n.error());
  return reads;
}

core::Result<database::MeterReads> ParseMeterReadsJSON(const core::Context& ctx,
                                                       std::string_view body, bool watts,
                                                       bool volts, std::string_view portal,
                                                       std::string_view source) {
  database::MeterReads reads;
  auto n = ParseMeterReadsJSON(ctx, body, watts, volts, portal, source,
                               [&reads](database::MeterRead& r) { reads.push_back(std::move(r)); });
  if (!n) return core::Fail(n.error());
  return reads;
}

core::Result<size_t> ParseMeterReadsJSON(const core::Context& ctx, std::string_view body,
                                         bool watts, bool volts, std::string_view portal,
                                         std::string_view source, const ReadSink& each) {
  LogRaw(ctx, body);
  auto fail = [](const core::Error& e) {
    return core::Fail(core::Wrap(e, "failed to parse meter read JSON data"));
  };
  // The list is read a reading at a time: only the reading being decoded is
  // held as a document.
  size_t count = 0;
  // A decoded reading: its texts checked, its defaults applied, then handed
  // over (or skipped).
  auto take = [&](database::MeterRead& r) -> core::Status {
    if (auto fits = CheckJsonTexts(r); !fits) {
      return core::Fail(core::Wrap(fits.error(), "reading " + std::to_string(count + 1)));
    }
    if (r.DeviceID.empty()) r.DeviceID = r.SerialNumber;
    if (r.Multiplier <= 0) r.Multiplier = 1;
    ToWattHours(r, watts, volts);
    ++count;
    if (!NamesNoMeter(ctx, r)) each(r);
    return {};
  };
  auto walk = core::WalkJsonList(
      body, core::JsonStyle::kStream, [&](const core::JsonDocument& doc) -> core::Status {
        database::MeterRead r;
        r.Portal = portal;
        r.Source = source;
        auto st = core::DecodeJsonValue(
            doc.value(), "database.MeterRead",
            [&r](core::JsonObject& o) {
              o.Field("portal", r.Portal);
              o.Field("account", r.Account);
              o.Field("locid", r.LocID);
              o.Field("metername", r.MeterName);
              o.Field("serialnumber", r.SerialNumber);
              o.Field("datetime", r.BillingTimestamp);
              o.Field("multiplier", r.Multiplier);
              o.Field("reading", r.Reading);
              o.Field("usage", r.Usage);
              o.Field("deviceid", r.DeviceID);
              o.Field("source", r.Source);
              o.Field("status", r.Status);
              o.Field("timezoneindex", r.TimezoneIndex);
              o.Field("lastmod", r.LastMod);
              o.Field("sumforwardactive", r.SumForwardActive);
              o.Field("sumreverseactive", r.SumReverseActive);
              o.Field("sumforwardreactive", r.SumForwardReactive);
              o.Field("sumreversereactive", r.SumReverseReactive);
              o.Field("usagediff", r.UsageDiff);
              o.Field("toubucket1wh", r.TOUBucket1Wh);
              o.Field("demandpeakw", r.DemandPeakW);
              o.Field("estimate", r.Estimate);
              o.Field("xml", r.XML);
              o.Field("meterstate", r.MeterState);
            },
            &doc);
        // The fault names the reading (the
        // runtime's text names the field).
        if (!st) {
          return core::Fail(core::Wrap(st.error(), "reading " + std::to_string(count + 1)));
        }
        return take(r);
      });
  if (!walk) return fail(walk.error());
  if (walk->first == '{') {
    // An empty object opens and closes like an empty list; a key would be
    // decoded as a reading.
    if (walk->empty) return size_t{0};
    return fail(core::Error(core::ErrorKind::kInvalid,
                            "json: cannot unmarshal string into Go value of type "
                            "database.MeterRead"));
  }
  if (walk->first != '[') return fail(core::Error(core::ErrorKind::kInvalid, "EOF"));
  return count;
}

}  // namespace meter::read
