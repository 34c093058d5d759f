// Row scanning: the conversions of column values into typed targets, with
// the NULL rules and error texts of Go's database/sql.
#include "db/row.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>

#include "core/quote.h"

namespace db {

using core::Error;
using core::ErrorKind;
using core::Fail;

namespace {

// Scan errors quote texts as Go's strconv.Quote does.
using core::Quote;

// Go's strconv.FormatFloat(v, 'g', -1, bits): shortest digits, exponent form
// below 1e-4 and from 1e6 ("1e+06", "1.5e-05").
std::string FormatFloatG(double v, int bits) {
  // NaN and infinities must leave first: to_chars writes them without digits or an exponent, and
  // everything below splits the text at its 'e'.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Scientific form gives the shortest digits and the exponent separately, so the layout can be
  // chosen afterwards: 1500000 becomes "1.5e+06", hence digits "15" and exp 6. With bits 32 the
  // value is narrowed first, since the shortest digits of a float differ from those of the same
  // value as a double (0.1f would come out as 0.10000000149011612).
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  // from_chars reads a leading '-' but not a '+', so "+06" has to lose its sign or exp would stay
  // 0.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // A negative zero keeps the sign already in out and becomes "-0".
  if (digits == "0") return out + "0";
  const int nd = static_cast<int>(digits.size());
  // 999999 has exp 5 and is written plainly; 1000000 has exp 6 and becomes "1e+06".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as Go writes it.
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  // 123.45 has digits "12345" and exp 2, so dp is 3 and the point follows the third digit. 0.00015
  // has digits "15" and exp -4, so dp is -3: "0.", three zeros, then "15".
  const int dp = exp + 1;  // digits before the point
  if (dp > 0) {
    // The digits may run out before the point: 1200 is "12" with dp 4, and the missing places are
    // filled with zeros.
    for (int k = 0; k < dp; ++k) out += k < nd ? digits[static_cast<size_t>(k)] : '0';
  } else {
    out += '0';
  }
  if (nd > dp) {
    out += '.';
    for (int k = dp; k < 0; ++k) out += '0';
    out.append(digits, static_cast<size_t>(std::max(dp, 0)));
  }
  return out;
}

// The name of the Go type a column value would have, for error texts.
const char* GoTypeName(const Cell& c) {
  switch (c.type) {
    case Cell::Type::kNull:
      return "<nil>";
    case Cell::Type::kInt:
      return "int64";
    case Cell::Type::kUint:
      // An unsigned value above the int64 maximum counts as bytes, as if the client had delivered
      // its digits as text. The bool scan quotes such a value for the same reason.
      return c.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? "int64"
                                                                               : "[]uint8";
    case Cell::Type::kDouble:
      return "float64";
    case Cell::Type::kText:
      return "[]uint8";
    case Cell::Type::kTime:
      return "time.Time";
  }
  return "<nil>";
}

// Used for error texts and, through AsString, for times scanned into numbers, which then fail to
// parse. A string target refuses a time before it gets here.
std::string TimeText(TimePoint t) {
  if (core::IsZeroTime(t)) return "0001-01-01 00:00:00 +0000 UTC";
  core::CivilTime c = core::ToCivil(t, nullptr);
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  std::string out = b;
  // Half a second is 500000000 nanos, printed as ".500000000" and trimmed to ".5". As nanos is not
  // zero, the trimming stops at a digit before it can reach the point.
  if (c.nanos != 0) {
    std::snprintf(b, sizeof b, ".%09lld", static_cast<long long>(c.nanos));
    std::string frac = b;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + " +0000 UTC";
}

// The value as text, as Go's database/sql turns a column value into a string.
std::string AsString(const Cell& c) {
  switch (c.type) {
    // The callers here refuse NULL before asking for text, so an empty result does not hide one
    // from them.
    case Cell::Type::kNull:
      return "";
    case Cell::Type::kInt:
      return std::to_string(c.i);
    case Cell::Type::kUint:
      return std::to_string(c.u);
    case Cell::Type::kDouble:
      return FormatFloatG(c.d, 64);
    case Cell::Type::kText:
      return std::string(c.text);
    case Cell::Type::kTime:
      return TimeText(c.time);
  }
  return "";
}

// Keeps malformed text apart from a number too large for the target, because ScanNumber words the
// two failures differently.
enum class NumErr { kNone, kSyntax, kRange };

// strconv.ParseInt(s, 10, bits).
template <class T>
NumErr ParseSigned(std::string_view s, T& out) {
  // from_chars accepts '-' but not '+', so the plus is removed by hand. What follows must then not
  // be a minus, or "+-5" would be read as -5.
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s[0] == '-')) return NumErr::kSyntax;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return NumErr::kRange;
  // Parsing has to use up the whole text: "12ab" and "12.5" both stop after "12" and are syntax
  // errors.
  if (ec != std::errc() || p != s.data() + s.size()) return NumErr::kSyntax;
  out = v;
  return NumErr::kNone;
}

// strconv.ParseUint(s, 10, bits): no sign allowed.
template <class T>
NumErr ParseUnsigned(std::string_view s, T& out) {
  // A negative integer column arrives as text such as "-1", so for an unsigned target it fails as
  // invalid syntax, not as out of range.
  if (s.empty() || s[0] == '-' || s[0] == '+') return NumErr::kSyntax;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return NumErr::kRange;
  if (ec != std::errc() || p != s.data() + s.size()) return NumErr::kSyntax;
  out = v;
  return NumErr::kNone;
}

// strconv.ParseFloat(s, bits): exact rounding; overflow is a range error,
// underflow gives zero.
template <class T>
NumErr ParseFloating(std::string_view s, T& out) {
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s[0] == '-')) return NumErr::kSyntax;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec == std::errc() && p != s.data() + s.size()) return NumErr::kSyntax;
  if (ec == std::errc::invalid_argument) return NumErr::kSyntax;
  // from_chars reports overflow and underflow alike and leaves v unset, so strtod reads the text
  // again to tell them apart. For a float, "1e39" is finite as a double but above the float
  // maximum, a range error; "1e-50" is cast to zero and accepted.
  if (ec == std::errc::result_out_of_range) {
    if (p != s.data() + s.size()) return NumErr::kSyntax;
    // strtod needs a terminated string, which a string_view does not promise.
    std::string z(s);
    double d = std::strtod(z.c_str(), nullptr);
    if (std::isinf(d) || std::abs(d) > static_cast<double>(std::numeric_limits<T>::max()))
      return NumErr::kRange;
    out = static_cast<T>(d);  // an underflow: zero or a subnormal
    return NumErr::kNone;
  }
  out = v;
  return NumErr::kNone;
}

