// Money: a signed count of hundredths and an ISO 4217 currency code.
//
// The minor unit is always one hundredth, whatever the currency; the code is
// held in upper case. Arithmetic refuses mixed currencies and reports an
// overflow instead of wrapping. Display texts come from the one table of
// ISO 4217 currencies (LookupCurrency).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace core {
class JsonWriter;
}

namespace currency {

// Display rules of one ISO 4217 currency.
struct CurrencyInfo {
  std::string_view code;      // "USD"
  int fraction;               // digits after the decimal separator when shown
  std::string_view symbol;    // "$"
  std::string_view decimal;   // decimal separator
  std::string_view thousand;  // thousands separator
  // Layout: "1" stands for the number, "$" for the symbol ("$1", "1 $", "1$").
  std::string_view tmpl;
};

// The table entry of a code (exact, upper case); nullptr when unknown.
const CurrencyInfo* LookupCurrency(std::string_view code);

// Error texts.
inline constexpr std::string_view kErrMixedCurrency = "currencies don't match";
inline constexpr std::string_view kErrOverflow = "money amount out of range";
inline constexpr std::string_view kErrSplit = "split must be higher than zero";

class Money {
 public:
  Money() = default;
  // amount in hundredths; the code is upper-cased.
  Money(int64_t amount, std::string_view code);

  int64_t Amount() const { return amount_; }
  const std::string& Currency() const { return code_; }

  bool IsZero() const { return amount_ == 0; }
  bool IsNegative() const { return amount_ < 0; }
  bool IsPositive() const { return amount_ > 0; }
  bool SameCurrency(const Money& o) const { return code_ == o.code_; }

  // Same code and amount.
  bool operator==(const Money& o) const = default;

  [[nodiscard]] core::Result<Money> Add(const Money& o) const;
  [[nodiscard]] core::Result<Money> Subtract(const Money& o) const;
  [[nodiscard]] core::Result<Money> Multiply(int64_t factor) const;
  [[nodiscard]] core::Result<Money> Negative() const;
  [[nodiscard]] core::Result<Money> Absolute() const;
  // -1, 0 or 1; mixed currencies are an error.
  [[nodiscard]] core::Result<int> Compare(const Money& o) const;

  // n parts that differ by at most one hundredth and add up to the amount;
  // the first parts take the remainder.
  [[nodiscard]] core::Result<std::vector<Money>> Split(int64_t n) const;

  // "$1,234.56", "-$0.05", "1,234.56XYZ" for a code missing from the table.
  std::string Display() const;
  // The amount in major units with two decimals ("12.34", "-0.05"), for
  // DECIMAL columns.
  std::string DecimalText() const;

  // {"amount":1234,"currency":"USD"}
  void WriteJson(core::JsonWriter& w) const;
  std::string Json() const;

 private:
  int64_t amount_ = 0;
  std::string code_;
};

// amount (major units) * 100 in 64-bit floating point, rounded to the nearest
// integer with halves away from zero: 1.005 gives 100 (the product is
// 100.49999...), 2.675 gives 268, -2.345 gives -235. NaN gives 0; values
// beyond the 64-bit range saturate.
Money NewCurrency(double amount, std::string_view code);
// As NewCurrency for amounts from outside: NaN, infinities and amounts whose
// hundredths do not fit in 64 bits are errors ("amount out of range").
[[nodiscard]] core::Result<Money> NewCurrencyChecked(double amount, std::string_view code);

// The largest magnitude, in hundredths, that the money columns (DECIMAL(14,2))
// hold: 999,999,999,999.99. Up to it an amount read through a 64-bit float
// keeps its exact hundredths.
inline constexpr int64_t kMaxStoredHundredths = 99'999'999'999'999;

// A decimal text from outside (a CSV cell) read as a 64-bit float and made
// into money with NewCurrency; NaN and infinities are refused like any other
// text that is no number. Errors (kInvalid; core::IsOutOfRange tells the second):
//   strconv.ParseFloat: parsing "<text>": invalid syntax
//   strconv.ParseFloat: parsing "<text>": value out of range   (also an amount
//     beyond kMaxStoredHundredths, which no money column holds)
[[nodiscard]] core::Result<Money> ParseAmount(std::string_view text, std::string_view code);

// An exact decimal text in major units ("12.34", "-0.5", "7", "+1.005") to
// hundredths, rounding the digits beyond the second decimal half away from
// zero on the exact value ("1.005" gives 101). Errors (kInvalid):
//   strconv.ParseFloat: parsing "<text>": invalid syntax
//   strconv.ParseFloat: parsing "<text>": value out of range
[[nodiscard]] core::Result<Money> ParseDecimal(std::string_view text, std::string_view code);

// An amount that a JSON form leaves out when it is absent or zero.
void OmitEmpty(core::JsonWriter& w, std::string_view key, const std::optional<Money>& v);

}  // namespace currency
