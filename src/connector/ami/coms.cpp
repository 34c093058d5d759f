/*
 * Reads the catalogue of communication types from the database, picks the names of the managed
 * ones, and renders the catalogue at a bounded length for the debug log.
 */
#include "connector/ami/coms.h"

#include "clog/clog.h"
#include "database/com.h"

namespace ami {

Coms ManagedComs(const core::Context& ctx, db::Database& h) {
  const clog::Logger& log = clog::From(ctx);
  log.Debug("fetching list of managed com types");
  auto coms = database::GetAllComs(h);
  if (!coms) {
    log.Error("failed to fetch list of com types", {clog::Err(coms.error())});
    // The caller cannot tell this from a catalogue without managed types; only the log shows the
    // difference.
    return {};
  }
  log.LogLazy(clog::Level::kDebug, "returned list of com types", [&coms] {
    return std::vector<clog::Field>{clog::Count("coms_count", coms->size()),
                                    clog::Raw("coms", CatalogueLog(*coms))};
  });
  Coms out;
  for (const auto& [name, com] : *coms) {
    if (com.Managed) out.push_back(com.Com);
  }
  return out;
}

std::string CatalogueLog(const database::Coms& coms) {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject();
  size_t listed = 0;
  for (const auto& [name, com] : coms) {
    // The counter is compared before it is raised, so exactly kListHead types are written and the
    // next one ends the loop.
    if (listed++ == clog::kListHead) break;
    const auto& sources = com.Source;
    // Names are cut to kCutText, which keeps one long name from filling the line.
    w.Key(clog::AtMost(name, clog::kCutText))
        .BeginObject()
        .Field("com", com.Com)
        .Field("smart", com.Smart)
        .Field("managed", com.Managed)
        .Field("source_count", static_cast<int64_t>(sources.size()))
        .Key("source")
        .Raw(clog::JsonHead(sources.size(), clog::kListHead,
                            [&sources](size_t i) { return sources[i].LogObject(); }))
        .EndObject();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace ami
