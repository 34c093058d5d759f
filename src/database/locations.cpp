/*
 * Reads, writes and serialises service locations, and carries the bulk import's own operations on
 * them. Both lookups go through ReadLocation, which fills a record by column position, and
 * UpdateLocation writes such a record back by its Uniq. For an import row, InsertLocation resolves
 * the customer link, checks the install date, inserts through insertLocation and then calls
 * createTrinity with the same resolved values. A missing meter or customer is held as the marker
 * kUnassigned, which lookups answer without touching the database. Column lists, placeholders and
 * argument lists are matched by position alone, so a change to one must be made in its partner
 * too.
 */
#include "database/locations.h"

#include <cctype>

#include "database/trinity.h"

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
// The column list is a macro so that the locking statement below can be built from the same text
// by joining literals. Both statements therefore keep the one column order that ReadLocation's
// Scan relies on.
constexpr std::string_view kGetLocation = VANTU_LOCATION_BY_ID;
constexpr std::string_view kLocationKeys = "SELECT locid, locname FROM locations WHERE portal = ?";
// The same rows in the byte order of the locid, the last row of a locid
// being the one a read in index order meets last.
constexpr std::string_view kLocationKeysInOrder =
    "SELECT locid, locname FROM locations WHERE portal = ? "
    "ORDER BY CAST(IFNULL(locid, '') AS BINARY), uniq";
// The same row, locked until the end of the caller's transaction.
constexpr std::string_view kGetLocationForUpdate = VANTU_LOCATION_BY_ID " FOR UPDATE";
#undef VANTU_LOCATION_BY_ID
// portal, locid and created are absent from the SET list, so values changed in the record for
// these are ignored. lastmod takes the server's clock and has no placeholder.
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

// Fourteen columns and fourteen placeholders, filled in this order by insertLocation. Columns not
// named here take the table's defaults.
constexpr std::string_view kInsertLocation =
    "INSERT INTO locations (portal, locid, serialnumber, account, locname, locaddress1, "
    "locaddress2, loccity, locstate, loczip, loclat, loclong, meterinstalled, created) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// All three keys must match, so a row with the right locid but another locname is left alone. The
// meter and customer links are not written.
constexpr std::string_view kUpdateLocationImport =
    "UPDATE locations SET locaddress1 = ?, locaddress2 = ?, loccity = ?, locstate = ?, "
    "loczip = ?, loclat = ?, loclong = ?, meterinstalled = ? "
    "WHERE portal = ? AND locid = ? AND locname = ?";
// Both keys' indexes named: within an import's own transaction the table's
// statistics still count the rows from before it, and the server would read
// every row for each check of a table the file filled.
constexpr std::string_view kCountLocationsWithKey =
    "SELECT COUNT(uniq) FROM locations FORCE INDEX (locations_locid, locations_locname) "
    "WHERE locid = ? OR locname = ?";

// n digits at text[pos..], as a number; -1 when they are not all digits.
int Digits(std::string_view text, size_t pos, size_t n) {
  // A range past the end gives -1 instead of a read out of bounds, so IsDateTimeText may ask for
  // digits before it has checked the length.
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    // The cast matters: isdigit is undefined for a negative char, which a byte of non-ASCII text
    // can be.
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
    // Nothing guards against overflow. The callers ask for at most 6 digits, so the largest value
    // is 999999.
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// 2024 and 2000 are leap years; 1900 is not, being divisible by 100 but not by 400.
bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Go's default text form of a list of texts: "[a b c]".
std::string ListText(const LocationRow& row) {
  // Empty entries keep their separator, so {"a", "", "c"} becomes "[a  c]" with two spaces. The
  // text serves error messages and can't be split back reliably.
  std::string out = "[";
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out += ' ';
    out += row[i];
  }
  out += ']';
  return out;
}

