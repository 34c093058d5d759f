// Table units: the unit names that meters and wallets may use (read only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "database/database.h"

namespace database {

struct Unit {
  int64_t Uniq = 0;  // never written to JSON
  std::string Unit;  // "unit", left out when empty
  std::string Desc;  // "desc", left out when empty

  void WriteJson(core::JsonWriter& w) const;
};

using UnitArray = std::vector<Unit>;

// The list as JSON: an array of units, null when empty.
void WriteUnitArrayJson(core::JsonWriter& w, const UnitArray& units);
// The list for log lines: [{"unit":..,"description":..},...].
std::string UnitArrayLogObject(const UnitArray& units);

// Every row of units in the order the database gives them; rows with a NULL
// name or description are skipped. Error: "failed to get list of units: %w".
[[nodiscard]] core::Result<UnitArray> GetUnits(Database& h);

}  // namespace database
