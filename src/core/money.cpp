/*
 * Keeps money as whole hundredths in 64-bit integers, converts it from floats and texts, and
 * writes it out for people, for decimal columns and as JSON. Numbers enter either through a double
 * (NewCurrency, NewCurrencyChecked, ParseAmount) or digit by digit (ParseDecimal), and end in the
 * Money constructor, which upper-cases the code. Arithmetic checks currency first and overflow
 * second, and returns a new value or an error. Display takes separators, symbol and layout from
 * the sorted currency table, while DecimalText and the JSON ignore the table.
 */
#include "core/money.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>

#include "core/json_writer.h"
#include "core/quote.h"
#include "core/strconv.h"

namespace currency {
namespace {

// ISO 4217 currencies, sorted by code. Layout and separators follow the
// usual writing of each currency in its home country.
constexpr CurrencyInfo kCurrencies[] = {
    {"AED", 2, "د.إ", ".", ",", "1 $"},  {"AFN", 2, "؋", ".", ",", "1 $"},
    {"ALL", 2, "L", ",", " ", "1 $"},    {"AMD", 2, "֏", ".", ",", "1 $"},
    {"ANG", 2, "ƒ", ",", ".", "$1"},     {"AOA", 2, "Kz", ",", " ", "1 $"},
    {"ARS", 2, "$", ",", ".", "$ 1"},    {"AUD", 2, "$", ".", ",", "$1"},
    {"AWG", 2, "ƒ", ".", ",", "$1"},     {"AZN", 2, "₼", ".", ",", "1 $"},
    {"BAM", 2, "KM", ",", ".", "1 $"},   {"BBD", 2, "$", ".", ",", "$1"},
    {"BDT", 2, "৳", ".", ",", "$1"},     {"BGN", 2, "лв", ",", " ", "1 $"},
    {"BHD", 3, ".د.ب", ".", ",", "1 $"}, {"BIF", 0, "FBu", ".", ",", "1 $"},
    {"BMD", 2, "$", ".", ",", "$1"},     {"BND", 2, "$", ".", ",", "$1"},
    {"BOB", 2, "Bs.", ",", ".", "$ 1"},  {"BRL", 2, "R$", ",", ".", "$ 1"},
    {"BSD", 2, "$", ".", ",", "$1"},     {"BTN", 2, "Nu.", ".", ",", "$ 1"},
    {"BWP", 2, "P", ".", ",", "$1"},     {"BYN", 2, "Br", ",", " ", "1 $"},
    {"BZD", 2, "BZ$", ".", ",", "$1"},   {"CAD", 2, "$", ".", ",", "$1"},
    {"CDF", 2, "FC", ".", ",", "1 $"},   {"CHF", 2, "CHF", ".", "'", "$ 1"},
    {"CLF", 4, "UF", ",", ".", "$ 1"},   {"CLP", 0, "$", ",", ".", "$1"},
    {"CNY", 2, "¥", ".", ",", "$1"},     {"COP", 2, "$", ",", ".", "$ 1"},
    {"CRC", 2, "₡", ",", ".", "$1"},     {"CUP", 2, "$", ".", ",", "$1"},
    {"CVE", 2, "$", ",", " ", "1 $"},    {"CZK", 2, "Kč", ",", " ", "1 $"},
    {"DJF", 0, "Fdj", ".", ",", "1 $"},  {"DKK", 2, "kr.", ",", ".", "1 $"},
    {"DOP", 2, "RD$", ".", ",", "$1"},   {"DZD", 2, "د.ج", ".", ",", "1 $"},
    {"EGP", 2, "E£", ".", ",", "$1"},    {"ERN", 2, "Nfk", ".", ",", "$ 1"},
    {"ETB", 2, "Br", ".", ",", "$ 1"},   {"EUR", 2, "€", ".", ",", "$1"},
    {"FJD", 2, "$", ".", ",", "$1"},     {"FKP", 2, "£", ".", ",", "$1"},
    {"GBP", 2, "£", ".", ",", "$1"},     {"GEL", 2, "₾", ",", " ", "1 $"},
    {"GHS", 2, "₵", ".", ",", "$1"},     {"GIP", 2, "£", ".", ",", "$1"},
    {"GMD", 2, "D", ".", ",", "1 $"},    {"GNF", 0, "FG", ".", ",", "1 $"},
    {"GTQ", 2, "Q", ".", ",", "$1"},     {"GYD", 2, "$", ".", ",", "$1"},
    {"HKD", 2, "$", ".", ",", "$1"},     {"HNL", 2, "L", ".", ",", "$1"},
    {"HTG", 2, "G", ".", ",", "$ 1"},    {"HUF", 2, "Ft", ",", " ", "1 $"},
    {"IDR", 2, "Rp", ",", ".", "$1"},    {"ILS", 2, "₪", ".", ",", "$1"},
    {"INR", 2, "₹", ".", ",", "$1"},     {"IQD", 3, "ع.د", ".", ",", "1 $"},
    {"IRR", 2, "﷼", ".", ",", "1 $"},    {"ISK", 0, "kr", ",", ".", "1 $"},
    {"JMD", 2, "$", ".", ",", "$1"},     {"JOD", 3, "د.ا", ".", ",", "1 $"},
    {"JPY", 0, "¥", ".", ",", "$1"},     {"KES", 2, "KSh", ".", ",", "$1"},
    {"KGS", 2, "сом", ",", " ", "1 $"},  {"KHR", 2, "៛", ".", ",", "1$"},
    {"KMF", 0, "CF", ".", ",", "1 $"},   {"KPW", 2, "₩", ".", ",", "$1"},
    {"KRW", 0, "₩", ".", ",", "$1"},     {"KWD", 3, "د.ك", ".", ",", "1 $"},
    {"KYD", 2, "$", ".", ",", "$1"},     {"KZT", 2, "₸", ",", " ", "1 $"},
    {"LAK", 2, "₭", ".", ",", "$1"},     {"LBP", 2, "ل.ل", ".", ",", "1 $"},
    {"LKR", 2, "Rs", ".", ",", "$ 1"},   {"LRD", 2, "$", ".", ",", "$1"},
    {"LSL", 2, "L", ".", ",", "$ 1"},    {"LYD", 3, "ل.د", ".", ",", "1 $"},
    {"MAD", 2, "د.م.", ".", ",", "1 $"}, {"MDL", 2, "L", ",", ".", "1 $"},
    {"MGA", 2, "Ar", ".", ",", "1 $"},   {"MKD", 2, "ден", ",", ".", "1 $"},
    {"MMK", 2, "K", ".", ",", "1 $"},    {"MNT", 2, "₮", ".", ",", "$1"},
    {"MOP", 2, "MOP$", ".", ",", "$1"},  {"MRU", 2, "UM", ".", ",", "1 $"},
    {"MUR", 2, "Rs", ".", ",", "$1"},    {"MVR", 2, "Rf", ".", ",", "1 $"},
    {"MWK", 2, "MK", ".", ",", "$1"},    {"MXN", 2, "$", ".", ",", "$1"},
    {"MYR", 2, "RM", ".", ",", "$1"},    {"MZN", 2, "MT", ",", ".", "1 $"},
    {"NAD", 2, "$", ".", ",", "$1"},     {"NGN", 2, "₦", ".", ",", "$1"},
    {"NIO", 2, "C$", ".", ",", "$ 1"},   {"NOK", 2, "kr", ",", " ", "1 $"},
    {"NPR", 2, "Rs", ".", ",", "$ 1"},   {"NZD", 2, "$", ".", ",", "$1"},
    {"OMR", 3, "ر.ع.", ".", ",", "1 $"}, {"PAB", 2, "B/.", ".", ",", "$ 1"},
    {"PEN", 2, "S/", ".", ",", "$ 1"},   {"PGK", 2, "K", ".", ",", "$ 1"},
    {"PHP", 2, "₱", ".", ",", "$1"},     {"PKR", 2, "Rs", ".", ",", "$ 1"},
    {"PLN", 2, "zł", ",", " ", "1 $"},   {"PYG", 0, "₲", ",", ".", "$ 1"},
    {"QAR", 2, "ر.ق", ".", ",", "1 $"},  {"RON", 2, "lei", ",", ".", "1 $"},
    {"RSD", 2, "дин.", ",", ".", "1 $"}, {"RUB", 2, "₽", ",", " ", "1 $"},
    {"RWF", 0, "FRw", ".", ",", "1 $"},  {"SAR", 2, "ر.س", ".", ",", "1 $"},
    {"SBD", 2, "$", ".", ",", "$1"},     {"SCR", 2, "SR", ".", ",", "$1"},
    {"SDG", 2, "£", ".", ",", "$1"},     {"SEK", 2, "kr", ",", " ", "1 $"},
    {"SGD", 2, "$", ".", ",", "$1"},     {"SHP", 2, "£", ".", ",", "$1"},
    {"SLE", 2, "Le", ".", ",", "$ 1"},   {"SLL", 2, "Le", ".", ",", "$ 1"},
    {"SOS", 2, "Sh", ".", ",", "$ 1"},   {"SRD", 2, "$", ",", ".", "$ 1"},
    {"SSP", 2, "£", ".", ",", "$1"},     {"STN", 2, "Db", ",", ".", "1 $"},
    {"SVC", 2, "₡", ".", ",", "$1"},     {"SYP", 2, "£", ".", ",", "$1"},
    {"SZL", 2, "E", ".", ",", "$ 1"},    {"THB", 2, "฿", ".", ",", "$1"},
    {"TJS", 2, "SM", ",", " ", "1 $"},   {"TMT", 2, "m", ",", " ", "1 $"},
    {"TND", 3, "د.ت", ",", ".", "1 $"},  {"TOP", 2, "T$", ".", ",", "$ 1"},
    {"TRY", 2, "₺", ",", ".", "$1"},     {"TTD", 2, "TT$", ".", ",", "$1"},
    {"TWD", 2, "NT$", ".", ",", "$1"},   {"TZS", 2, "TSh", ".", ",", "$ 1"},
    {"UAH", 2, "₴", ",", " ", "1 $"},    {"UGX", 0, "USh", ".", ",", "$ 1"},
    {"USD", 2, "$", ".", ",", "$1"},     {"UYU", 2, "$U", ",", ".", "$ 1"},
    {"UZS", 2, "soʻm", ",", " ", "1 $"}, {"VES", 2, "Bs.S", ",", ".", "$ 1"},
    {"VND", 0, "₫", ",", ".", "1 $"},    {"VUV", 0, "VT", ".", ",", "1 $"},
    {"WST", 2, "WS$", ".", ",", "$1"},   {"XAF", 0, "FCFA", ",", " ", "1 $"},
    {"XCD", 2, "$", ".", ",", "$1"},     {"XOF", 0, "CFA", ",", " ", "1 $"},
    {"XPF", 0, "₣", ",", " ", "1 $"},    {"YER", 2, "﷼", ".", ",", "1 $"},
    {"ZAR", 2, "R", ".", ",", "$ 1"},    {"ZMW", 2, "ZK", ".", ",", "$1"},
    {"ZWL", 2, "Z$", ".", ",", "$1"},
};

// LookupCurrency does a binary search, so a row out of order would hide codes; this check stops
// the build instead. Equal neighbours pass it, and the search then returns the first of them.
static_assert(std::ranges::is_sorted(kCurrencies, {}, &CurrencyInfo::code),
              "currency table must be sorted");

// Works byte by byte. The cast to unsigned char is needed because std::toupper is undefined for
// negative values, which a plain char can hold for bytes above 0x7F.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Negative and Absolute reach this error too, by way of Multiply.
core::Error Overflow() { return core::Error(core::ErrorKind::kInvalid, std::string(kErrOverflow)); }
core::Error Mixed() {
  return core::Error(core::ErrorKind::kInvalid, std::string(kErrMixedCurrency));
}

// Gives 1 for zero or negative n. The table's fractions lead to exponents of 0 to 2 here; the
// result would wrap from n = 20 on.
uint64_t Pow10(int n) {
  uint64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// Digits of v with sep between groups of three.
std::string Grouped(uint64_t v, std::string_view sep) {
  std::string digits = std::to_string(v);
  std::string out;
  size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // A separator goes in front of a digit when the digits still to come, this one included, are a
    // multiple of three: "1234" has three left at i = 1 and becomes "1,234". The i > 0 test
    // prevents a leading separator in "123".
    if (i > 0 && (n - i) % 3 == 0) out += sep;
    out += digits[i];
  }
  return out;
}

// |amount| hundredths in major units with `fraction` digits.
std::string Number(uint64_t abs_hundredths, int fraction, std::string_view decimal,
                   std::string_view thousand) {
  // The sign is the caller's business: this sees a magnitude only, so rounding up here means
  // rounding away from zero for negative amounts.
  uint64_t whole = 0, frac = 0;
  if (fraction >= 2) {
    whole = abs_hundredths / 100;
    // Widens without rounding: 56 hundredths shown with three digits become 560, with four digits
    // 5600.
    frac = (abs_hundredths % 100) * Pow10(fraction - 2);
  } else {
    uint64_t div = Pow10(2 - fraction);
    // Rounds half up to the shown digits. With fraction 0, div is 100: 123456 gives 1234 plus 1,
    // as 56 * 2 >= 100, and 123449 gives 1234.
    uint64_t units = abs_hundredths / div + ((abs_hundredths % div) * 2 >= div ? 1 : 0);
    uint64_t scale = Pow10(fraction);
    // Splitting after the rounding lets a carry reach the whole part: 1999 with one digit becomes
    // 200 units, hence 20 and 0, not 19 and 10.
    whole = units / scale;
    frac = units % scale;
  }
  std::string out = Grouped(whole, thousand);
  if (fraction > 0) {
    std::string f = std::to_string(frac);
    out += decimal;
    // Restores the leading zeros that to_string drops, so 5 with two digits reads "05". frac is
    // below 10^fraction, so the subtraction cannot go under zero.
    out.append(static_cast<size_t>(fraction) - f.size(), '0');
    out += f;
  }
  return out;
}

// Negates in unsigned arithmetic, which wraps by definition. The lowest int64 thus yields 2^63,
// where a plain -v would overflow.
uint64_t AbsU(int64_t v) {
  return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// Quotes the text with the JSON writer, whereas ParseAmount uses core::Quote; a change to one
// quoting leaves the other's messages as they are.
core::Error BadDecimal(std::string_view text, std::string_view what) {
  std::string msg = "strconv.ParseFloat: parsing ";
  core::JsonWriter::AppendQuoted(msg, text);
  msg += ": ";
  msg += what;
  return core::Error(core::ErrorKind::kInvalid, std::move(msg));
}

}  // namespace

const CurrencyInfo* LookupCurrency(std::string_view code) {
  // lower_bound finds the first code not less than the one asked for, which may be another
  // currency: "USE" lands on UYU. Hence the comparison after it, and the end test before anything
  // is dereferenced. The pointer returned refers to the static table and stays valid.
  auto it = std::ranges::lower_bound(kCurrencies, code, {}, &CurrencyInfo::code);
  if (it == std::end(kCurrencies) || it->code != code) return nullptr;
  return &*it;
}

// SameCurrency and LookupCurrency compare codes exactly and rely on the upper-casing done here.
// The code is not checked against the table, so "xyz" is kept as "XYZ".
Money::Money(int64_t amount, std::string_view code) : amount_(amount), code_(Upper(code)) {}

core::Result<Money> Money::Add(const Money& o) const {
  if (!SameCurrency(o)) return core::Fail(Mixed());
  int64_t sum = 0;
  // The builtin returns true when the exact sum does not fit; the wrapped value left in sum is
  // then dropped.
  if (__builtin_add_overflow(amount_, o.amount_, &sum)) return core::Fail(Overflow());
  return Money(sum, code_);
}

core::Result<Money> Money::Subtract(const Money& o) const {
  if (!SameCurrency(o)) return core::Fail(Mixed());
  int64_t diff = 0;
  // Subtracts directly rather than adding a negated value: -1 minus the lowest int64 fits,
  // although that lowest value has no positive counterpart.
  if (__builtin_sub_overflow(amount_, o.amount_, &diff)) return core::Fail(Overflow());
  return Money(diff, code_);
}

core::Result<Money> Money::Multiply(int64_t factor) const {
  int64_t product = 0;
  if (__builtin_mul_overflow(amount_, factor, &product)) return core::Fail(Overflow());
  return Money(product, code_);
}

// Going through Multiply turns the one amount without a negative, the lowest int64, into an
// overflow error.
core::Result<Money> Money::Negative() const { return Multiply(-1); }

core::Result<Money> Money::Absolute() const {
  return amount_ < 0 ? Multiply(-1) : core::Result<Money>(*this);
}

core::Result<int> Money::Compare(const Money& o) const {
  if (!SameCurrency(o)) return core::Fail(Mixed());
  // Compares instead of subtracting, as the difference of two far-apart amounts could overflow.
  return amount_ < o.amount_ ? -1 : (amount_ > o.amount_ ? 1 : 0);
}

core::Result<std::vector<Money>> Money::Split(int64_t n) const {
  if (n <= 0) return core::Fail(core::ErrorKind::kInvalid, std::string(kErrSplit));
  // Division truncates toward zero, so -100 split by 3 gives part -33 and rest -1, and the parts
  // become -34, -33, -33.
  int64_t part = amount_ / n;
  int64_t rest = amount_ % n;  // same sign as amount_
  int64_t step = rest < 0 ? -1 : 1;
  uint64_t extra = AbsU(rest);
  std::vector<Money> parts(static_cast<size_t>(n), Money(part, code_));
  // extra is smaller than n, so the index stays in range. The step cannot overflow: with n = 1
  // there is no remainder, and with n >= 2 part is at most half the range.
  for (uint64_t i = 0; i < extra; ++i) parts[i].amount_ += step;
  return parts;
}

std::string Money::Display() const {
  // The minus is written ahead of the whole layout, so it precedes the symbol as in "-$0.05"; the
  // number itself is built from the magnitude.
  std::string out = amount_ < 0 ? "-" : "";
  const CurrencyInfo* info = LookupCurrency(code_);
  // An unknown or empty code is no error: the number gets two decimals and the code follows
  // without a space.
  if (info == nullptr) {
    out += Number(AbsU(amount_), 2, ".", ",");
    out += code_;
    return out;
  }
  std::string number = Number(AbsU(amount_), info->fraction, info->decimal, info->thousand);
  // Only the layout is scanned for placeholders. A symbol that itself holds a dollar sign, such as
  // "R$", is copied in whole and not expanded again; "$ 1" with BRL gives "R$ 1.234,56".
  for (char c : info->tmpl) {
    if (c == '1') {
      out += number;
    } else if (c == '$') {
      out += info->symbol;
    } else {
      out += c;
    }
  }
  return out;
}

// Shows two decimals for every currency, so 123456 in JPY stays "1234.56". The sign is taken
// separately because -5 / 100 is 0 and would lose it.
std::string Money::DecimalText() const {
  std::string out = amount_ < 0 ? "-" : "";
  uint64_t a = AbsU(amount_);
  out += std::to_string(a / 100);
  out += '.';
  uint64_t f = a % 100;
  if (f < 10) out += '0';
  out += std::to_string(f);
  return out;
}

void Money::WriteJson(core::JsonWriter& w) const {
  // The amount goes out as the integer count of hundredths, so no decimal rounding takes place.
  w.BeginObject().Field("amount", amount_).Field("currency", code_).EndObject();
}

void OmitEmpty(core::JsonWriter& w, std::string_view key, const std::optional<Money>& v) {
  // Key is written only once a value is sure to follow. A zero amount is dropped together with its
  // currency.
  if (v && !v->IsZero()) {
    w.Key(key);
    v->WriteJson(w);
  }
}

std::string Money::Json() const {
  core::JsonWriter w;
  WriteJson(w);
  return w.Take();
}

core::Result<Money> NewCurrencyChecked(double amount, std::string_view code) {
  // The range is tested on the rounded product because casting a double outside int64 is
  // undefined. The bounds are uneven on purpose: -2^63 is a valid int64 and passes, 2^63 is not
  // and fails.
  double hundredths = std::round(amount * 100);
  // 2^63 is the first double past the int64 range.
  if (!std::isfinite(hundredths) || hundredths >= 9223372036854775808.0 ||
      hundredths < -9223372036854775808.0) {
    return core::Fail(core::ErrorKind::kInvalid, "amount out of range");
  }
  return Money(static_cast<int64_t>(hundredths), code);
}

core::Result<Money> ParseAmount(std::string_view text, std::string_view code) {
  auto v = core::ParseFloat(text);
  // ParseFloat's own error is passed on unchanged; the texts below cover values it accepts but
  // money does not.
  if (!v) return core::Fail(v.error());
  const std::string quoted = core::Quote(text);
  if (!std::isfinite(*v)) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "strconv.ParseFloat: parsing " + quoted + ": invalid syntax");
  }
  auto m = NewCurrencyChecked(*v, code);
  // !m comes first so that Amount is not read from a failed result. Its "amount out of range" is
  // replaced by the parsing message with the quoted text.
  if (!m || m->Amount() > kMaxStoredHundredths || m->Amount() < -kMaxStoredHundredths) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "strconv.ParseFloat: parsing " + quoted + ": value out of range");
  }
  return *m;
}