// The common path of the plain and the locking lookup. sql must take portal and locid, in that
// order, and select the columns in the order of the Scan below.
core::Result<Location> ReadLocation(Database& h, std::string_view sql, std::string_view portal,
                                    std::string_view locid) {
  // Only the exact spelling matches; "Unassigned" is looked up like any other locid. Uniq stays 0
  // in this record, and the locking lookup locks nothing here because no statement is run.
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
  // Targets are matched to columns by position. Those in OrZero turn NULL into the zero value; a
  // NULL for a bare one, such as Book, fails the whole lookup. A new column must be added here at
  // the same place as in the SELECT.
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

// Takes a transaction rather than any handle because the row lock lasts only as long as the
// transaction; under autocommit it would be gone once the statement ended.
core::Result<Location> GetLocationByIDForUpdate(db::Tx& tx, std::string_view portal,
                                                std::string_view locid) {
  return ReadLocation(tx, kGetLocationForUpdate, portal, locid);
}

// Writes the whole record, not just what changed, so start from one that was read: a field left at
// its default overwrites the stored value. Columns that were NULL when read come back as empty or
// zero values.
core::Status UpdateLocation(Database& h, const Location& l) {
  // An empty link is written as the marker, never as an empty text.
  const auto or_unassigned = [](const std::string& v) -> std::string_view {
    // The view refers to the record's own string, which outlives the Exec call, so nothing is
    // copied.
    return v.empty() ? kUnassigned : std::string_view(v);
  };
  // Same order as the placeholders of kUpdateLocation. Voltage follows BuildingConstruction
  // directly because lastmod, between them in the SET list, is not bound. Uniq comes last, for the
  // WHERE.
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

// Writes a subset: Uniq, the service address, route, control groups, book and district are among
// the fields left out. The database test compares the exact text, so key names and their order
// count.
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

// Uses the log form of the writer and leaves out names and addresses. The key here is "locid",
// where WriteJson has "loc_id".
std::string Location::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("portal", Portal)
      .Field("locid", LocID)
      .Field("serial_number", SerialNumber)
      .Field("account", Account)
      .EndObject();
  return w.Take();
}

// NULL locids are all gathered under the empty key. When a locid occurs twice the row read later
// wins, and without an ORDER BY the server decides which that is.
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

// Accepts three shapes by length: 10 characters for a date, 19 with a time, 21 to 26 with a
// fraction. A zone suffix is refused: "2024-01-01T00:00:00Z" has 20 characters and a 'Z' where the
// dot must be.
bool IsDateTimeText(std::string_view t) {
  const int y = Digits(t, 0, 4), mo = Digits(t, 5, 2), d = Digits(t, 8, 2);
  // The size test comes first so that t[4] and t[7] exist. The lower bounds also catch the -1 of
  // Digits, and the month must be known to be 1 to 12 before it indexes kDays.
  if (t.size() < 10 || t[4] != '-' || t[7] != '-' || y < 1 || mo < 1 || mo > 12 || d < 1) {
    return false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // "2023-02-29" is refused, as kDays[1] is 28 and 2023 is no leap year; "2024-02-29" passes with
  // 29.
  const int max_day = mo == 2 && LeapYear(y) ? 29 : kDays[mo - 1];
  if (d > max_day) return false;
  if (t.size() == 10) return true;
  if (t.size() < 19 || (t[10] != ' ' && t[10] != 'T') || t[13] != ':' || t[16] != ':') {
    return false;
  }
  const int h = Digits(t, 11, 2), mi = Digits(t, 14, 2), s = Digits(t, 17, 2);
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return false;
  if (t.size() == 19) return true;
  // A lone dot (length 20) must be refused here, since Digits returns 0 for zero digits and would
  // let it pass. Length 26 leaves at most six digits of fraction.
  if (t[19] != '.' || t.size() == 20 || t.size() > 26) return false;
  return Digits(t, 20, t.size() - 20) >= 0;
}

// Does no checking or resolving of its own: the contract place must already hold the account and
// the date must already be tested, as InsertLocation does.
core::Result<int64_t> insertLocation(Database& h, std::string_view portal, std::string_view locid,
                                     const LocationRow& row) {
  // at() throws std::out_of_range for a short row, so row[0] to row[7] below are known to exist.
  const std::string& installed = row.at(kLocationRowInstalled);
  db::Param when = installed.empty() ? db::Param(core::kZeroTime) : db::Param(installed);
  // Meter and customer sit at the end of the file row but come before locname in the statement.
  // created is this process's clock, whereas UpdateLocation's lastmod is the server's.
  auto res =
      h.Exec(kInsertLocation, {portal, locid, row.at(kLocationRowSerial),
                               row.at(kLocationRowContract), row[0], row[1], row[2], row[3], row[4],
                               row[5], row[6], row[7], when, std::chrono::system_clock::now()});
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to insert new location record"));
  return static_cast<int64_t>(res->rows_affected);
}

// Changes the caller's row in place: the contract becomes the account found and an empty serial
// number the marker. No transaction is opened here, so if createTrinity fails after the insert,
// undoing the new row is up to the caller's transaction.
core::Result<InsertedLocation> InsertLocation(Database& h, std::string_view portal,
                                              std::string_view locid, LocationRow& row) {
  // A failed lookup links no customer.
  row.at(kLocationRowContract) =
      lookupByContract(h, portal, row.at(kLocationRowContract)).value_or(std::string(kUnassigned));
  // Done before the insert because the stored row and createTrinity must get the same value.
  if (row.at(kLocationRowSerial).empty()) row[kLocationRowSerial] = kUnassigned;
  const std::string& installed = row.at(kLocationRowInstalled);
  // A bad date becomes an error of the same type as a failed insert, so both get the wrapping
  // below. "2023-02-30" runs no insert and ends in: invalid meter install date "2023-02-30".
  core::Result<int64_t> inserted =
      installed.empty() || IsDateTimeText(installed)
          ? insertLocation(h, portal, locid, row)
          : core::Result<int64_t>(core::Fail(core::ErrorKind::kInvalid,
                                             "invalid meter install date \"" + installed + "\""));
  if (!inserted) {
    return core::Fail(core::Wrap(
        inserted.error(),
        "insert location " + ListText(row) + " with locid of " + std::string(locid) + " failed"));
  }
  // Runs only after the insert succeeded, and is given the resolved account, not the contract from
  // the file.
  if (auto st = createTrinity(h, portal, row[kLocationRowContract], locid, row[kLocationRowSerial]);
      !st) {
    return core::Fail(core::Wrap(st.error(), "trinity creation failed"));
  }
  return InsertedLocation{*inserted, std::string(locid)};
}

// The eight values come first, then the three keys. locname is only matched, never set, so an
// import can't rename a location this way.
core::Result<int64_t> UpdateLocationImportTx(Database& h, const Location& loc) {
  auto res =
      h.Exec(kUpdateLocationImport,
             {loc.LocAddress1, loc.LocAddress2, loc.LocCity, loc.LocState, loc.LocZip, loc.LocLat,
              loc.LocLong, loc.MeterInstalled, loc.Portal, loc.LocID, loc.LocName});
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to update location record"));
  return static_cast<int64_t>(res->rows_affected);
}

// The key is bound twice, once for each column. A row whose locid and locname both equal it is
// counted once, since one OR condition covers both.
core::Result<int64_t> CountLocationsWithKey(Database& h, std::string_view key) {
  auto row = h.QueryRow(kCountLocationsWithKey, {key, key});
  if (!row) return core::Fail(row.error());
  int64_t n = 0;
  if (auto st = row->Scan(n); !st) return core::Fail(st.error());
  return n;
}

// The order comes from the statement's cast to BINARY. The column's collation may sort differently
// from std::map: by bytes "B" (0x42) comes before "a" (0x61). NULL locids sort first, as empty
// text.
core::Status ForEachLocationKey(Database& h, std::string_view portal, const KeyPairFn& each) {
  return ForEachKeyPair(
      h, kLocationKeysInOrder, {portal}, "failed to get location keys",
      [](const core::Error& e) { return core::Wrap(e, "failed to get location keys"); }, each);
}

}  // namespace database
