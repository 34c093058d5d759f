// Import of new arrears from a CSV file ("account", "startdate", "amount",
// "paid", "payplan"): one arrear per data row, each with its arrears
// transaction, special-arrears row and ledger legs, and for a paid part its
// cash transaction, payment row and legs; then a notice to each customer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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
// The summaries are kept compactly (per row its arrears number and type, and
// the time of its write); the account, amounts and start date of each are
// read again from the file's text when they are written out.
class ImportData {
 public:
  int64_t Imported = 0;

  // "records_imported" and "customers", each left out when empty.
  void WriteJson(core::JsonWriter& w) const;
  // The same, calling flush after each summary; false once flush does.
  bool WriteJson(core::JsonWriter& w, const std::function<bool()>& flush) const;

  // The summaries of rows [from, from + n) (fewer at the end).
  std::vector<CustomersWithArrearsSummery> Summaries(size_t from, size_t n) const;

  // Appends the summaries of written rows (only their numbers and types are
  // kept); now: the time of their write.
  void Add(const std::vector<CustomersWithArrearsSummery>& rows, core::TimePoint now);
  // The file the rows were read from (header first) and the portal's currency.
  void Keep(std::shared_ptr<const core::CsvFile> file, std::string currency);

 private:
  std::shared_ptr<const core::CsvFile> file_;
  std::string currency_;
  std::vector<int64_t> ids_;
  std::vector<uint16_t> types_;  // index into type_names_
  std::vector<std::string> type_names_;
  std::vector<std::pair<size_t, core::TimePoint>> nows_;  // from which row on a write time holds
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

// The summary of one written row: column 1 as written (cell), its arrears
// number, the amount less paid as display text, the start date (now when it
// is no RFC 3339 text); the type is left to the caller.
CustomersWithArrearsSummery SummaryOf(std::string_view cell, const database::ArrearsImportRow& row,
                                      int64_t id, core::TimePoint now);

// Writes the prepared rows through tx in bulk and builds their summaries (no
// notice); now: the start date of a summary whose row has none in RFC 3339 form. On failure, failed
// is the index of the row the error belongs to. Errors: ArrearsImport's write errors.
[[nodiscard]] core::Result<std::vector<CustomersWithArrearsSummery>> WritePreparedRows(
    const core::Context& ctx, db::Tx& tx, std::string_view portal, std::string_view username,
    std::string_view debit_coa, std::string_view credit_coa, const PreparedImport& file,
    core::TimePoint now, size_t& failed);

// Imports every data row of the file (header first) in a transaction of its
// own on the pool: the whole file or nothing. The file is read and checked in
// runs of rows before the transaction begins, so an invalid row is refused
// with nothing written; then it is read again, run by run, and written.
// Errors: "failed to validate file headers: %w", "failed fetching portal
// information: %w", "error on line %d: %w", "failed parsing amount value,
// error: %w", "failed parsing paid value, error: %w", "failed to import
// arrears: %w" (begin), the commit's.
[[nodiscard]] core::Result<ImportData> Import(const core::Context& ctx, db::Pool& pool,
                                              std::string_view portal, std::string_view username,
                                              std::string_view debit_coa,
                                              std::string_view credit_coa, bool fkeys,
                                              std::shared_ptr<const core::CsvFile> file);

// Tells each customer of a new arrear, through the import's transaction:
// the "smsarrearsissue" text to Sms1 and Sms2 when the customer takes SMS
// notices. A failed format ends the notice for the rest of the list (and sets
// *format_failed when given). Fails only when the
// transaction itself is lost (deadlock, lock wait timeout, lost connection); every other failure is
// logged and skipped.
[[nodiscard]] core::Status notifyCustOfArrears(const core::Context& ctx, db::Tx& tx,
                                               std::string_view portal,
                                               const std::vector<CustomersWithArrearsSummery>& list,
                                               bool* format_failed = nullptr);

}  // namespace arrears
