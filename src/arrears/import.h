// Import of new arrears from a CSV file ("account", "startdate", "amount",
// "paid", "payplan"): one arrear per data row, each with its arrears
// transaction, special-arrears row and ledger legs, and for a paid part its
// cash transaction, payment row and legs; then a notice to each customer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "arrears/arrears.h"
#include "core/csv.h"
#include "core/result.h"
#include "database/arrears.h"
#include "db/db.h"

namespace core {
struct Context;
}

namespace arrears {

// The result of an import: rows written and a summary of each, in file order.
struct ImportData {
  int64_t Imported = 0;
  std::vector<CustomersWithArrearsSummery> Customers;

  // "records_imported" and "customers", each left out when empty.
  void WriteJson(core::JsonWriter& w) const;
};

// The header of an adjustment file: its first five cells are "account",
// "startdate", "amount", "paid", "payplan". Error: "column %d header is not %s".
[[nodiscard]] core::Status VerifyFileHeader(const core::CsvRecord& header);

// A file read and checked before anything of it is written: the arrears type
// of the credit code, and per data row its cells as written and the values
// to write (Account: the customer's account number).
struct PreparedImport {
  std::string currency;            // the portal's currency code
  std::string type;                // the arrears type of the credit code ("" when none)
  std::vector<std::string> cells;  // column 1 of each row, as written
  std::vector<database::ArrearsImportRow> rows;
};

// Reads and checks the whole file through h before anything is written: the
// header, the portal, every row's cells and numbers, and every row's
// customer, so that the first failing row (in file order) is known before a
// write. Errors: those of ImportTx, except the writes'.
[[nodiscard]] core::Result<PreparedImport> PrepareImport(
    const core::Context& ctx, db::Database& h, std::string_view portal, std::string_view credit_coa,
    bool fkeys, const std::vector<core::CsvRecord>& records);

// Writes the prepared rows through tx in bulk and builds their summaries (no
// notice). On failure, failed is the index of the row the error belongs to.
// Errors: ArrearsImport's write errors.
[[nodiscard]] core::Result<std::vector<CustomersWithArrearsSummery>> WritePreparedRows(
    const core::Context& ctx, db::Tx& tx, std::string_view portal, std::string_view username,
    std::string_view debit_coa, std::string_view credit_coa, const PreparedImport& file,
    size_t& failed);

// Writes every data row of the file inside the caller's transaction (which
// it neither commits nor rolls back), then queues the notices of the new
// arrears through it. On failure out holds the rows written before the
// failing one; the caller rolls back. Errors: "failed to validate file
// headers: %w", "failed fetching portal information: %w", "error on line
// %d: %w", "failed parsing amount value, error: %w", "failed parsing paid
// value, error: %w"; a lost transaction while notifying.
[[nodiscard]] core::Status ImportTx(const core::Context& ctx, db::Tx& tx, std::string_view portal,
                                    std::string_view username, std::string_view debit_coa,
                                    std::string_view credit_coa, bool fkeys,
                                    const std::vector<core::CsvRecord>& records, ImportData& out);

// ImportTx in a transaction of its own on the pool: the whole file or
// nothing. Errors: "failed to import arrears: %w" (begin), ImportTx's, the
// commit's.
[[nodiscard]] core::Result<ImportData> Import(const core::Context& ctx, db::Pool& pool,
                                              std::string_view portal, std::string_view username,
                                              std::string_view debit_coa,
                                              std::string_view credit_coa, bool fkeys,
                                              const std::vector<core::CsvRecord>& records);

// Tells each customer of a new arrear, through the import's transaction:
// the "smsarrearsissue" text to Sms1 and Sms2 when the customer takes SMS
// notices. A failed format ends the notice for the rest of the list. Fails only when the
// transaction itself is lost (deadlock, lock wait timeout, lost connection); every other failure is
// logged and skipped.
[[nodiscard]] core::Status notifyCustOfArrears(
    const core::Context& ctx, db::Tx& tx, std::string_view portal,
    const std::vector<CustomersWithArrearsSummery>& list);

}  // namespace arrears
