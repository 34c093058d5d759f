// The phone-number check.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace core {
struct Context;
}

namespace validation {

// The ASCII digits of number, when they form a valid phone number of one of
// the region codes in the SMS settings of the portal (coms.sms.<portal>
// region_code, tried in order). Error:
//   "<digits>" does not appear to be a valid phone number
[[nodiscard]] core::Result<std::string> ValidatePhoneNum(const core::Context& ctx,
                                                         std::string_view portal,
                                                         std::string_view number);

}  // namespace validation
