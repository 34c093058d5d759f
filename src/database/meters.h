// Table meters: the meter registry, one row per meter in any portal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "database/database.h"

namespace database {

struct Customer;

// One meter. LocID and Account hold "unassigned" when the meter sits at no
// location or serves no customer. The full-row readers leave STSBaseDate,
// STSKeyType and STSVersion at 0.
struct Meter {
  int64_t Uniq = 0;
  std::string Portal;
  std::string LocID;
  std::string Account;
  std::string ID;  // device ID, the connector's name for the meter
  std::string SerialNumber;
  std::string Name;
  std::string Com;
  std::string Tariff;
  std::string Subtariff;
  std::string TypeID;
  std::string StatusTypeID;
  std::string LastCommunication;
  int64_t ServiceStatus = 0;
  std::string GatewayID;
  std::string GatewayName;
  std::string GatewayStatus;
  std::string SGC;
  std::string Server;
  double InitKWH = 0;
  int64_t KVADemandRating = 0;
  int64_t Vendable = 0;
  std::string MeterLocation;
  std::string MiscData;
  std::string MeterState;
  int64_t Disconnect = 0;
  std::string Installer;
  std::string Units;
  double Factor = 0;
  int64_t Phases = 0;
  std::string STSTI;
  double STSPhaseUnbal = 0;
  double STSPowerMax = 0;
  int64_t STSKeyRev = 0;
  int64_t STSExpNum = 0;
  int8_t STSBaseDate = 0;
  int8_t STSKeyType = 0;
  int8_t STSVersion = 0;
  std::string DiscoProfile;
  std::string LastComby;
  std::string ParentID;
  int64_t MinKWH = 0;
  int64_t DiscountKWH = 0;
  int64_t DiscountPerc = 0;
  std::string Breaker;
  std::string Comments;
  core::TimePoint Created = core::kZeroTime;
  core::TimePoint LastMod = core::kZeroTime;
  std::string Type;
  std::string FormFactor;
  std::string Wiring;
  int64_t CurrentPerPhase = 0;
  std::string Podisco;
  int64_t VoltagePerPhase = 0;
  int64_t Frequency = 0;
  int64_t ATT = 0;
  core::TimePoint LastActived = core::kZeroTime;
  core::TimePoint LastDeactived = core::kZeroTime;
  core::TimePoint LastDeactivedNoFee = core::kZeroTime;
  core::TimePoint LastRead = core::kZeroTime;
  int64_t SumForwardActive = 0;
  int64_t UsageDiff = 0;
  core::TimePoint LastReadReq = core::kZeroTime;
  std::string MeterStatus;
  std::string AMIWallet;  // "currency" or "units"

