// The statement shared by the meter-read store's single insert
// (meterreads.cpp) and its batch writer (meterread_writer.cpp).
#pragma once

#include <string_view>

namespace database::detail {

// Drops a row whose unique key is stored already; any other fault of a row
// (a value too long or out of range) still fails the statement.
inline constexpr std::string_view kInsertRead =
    "INSERT INTO meterreads (portal, account, locid, serialnumber, deviceid, source, "
    "billingtimestamp, multiplier, sumforwardactive, sumreverseactive, sumforwardreactive, "
    "sumreversereactive, usagediff, toubucket1wh, status) VALUES "
    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE uniq = uniq";

}  // namespace database::detail
