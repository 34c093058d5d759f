// Linking imported rows into the customer-location-meter trinity.
#include "clog/clog.h"
#include "database/trinity.h"
#include "db/db.h"
#include "importer/internal.h"

namespace importer {
using database::kUnassigned;
}

namespace importer {

// Follows the customer's portal and account to a serial number and a location ID, then loads both
// records. The first lookup that fails ends the chain. The log gets the bare error, while the
// caller gets it wrapped with the name of the step.
core::Result<MeterLoc> getMeterLoc(const core::Context& ctx, db::Database& h,
                                   const database::Customer& c) {
  const auto& log = clog::From(ctx);
  auto links = database::GetCustomerMeterAndLocID(h, c.Portal, c.Account);
  if (!links) {
    LogFailure(log, h, links.error(), "failed looking up customer location and meter",
               {clog::Err(links.error())});
    return core::Fail(core::Wrap(links.error(), "failed to get customer"));
  }
  auto meter = database::GetMeter(h, links->SerialNumber, "");
  if (!meter) {
    LogFailure(log, h, meter.error(), "failed looking up existing meter",
               {clog::StrCut("serialnum", links->SerialNumber), clog::Err(meter.error())});
    return core::Fail(core::Wrap(meter.error(), "failed to get meter"));
  }
  // The location is looked up within the customer's portal, whereas the meter above is looked up
  // by its serial number alone.
  auto loc = database::GetLocationByID(h, c.Portal, links->LocID);
  if (!loc) {
    LogFailure(log, h, loc.error(), "failed looking up location for meter",
               {clog::StrCut("loc_id", links->LocID),
                clog::StrCut("serialnum", links->SerialNumber), clog::Err(loc.error())});
    return core::Fail(core::Wrap(loc.error(), "failed to get location"));
  }
  return MeterLoc{std::move(*meter), std::move(*loc)};
}

// The lookup takes no portal, so the meter found may belong to another one. A caller that must
// stay within a portal has to compare Portal itself, as trinityFromCustomer and
// trinityFromLocation do.
core::Result<database::Meter> getMeter(db::Database& h, std::string_view serial) {
  auto m = database::GetMeter(h, serial, "");
  if (!m) return core::Fail(core::Wrap(m.error(), "failed to get meter"));
  return std::move(*m);
}

// The portal is part of this lookup, so callers need no ownership check afterwards.
core::Result<database::Location> getLocation(db::Database& h, std::string_view portal,
                                             std::string_view locid) {
  auto loc = database::GetLocationByID(h, portal, locid);
  if (!loc) return core::Fail(core::Wrap(loc.error(), "failed to get location"));
  return std::move(*loc);
}

// Links a customer to the location and meter named by the file's keys. Records already set in
// details are used as they are, and only unassigned ones are looked up before UpdateAccountLoc
// gets all three.
core::Status trinityFromCustomer(const core::Context& ctx, db::Tx& tx, TrinityDetails& details,
                                 const std::vector<std::string>& keys) {
  const auto& log = clog::From(ctx);
  const std::string& portal = details.Customer->Portal;
  // The first key is a location name and the second a meter serial number. A missing key becomes
  // kUnassigned: with keys holding only "L1", first is "L1" and second is kUnassigned. A key that
  // is present but empty is kept as empty.
  const std::string first = keys.size() > 0 ? keys[0] : std::string(kUnassigned);
  const std::string second = keys.size() > 1 ? keys[1] : std::string(kUnassigned);
  database::Meter* meter = details.Meter;
  // Declared outside the block below because meter may point at it until UpdateAccountLoc has run.
  database::Meter loaded_meter;
  if (details.Meter->SerialNumber == kUnassigned) {
    // This lookup also runs when second is kUnassigned, so a file without a serial number still
    // needs a meter record under that value. The location branch further down skips its lookup in
    // that case.
    auto loaded = getMeter(tx, second);
    // A meter is accepted if it is the unassigned one, is in the customer's portal or has no
    // portal yet. Anything else is turned into a kNoRows error, so it takes the same failure path
    // as a failed lookup.
    if (loaded && loaded->SerialNumber != kUnassigned && loaded->Portal != portal &&
        loaded->Portal != kUnassigned) {
      // Another portal's meter is not found.
      loaded = core::Fail(
          core::Wrap(core::Error(core::ErrorKind::kNoRows,
                                 "no meter found with serial number: " + second + " or ID: "),
                     "failed to get meter"));
    }
    if (!loaded) {
      LogFailure(log, tx, loaded.error(), "failed looking up existing meter",
                 {clog::StrCut("serialnum", second), clog::Err(loaded.error())});
      return core::Fail(loaded.error());
    }
    loaded_meter = std::move(*loaded);
    meter = &loaded_meter;
  }
  if (log.Enabled(clog::Level::kDebug)) {
    core::JsonWriter w = core::JsonWriter::ForLog();
    w.BeginArray();
    for (const auto& k : keys) w.String(k);
    w.EndArray();
    log.Debug("trinity keys from file", {clog::Raw("keys", w.Take())});
  }
  database::Location* location = details.Location;
  database::Location loaded_location;
  // Without a location name there is nothing to look up, and the unassigned location in details is
  // passed on.
  if (details.Location->LocID == kUnassigned && first != kUnassigned) {
    auto found = database::FindLocationKeys(tx, portal, first);
    if (!found) {
      LogFailure(log, tx, found.error(), "failed looking up location information",
                 {clog::StrCut("locname", first), clog::Err(found.error())});
      return core::Fail(core::Wrap(found.error(), "failed to update location"));
    }
    // The ID is also written to the caller's record, the only change made to it here. The full
    // record goes into loaded_location, and the ID stays set in details even if a later step
    // fails.
    details.Location->LocID = found->LocID;
    auto loaded = getLocation(tx, portal, found->LocID);
    if (!loaded) {
      LogFailure(log, tx, loaded.error(), "failed looking up location information",
                 {clog::StrCut("locname", first), clog::Err(loaded.error())});
      return core::Fail(core::Wrap(loaded.error(), "falied looking up location"));
    }
    loaded_location = std::move(*loaded);
    location = &loaded_location;
  }
  // A separate set of pointers carries the loaded records, so the Meter and Location pointers in
  // details keep pointing at the caller's own objects.
  TrinityDetails link{details.Customer, location, meter, details.Keys, details.owed};
  if (auto st = UpdateAccountLoc(ctx, tx, link); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to update account"));
  }
  return {};
}

// Starts from the location, whose own serial number names the meter. The meter in details is not
// consulted.
core::Status trinityFromLocation(const core::Context& ctx, db::Tx& tx, TrinityDetails& details) {
  const auto& log = clog::From(ctx);
  const std::string& serial = details.Location->SerialNumber;
  auto meter = getMeter(tx, serial);
  // The same ownership rule as in trinityFromCustomer, measured here against the location's
  // portal.
  if (meter && meter->SerialNumber != kUnassigned && meter->Portal != details.Location->Portal &&
      meter->Portal != kUnassigned) {
    meter = core::Fail(
        core::Wrap(core::Error(core::ErrorKind::kNoRows,
                               "no meter found with serial number: " + serial + " or ID: "),
                   "failed to get meter"));
  }
  if (!meter) {
    LogFailure(log, tx, meter.error(), "failed looking up existing meter",
               {clog::StrCut("serialnum", serial), clog::Err(meter.error())});
    return core::Fail(meter.error());
  }
  // The meter pointer refers into the local result, so link is valid only until this function
  // returns.
  TrinityDetails link{details.Customer, details.Location, &*meter, details.Keys, details.owed};
  if (auto st = UpdateAccountLoc(ctx, tx, link); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to update account"));
  }
  return {};
}

// Starts from the meter, whose portal and location ID select the location. Since the lookup is
// bound to that portal, no ownership check follows it, and the location in details is not
// consulted.
core::Status trinityFromMeter(const core::Context& ctx, db::Tx& tx, TrinityDetails& details) {
  const auto& log = clog::From(ctx);
  const database::Meter& m = *details.Meter;
  auto location = getLocation(tx, m.Portal, m.LocID);
  if (!location) {
    LogFailure(log, tx, location.error(), "failed looking up location for meter",
               {clog::StrCut("loc_id", m.LocID), clog::StrCut("serialnum", m.SerialNumber),
                clog::Err(location.error())});
    return core::Fail(location.error());
  }
  // As with the meter in trinityFromLocation, the location lives in a local result that must
  // outlast the UpdateAccountLoc call.
  TrinityDetails link{details.Customer, &*location, details.Meter, details.Keys, details.owed};
  if (auto st = UpdateAccountLoc(ctx, tx, link); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to update account"));
  }
  return {};
}

}  // namespace importer
