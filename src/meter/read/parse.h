// Meter-read files: CSV with a fixed header, or a JSON array of readings.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "database/meterreads.h"

namespace core {
struct Context;
}

namespace meter::read {

// The ten columns of a CSV file, in order.
inline constexpr std::string_view kCsvHeader[] = {
    "metername",          "serialnumber",     "deviceid",         "datetime",
    "multiplier",         "sumforwardactive", "sumreverseactive", "sumforwardreactive",
    "sumreversereactive", "meterstate"};

// Both parsers log the body's size and first bytes ("raw meter read data"), give every reading the
// portal and source, and convert kWh and kvarh registers to Wh and varh
// (x1000, rounded half away from zero) unless watts / volts say they already
// are. A reading without a serial number (or with one the key columns take
// for the empty one: database::BlankKey) is counted but not handed over: it
// names no meter (a warning "no serial number supplied for meter read,
// skipping" is logged). A failure gives no readings at all.
//
// CSV errors: "failed to parse meter read CSV data: %w" (the CSV reader's
// error), "column %d is not %s in CSV file", and naming the record's line
// "record on line %d: failed to parse <register> data: %w" (ParseFloat's
// error) or "record on line %d: %w" (a text the database could not take:
// core::CheckColumnText's error, the column's name first).
[[nodiscard]] core::Result<database::MeterReads> ParseMeterReadsCSV(const core::Context& ctx,
                                                                    std::string_view body,
                                                                    bool watts, bool volts,
                                                                    std::string_view portal,
                                                                    std::string_view source);

// The parsers handing each reading over as it is made (the reading may be
// moved from); the number of readings parsed. A failure may come after readings
// were handed over: the caller then drops them all.
using ReadSink = std::function<void(database::MeterRead&)>;
[[nodiscard]] core::Result<size_t> ParseMeterReadsCSV(const core::Context& ctx,
                                                      std::string_view body, bool watts, bool volts,
                                                      std::string_view portal,
                                                      std::string_view source,
                                                      const ReadSink& each);
[[nodiscard]] core::Result<size_t> ParseMeterReadsJSON(const core::Context& ctx,
                                                       std::string_view body, bool watts,
                                                       bool volts, std::string_view portal,
                                                       std::string_view source,
                                                       const ReadSink& each);

// JSON errors: "failed to parse meter read JSON data: %w", also around
// "reading %d: %w" (counted from 1) for a reading that does not decode (the
// runtime's text, naming the field) or a text the database could not take.
[[nodiscard]] core::Result<database::MeterReads> ParseMeterReadsJSON(const core::Context& ctx,
                                                                     std::string_view body,
                                                                     bool watts, bool volts,
                                                                     std::string_view portal,
                                                                     std::string_view source);

// The datetime column: "2006-01-02T15:04:00-07:00" with the hour in one or
// two digits, the seconds always "00" and an offset of at most 23:59; a time
// that cannot be stored (core::IsStorableTime) and anything else is no time.
std::optional<core::TimePoint> ParseCsvReadTime(std::string_view text);

// A date "2006-01-02" as midnight UTC of that day.
std::optional<core::TimePoint> ParseDate(std::string_view text);

}  // namespace meter::read
