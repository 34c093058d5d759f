// Communication types of meters: the catalogue and the look-up by reading source.
#pragma once

#include <string_view>

#include "core/result.h"
#include "database/com.h"

namespace core {
struct Context;
}

namespace meter {

// The whole catalogue. Error: "failed to get meter coms: %w".
[[nodiscard]] core::Result<database::Coms> SupportedComs(const core::Context& ctx, db::Database& h);

// The types whose reading sources contain `source` (literally), one entry per
// matching source; the error of the table read passes through unchanged.
[[nodiscard]] core::Result<database::ComTypes> ComLookup(const core::Context& ctx, db::Database& h,
                                                         std::string_view source);

}  // namespace meter
