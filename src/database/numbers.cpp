/*
 * Joins prefix and zero-padded number; len covers the digits only: "AC", "42", 6 gives "AC000042".
 */
#include "database/numbers.h"

namespace database {

std::string FormatNumber(std::string_view pre, std::string_view num, int64_t len) {
  std::string out(pre);
  if (len > 0 && num.size() < static_cast<size_t>(len)) {
    out.append(static_cast<size_t>(len) - num.size(), '0');
  }
  out.append(num);
  return out;
}

}  // namespace database