template <class T>
constexpr const char* KindName() {
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
  if constexpr (std::is_same_v<T, int16_t>) return "int16";
  if constexpr (std::is_same_v<T, int8_t>) return "int8";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, double>) return "float64";
  if constexpr (std::is_same_v<T, float>) return "float32";
  return "?";
}

}  // namespace

// ---------------------------------------------------------------------------
// Row scanning (the conversions and texts of Go's database/sql).

namespace {

// The index counts from this row's own first column, so in a slice it is the slice's index, while
// name(i) still finds the right name in the shared list.
std::unexpected<Error> ScanFail(const Row& row, size_t i, std::string_view detail) {
  std::string msg = "sql: Scan error on column index " + std::to_string(i) + ", name " +
                    Quote(row.name(i)) + ": ";
  msg += detail;
  return Fail(ErrorKind::kInternal, std::move(msg));
}

// Apart from the same-type shortcuts, a value is turned into text and parsed as T, so the parser
// does the range check for each width. An integer 300 scanned into int8_t becomes "300" and fails
// with "value out of range". The target is written only on success.
template <class T>
Status ScanNumber(const Row& row, size_t i, T& out) {
  const Cell& c = row.cell(i);
  if (c.type == Cell::Type::kNull) {
    return ScanFail(row, i, std::string("converting NULL to ") + KindName<T>() + " is unsupported");
  }
  // Values of the target's own type are taken as they are.
  if constexpr (std::is_same_v<T, int64_t>) {
    if (c.type == Cell::Type::kInt) {
      out = c.i;
      return {};
    }
  }
  // An unsigned column has no shortcut into int64_t: going through text, a value above the signed
  // maximum fails instead of wrapping to a negative number.
  if constexpr (std::is_same_v<T, uint64_t>) {
    if (c.type == Cell::Type::kUint) {
      out = c.u;
      return {};
    }
  }
  if constexpr (std::is_same_v<T, double>) {
    if (c.type == Cell::Type::kDouble) {
      out = c.d;
      return {};
    }
  }
  // The text form decides what a double can become: 5.0 is "5" and fits an integer target, while
  // 1000000.0 is "1e+06" and is invalid syntax there.
  std::string s = AsString(c);
  NumErr e;
  T v{};
  if constexpr (std::is_floating_point_v<T>) {
    e = ParseFloating(s, v);
  } else if constexpr (std::is_signed_v<T>) {
    e = ParseSigned(s, v);
  } else {
    e = ParseUnsigned(s, v);
  }
  if (e != NumErr::kNone) {
    return ScanFail(row, i,
                    std::string("converting driver.Value type ") + GoTypeName(c) + " (" + Quote(s) +
                        ") to a " + KindName<T>() + ": " +
                        (e == NumErr::kRange ? "value out of range" : "invalid syntax"));
  }
  out = v;
  return {};
}

}  // namespace

