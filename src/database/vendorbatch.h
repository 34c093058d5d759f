// Sales batches of the vendorbalance rows: closing a batch and finding the
// cashiers of a portal whose batch is due to be closed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "database/database.h"
#include "database/vendors.h"

namespace database {

// Gives the balance rows of the login in the portal the vendor number of the
// login's user there ("*" rows untouched). Error: "failed to run query: %w".
[[nodiscard]] core::Status SyncVendorNumber(Database& h, std::string_view portal,
                                            std::string_view login, std::string_view vendor_number);
// The same for every user's rows of the portal.
[[nodiscard]] core::Status SyncVendorNumbers(Database& h, std::string_view portal);

// Advances the batch of the balance row(s) of the portal and login (and, when
// vendor_number is not empty, that vendor number) by one in the statement and
// sets the close time; returns the new batch number read back in h (a
// transaction, so that no other close comes between). A close that changes
// no row is an error (kNoRows "no vendor balance row to close").
[[nodiscard]] core::Result<int64_t> AdvanceBatch(Database& h, std::string_view portal,
                                                 std::string_view login,
                                                 std::string_view vendor_number,
                                                 core::TimePoint closed);

// Logins of the portal with a sale ("cash..." type, amount above 0) between
// start and cutoff (both included), in database order. Errors: "failed to
// get list of transactions: %w", "failed to parse transaction information: %w".
[[nodiscard]] core::Result<std::vector<std::string>> vendorsThatHaveTrans(Database& h,
                                                                          std::string_view portal,
                                                                          core::TimePoint start,
                                                                          core::TimePoint cutoff);

// The logins without such a sale at or after cutoff (a failed count drops the
// login); never fails.
std::vector<std::string> hasVendorTransactedRecently(Database& h,
                                                     const std::vector<std::string>& logins,
                                                     std::string_view portal,
                                                     core::TimePoint cutoff);

// For each login, its first balance row of the portal whose balance is not 0
// and whose batch was closed before `before`; a login without one (or whose
// row or portal cannot be read) is skipped.
std::vector<VendorBalance> vendorNeedingClosing(Database& h, const std::vector<std::string>& logins,
                                                std::string_view portal, core::TimePoint before);

// The candidates of the portal run at `now`: sold yesterday (local time) up to
// 4 hours ago, nothing since, balance not 0, batch closed before yesterday.
// Error: "failed to get list of users that have transactions: %w".
[[nodiscard]] core::Result<std::vector<VendorBalance>> GetListofVendorsToClose(
    Database& h, std::string_view portal, core::TimePoint now);

}  // namespace database
