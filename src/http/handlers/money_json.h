// Money values in JSON request bodies: {"amount": <whole hundredths>,
// "currency": "<code>"}; both keys are required.
#pragma once

#include <optional>
#include <string_view>

#include "core/json_in.h"
#include "core/money.h"

namespace handlers {

// Error text of a money value that is not an object with a whole-number
// "amount" and a text "currency".
inline constexpr std::string_view kErrMoneyJson = "invalid json unmarshal";

// Decodes one money value. null empties `out`; anything but an object with
// both keys (amount a whole number within 64 bits, currency a text) fails.
[[nodiscard]] core::Status DecodeMoney(const core::JsonValue& value,
                                       std::optional<currency::Money>& out);

// Binds a money field of a record for core::DecodeJson.
inline void MoneyField(core::JsonObject& o, std::string_view key,
                       std::optional<currency::Money>& out) {
  o.Custom(key, [&out](const core::JsonValue& v) { return DecodeMoney(v, out); });
}

}  // namespace handlers
