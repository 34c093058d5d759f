// The newest STS token that the money journal holds for a meter.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "database/database.h"

namespace core {
struct Context;
class JsonWriter;
}  // namespace core

namespace meter {

struct Token {
  std::string SerialNumber;
  std::string Token;
  double Units = 0;  // kWh, two decimals

  // {"serial_number":..,"token":..,"units":..}
  void WriteJson(core::JsonWriter& w) const;
};

// The token of the newest transactions row with one, of the meter (found by
// serial number in any portal; it must be an "STS" meter serving a customer)
// and its account. Errors: "failed looking up meter information %w", "meter
// is not an STS meter", "meter is not attached to a customer acocunt",
// "failed looking up last transaction: %w".
[[nodiscard]] core::Result<Token> GetLastToken(const core::Context& ctx, db::Database& h,
                                               std::string_view serial);

}  // namespace meter
