#pragma once

#include <vector>

#include "core/csv.h"
#include "core/result.h"
#include "http/request.h"

namespace http {

// The whole request body read as CSV records, the first (usually a header)
// included. Errors: "failed to read CSV: <reader's error>", "empty file or no file given".
[[nodiscard]] core::Result<std::vector<core::CsvRecord>> readCSVFromPost(const Request& req);

}  // namespace http
