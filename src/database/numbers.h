// Table numbers: the counters of new account numbers ("customers") and
// location IDs ("locations"), shared by all portals. Numbers are drawn in
// blocks by the insert files that need them (number_holds.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace database {

// The identifier of number num: pre followed by num, padded with "0" in
// front to len characters (a negative len counts as 0; a longer number is
// used whole).
std::string FormatNumber(std::string_view pre, std::string_view num, int64_t len);

}  // namespace database
