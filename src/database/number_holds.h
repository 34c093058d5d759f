// Table numberholds: blocks of new identifiers drawn from a counter of
// numbers by a running insert file, held under a claim until the file's
// transaction ends.
//
// A file draws the whole block its rows need in one short transaction of its
// own, so the counter row (shared by every portal) is locked only while the
// block is drawn, never across the file. Its rows take the block's numbers
// in row order. The file's transaction deletes the hold as its last
// statement, only while the claim is still its own (EndNumberHold): a file
// whose hold was taken from it does not commit. A file that fails gives the
// block back (GiveBackNumbers). Numbers so stay unique across the database
// and consecutive in the order of a committed file's rows; a block given
// back is handed out again, by the counter going back or as a free block
// that a later draw takes (then out of order with the counter). While a
// block is held its numbers count as keys of the holding file: another
// file's new key equal to one of them (a contract equal to a held account
// number, a location name equal to a held location ID) is refused as held
// (OtherHolds).
//
// The holding file's instance renews the hold while the file runs, up to
// its last statement (importer/hold_renewal.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/claims.h"
#include "database/database.h"

namespace database {

// One held block: the numbers first .. first + count - 1 of the counter tbl,
// formed with the counter's prefix and length.
struct NumberHold {
  int64_t id = 0;
  std::string tbl;
  int64_t first = 0;
  int64_t count = 0;
  std::string pre;
  int64_t len = 0;
  std::string claimed_by;
  std::string portal;  // of the file that holds it

  // The identifier of the block's number at index i (from 0).
  std::string Number(size_t i) const;
};

// Draws a block of count numbers of the counter tbl for the claim, in one
// transaction on the pool: the first free block that holds count numbers
// (released, or whose lease lapsed), whole or from its start, else count
// more from the counter. The counter's prefix and length are read as the
// numbering forms them.
// Errors: the database's as they are; a counter without its row in numbers,
// or a NULL or unreadable pre, num or len: IsMissingCounter, "table numbers
// has no usable row for <tbl>: <cause>".
// portal: the file's, named to a file whose new key equals a held number.
[[nodiscard]] core::Result<NumberHold> HoldNumbers(db::Pool& pool, std::string_view tbl,
                                                   int64_t count, const Claim& claim,
                                                   std::string_view portal = {});

// Whether the error is HoldNumbers' for a counter that numbers lacks.
bool IsMissingCounter(const core::Error& err);

// Extends the hold's lease by the claim's lease, on the pool; false when the
// hold is no longer the claim's (it lapsed and another draw took it).
[[nodiscard]] core::Result<bool> RenewNumberHold(db::Pool& pool, const NumberHold& hold,
                                                 std::chrono::milliseconds lease);

// Deletes the hold in the file's transaction, last before the commit: the
// numbers are the file's records' from then on. NotOurs (database.h) when
// the hold is no longer the file's claim: the file must not commit.
[[nodiscard]] core::Status EndNumberHold(Database& tx, const NumberHold& hold);

// A block of the counter that another claim holds, as a running file's new
// keys are compared with its numbers. lapsed: its lease had ended when it
// was read (its file may still end it, until a draw or FreeLapsedHold
// takes it).
struct OtherHold {
  NumberHold hold;
  bool lapsed = false;
};

// The blocks of the counter tbl held by claims other than holder (free
// blocks are nobody's), with the counter's prefix and length, read in h
// without waiting (the file's transaction: a plain read of committed rows).
// Nothing when the counter has no row. The database's error as it is.
[[nodiscard]] core::Result<std::vector<OtherHold>> OtherHolds(Database& h, std::string_view tbl,
                                                              std::string_view holder);

// Frees a block whose lease lapsed under the claim it was read with, on the
// pool (a point write that waits a second at most): its file can no longer
// end it, so its numbers are nobody's. False when it is not so any more
// (renewed, taken by a draw, ended, or its file is committing: its row is
// locked); the database's error as it is.
[[nodiscard]] core::Result<bool> FreeLapsedHold(db::Pool& pool, const NumberHold& hold);

// Gives the block of a file that failed back, in one transaction on the
// pool: the counter goes back by the block when the block is its last
// numbers (and over free blocks that then end at it), otherwise the block
// stays free for a later draw. Nothing when the hold is no longer the
// claim's. The database's error as it is (the block then lapses with its
// lease and is free then).
[[nodiscard]] core::Status GiveBackNumbers(db::Pool& pool, const NumberHold& hold);

}  // namespace database
