// The e-mail address check.
#pragma once

#include <string_view>

namespace validation {

// True when the whole address is a valid e-mail address by the HTML
// standard's rule: a local part of letters, digits and .!#$%&'*+/=?^_`{|}~-,
// one "@", and dot-separated domain labels of 1 to 63 letters, digits and
// hyphens that begin and end with a letter or digit. ASCII only.
bool ValidateEmail(std::string_view address);

}  // namespace validation
