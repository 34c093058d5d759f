// Queries of stored meter readings.
#pragma once

#include <optional>
#include <string_view>

#include "core/result.h"
#include "database/meterreads.h"
#include "database/meters.h"
#include "meter/read/scope.h"

namespace core {
struct Context;
}

namespace meter::read {

// The readings of the meter stored under the meter's own portal (the
// registry's; "unassigned" when the registry has no row for the serial
// number, whatever portal the record names): all of them when `from` is the
// zero time, else those with billing times from `from` to `to`, both
// included. The record's account and location become the registry's.
// A meter outside the scope is refused with an error of kind kPermission. Error: "failed to get
// meter reads for meter: %w".
[[nodiscard]] core::Result<database::MeterReads> GetReads(const core::Context& ctx, db::Database& h,
                                                          database::Meter meter,
                                                          core::TimePoint from, core::TimePoint to,
                                                          const Scope& scope = {});

// GetReads in two steps, for an answer written while the readings are read:
// the meter as GetReads completes it (std::nullopt: nothing to list), with
// its refusal; then its readings handed over one at a time, without keeping
// them (GetReads's read error; a failure of each is passed back as it is).
[[nodiscard]] core::Result<std::optional<database::Meter>> ReadsMeter(
    const core::Context& ctx, db::Database& h, database::Meter meter, core::TimePoint from,
    core::TimePoint to, const Scope& scope = {});
[[nodiscard]] core::Status GetReadsEach(const database::Meter& meter, db::Database& h,
                                        core::TimePoint from, core::TimePoint to,
                                        const database::MeterReadFn& each);

}  // namespace meter::read
