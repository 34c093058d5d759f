// Meter registry operations with logging.
#pragma once

#include <string_view>

#include "core/result.h"
#include "database/meters.h"

namespace core {
struct Context;
}

namespace meter {

// The meter with that serial number, in any portal (the portal only goes
// into the log lines); "unassigned" gives the marker record without a query.
// On failure an error "failed to get meter: %w" (the caller that needs the
// empty record uses value_or(database::Meter{})).
[[nodiscard]] core::Result<database::Meter> GetMeter(const core::Context& ctx, db::Database& h,
                                                     std::string_view portal,
                                                     std::string_view serial);

}  // namespace meter
