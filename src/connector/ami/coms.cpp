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
    return {};
  }
  if (log.Enabled(clog::Level::kDebug)) {
    core::JsonWriter w;
    database::WriteJson(w, *coms);
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("returned list of com types", {clog::Raw("coms", w.Take())});
    }
  }
  Coms out;
  for (const auto& [name, com] : *coms) {
    if (com.Managed) out.push_back(com.Com);
  }
  return out;
}

}  // namespace ami
