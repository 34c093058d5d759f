// Prepaid value cards of a portal: which of the requested cards may be sold
// now and what they are worth (Verify), and their sale (Activate).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace core {
class JsonWriter;
}
namespace db {
class Pool;
}

namespace vantucards {

// The answer of the card modes.
struct Data {
  int64_t Activated = 0;
  int64_t Verified = 0;
  std::string Value;                              // display text of the summed remaining value
  std::optional<std::vector<std::string>> Cards;  // coupons; null when none

  void WriteJson(core::JsonWriter& w) const;
  // The same with every coupon cut to its last 4 characters, for log lines.
  std::string LogObject() const;
};

// The card numbers of a request's "card" values, in order; a value that is
// not a whole number is left out and handed to skipped.
std::vector<int64_t> CardNumbers(const std::vector<std::string>& values,
                                 const std::function<void(const std::string&)>& skipped);

// Options of the selection: "batch" (the numbers are batch numbers), "range"
// (from the first to the last number given, in ascending order) or empty (the
// card numbers themselves). A card selected twice counts once (the first
// place is kept).
[[nodiscard]] core::Result<Data> Verify(const core::Context& ctx, db::Pool& pool,
                                        std::string_view portal, std::string_view option,
                                        const std::vector<int64_t>& cards);

// Sells the eligible cards of the selection in one transaction: each card is
// written only while still eligible, and only the cards this call activated
// are counted, summed and listed; any failure leaves every card unsold.
[[nodiscard]] core::Result<Data> Activate(const core::Context& ctx, db::Pool& pool,
                                          std::string_view portal, std::string_view option,
                                          std::string_view sold_by, std::string_view sold_to,
                                          const std::vector<int64_t>& cards);

}  // namespace vantucards
