/*
 * Parses a request's body as CSV, wrapping a parse error with context and failing when no records
 * come out.
 */
#include "http/csv_body.h"

namespace http {

core::Result<std::vector<core::CsvRecord>> readCSVFromPost(const Request& req) {
  auto records = core::ParseCsv(req.body);
  if (!records) return core::Fail(core::Wrap(records.error(), "failed to read CSV"));
  if (records->empty()) return core::Fail(core::ErrorKind::kInvalid, "empty file or no file given");
  return records;
}

}  // namespace http
