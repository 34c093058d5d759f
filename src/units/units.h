// The list of supported unit names.
#pragma once

#include "core/context.h"
#include "core/result.h"
#include "database/units.h"

namespace units {

// Reads the units table, logging the fetch and any failure. The error is
// the table function's, unchanged.
[[nodiscard]] core::Result<database::UnitArray> ListUnits(const core::Context& ctx,
                                                          db::Database& h);

}  // namespace units
