// Vendor reports as CSV text: a cashier's shift ("CSRShift"), the shift of
// the cashier's whole vendor group ("VendorShift") and the limits and
// balances of the group's members ("VendorBalances").
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/csv.h"
#include "core/result.h"
#include "database/systemusers.h"

namespace vendors {

// One report request.
struct Report {
  std::string ID;
  database::SystemUser User;
  std::string FromDate;  // passed to the database as given
  std::string ToDate;

  std::string LogObject() const;
};

// True for the ids that may be run: "CSRShift", "VendorShift", "VendorBalances".
bool allowedReport(std::string_view id);

// The records of the report named by the request (the header first). Errors:
// "failed to parse report columns: %w", "failed to parse shift report
// information: %w", "failed to get list of transactions by user: %w", those
// of the member list and GetVendorBalance, and the query's own.
[[nodiscard]] core::Result<std::vector<core::CsvRecord>> VendorReport(db::Database& h,
                                                                      const Report& r);

// Runs the report and writes it as CSV. Errors: "report %s is not allowed to
// be ran from API", "failed to run vendor report: %w".
[[nodiscard]] core::Result<std::string> RunReport(const core::Context& ctx, db::Database& h,
                                                  const Report& r);

// The same CSV text handed to each in pieces (the shift reports a record at a
// time, while their rows are read; the others whole). The same errors and
// log lines; a failure of each ends the run and comes back unchanged.
[[nodiscard]] core::Status RunReportEach(const core::Context& ctx, db::Database& h, const Report& r,
                                         const std::function<core::Status(std::string_view)>& each);

}  // namespace vendors
