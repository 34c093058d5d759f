// Number, flag and boolean parsing for query parameters and CSV fields, with
// the syntax and error texts of Go's strconv package, which clients see:
//   strconv.ParseInt: parsing "x": invalid syntax
//   strconv.ParseInt: parsing "99999999999999999999": value out of range
// The text inside the quotes is the input as strconv.Quote writes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/quote.h"
#include "core/result.h"

namespace core {

// Base-10 integer of the given bit size (8, 16, 32 or 64): an optional sign
// and digits only, no blanks, no underscores. A value outside the range is
// "value out of range".
[[nodiscard]] core::Result<int64_t> ParseInt(std::string_view text, int bits = 64);

// Like ParseInt for unsigned values; no sign allowed.
[[nodiscard]] core::Result<uint64_t> ParseUint(std::string_view text, int bits = 64);

// 64-bit integer with the error texts of strconv.Atoi.
[[nodiscard]] core::Result<int64_t> Atoi(std::string_view text);

// Decimal or hexadecimal ("0x1p-2") float with an optional sign, exponent and
// digit-separating underscores ("1e3", ".5", "5.", "+1", "1_000"), or "inf",
// "infinity", "nan" in any letter case; no surrounding blanks. bits is 64, or
// 32 to round to the nearest float. Too large a magnitude is "value out of
// range"; too small a one gives zero.
[[nodiscard]] core::Result<double> ParseFloat(std::string_view text, int bits = 64);

// Whether a parse error says the text is a number beyond the range ("value
// out of range") rather than no number ("invalid syntax").
bool IsOutOfRange(const core::Error& err);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false",
// "False"; anything else fails.
[[nodiscard]] core::Result<bool> ParseBool(std::string_view text);

// A flag parameter: true exactly for "1", "t", "T", "TRUE", "true", "True";
// any other text (also the empty one) is false.
bool IsTrueFlag(std::string_view text);

}  // namespace core
