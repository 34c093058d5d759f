// Table numbers: the counters of new account numbers ("customers") and
// location IDs ("locations"), shared by all portals.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"

namespace database {

// Draws count new identifiers of the kind tbl, in order: adds count to num
// (one increment per identifier, in one statement) and reads pre, num and len
// back on the same handle, which must be the caller's transaction so that the
// counter row stays locked until it ends. Each identifier is pre followed by
// its number, padded with "0" in front to len characters (a negative len
// counts as 0; a longer number is used whole).
// Errors: the increment's as RunQuery gives it ("failed to run query: %w");
// a missing row or a NULL or unreadable pre, num or len: read_fail: %w.
[[nodiscard]] core::Result<std::vector<std::string>> NextNumbers(Database& h, std::string_view tbl,
                                                                 int64_t count,
                                                                 std::string_view read_fail);

// One identifier (NextNumbers with a count of 1).
[[nodiscard]] core::Result<std::string> NextNumber(Database& h, std::string_view tbl,
                                                   std::string_view read_fail);

// The identifier of number num: pre and num padded with "0" to len.
std::string FormatNumber(std::string_view pre, std::string_view num, int64_t len);

// Locks the counter row of the kind tbl until the caller's transaction ends,
// without drawing from it: a second transaction that takes the same lock (or
// draws from the counter) waits until this one has committed or rolled back.
// Taken before the transaction's first plain read, that read then sees all
// that the other committed. A kind without a row locks nothing and is no
// error here (NextNumbers reports it). The statement's error as it is.
[[nodiscard]] core::Status LockNumbers(Database& h, std::string_view tbl);

// Hands the last count identifiers of the kind tbl back (num - count), for
// a block drawn by NextNumbers that is not used after all, inside the same
// transaction. The statement's error as RunQuery gives it.
[[nodiscard]] core::Status ReturnNumbers(Database& h, std::string_view tbl, int64_t count);

}  // namespace database
