/*
 * Reads the supported units through the database layer and returns that result as it came, so a
 * failure is both logged and handed on.
 */
#include "units/units.h"

#include "clog/clog.h"

namespace units {

core::Result<database::UnitArray> ListUnits(const core::Context& ctx, db::Database& h) {
  const auto& log = clog::From(ctx);
  log.Info("fetching list of supported units");
  auto list = database::GetUnits(h);
  if (!list)
    log.Error("error occurred while fetching list of units from DB", {clog::Err(list.error())});
  return list;
}

}  // namespace units