  // Every JSON key always present (portal, loc_id, account, id, serial_number, ...).
  void WriteJson(core::JsonWriter& w) const;
  // The object written to log lines ("uniq", "portal", "account", "locid", ...).
  std::string LogObject() const;
};

// The meter that serial names. With a home portal (the portal asked about),
// its meters come first, by either key: the home portal's meter of that
// serial number, else the home portal's meter whose id equals a non-empty
// device_id (two such meters name none: "the ID names several meters");
// another portal's meter never stands in for the home portal's. Only where
// the home portal has neither: another portal's meter of that serial number,
// else the one meter of another portal with that id (several name none).
// Without a home portal: the meter of that serial number, else the one meter
// with that id. Serial numbers are unique in every portal (in a table made
// without that key, home_portal's first). A serial number or device ID that
// is blank as the tables compare keys (BlankKey) names no meter. "unassigned"
// gives, without a query, a record holding only that serial number.
// Errors: "no meter found with serial number: %s or ID: %s" (kind kNoRows),
// the same followed by ", the ID names several meters" (kind kNoRows),
// "failed to get meter information: %w".
[[nodiscard]] core::Result<Meter> GetMeter(Database& h, std::string_view serial,
                                           std::string_view device_id,
                                           std::optional<std::string_view> home_portal = {});

// GetMeter by serial number alone (empty device ID) restricted to one portal:
// a meter of that serial number in another portal is not found. Same marker,
// blank rule and errors as GetMeter.
[[nodiscard]] core::Result<Meter> GetMeterInPortal(Database& h, std::string_view portal,
                                                   std::string_view serial);

// GetMeter by serial number alone (empty device ID) inside a transaction, the
// row locked (FOR UPDATE) until the transaction ends; same marker, blank rule
// and errors.
[[nodiscard]] core::Result<Meter> GetMeterBySerialForUpdate(db::Tx& tx, std::string_view serial);

// The portal, account and locid of the first meter with that serial number
// (any portal; a blank one names none: kNoRows); empty values read as "unassigned". On any error
// the links are all "unassigned" (a default MeterLinks), so callers that only need the values may
// use value_or(MeterLinks{}); the read's error is returned as it is. SerialNumber is the meter's
// own spelling of its serial number (the registry compares serial numbers without regard to letter
// case), empty on an error.
struct MeterLinks {
  std::string Portal{"unassigned"};
  std::string Account{"unassigned"};
  std::string LocID{"unassigned"};
  std::string SerialNumber;
};
[[nodiscard]] core::Result<MeterLinks> GetAccountLocIDFromMeter(Database& h,
                                                                std::string_view serial);

// GetAccountLocIDFromMeter for many serial numbers, with one query per 64 of
// them: one result per serial number, in order (kNoRows for one without a
// meter; a failed query fails each of its serial numbers with its error).
std::vector<core::Result<MeterLinks>> GetAccountLocIDFromMeters(
    Database& h, const std::vector<std::string>& serials);

// The customer's meter (its portal and account) with that serial number (a
// blank one names none). Error: "failed to get meter information: %w" (no row included).
[[nodiscard]] core::Result<Meter> GetCustomerMeter(Database& h, const Customer& c,
                                                   std::string_view serial);

// The first meter of the customer. Errors: "failed to find meter record for
// given customer: <account>" (kind kNoRows), "failed to get list of meters for customer: %w".
[[nodiscard]] core::Result<Meter> GetMeterOfCustomer(Database& h, const Customer& c);

// The serial numbers of the customer's meters (empty list when none).
// Errors: "failed to fetch list of meters on account, error: %w",
// "failed to fetch meter serialnumber: %w".
[[nodiscard]] core::Result<std::vector<std::string>> GetAllMetersOnCustomer(Database& h,
                                                                            const Customer& c);

// The meters of many accounts of the portal in one statement: entry i holds
// the meters of accounts[i] (none when it has none), and is empty when two of
// them share a serial number (as the server compares them): such an account
// is for GetAllMetersOnCustomer and GetCustomerMeter to answer.
// Error: "failed to get list of meters for customer: %w".
[[nodiscard]] core::Result<std::vector<std::optional<std::vector<Meter>>>> GetMetersOfAccounts(
    Database& h, std::string_view portal, const std::vector<std::string>& accounts);

// What links a meter to its customer's money: its location, serial number
// and wallet kind.
struct MeterKeys {
  std::string LocID;
  std::string SerialNumber;
  std::string AMIWallet;
};
// The meters of many accounts as GetMetersOfAccounts reads them, only those
// columns of each, and every account's given (none left empty for a shared
// serial number): an account with exactly one meter has the same meter in
// both. The same error.
[[nodiscard]] core::Result<std::vector<std::optional<std::vector<MeterKeys>>>>
GetMeterKeysOfAccounts(Database& h, std::string_view portal,
                       const std::vector<std::string>& accounts);

// Every meter of the portal (in that state). A NULL stskeyrev fails the list.
// Errors: "failed to get list of all meters for portal: %w", "failed to parse meter information:
// %w".
[[nodiscard]] core::Result<std::vector<Meter>> GetAllMetersForPortal(Database& h,
                                                                     std::string_view portal);
// Every meter of the portal handed to each one at a time as it is read, none
// kept. The same errors; a failure of each ends the read and is returned
// unchanged.
[[nodiscard]] core::Status ForEachMeterOfPortal(Database& h, std::string_view portal,
                                                const std::function<core::Status(Meter&)>& each);
[[nodiscard]] core::Result<std::vector<Meter>> GetMetersByStateAndPortal(Database& h,
                                                                         std::string_view portal,
                                                                         std::string_view state);

// The communication type name of the first meter with that serial number (a
// blank one names none); the read's error (no rows included) is returned as it is.
[[nodiscard]] core::Result<std::string> GetMeterComType(Database& h, std::string_view serial);

// Inserts a meter and links it to its customer and location. An empty
// Account or LocID becomes "unassigned"; with lookups, Account is resolved as
// an account or contract number and LocID as a locid or location name of the
// meter's portal (a failed lookup gives "unassigned"). An empty ID takes the
// serial number. Returns the number of rows inserted (1). The insert's and
// the link's errors are returned as they are; the row stays when linking fails.
[[nodiscard]] core::Result<int64_t> InsertMeter(Database& h, Meter m, bool lookups);

// The plain insert of InsertMeter: portal, locid, account, id, serialnumber,
// com, tariff, subtariff ("PrePaid"), sgc, ststi, stskeyrev, stsexpnum,
// sts_base_date, sts_version, created (now), server, amiwallet.
// Error: "failed to add new meter: %w".
[[nodiscard]] core::Result<int64_t> insertMeter(Database& h, const Meter& m);

// insertMeter for many records in one statement (all rows or none); the
// records are stored as they are (no lookups, no links, IDs as given).
// Returns the number of rows inserted. Error: "failed to add new meter: %w".
[[nodiscard]] core::Result<int64_t> insertMeters(Database& h, std::span<const Meter> meters);

// The bulk import's update of a meter: an empty ID first takes the serial
// number (in the record too); then portal, id, tariff, sgc, ststi,
// stskeyrev, stsexpnum, sts_base_date, sts_version, stspowermax, server and
// amiwallet are written from the record to the meters with its serial number
// whose portal is the record's or "unassigned" (such a meter is adopted into
// the record's portal); lastmod and every other column stay. Returns the
// rows the database changed (0: nothing new, or no such meter).
// Error: "failed to update meter record: %w".
[[nodiscard]] core::Result<int64_t> UpdateMeterImportTx(db::Tx& tx, Meter& m);

// Writes the record back to the row of its Uniq (47 columns; lastmod becomes
// the server's time; an empty LocID or Account is written as "unassigned").
// The statement's error is returned as it is; no matching row is no error.
[[nodiscard]] core::Status UpdateMeter(Database& h, const Meter& m);

// Sets meterstate to state in the meters with that serial number (only those
// of `portal` when it is not empty) while it is still `from`, the state the
// change was decided on, and never from one that a command is under way on
// ("CONNECTING", "DISCONNECTING"). Returns the number of rows changed (0: the
// state moved meanwhile); the statement's error is returned as it is.
[[nodiscard]] core::Result<int64_t> SetMeterStateFromRead(Database& h, std::string_view serial,
                                                          std::string_view from,
                                                          std::string_view state,
                                                          std::string_view portal);

// Sets the name of the portal's meters with that serial number; the
// statement's error is returned as it is.
[[nodiscard]] core::Status SetMeterName(Database& h, std::string_view portal,
                                        std::string_view serial, std::string_view name);

}  // namespace database
