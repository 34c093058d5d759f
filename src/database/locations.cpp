#include "database/locations.h"

namespace database {
namespace {

// locname is read twice: both fill LocName, the second one takes no NULL.
#define VANTU_LOCATION_BY_ID                                                                     \
  "SELECT uniq, portal, locid, locname, serialnumber, account, locname, locaddress1, "           \
  "locaddress2, loccity, "                                                                       \
  "locstate, loczip, loclat, loclong, locx, locy, substation, transformer, module, socket, "     \
  "route, correlative, "                                                                         \
  "svcbldgtype, svcaddress1, svcaddress2, svclat, svclong, svcx, svcy, landlordid, "             \
  "meterinstalled, "                                                                             \
  "securityseal, lastcontract, comments, buildingconstruction, created, lastmod, voltage, kva, " \
  "tariff, "                                                                                     \
  "subtariff, type, formfactor, wiring, currentperphase, feeder, unit, displayid, "              \
  "controlgroup1, "                                                                              \
  "controlgroup2, controlgroup3, expectedusage, book, cycle, locservicecenter, locdistrict "     \
  "FROM locations WHERE portal = ? AND locid = ? LIMIT 1"
constexpr std::string_view kGetLocation = VANTU_LOCATION_BY_ID;
constexpr std::string_view kLocationKeys = "SELECT locid, locname FROM locations WHERE portal = ?";
// The same row, locked until the end of the caller's transaction.
constexpr std::string_view kGetLocationForUpdate = VANTU_LOCATION_BY_ID " FOR UPDATE";
#undef VANTU_LOCATION_BY_ID
constexpr std::string_view kUpdateLocation =
    "UPDATE locations SET serialnumber = ?, account = ?, locname = ?, locaddress1 = ?, locaddress2 "
    "= ?, "
    "loccity = ?, locstate = ?, loczip = ?, loclat = ?, loclong = ?, locx = ?, locy = ?, "
    "substation = ?, "
    "transformer = ?, module = ?, socket = ?, route = ?, correlative = ?, svcbldgtype = ?, "
    "svcaddress1 = ?, "
    "svcaddress2 = ?, svclat = ?, svclong = ?, svcx = ?, svcy = ?, landlordid = ?, meterinstalled "
    "= ?, "
    "securityseal = ?, lastcontract = ?, comments = ?, buildingconstruction = ?, lastmod = NOW(), "
    "voltage = ?, "
    "kva = ?, tariff = ?, subtariff = ?, type = ?, formfactor = ?, wiring = ?, currentperphase = "
    "?, feeder = ?, "
    "unit = ?, displayid = ?, controlgroup1 = ?, controlgroup2 = ?, controlgroup3 = ?, "
    "expectedusage = ?, "
    "book = ?, cycle = ?, locservicecenter = ?, locdistrict = ? WHERE uniq = ?";

constexpr std::string_view kUnassigned = "unassigned";

core::Result<Location> ReadLocation(Database& h, std::string_view sql, std::string_view portal,
                                    std::string_view locid) {
  if (locid == kUnassigned) {
    Location loc;
    loc.Portal = portal;
    loc.LocID = kUnassigned;
    loc.SerialNumber = kUnassigned;
    loc.Account = kUnassigned;
    return loc;
  }
  auto row = h.QueryRow(sql, {portal, locid});
  if (!row) return core::Fail(core::Wrap(row.error(), "failed to lookup location information"));
  Location l;
  using db::OrZero;
  auto st = row->Scan(
      l.Uniq, l.Portal, l.LocID, l.LocName, OrZero(l.SerialNumber), l.Account, l.LocName,
      OrZero(l.LocAddress1), OrZero(l.LocAddress2), OrZero(l.LocCity), OrZero(l.LocState),
      OrZero(l.LocZip), OrZero(l.LocLat), OrZero(l.LocLong), OrZero(l.LocX), OrZero(l.LocY),
      OrZero(l.Substation), OrZero(l.Transformer), OrZero(l.Module), OrZero(l.Socket),
      OrZero(l.Route), OrZero(l.Correlative), OrZero(l.SvcBldgType), OrZero(l.SvcAddress1),
      OrZero(l.SvcAddress2), OrZero(l.SvcLat), OrZero(l.SvcLong), OrZero(l.SvcX), OrZero(l.SvcY),
      OrZero(l.LandlordID), OrZero(l.MeterInstalled), OrZero(l.SecuritySeal),
      OrZero(l.LastContract), OrZero(l.Comments), OrZero(l.BuildingConstruction), OrZero(l.Created),
      OrZero(l.LastMod), OrZero(l.Voltage), OrZero(l.KVA), OrZero(l.Tariff), OrZero(l.Subtariff),
      OrZero(l.Type), OrZero(l.FormFactor), OrZero(l.Wiring), OrZero(l.CurrentPerPhase),
      OrZero(l.Feeder), OrZero(l.Unit), OrZero(l.DisplayID), OrZero(l.ControlGroup1),
      OrZero(l.ControlGroup2), OrZero(l.ControlGroup3), OrZero(l.ExpectedUsage), l.Book, l.Cycle,
      l.LocServiceCenter, l.LocDistrict);
  if (!st) return core::Fail(core::Wrap(st.error(), "failed to lookup location information"));
  return l;
}

}  // namespace

core::Result<Location> GetLocationByID(Database& h, std::string_view portal,
                                       std::string_view locid) {
  return ReadLocation(h, kGetLocation, portal, locid);
}

core::Result<Location> GetLocationByIDForUpdate(db::Tx& tx, std::string_view portal,
                                                std::string_view locid) {
  return ReadLocation(tx, kGetLocationForUpdate, portal, locid);
}

core::Status UpdateLocation(Database& h, const Location& l) {
  // An empty link is written as the marker, never as an empty text.
  const auto or_unassigned = [](const std::string& v) -> std::string_view {
    return v.empty() ? kUnassigned : std::string_view(v);
  };
  auto res = h.Exec(kUpdateLocation, {or_unassigned(l.SerialNumber),
                                      or_unassigned(l.Account),
                                      l.LocName,
                                      l.LocAddress1,
                                      l.LocAddress2,
                                      l.LocCity,
                                      l.LocState,
                                      l.LocZip,
                                      l.LocLat,
                                      l.LocLong,
                                      l.LocX,
                                      l.LocY,
                                      l.Substation,
                                      l.Transformer,
                                      l.Module,
                                      l.Socket,
                                      l.Route,
                                      l.Correlative,
                                      l.SvcBldgType,
                                      l.SvcAddress1,
                                      l.SvcAddress2,
                                      l.SvcLat,
                                      l.SvcLong,
                                      l.SvcX,
                                      l.SvcY,
                                      l.LandlordID,
                                      l.MeterInstalled,
                                      l.SecuritySeal,
                                      l.LastContract,
                                      l.Comments,
                                      l.BuildingConstruction,
                                      l.Voltage,
                                      l.KVA,
                                      l.Tariff,
                                      l.Subtariff,
                                      l.Type,
                                      l.FormFactor,
                                      l.Wiring,
                                      l.CurrentPerPhase,
                                      l.Feeder,
                                      l.Unit,
                                      l.DisplayID,
                                      l.ControlGroup1,
                                      l.ControlGroup2,
                                      l.ControlGroup3,
                                      l.ExpectedUsage,
                                      l.Book,
                                      l.Cycle,
                                      l.LocServiceCenter,
                                      l.LocDistrict,
                                      l.Uniq});
  if (!res) return core::Fail(res.error());
  return {};
}

void Location::WriteJson(core::JsonWriter& w) const {
  w.BeginObject()
      .Field("portal", Portal)
      .Field("loc_id", LocID)
      .Field("serial_number", SerialNumber)
      .Field("account", Account)
      .Field("loc_name", LocName)
      .Field("loc_address_1", LocAddress1)
      .Field("loc_address_2", LocAddress2)
      .Field("loc_city", LocCity)
      .Field("loc_state", LocState)
      .Field("loc_zip", LocZip)
      .Field("loc_lat", LocLat)
      .Field("loc_long", LocLong)
      .Field("substation", Substation)
      .Field("transformer", Transformer)
      .Field("module", Module)
      .Field("socket", Socket)
      .Field("meter_installed", MeterInstalled)
      .Field("created", Created)
      .Field("last_mod", LastMod)
      .Field("voltage", Voltage)
      .Field("kva", KVA)
      .Field("tariff", Tariff)
      .Field("subtariff", Subtariff)
      .Field("type", Type)
      .Field("form_factor", FormFactor)
      .Field("wiring", Wiring)
      .Field("current_per_phase", CurrentPerPhase)
      .Field("feeder", Feeder)
      .Field("unit", Unit)
      .EndObject();
}

std::string Location::LogObject() const {
  core::JsonWriter w;
  w.BeginObject()
      .Field("portal", Portal)
      .Field("locid", LocID)
      .Field("serial_number", SerialNumber)
      .Field("account", Account)
      .EndObject();
  return w.Take();
}

core::Result<std::map<std::string, std::string>> GetLocationKeys(Database& h,
                                                                 std::string_view portal) {
  auto rows = h.Query(kLocationKeys, {portal});
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to get location keys"));
  std::map<std::string, std::string> keys;
  for (const auto& row : *rows) {
    std::string locid, locname;
    if (auto st = row.Scan(db::OrZero(locid), db::OrZero(locname)); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to get location keys"));
    }
    keys[std::move(locid)] = std::move(locname);
  }
  return keys;
}

}  // namespace database
