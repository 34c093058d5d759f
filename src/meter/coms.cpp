/*
 * Reads the table of communication types for callers and logs what came back, as the whole
 * catalogue or as the types matching a reading source. The two functions treat a failure
 * differently: SupportedComs wraps the error, ComLookup hands it on as it is.
 */
#include "meter/coms.h"

#include "clog/clog.h"
#include "connector/ami/coms.h"

namespace meter {

core::Result<database::Coms> SupportedComs(const core::Context& ctx, db::Database& h) {
  const clog::Logger& log = clog::From(ctx);
  log.Debug("fetching all supported com types");
  auto coms = database::GetAllComs(h);
  if (!coms) {
    // The log gets the original error, the caller the wrapped one.
    log.Error("error fetching supported com types", {clog::Err(coms.error())});
    return core::Fail(core::Wrap(coms.error(), "failed to get meter coms"));
  }
  log.LogLazy(clog::Level::kDebug, "com types returned", [&coms] {
    return std::vector<clog::Field>{clog::Count("coms_count", coms->size()),
                                    clog::Raw("coms", ami::CatalogueLog(*coms))};
  });
  return coms;
}

core::Result<database::ComTypes> ComLookup(const core::Context& ctx, db::Database& h,
                                           std::string_view source) {
  const clog::Logger& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("looking up com type for read source", {clog::StrCut("source", source)});
  }
  auto coms = database::GetComBySource(h, source);
  if (log.Enabled(clog::Level::kDebug)) {
    // This line is written for a failed look-up too, with a count of 0 and "[]", so coms may be
    // read here only where it holds a value.
    log.Debug("com type returned", {clog::Count("coms_count", coms ? coms->size() : 0),
                                    clog::Raw("coms", coms ? clog::LogHead(*coms) : "[]")});
  }
  if (!coms) {
    log.Error("error looking up com type for meter read source",
              {clog::StrCut("source", source), clog::Err(coms.error())});
  }
  return coms;
}

}  // namespace meter
