// Ledger legs of vendor payments and returns (internal to the vendor area).
#pragma once

#include <string>
#include <string_view>

#include "clog/clog.h"
#include "core/time.h"
#include "database/gl.h"
#include "database/vendors.h"

namespace vendors {

// The receipt account of a group: "1020", "1021" for a "PrePaid" group.
inline std::string_view ReceiptCOA(const database::Vendor& g) {
  return g.VendMode == database::kVendModePrePaid ? "1021" : "1020";
}
// The account of what a group owes: "1200", "1300" for a "PrePaid" group.
inline std::string_view OwedCOA(const database::Vendor& g) {
  return g.VendMode == database::kVendModePrePaid ? "1300" : "1200";
}
// The counter account of a payment's or return's principal: "1010" for an
// external group, else what the group owes.
inline std::string_view PrincipalCOA(const database::Vendor& g) {
  return g.External ? "1010" : OwedCOA(g);
}

// A leg of a payment row with source "vendorreceipt": portal, login, account
// (the vendor login) and vendor number of the row.
database::GL NewVendorLeg(const database::VendorPayment& pay, core::TimePoint created,
                          std::string_view trans_id);

// Writes one leg (logged at debug level as value_log under "GL"); a failure is
// logged at error level as fail_log with the leg under `field` and comes back
// wrapped as "<wrap>: %w".
[[nodiscard]] core::Status WriteVendorLeg(const clog::Logger& log, db::Database& tx,
                                          const database::GL& leg, std::string_view value_log,
                                          std::string_view fail_log, std::string_view field,
                                          std::string_view wrap);

}  // namespace vendors
