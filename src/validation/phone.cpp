/*
 * Reduces a typed phone number to its digits and asks libphonenumber whether they are valid in one
 * of a portal's regions. ValidatePhoneNum runs DigitsOnly first, which decodes the text as UTF-8
 * and looks up each character in the table of digit zeros. The digits then go to ValidForRegions,
 * which tries the regions in order and logs as its caller asks. The library object is shared and
 * set up on first use.
 */
#include "validation/phone.h"

#include <phonenumbers/logger.h>
#include <phonenumbers/phonenumberutil.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "config/config.h"

namespace validation {
namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

// The static is initialised once, even when several threads make the first call, so the logger is
// in place before any caller here parses a number.
const PhoneNumberUtil& Util() {
  static PhoneNumberUtil* util = [] {
    PhoneNumberUtil* u = PhoneNumberUtil::GetInstance();
    u->SetLogger(new i18n::phonenumbers::NullLogger());  // the library's own lines are not ours
    return u;
  }();
  return *util;
}

// Gives the log a fixed text for each parse error. Both "too short" codes share one text, and a
// code without a case falls to the default.
const char* ParseErrorText(PhoneNumberUtil::ErrorType err) {
  switch (err) {
    case PhoneNumberUtil::INVALID_COUNTRY_CODE_ERROR:
      return "invalid country code";
    case PhoneNumberUtil::NOT_A_NUMBER:
      return "the phone number supplied is not a number";
    case PhoneNumberUtil::TOO_SHORT_AFTER_IDD:
      return "the string supplied is too short to be a phone number";
    case PhoneNumberUtil::TOO_SHORT_NSN:
      return "the string supplied is too short to be a phone number";
    case PhoneNumberUtil::TOO_LONG_NSN:
      return "the string supplied is too long to be a phone number";
    default:
      return "unknown parse error";
  }
}

// The zero of every run of ten decimal digits (Unicode category Nd, 14.0).
constexpr std::array<char32_t, 66> kDigitZeros = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,
    0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2,
    0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

// The zero of the run that holds c, or 0 when c is no decimal digit.
char32_t DigitZero(char32_t c) {
  // upper_bound finds the first zero above c, so the entry before it is the nearest zero at or
  // below c. For 0x665 it stops at 0x6F0, steps back to 0x660, and the distance 5 is below 10. For
  // 0xB2 the nearest zero is 0x30, which is 0x82 away, so c is no digit. The table must stay
  // sorted.
  auto it = std::upper_bound(kDigitZeros.begin(), kDigitZeros.end(), c);
  // A character below 0x30 has no entry before it, and stepping back from begin() would be
  // undefined.
  if (it == kDigitZeros.begin()) return 0;
  --it;
  return c - *it < 10 ? *it : 0;
}

// Decodes one UTF-8 sequence at s[i]; returns its length (0: not UTF-8).
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  char32_t cp = 0;
  // The smallest code point that needs this length; anything lower is an overlong form and is
  // refused at the end.
  char32_t min = 0;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: D9 A5 starts as 0x19 and becomes 0x640 + 0x25 = 0x665.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Surrogates and values above 0x10FFFF are not characters in UTF-8, even when the bit pattern
  // fits.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

}  // namespace

std::string DigitsOnly(std::string_view number) {
  std::string digits;
  digits.reserve(number.size());
  for (size_t i = 0; i < number.size();) {
    char32_t c = 0;
    const size_t len = DecodeUtf8(number, i, c);
    // Skips one byte only, so that a good character right after a bad byte is still read.
    if (len == 0) {
      ++i;
      continue;
    }
    const char32_t zero = DigitZero(c);
    // The zeros of the four runs that are rewritten to ASCII: 0x665 lies 5 above 0x660 and becomes
    // '5'.
    if (zero == 0x30 || zero == 0x660 || zero == 0x6F0 || zero == 0xFF10) {
      digits += static_cast<char>('0' + (c - zero));
    } else if (zero != 0) {
      digits.append(number.substr(i, len));
    }
    i += len;
  }
  return digits;
}

bool ValidForRegions(const clog::Logger& log, std::string_view digits,
                     const std::vector<std::string>& regions, const RegionCheckLog& how) {
  const PhoneNumberUtil& util = Util();
  const std::string number(digits);
  for (const std::string& region : regions) {
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug(how.trying, {clog::StrCut("phone_number", number), clog::StrCut("region", region)});
    }
    PhoneNumber parsed;
    auto err = util.Parse(number, region, &parsed);
    if (err != PhoneNumberUtil::NO_PARSING_ERROR) {
      log.Log(how.parse_failure, "failed to parse the provided phone number",
              {clog::StrCut(how.number_key, number), clog::StrCut("region_code", region),
               clog::Err(ParseErrorText(err))},
              std::source_location::current());
      continue;
    }
    // A number can parse and still be invalid for its region; that case moves on to the next
    // region without a failure line.
    if (util.IsValidNumber(parsed)) return true;
  }
  return false;
}

core::Result<std::string> ValidatePhoneNum(const core::Context& ctx, std::string_view portal,
                                           std::string_view number) {
  const config::Config& cfg = config::FromContext(ctx);
  // A leading plus sign is lost here, so "+1 650 253 0000" is checked and returned as 16502530000,
  // and the region code has to supply the context for parsing.
  std::string digits = DigitsOnly(number);
  auto sms = cfg.Coms.SMS.find(std::string(portal));
  // A portal without SMS settings gives the same error as a bad number; the order of the two
  // conditions keeps the end iterator from being dereferenced.
  if (sms != cfg.Coms.SMS.end() &&
      ValidForRegions(clog::From(ctx), digits, sms->second.RegionCode, RegionCheckLog{})) {
    return digits;
  }
  return core::Fail(core::ErrorKind::kInvalid,
                    "\"" + digits + "\" does not appear to be a valid phone number");
}

}  // namespace validation
