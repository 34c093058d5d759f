// The rows of adjustment and arrears files on any bytes: the CSV text, the
// header check, and each data row as both imports read it (the adjustment
// row, the arrears amounts and start date). A cell either reads or fails;
// what a row reads survives its own single-row batch unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "adjust/file.h"
#include "arrears/import.h"
#include "core/csv.h"
#include "core/money.h"
#include "core/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto records = core::ParseCsv(text);
  if (!records || records->empty()) return 0;
  (void)arrears::VerifyFileHeader(records->front());
  adjustment::Adjustments rows;
  for (size_t i = 1; i < records->size(); ++i) {
    const core::CsvRecord& r = (*records)[i];
    const adjustment::Adjustment a = adjustment::RowOf(r);
    if (!std::isfinite(a.Amount) || !std::isfinite(a.Paid)) std::abort();
    const auto batch = adjustment::formatAdjRow(a);
    if (batch.size() != 2 || batch[1].size() != 5) std::abort();
    // The batch row reads back as the row (its amount's magnitude, to the hundredth).
    const adjustment::Adjustment again = adjustment::RowOf(batch[1]);
    if (again.Account != a.Account || again.PayPlan != a.PayPlan) std::abort();
    if (currency::NewCurrency(again.Amount, "") != currency::NewCurrency(std::fabs(a.Amount), "")) {
      std::abort();
    }
    rows.push_back(a);
    for (size_t cell : {2, 3}) {
      auto amount = currency::ParseAmount(core::CsvCell(r, cell), "USD");
      if (amount) (void)amount->Display();
    }
    (void)core::ParseRFC3339(core::CsvCell(r, 1));
  }
  (void)adjustment::AdjustmentsLog(rows);
  return 0;
}
