// The rows of bulk import files on any bytes: the CSV text, the header of
// each table, the required cells of each row kind, the key form of the
// keys, the install date of location rows and the numbers of meter rows.
// Checks and readers answer or fail; a key form is its own form; a date of
// the clock's years that the install date takes is the day written.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clog/clog.h"
#include "core/context.h"
#include "core/csv.h"
#include "core/strconv.h"
#include "core/time.h"
#include "database/locations.h"
#include "importer/internal.h"
#include "quiet_context.h"

namespace {

const core::Context& Ctx() { return QuietContext(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto records = core::ParseCsv(text);
  if (!records || records->empty()) return 0;
  for (std::string_view table : {"customers", "locations", "meters", "other"}) {
    (void)importer::verifyFileHeader(table, records->front());
  }
  for (size_t i = 1; i < records->size(); ++i) {
    importer::Row row = (*records)[i];
    (void)importer::verifyCustomerRow(row);
    (void)importer::verifyLocationRow(row);
    (void)importer::verifyMeterRow(row);
    (void)importer::RowJson(row);
    (void)importer::LineError("error on line", importer::LineOf(i), core::CsvCell(row, 0));
    for (const std::string& cell : row) {
      if (auto form = importer::KeyForm(cell)) {
        auto again = importer::KeyForm(*form);
        if (!again || *again != *form) std::abort();
      }
      (void)core::ParseInt(cell, 64);
      (void)core::ParseInt(cell, 8);
      (void)core::ParseFloat(cell, 64);
    }
    const std::string& date = core::CsvCell(row, 8);  // meterinstalldate of a locations row
    const core::TimePoint when = importer::UpdateInstallDate(Ctx(), date);
    const int year = date.size() == 10 && database::IsDateTimeText(date)
                         ? std::atoi(date.substr(0, 4).c_str())
                         : 0;
    if (year >= 1678 && year <= 2261) {  // the clock's whole years
      const core::CivilTime c = core::ToCivil(when, nullptr);
      char day[16];
      std::snprintf(day, sizeof day, "%04d-%02d-%02d", c.year, c.month, c.day);
      if (date != day || c.hour != 0 || c.minute != 0 || c.second != 0) std::abort();
    }
  }
  return 0;
}
