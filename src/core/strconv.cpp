/*
 * Parses integers, floats and booleans and words each failure as Go's strconv does. ParseInt and
 * Atoi share ParseSigned, which takes off the sign and leaves the digits to ParseDigits; ParseUint
 * goes straight to ParseDigits, so a sign is a syntax error there. ParseFloat tries the special
 * words first, then lets ReadFloat check the whole text before the C library converts it, because
 * strtod alone would skip leading blanks and stop silently at a bad character. Failures are built
 * by NumError, whose closing words IsOutOfRange looks for.
 */
#include "core/strconv.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <limits>

namespace core {
namespace {

// The reason must stay last in the message, since IsOutOfRange matches the end of it.
std::unexpected<core::Error> NumError(std::string_view func, std::string_view text,
                                      std::string_view what) {
  std::string msg = "strconv.";
  msg += func;
  msg += ": parsing ";
  msg += Quote(text);
  msg += ": ";
  msg += what;
  return core::Fail(core::ErrorKind::kInvalid, std::move(msg));
}

constexpr std::string_view kSyntax = "invalid syntax";
constexpr std::string_view kRange = "value out of range";

// Setting bit 0x20 lowers ASCII letters but also changes other bytes, so the result is only good
// for comparing with a lower-case letter.
char Lower(char c) { return static_cast<char>(c | 0x20); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Base-10 digits into a value of at most max; the error text for the caller's
// function name otherwise. Go gives "out of range" as soon as the digits read
// so far overflow, even when a bad character follows.
core::Result<uint64_t> ParseDigits(std::string_view func, std::string_view original,
                                   std::string_view digits, uint64_t max) {
  if (digits.empty()) return NumError(func, original, kSyntax);
  // The smallest n for which n * 10 no longer fits 64 bits; testing it before the multiplication
  // keeps n from wrapping unnoticed.
  constexpr uint64_t kCutoff = std::numeric_limits<uint64_t>::max() / 10 + 1;
  uint64_t n = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return NumError(func, original, kSyntax);
    if (n >= kCutoff) return NumError(func, original, kRange);
    n *= 10;
    uint64_t n1 = n + static_cast<uint64_t>(c - '0');
    // n1 < n catches a wrap in the addition, which matters when max is the full 64-bit range. With
    // max 255, "256" reaches n = 25 and then n1 = 256, which is out of range.
    if (n1 < n || n1 > max) return NumError(func, original, kRange);
    n = n1;
  }
  return n;
}

core::Result<int64_t> ParseSigned(std::string_view func, std::string_view text, int bits) {
  if (bits <= 0 || bits > 64) bits = 64;
  if (text.empty()) return NumError(func, text, kSyntax);
  std::string_view digits = text;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // 64 bits are handled apart because shifting a 64-bit value by 64 is undefined.
  uint64_t max_unsigned =
      bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  auto un = ParseDigits(func, text, digits, max_unsigned);
  if (!un) return std::unexpected(un.error());
  // The negative side reaches one further than the positive: for 8 bits cutoff is 128, so "127"
  // and "-128" pass while "128" and "-129" are out of range.
  uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && *un >= cutoff) return NumError(func, text, kRange);
  if (neg && *un > cutoff) return NumError(func, text, kRange);
  // Negating while still unsigned avoids signed overflow for the lowest value, whose magnitude has
  // no positive int64_t.
  if (neg) return static_cast<int64_t>(0 - *un);
  return static_cast<int64_t>(*un);
}

// Go's special values: an optional sign and "inf" or "infinity", or "nan"
// without a sign, in any letter case. Returns the length used (0 for none).
size_t Special(std::string_view s, double& value) {
  if (s.empty()) return 0;
  size_t sign_len = 0;
  double sign = 1;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    sign_len = 1;
    s.remove_prefix(1);
  }
  // Counts how many leading characters of s match word, which must be in lower case.
  auto common = [&](std::string_view word) {
    size_t n = 0;
    while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
    return n;
  };
  if (!s.empty() && Lower(s[0]) == 'i') {
    size_t n = common("infinity");
    // A partly written "infinity" counts as "inf" only: "+infin" matches 5 letters, is cut to 3
    // and returns 4 with the sign. ParseFloat then sees that 4 is not the whole length and reports
    // a syntax error.
    if (n > 3 && n < 8) n = 3;
    if (n == 3 || n == 8) {
      value = sign * std::numeric_limits<double>::infinity();
      return sign_len + n;
    }
  } else if (sign_len == 0 && !s.empty() && Lower(s[0]) == 'n' && common("nan") == 3) {
    value = std::numeric_limits<double>::quiet_NaN();
    return 3;
  }
  return 0;
}