// Scan calls this before it reads the first column, so on a wrong count no target has been
// changed.
Status Row::ScanCountError(size_t targets) const {
  return Fail("sql: expected " + std::to_string(size()) + " destination arguments in Scan, not " +
              std::to_string(targets));
}

Status Row::ScanOne(size_t i, std::string& out) const {
  const Cell& c = cell(i);
  switch (c.type) {
    case Cell::Type::kNull:
      return ScanFail(*this, i, "converting NULL to string is unsupported");
    case Cell::Type::kTime:
      return ScanFail(*this, i,
                      "unsupported Scan, storing driver.Value type time.Time into type *string");
    case Cell::Type::kText:
      // Copies the bytes, so the target stays valid after the row and its shared buffer are gone.
      out = c.text;
      return {};
    default:
      out = AsString(c);
      return {};
  }
}

// The parsing width follows from the type of out, so these overloads fix which numeric targets
// exist.
Status Row::ScanOne(size_t i, int64_t& out) const { return ScanNumber(*this, i, out); }
Status Row::ScanOne(size_t i, int32_t& out) const { return ScanNumber(*this, i, out); }
Status Row::ScanOne(size_t i, int16_t& out) const { return ScanNumber(*this, i, out); }
Status Row::ScanOne(size_t i, int8_t& out) const { return ScanNumber(*this, i, out); }
Status Row::ScanOne(size_t i, uint64_t& out) const { return ScanNumber(*this, i, out); }
Status Row::ScanOne(size_t i, uint32_t& out) const { return ScanNumber(*this, i, out); }
Status Row::ScanOne(size_t i, double& out) const { return ScanNumber(*this, i, out); }
Status Row::ScanOne(size_t i, float& out) const { return ScanNumber(*this, i, out); }

// As database/sql's driver.Bool: 1/0 from numbers, strconv.ParseBool texts.
Status Row::ScanOne(size_t i, bool& out) const {
  const Cell& c = cell(i);
  auto fail = [&](const std::string& what) {
    return ScanFail(*this, i, "sql/driver: couldn't convert " + what + " into type bool");
  };
  switch (c.type) {
    case Cell::Type::kNull:
      return fail("<nil> (<nil>)");
    case Cell::Type::kInt:
      if (c.i == 0 || c.i == 1) {
        out = c.i == 1;
        return {};
      }
      return fail(std::to_string(c.i));
    case Cell::Type::kUint:
      if (c.u == 0 || c.u == 1) {
        out = c.u == 1;
        return {};
      }
      return c.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? fail(std::to_string(c.u))
                 : fail(Quote(std::to_string(c.u)));
    case Cell::Type::kText: {
      // Matching is exact: "tRUE", "yes", " 1" and the empty text are all refused.
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      if (std::find(std::begin(kTrue), std::end(kTrue), c.text) != std::end(kTrue)) {
        out = true;
        return {};
      }
      if (std::find(std::begin(kFalse), std::end(kFalse), c.text) != std::end(kFalse)) {
        out = false;
        return {};
      }
      return fail(Quote(c.text));
    }
    // Doubles are refused whatever their value; even 1.0 fails, with "1 (float64)" in the message.
    case Cell::Type::kDouble:
      return fail(FormatFloatG(c.d, 64) + " (float64)");
    case Cell::Type::kTime:
      return fail(TimeText(c.time) + " (time.Time)");
  }
  return fail("<nil> (<nil>)");
}

// Only a time cell is accepted. A date held as text is not parsed, and NULL fails with the type
// name <nil>; the optional and NullZero overloads handle NULL before calling this.
Status Row::ScanOne(size_t i, TimePoint& out) const {
  const Cell& c = cell(i);
  if (c.type == Cell::Type::kTime) {
    out = c.time;
    return {};
  }
  return ScanFail(*this, i,
                  std::string("unsupported Scan, storing driver.Value type ") + GoTypeName(c) +
                      " into type *time.Time");
}
}  // namespace db
