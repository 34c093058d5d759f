/*
 * Looks a meter up by serial number, logging the request, the failure or the record found around a
 * single database call. Failures are logged here and also returned wrapped.
 */
#include "meter/meter.h"

#include "clog/clog.h"

namespace meter {

core::Result<database::Meter> GetMeter(const core::Context& ctx, db::Database& h,
                                       std::string_view portal, std::string_view serial) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("fetching meter details for meter",
              {clog::StrCut("portal", portal), clog::StrCut("serial_number", serial)});
  }
  // An empty portal becomes nullopt, so "no portal given" reaches the lookup as an absent value,
  // not as an empty name.
  auto m = database::GetMeter(
      h, serial, "", portal.empty() ? std::nullopt : std::optional<std::string_view>(portal));
  if (!m) {
    log.Error("failed looking up meter",
              {clog::StrCut("portal", portal), clog::StrCut("s/n", serial), clog::Err(m.error())});
    return core::Fail(core::Wrap(m.error(), "failed to get meter"));
  }
  if (log.Enabled(clog::Level::kDebug))
    log.Debug("meter record fetched", {clog::Raw("meter", m->LogObject())});
  return m;
}

}  // namespace meter