Money NewCurrency(double amount, std::string_view code) {
  double hundredths = std::round(amount * 100);  // std::round: halves away from zero
  int64_t v = 0;
  // NaN needs its own branch: it compares false with both bounds and would reach the cast. The
  // upper literal becomes 2^63 as a double, so a value that gets to the cast fits.
  if (std::isnan(hundredths)) {
    v = 0;
  } else if (hundredths >= 9223372036854775807.0) {
    v = std::numeric_limits<int64_t>::max();
  } else if (hundredths <= -9223372036854775808.0) {
    v = std::numeric_limits<int64_t>::min();
  } else {
    v = static_cast<int64_t>(hundredths);
  }
  return Money(v, code);
}

// Never goes through floating point: it checks the syntax, gathers whole digits and two decimals
// into one integer, rounds by the third decimal, then applies the sign.
core::Result<Money> ParseDecimal(std::string_view text, std::string_view code) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  auto all_digits = [](std::string_view d) {
    return std::ranges::all_of(d, [](char c) { return c >= '0' && c <= '9'; });
  };
  // ".5" and "5." pass, as one side may be empty, but "." and a lone sign do not. A second dot
  // ends up in frac and fails the digit test, as do spaces and exponents.
  if ((whole.empty() && frac.empty()) || !all_digits(whole) || !all_digits(frac)) {
    return core::Fail(BadDecimal(text, "invalid syntax"));
  }
  // Hundredths as an unsigned magnitude; the limit is that of the sign.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  auto push = [&](char c) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d <= limit without computing it. For positive texts v = 922337203685477580
    // accepts d = 7 and refuses d = 8.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
    return true;
  };
  bool ok = true;
  for (char c : whole) ok = ok && push(c);
  // Takes exactly two decimals and fills up with zeros: "7" becomes 700, ".5" becomes 50. After
  // one failed push, ok keeps later digits out.
  for (size_t i = 0; i < 2; ++i) ok = ok && push(i < frac.size() ? frac[i] : '0');
  // The third decimal alone decides, since digits behind it cannot move the value across the half:
  // "2.674999" stays 267. Rounding up needs room below the limit.
  if (ok && frac.size() > 2 && frac[2] >= '5') {
    ok = v < limit;
    ++v;
  }
  if (!ok) return core::Fail(BadDecimal(text, "value out of range"));
  // The unsigned negation also covers v = 2^63, which becomes the lowest int64.
  int64_t amount = negative ? static_cast<int64_t>(uint64_t{0} - v) : static_cast<int64_t>(v);
  return Money(amount, code);
}

}  // namespace currency
