// A meter's average usage per day and the days its balance lasts at that rate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_writer.h"
#include "core/result.h"
#include "db/db.h"

namespace core {
struct Context;
}

namespace meter {

// The look-back window in days, also the divisor of the unit-wallet average.
inline constexpr int readDayMin = 9;

struct Usage {
  float AvgUsage = 0;     // units per day, or money per purchase; one decimal
  int64_t DiscoDays = 0;  // whole days the balance lasts; 0 when the average is 0

  void WriteJson(core::JsonWriter& w) const;
  std::string LogObject() const;
};

// Errors: "failed to get meter: %w", "failed to get customer: %w",
// "failed to get currency balance: %w", "failed to get daily reads for meter
// %s: %w", "failed to get portal information: %w". On failure the Usage is 0.
[[nodiscard]] core::Result<Usage> GetMeterUsage(const core::Context& ctx, db::Database& h,
                                                std::string_view serial);

}  // namespace meter
