// The parts of the bulk import: fixed headers and row checks, the row
// processors of each table and mode, and the linking of imported rows.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/customers.h"
#include "database/locations.h"
#include "database/meters.h"
#include "importer/importer.h"

namespace importer {

using Row = core::CsvRecord;
using Rows = std::span<Row>;

// The fixed headers: a file's first record must equal the one of its table,
// name by name.
inline constexpr std::array<std::string_view, 14> customerHeader = {
    "contract", "name",     "phone1", "phone2", "sms1",       "sms2",    "email",
    "address1", "address2", "city",   "state",  "postalcode", "locname", "serialnum"};
inline constexpr std::array<std::string_view, 11> locationHeader = {
    "locname", "locaddr1", "locaddr2",         "loccity",  "locstate", "loczip",
    "loclat",  "loclong",  "meterinstalldate", "contract", "serialnum"};
inline constexpr std::array<std::string_view, 16> meterHeader = {
    "serialnum", "deviceid", "comtype",  "tariff",      "sgc",      "ti",
    "keyrev",    "keyexp",   "basedate", "sts_version", "maxpower", "addactiveread",
    "server",    "wallet",   "contract", "locname"};

// The file's line of data row i (counted from 0 after the header).
inline int64_t LineOf(size_t i) { return static_cast<int64_t>(i) + 2; }

// The file's first record against the fixed header of its table; a table
// that is none of the three passes.
// Errors: "column count of CSV file (%d) does not match expected count (%d)",
// "column %d is not %s in CSV file" (columns counted from 1).
[[nodiscard]] core::Status verifyFileHeader(std::string_view table, const Row& header);
[[nodiscard]] core::Status verifyHeader(const Row& header, std::span<const std::string_view> want);

// The required fields of one data row; the message of the first blank one
// ("<column> field cannot be left blank", the wallet's own message).
[[nodiscard]] core::Status verifyCustomerRow(const Row& row);
[[nodiscard]] core::Status verifyLocationRow(const Row& row);
[[nodiscard]] core::Status verifyMeterRow(const Row& row);

// A row processor: handles the data rows of a file in order on the file's
// transaction, adds to the result, and stops at the first failing row with
// an error naming its line. The caller rolls the transaction back then.
using RowProcessor = core::Status (*)(const core::Context& ctx, db::Database& tx, Rows rows,
                                      std::string_view portal, Data& data);

core::Status parseCustomersInsert(const core::Context& ctx, db::Database& tx, Rows rows,
                                  std::string_view portal, Data& data);
core::Status parseCustomersUpdate(const core::Context& ctx, db::Database& tx, Rows rows,
                                  std::string_view portal, Data& data);
core::Status parseLocationsInsert(const core::Context& ctx, db::Database& tx, Rows rows,
                                  std::string_view portal, Data& data);
core::Status parseLocationsUpdate(const core::Context& ctx, db::Database& tx, Rows rows,
                                  std::string_view portal, Data& data);
core::Status parseMetersInsert(const core::Context& ctx, db::Database& tx, Rows rows,
                               std::string_view portal, Data& data);
core::Status parseMetersUpdate(const core::Context& ctx, db::Database& tx, Rows rows,
                               std::string_view portal, Data& data);

// ---- Linking of imported rows.

// The keys of a link ("account", "sn", "locid").
using TrinityMap = std::map<std::string, std::string>;

// The records of one link and its keys.
struct TrinityDetails {
  database::Customer* Customer = nullptr;
  database::Location* Location = nullptr;
  database::Meter* Meter = nullptr;
  TrinityMap Keys;
};

// The customer's current meter and location ("unassigned" placeholders when
// it has none). Errors: "failed to get customer: %w", "failed to get meter:
// %w", "failed to get location: %w".
struct MeterLoc {
  database::Meter Meter;
  database::Location Location;
};
[[nodiscard]] core::Result<MeterLoc> getMeterLoc(const core::Context& ctx, db::Database& h,
                                                 const database::Customer& c);

// Links a customer row's customer to the location and meter its row names
// (keys: the row's locname and serialnum).
[[nodiscard]] core::Status trinityFromCustomer(const core::Context& ctx, db::Database& h,
                                               TrinityDetails& details,
                                               const std::vector<std::string>& keys);

}  // namespace importer
