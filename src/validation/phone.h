// The phone-number check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "clog/clog.h"
#include "core/result.h"

namespace core {
struct Context;
}

namespace validation {

// The decimal digits of number, in their order; every other character is
// dropped. Arabic-Indic, extended Arabic-Indic and full-width digits become
// the ASCII digits of the same value; a decimal digit of any other script is
// kept as it is (its UTF-8 bytes). Bytes that are not UTF-8 are dropped.
std::string DigitsOnly(std::string_view number);

// How one caller of the region check logs: the debug line before each region,
// the level of a parse failure, and the key under which that line names the
// number.
struct RegionCheckLog {
  std::string_view trying = "trying to validate phone number for region";
  clog::Level parse_failure = clog::Level::kWarn;
  std::string_view number_key = "num";
};

// True when digits parse as a valid phone number with one of the region codes
// as default region, tried in order (the first that accepts wins). Each try
// logs its debug line ("phone_number", "region"); a parse failure logs
// "failed to parse the provided phone number" (number, "region_code",
// "error") at the given level and the next code is tried.
bool ValidForRegions(const clog::Logger& log, std::string_view digits,
                     const std::vector<std::string>& regions, const RegionCheckLog& how);

// The digits of number (DigitsOnly), when they form a valid phone number of
// one of the region codes in the SMS settings of the portal (coms.sms.<portal>
// region_code, tried in order). Error:
//   "<digits>" does not appear to be a valid phone number
[[nodiscard]] core::Result<std::string> ValidatePhoneNum(const core::Context& ctx,
                                                         std::string_view portal,
                                                         std::string_view number);

}  // namespace validation
