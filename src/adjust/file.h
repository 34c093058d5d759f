// Adjustment files: each row of a portal's file is settled against the
// customer's money in one database transaction for the whole file. A
// positive amount funds the currency wallet, a negative one becomes a new
// arrear, zero is skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrears/arrears.h"
#include "core/csv.h"
#include "core/json_writer.h"
#include "core/result.h"
#include "core/time.h"
#include "db/db.h"

namespace core {
struct Context;
}
namespace database {
struct SystemUser;
}

namespace adjustment {

// One data row of the file ("account", "startdate", "amount", "paid",
// "payplan"); a cell that does not read is the zero value.
struct Adjustment {
  std::string Account;                          // account or contract, as written
  core::TimePoint StartDate = core::kZeroTime;  // RFC 3339
  double Amount = 0;                            // major units, signed
  double Paid = 0;
  std::string PayPlan;

  // {"account","start_date","amount","paid","pay_plan"}
  std::string LogObject() const;
};
using Adjustments = std::vector<Adjustment>;

std::string AdjustmentsLog(const Adjustments& list);

// A data record as a row: missing cells are blank; an amount or paid value
// that is no finite number, or whose hundredths do not fit in 64 bits, is 0.
Adjustment RowOf(const core::CsvRecord& record);

// The result of a file. What each row applied is kept compactly (per data
// row its kind, per arrears row its number and type); the lines and
// summaries of the answer are made again from the file's text when written.
class Res {
 public:
  std::optional<core::Error> Error;

  // {"processed":[...]|null,"arrears_data":[...] (left out when empty),"error":null|"text"}
  void WriteJson(core::JsonWriter& w) const;
  // The same, calling flush after each line and summary; false once flush does.
  bool WriteJson(core::JsonWriter& w, const std::function<bool()>& flush) const;

  // What row i of the data rows applied (kNone, kCredited, kArrears).
  enum Kind : uint8_t { kNone = 0, kCredited = 1, kArrears = 2 };
  void Start(std::shared_ptr<const core::CsvFile> file, std::string currency);
  void SetKind(size_t row, Kind k) { kinds_[row] = k; }
  void AddArrear(int64_t id, std::string_view type);
  void ClearArrears();

 private:
  std::shared_ptr<const core::CsvFile> file_;
  std::string currency_;
  std::vector<uint8_t> kinds_;
  size_t applied_ = 0;
  std::vector<int64_t> ids_;
  std::vector<uint16_t> types_;  // index into type_names_
  std::vector<std::string> type_names_;
};

// The single-row batch of a row: the header and one record of five cells,
// the start date to the whole second, the amount as the absolute value and paid (when above 0) as
// the text of their hundredths rounded half away from zero ("2.68" for 2.675), so that what the
// batch writes equals what the answer reports.
std::vector<core::CsvRecord> formatAdjRow(const Adjustment& a);

// Settles every data row of the file (header first, whatever it holds) in
// one transaction on the pool: committed when all rows succeed, rolled back at
// the first that fails (Res.Error set). The rows are read from the file's
// text and checked in runs before the transaction begins (an invalid row is
// refused with nothing written), then read again and written run by run.
// Errors: "failed to get portal information: %w", "failed to process
// adjustment data: %w" (begin), "failed to find matching customer with
// account additional: %w", "failed to credit customer currency wallet, %w",
// "failed to create arrears for account adjustment, %w", "failed to commit
// adjustment data: %w".
Res ProcessAdjustment(const core::Context& ctx, db::Pool& pool, const database::SystemUser& caller,
                      std::string_view portal, std::shared_ptr<const core::CsvFile> file);

// The head of the file's data rows for a log line that stays small however
// large the file is (log shippers cut or drop long lines): the first
// kLoggedRows rows as AdjustmentsLog writes them, each text cut to
// kLoggedCell bytes (clog::AtMost). The line gives the count of rows beside it.
inline constexpr size_t kLoggedRows = 10;
inline constexpr size_t kLoggedCell = 64;
std::string AdjustmentsLogHead(const core::CsvFile& file);

}  // namespace adjustment
