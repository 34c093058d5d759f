// Linking imported rows into the customer-location-meter trinity.
#include "clog/clog.h"
#include "importer/internal.h"

namespace importer {

core::Result<MeterLoc> getMeterLoc(const core::Context& ctx, db::Database& h,
                                   const database::Customer& c) {
  const auto& log = clog::From(ctx);
  auto links = database::GetCustomerMeterAndLocID(h, c.Portal, c.Account);
  if (!links) {
    log.Error("failed looking up customer location and meter", {clog::Err(links.error())});
    return core::Fail(core::Wrap(links.error(), "failed to get customer"));
  }
  auto meter = database::GetMeter(h, links->SerialNumber, "");
  if (!meter) {
    log.Error("failed looking up existing meter",
              {clog::Str("serialnum", links->SerialNumber), clog::Err(meter.error())});
    return core::Fail(core::Wrap(meter.error(), "failed to get meter"));
  }
  auto loc = database::GetLocationByID(h, c.Portal, links->LocID);
  if (!loc) {
    log.Error("failed looking up location for meter",
              {clog::Str("loc_id", links->LocID), clog::Str("serialnum", links->SerialNumber),
               clog::Err(loc.error())});
    return core::Fail(core::Wrap(loc.error(), "failed to get location"));
  }
  return MeterLoc{std::move(*meter), std::move(*loc)};
}

core::Status trinityFromCustomer(const core::Context& ctx, db::Database& /*h*/,
                                 TrinityDetails& /*details*/,
                                 const std::vector<std::string>& keys) {
  // The link synchronisation (and with it the prepayment enrolment of a
  // linked meter) is not part of this service yet: a row that names a
  // location or a meter fails its file, so nothing half-linked is stored.
  const auto& log = clog::From(ctx);
  log.Error("linking imported rows is not available",
            {clog::Str("locname", keys.size() > 0 ? keys[0] : ""),
             clog::Str("serialnum", keys.size() > 1 ? keys[1] : "")});
  return core::Fail(core::ErrorKind::kInvalid,
                    "linking a customer to a location or meter is not available");
}

}  // namespace importer
