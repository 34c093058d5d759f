/*
 * Reads the units table and writes the list as JSON in two forms, one for output and one for log
 * lines.
 */
#include "database/units.h"

namespace database {
namespace {

constexpr std::string_view kGetUnits = "SELECT uniq, units, description FROM units";

}  // namespace

void Unit::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  // Unit names the data member here, which C++ allows only while the struct declares no
  // constructor.
  if (!Unit.empty()) w.Field("unit", Unit);
  if (!Desc.empty()) w.Field("desc", Desc);
  w.EndObject();
}

void WriteUnitArrayJson(core::JsonWriter& w, const UnitArray& units) {
  if (units.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& u : units) u.WriteJson(w);
  w.EndArray();
}

std::string UnitArrayLogObject(const UnitArray& units) {
  core::JsonWriter w;
  w.BeginArray();
  // Unlike WriteJson, the log form keeps empty texts and an empty list stays an array.
  for (const auto& u : units)
    w.BeginObject().Field("unit", u.Unit).Field("description", u.Desc).EndObject();
  w.EndArray();
  return w.Take();
}

core::Result<UnitArray> GetUnits(Database& h) {
  auto rows = h.Query(kGetUnits);
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to get list of units"));
  UnitArray units;
  units.reserve(rows->size());
  for (const auto& row : *rows) {
    struct Unit u;
    if (!row.Scan(u.Uniq, u.Unit, u.Desc)) continue;  // a NULL text: not a usable unit
    units.push_back(std::move(u));
  }
  return units;
}

}  // namespace database
