// The links between a customer, a location and a meter (the "trinity"):
// meters.account, meters.locid, locations.account, locations.serialnumber,
// and the location's copy of its meter's tariff and subtariff. Every link
// stays inside one portal.
#pragma once

#include <string>
#include <string_view>

#include "database/database.h"

namespace database {

// The one marker of an empty link, compared over all ten bytes.
inline constexpr std::string_view kUnassigned = "unassigned";

// "unassigned" for an empty text, the text otherwise.
inline std::string_view OrUnassigned(std::string_view key) {
  return key.empty() ? kUnassigned : key;
}

// The account of the portal's customer whose account or contract equals key;
// "unassigned" for an empty key, no row or an empty account.
// Error: "failed to lookup account number: %w".
[[nodiscard]] core::Result<std::string> lookupByContract(Database& h, std::string_view portal,
                                                         std::string_view key);

// The locid of the portal's location whose locid or locname equals key;
// "unassigned" for an empty key, no row or an empty locid.
// Error: "failed to get locid for location: %w".
[[nodiscard]] core::Result<std::string> lookupByLocname(Database& h, std::string_view portal,
                                                        std::string_view key);

// Links the given members to each other; any of them may be "unassigned"
// (an empty text counts as "unassigned"). Nothing is unlinked, and a step
// whose row key is "unassigned" is skipped, so rows whose key is literally
// "unassigned" are never written. Steps:
//   account real: createTrinityFromAccount
//     ("trinity creation from account failed: %w");
//   serial and locid real: locations.serialnumber := serial where locid
//     ("trinity creation from meter failed: %w"), then meters.locid := locid
//     where serialnumber ("trinity creation from location failed: %w"), then
//     syncLocTariff ("failed to sync meter and location tariff information: %w").
// Run it inside the caller's transaction when all or nothing must stand.
[[nodiscard]] core::Status createTrinity(Database& h, std::string_view portal,
                                         std::string_view account, std::string_view locid,
                                         std::string_view serialnumber);

// meters.account := account where serialnumber (serial real), then
// locations.account := account where locid (locid real). The first failure
// is returned as RunQuery gives it ("failed to run query: %w").
[[nodiscard]] core::Status createTrinityFromAccount(Database& h, std::string_view portal,
                                                    std::string_view account,
                                                    std::string_view locid,
                                                    std::string_view serialnumber);

// Copies the meter's tariff and subtariff onto the location.
// Errors: "failed to set tariff information on meter: %w" (no meter row included),
// "failed to set tariff information on location: %w".
[[nodiscard]] core::Status syncLocTariff(Database& h, std::string_view portal,
                                         std::string_view serialnumber, std::string_view locid);

}  // namespace database

namespace database {

// ---- The link writes of the import's link synchronisation. Each runs one
// statement restricted to the portal (meters also of portal "unassigned");
// a row key of "unassigned" (the placeholder location or meter) runs no
// statement and changes nothing. The statement's error is returned as it is.

// locations.account := account for the portal's location locid.
[[nodiscard]] core::Status SetLocationAccount(Database& h, std::string_view portal,
                                              std::string_view locid, std::string_view account);
// locations.serialnumber := serial for the portal's location locid.
[[nodiscard]] core::Status SetLocationSerial(Database& h, std::string_view portal,
                                             std::string_view locid, std::string_view serial);
// meters.account := account for the meters with that serial number.
[[nodiscard]] core::Status SetMeterAccount(Database& h, std::string_view portal,
                                           std::string_view serial, std::string_view account);
// meters.account := account and meters.locid := locid, same rows.
[[nodiscard]] core::Status SetMeterAccountLocID(Database& h, std::string_view portal,
                                                std::string_view serial, std::string_view account,
                                                std::string_view locid);

// Account and locid of the portal's location whose locid or locname equals
// key (the first row the database returns); kNoRows when none.
struct LocationKeys {
  std::string Account;
  std::string LocID;
};
[[nodiscard]] core::Result<LocationKeys> FindLocationKeys(Database& h, std::string_view portal,
                                                          std::string_view key);

// The com of the meter with that serial number among the portal's meters
// and those of portal "unassigned"; kNoRows when none.
[[nodiscard]] core::Result<std::string> FindMeterCom(Database& h, std::string_view portal,
                                                     std::string_view serial);

}  // namespace database
