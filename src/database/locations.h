// Table locations: the service locations of a portal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/json_writer.h"
#include "database/database.h"

namespace database {

// One service location. SerialNumber and Account hold "unassigned" when no
// meter or customer is linked.
struct Location {
  int64_t Uniq = 0;
  std::string Portal;
  std::string LocID;
  std::string SerialNumber;
  std::string Account;
  std::string LocName;
  std::string LocAddress1;
  std::string LocAddress2;
  std::string LocCity;
  std::string LocState;
  std::string LocZip;
  std::string LocLat;
  std::string LocLong;
  std::string LocX;
  std::string LocY;
  std::string Substation;
  std::string Transformer;
  std::string Module;
  int64_t Socket = 0;
  std::string Route;
  std::string Correlative;
  std::string SvcBldgType;
  std::string SvcAddress1;
  std::string SvcAddress2;
  std::string SvcLat;
  std::string SvcLong;
  std::string SvcX;
  std::string SvcY;
  int64_t LandlordID = 0;
  core::TimePoint MeterInstalled = core::kZeroTime;
  std::string SecuritySeal;
  std::string LastContract;
  std::string Comments;
  std::string BuildingConstruction;
  core::TimePoint Created = core::kZeroTime;
  core::TimePoint LastMod = core::kZeroTime;
  std::string Voltage;
  double KVA = 0;
  std::string Tariff;
  std::string Subtariff;
  std::string Type;
  std::string FormFactor;
  std::string Wiring;
  int64_t CurrentPerPhase = 0;
  std::string Feeder;
  std::string Unit;
  std::string DisplayID;
  std::string ControlGroup1;
  std::string ControlGroup2;
  std::string ControlGroup3;
  double ExpectedUsage = 0;
  std::string Book;
  std::string Cycle;
  std::string LocServiceCenter;
  std::string LocDistrict;

  // The keyed fields (portal, loc_id, serial_number, account, loc_name, ...), every key present.
  void WriteJson(core::JsonWriter& w) const;
  // {"portal","locid","serial_number","account"}
  std::string LogObject() const;
};

// The location of the portal with that locid. "unassigned" gives, without a
// query, a record with the portal and "unassigned" in LocID, SerialNumber and
// Account. Error: "failed to lookup location information: %w" (no row included).
[[nodiscard]] core::Result<Location> GetLocationByID(Database& h, std::string_view portal,
                                                     std::string_view locid);

// GetLocationByID inside a transaction, the row locked (FOR UPDATE) until
// the transaction ends, so that checks made on it still hold at the write.
[[nodiscard]] core::Result<Location> GetLocationByIDForUpdate(db::Tx& tx, std::string_view portal,
                                                              std::string_view locid);

// Writes the record back to the row of its Uniq; lastmod becomes the
// server's time; portal, locid and created are never changed. The
// statement's error is returned as it is; no matching row is no error.
[[nodiscard]] core::Status UpdateLocation(Database& h, const Location& loc);

// Every locid of the portal with its locname (NULL as empty text).
// Error: "failed to get location keys: %w" (the query or a row).
[[nodiscard]] core::Result<std::map<std::string, std::string>> GetLocationKeys(
    Database& h, std::string_view portal);
// The same pairs in the byte order of the locid (the order of the map),
// handed over one at a time as they are read. Errors as GetLocationKeys's;
// a failure of each is passed back as it is.
[[nodiscard]] core::Status ForEachLocationKey(Database& h, std::string_view portal,
                                              const KeyPairFn& each);

// ---- The bulk import's operations on locations.

// A locations file row: locname, locaddr1, locaddr2, loccity, locstate,
// loczip, loclat, loclong, meterinstalldate, contract, serialnum.
using LocationRow = std::vector<std::string>;
inline constexpr size_t kLocationRowInstalled = 8;
inline constexpr size_t kLocationRowContract = 9;
inline constexpr size_t kLocationRowSerial = 10;

// True for a text that the database reads as a date and time of its own:
// "YYYY-MM-DD", optionally followed by " " or "T" and "hh:mm:ss" with an
// optional fraction, a real calendar day and time.
bool IsDateTimeText(std::string_view text);

// The result of InsertLocation: rows inserted (1) and the new location ID.
struct InsertedLocation {
  int64_t Inserted = 0;
  std::string LocID;
};

// Inserts and links one new location of a locations file row under its new
// location ID (drawn by the file, number_holds.h): resolves the contract with
// lookupByContract (a failed lookup gives "unassigned") into position 9,
// turns an empty serialnum (position 10) into "unassigned", inserts the row
// (insertLocation) and links it with createTrinity. The install date text
// goes to the database as it is; an empty one stores the zero time, and a
// text that is no date and time (IsDateTimeText) fails the insert.
// Errors: "insert location %v with locid of %v failed: %w"; "trinity
// creation failed: %w".
[[nodiscard]] core::Result<InsertedLocation> InsertLocation(Database& h, std::string_view portal,
                                                            std::string_view locid,
                                                            LocationRow& row);

// The insert of InsertLocation: portal, locid, serialnumber, account,
// locname, locaddress1 .. loclong, meterinstalled, created (now).
// Error: "failed to insert new location record: %w".
[[nodiscard]] core::Result<int64_t> insertLocation(Database& h, std::string_view portal,
                                                   std::string_view locid, const LocationRow& row);

// Writes locaddress1, locaddress2, loccity, locstate, loczip, loclat,
// loclong and meterinstalled to the row of the record's portal, locid and
// locname; the rows the database changed (0: nothing new or no row).
// Error: "failed to update location record: %w".
[[nodiscard]] core::Result<int64_t> UpdateLocationImportTx(Database& h, const Location& loc);

// How many locations, of any portal, have key as locid or as locname.
[[nodiscard]] core::Result<int64_t> CountLocationsWithKey(Database& h, std::string_view key);

}  // namespace database
