// Adjustment files: each row of a portal's file is settled against the
// customer's money in one database transaction for the whole file. A
// positive amount funds the currency wallet, a negative one becomes a new
// arrear, zero is skipped.
#pragma once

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

// The result of a file.
struct Res {
  // One line per applied row, in file order; absent (null) when none was.
  std::optional<std::vector<std::string>> Processed;
  std::vector<arrears::CustomersWithArrearsSummery> ArrearsData;
  std::optional<core::Error> Error;

  // {"processed":[...]|null,"arrears_data":[...] (left out when empty),"error":null|"text"}
  void WriteJson(core::JsonWriter& w) const;
};

// The single-row batch of a row: the header and one record of five cells,
// the start date to the whole second, the amount as the absolute value and paid (when above 0) as
// the text of their hundredths rounded half away from zero ("2.68" for 2.675), so that what the
// batch writes equals what the answer reports.
std::vector<core::CsvRecord> formatAdjRow(const Adjustment& a);

// Settles every row in one transaction on the pool: committed when all rows
// succeed, rolled back at the first that fails (Res.Error set). Errors:
// "failed to get portal information: %w", "failed to process adjustment
// data: %w" (begin), "failed to find matching customer with account
// additional: %w", "failed to credit customer currency wallet, %w",
// "failed to create arrears for account adjustment, %w", "failed to commit
// adjustment data: %w".
Res ProcessAdjustment(const core::Context& ctx, db::Pool& pool, const database::SystemUser& caller,
                      std::string_view portal, const Adjustments& list);

}  // namespace adjustment