// Underscores are allowed only between digits (or after a base prefix).
bool UnderscoreOK(std::string_view s) {
  // saw is the class of the character before: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. An underscore needs '0' before it and a digit
  // after it, so "1_000" and "0x_1p0" pass while "1__0" and "1_.5" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Checks the float syntax Go accepts; on success clean holds the text without
// underscores, ready for strtod.
bool ReadFloat(std::string_view s, std::string& clean) {
  size_t i = 0;
  bool underscores = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  // At least one character must follow "0x"; a bare "0x" is read as the digit 0 with an 'x' left
  // over and fails at the length check below.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool saw_dot = false;
  bool saw_digits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
    } else if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw_digits = true;
    } else {
      break;
    }
  }
  if (!saw_digits) return false;
  // In a hexadecimal float 'e' is a digit, so the exponent is marked by 'p'.
  char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;  // a hexadecimal float needs its exponent
  }
  // Whatever stopped the scan, such as the second dot of "1.2.3", a blank or a NUL byte, is still
  // unread here and makes the text invalid.
  if (i != s.size()) return false;
  if (underscores && !UnderscoreOK(s)) return false;
  clean.clear();
  for (char c : s) {
    if (c != '_') clean += c;
  }
  return true;
}

// A fixed "C" locale keeps '.' as the decimal point whatever locale the process has set. It is
// created once and kept for the life of the process.
locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

core::Result<int64_t> ParseInt(std::string_view text, int bits) {
  return ParseSigned("ParseInt", text, bits);
}

core::Result<int64_t> Atoi(std::string_view text) { return ParseSigned("Atoi", text, 64); }

core::Result<uint64_t> ParseUint(std::string_view text, int bits) {
  if (bits <= 0 || bits > 64) bits = 64;
  uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  return ParseDigits("ParseUint", text, text, max);
}

core::Result<double> ParseFloat(std::string_view text, int bits) {
  double special = 0;
  if (size_t n = Special(text, special); n > 0) {
    if (n != text.size()) return NumError("ParseFloat", text, kSyntax);
    return special;
  }
  std::string clean;
  if (!ReadFloat(text, clean)) return NumError("ParseFloat", text, kSyntax);
  double value = 0;
  if (bits == 32) {
    // Rounds the text straight to float; going through double first could round twice and give a
    // different neighbour.
    value = strtof_l(clean.c_str(), nullptr, CLocale());
  } else {
    value = strtod_l(clean.c_str(), nullptr, CLocale());
  }
  // Written infinities have already returned above, so an infinite value here can only come from
  // overflow.
  if (std::isinf(value)) return NumError("ParseFloat", text, kRange);
  return value;
}

core::Result<bool> ParseBool(std::string_view text) {
  if (IsTrueFlag(text)) return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return NumError("ParseBool", text, kSyntax);
}

// The input is quoted before the reason, so a text that itself contains these words does not
// mislead the test. It also holds for errors passed through Wrap, which adds its context in front.
bool IsOutOfRange(const core::Error& err) { return err.message().ends_with(kRange); }

bool IsTrueFlag(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
         text == "True";
}

}  // namespace core
