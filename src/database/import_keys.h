// Table importkeys: the keys that running insert files are checking.
//
// A file's transaction inserts the keys of its rows before it looks for
// them among the stored records, and deletes them before it commits: the
// rows are never committed. A second file with one of those keys meets the
// first's row, whatever the portal of each (the stored records are compared
// across portals too): on one server its insert waits for the key (for a
// short, bounded time) and fails then; on a cluster one of the two loses
// certification and runs again, caught up, where it meets the first's
// committed records. So the check that a key is new holds until the file's
// records are stored, and only files with a key in common meet.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"

namespace database {

// The kind of a key is the table of the file: "customers" (a row's
// contract), "locations" (its locname), "meters" (its serial number).

// Seconds the insert of a file's keys waits for a key that another running
// file holds before it fails (a lock wait, which runs the unit again).
inline constexpr int kImportKeyWaitSeconds = 1;

// Inserts the keys in the file's transaction under its holder token and
// portal (keys equal for the column's collation, also to one the file holds
// already, count once), in multi-row statements in the keys' order.
// The database's error as it is (a key that another file holds: a lock wait
// timeout or a deadlock, which lose the transaction).
[[nodiscard]] core::Status ClaimImportKeys(db::Tx& tx, std::string_view kind,
                                           const std::vector<std::string_view>& keys,
                                           std::string_view holder, std::string_view portal);

// Deletes the keys of the holder among these, in the file's transaction, in
// multi-row statements by the key itself.
[[nodiscard]] core::Status ReleaseImportKeys(db::Tx& tx, std::string_view kind,
                                             const std::vector<std::string_view>& keys,
                                             std::string_view holder);

// A key that another running file holds, and that file's portal.
struct HeldKey {
  std::string key;
  std::string portal;
};

// Looks, without waiting, for one of the keys held by a holder other than
// this one (the rows of running files, uncommitted as they are), on the
// pool. Nothing when no other file holds any. The database's error as it is.
[[nodiscard]] core::Result<std::optional<HeldKey>> FindHeldKey(
    db::Pool& pool, std::string_view kind, const std::vector<std::string_view>& keys,
    std::string_view holder);

// A range of keys, both ends in it, in the order of the keys' collation.
struct KeyRange {
  std::string lo;
  std::string hi;
};

// The first of the keys, claimed in the file's transaction (ClaimImportKeys
// before), that lies in one of the ranges as the keys compare; nothing when
// none does. The database's error as it is.
[[nodiscard]] core::Result<std::optional<std::string>> FindClaimedKeyInRanges(
    db::Tx& tx, std::string_view kind, const std::vector<std::string_view>& keys,
    const std::vector<KeyRange>& ranges);

}  // namespace database
