/*
 * Converts the JSON form of a money amount into a currency::Money, writing `out` only for null or
 * a fully valid object, so a failed decode leaves the earlier value.
 */
#include "http/handlers/money_json.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace handlers {

core::Status DecodeMoney(const core::JsonValue& value, std::optional<currency::Money>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  auto bad = [] { return core::Fail(core::ErrorKind::kInvalid, std::string(kErrMoneyJson)); };
  if (!value.is_object()) return bad();
  auto amount = value.find("amount");
  auto code = value.find("currency");
  if (amount == value.end() || code == value.end() || !code->is_string()) return bad();
  int64_t hundredths = 0;
  if (amount->is_number_integer()) {
    // Read as signed, a larger value would no longer be the number sent: 9223372036854775808 is
    // refused here.
    if (amount->is_number_unsigned() && amount->get<uint64_t>() > uint64_t{INT64_MAX}) return bad();
    hundredths = amount->get<int64_t>();
  } else if (amount->is_number_float()) {
    // 1e3 or 100.0: whole numbers written as floats are taken.
    double d = amount->get<double>();
    // The range is checked before the cast, which is undefined outside it; 1.5 fails because its
    // truncation is 1.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0) {
      return bad();
    }
    hundredths = static_cast<int64_t>(d);
  } else {
    return bad();
  }
  out = currency::Money(hundredths, code->get<std::string>());
  return {};
}

}  // namespace handlers
