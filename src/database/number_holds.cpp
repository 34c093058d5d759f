#include "database/number_holds.h"

#include "core/strconv.h"
#include "database/numbers.h"

namespace database {
namespace {

// The counter row, locked for the draw: draws and give-backs of one counter
// follow each other (on a cluster the second of two at once loses
// certification and runs again).
constexpr std::string_view kHoldCounter =
    "SELECT pre, num, len FROM numbers WHERE tbl = ? FOR UPDATE";
constexpr std::string_view kHoldRaise = "UPDATE numbers SET num = num + ? WHERE tbl = ?";
constexpr std::string_view kHoldLower =
    "UPDATE numbers SET num = num - ? WHERE tbl = ? AND num = ?";
// The first free block that holds the numbers wanted.
constexpr std::string_view kHoldFreeBlock =
    "SELECT id, first, count, claimed_by FROM numberholds WHERE tbl = ? AND "
    "claim_until < UTC_TIMESTAMP(6) AND count >= ? ORDER BY first LIMIT 1";
// A free block that ends at the counter (given back after later draws ended).
constexpr std::string_view kHoldFreeAtEnd =
    "SELECT id, count, claimed_by FROM numberholds WHERE tbl = ? AND "
    "claim_until < UTC_TIMESTAMP(6) AND first + count - 1 = ? LIMIT 1";
constexpr std::string_view kHoldTakeWhole =
    "UPDATE numberholds SET claimed_by = ?, portal = ?, claim_until = UTC_TIMESTAMP(6) + "
    "INTERVAL ? MICROSECOND WHERE id = ? AND claimed_by = ? AND claim_until < UTC_TIMESTAMP(6)";
// The rest of a block taken from its start stays free (also the rest of a
// lapsed one: its owner no longer holds it).
constexpr std::string_view kHoldTakeFront =
    "UPDATE numberholds SET first = first + ?, count = count - ?, claimed_by = '', portal = '', "
    "claim_until = '1970-01-01 00:00:00' WHERE id = ? AND claimed_by = ? AND "
    "claim_until < UTC_TIMESTAMP(6)";
constexpr std::string_view kHoldInsert =
    "INSERT INTO numberholds (tbl, first, count, claimed_by, portal, claim_until) "
    "VALUES (?, ?, ?, ?, ?, UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND)";
constexpr std::string_view kHoldRenew =
    "UPDATE numberholds SET claim_until = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND "
    "WHERE id = ? AND claimed_by = ?";
constexpr std::string_view kHoldDelete = "DELETE FROM numberholds WHERE id = ? AND claimed_by = ?";
constexpr std::string_view kHoldDeleteLapsed =
    "DELETE FROM numberholds WHERE id = ? AND claim_until < UTC_TIMESTAMP(6)";
constexpr std::string_view kHoldOwn =
    "SELECT first, count FROM numberholds WHERE id = ? AND claimed_by = ? FOR UPDATE";
constexpr std::string_view kHoldFree =
    "UPDATE numberholds SET claimed_by = '', portal = '', claim_until = '1970-01-01 00:00:00' "
    "WHERE id = ? AND claimed_by = ?";
// A point write by primary key: it waits for a file's end of its hold (the
// row locked until that file commits) a second at most.
constexpr std::string_view kHoldFreeLapsed =
    "SET STATEMENT innodb_lock_wait_timeout = 1 FOR "
    "UPDATE numberholds SET claimed_by = '', portal = '', claim_until = '1970-01-01 00:00:00' "
    "WHERE id = ? AND claimed_by = ? AND claim_until < UTC_TIMESTAMP(6)";
constexpr std::string_view kCounterForm = "SELECT pre, len FROM numbers WHERE tbl = ?";
// Blocks of other claims: by the counter (an index), few rows.
constexpr std::string_view kHoldsOfOthers =
    "SELECT id, first, count, claimed_by, portal, claim_until < UTC_TIMESTAMP(6) "
    "FROM numberholds WHERE tbl = ? AND claimed_by <> '' AND claimed_by <> ?";
constexpr std::string_view kMissingCounter = "table numbers has no usable row for ";
// Free blocks that end at the counter taken back into it at most, per give-back.
constexpr int kMergesAtMost = 64;

int64_t Micros(std::chrono::milliseconds lease) {
  return std::chrono::duration_cast<std::chrono::microseconds>(lease).count();
}

core::Error MissingCounter(std::string_view tbl, const core::Error& cause) {
  std::string msg(kMissingCounter);
  msg.append(tbl);
  msg += ": ";
  msg += cause.message();
  return core::Error(core::ErrorKind::kNotFound, std::move(msg));
}

// The counter row, locked: its prefix, length and last number drawn.
struct Counter {
  std::string pre;
  int64_t num = 0;
  int64_t len = 0;
};

core::Result<Counter> LockCounter(Database& tx, std::string_view tbl) {
  auto row = tx.QueryRow(kHoldCounter, {tbl});
  if (!row) {
    if (row.error().Is(core::ErrorKind::kNoRows))
      return core::Fail(MissingCounter(tbl, row.error()));
    return core::Fail(row.error());
  }
  Counter c;
  std::string num;
  if (auto st = row->Scan(c.pre, num, c.len); !st)
    return core::Fail(MissingCounter(tbl, st.error()));
  auto n = core::ParseInt(num, 64);
  if (!n) return core::Fail(MissingCounter(tbl, n.error()));
  c.num = *n;
  return c;
}

}  // namespace

std::string NumberHold::Number(size_t i) const {
  return FormatNumber(pre, std::to_string(first + static_cast<int64_t>(i)), len);
}

bool IsMissingCounter(const core::Error& err) {
  return err.Is(core::ErrorKind::kNotFound) &&
         err.message().find(kMissingCounter) != std::string::npos;
}

core::Result<NumberHold> HoldNumbers(db::Pool& pool, std::string_view tbl, int64_t count,
                                     const Claim& claim, std::string_view portal) {
  NumberHold hold;
  auto done = database::InTx(pool, db::Isolation::kReadCommitted, [&](db::Tx& tx) -> core::Status {
    hold = NumberHold{};
    hold.tbl = std::string(tbl);
    hold.count = count;
    hold.claimed_by = claim.by;
    hold.portal = std::string(portal);
    auto counter = LockCounter(tx, tbl);
    if (!counter) return core::Fail(counter.error());
    hold.pre = counter->pre;
    hold.len = counter->len;
    // A free block first: numbers given back are handed out before new ones.
    if (auto spare = tx.QueryRow(kHoldFreeBlock, {tbl, count}); spare) {
      int64_t id = 0, first = 0, has = 0;
      std::string by;
      if (auto st = spare->Scan(id, first, has, by); !st) return core::Fail(st.error());
      if (has == count) {
        auto took = tx.Exec(kHoldTakeWhole, {claim.by, portal, Micros(claim.lease), id, by});
        if (!took) return core::Fail(took.error());
        if (took->rows_affected == 1) {
          hold.id = id;
          hold.first = first;
          return {};
        }
      } else {
        auto took = tx.Exec(kHoldTakeFront, {count, count, id, by});
        if (!took) return core::Fail(took.error());
        if (took->rows_affected == 1) {
          auto added =
              tx.Exec(kHoldInsert, {tbl, first, count, claim.by, portal, Micros(claim.lease)});
          if (!added) return core::Fail(added.error());
          hold.id = static_cast<int64_t>(added->last_insert_id);
          hold.first = first;
          return {};
        }
      }
      // Renewed by its owner meanwhile: the counter serves.
    } else if (!spare.error().Is(core::ErrorKind::kNoRows)) {
      return core::Fail(spare.error());
    }
    if (auto raised = tx.Exec(kHoldRaise, {count, tbl}); !raised) return core::Fail(raised.error());
    hold.first = counter->num + 1;
    auto added =
        tx.Exec(kHoldInsert, {tbl, hold.first, count, claim.by, portal, Micros(claim.lease)});
    if (!added) return core::Fail(added.error());
    hold.id = static_cast<int64_t>(added->last_insert_id);
    return {};
  });
  if (!done) return core::Fail(std::move(done.error().error));
  return hold;
}

core::Result<bool> RenewNumberHold(db::Pool& pool, const NumberHold& hold,
                                   std::chrono::milliseconds lease) {
  auto res = pool.Exec(kHoldRenew, {Micros(lease), hold.id, hold.claimed_by});
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to renew the hold of new numbers"));
  return res->rows_affected == 1;
}

core::Status EndNumberHold(Database& tx, const NumberHold& hold) {
  auto res = tx.Exec(kHoldDelete, {hold.id, hold.claimed_by});
  if (!res) return core::Fail(res.error());
  if (res->rows_affected != 1) return core::Fail(NotOurs());
  return {};
}

core::Result<std::vector<OtherHold>> OtherHolds(Database& h, std::string_view tbl,
                                                std::string_view holder) {
  std::vector<OtherHold> holds;
  auto rows = h.Query(kHoldsOfOthers, {tbl, holder});
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return holds;
  auto form = h.QueryRow(kCounterForm, {tbl});
  if (!form) {
    if (form.error().Is(core::ErrorKind::kNoRows)) return holds;
    return core::Fail(form.error());
  }
  std::string pre;
  int64_t len = 0;
  if (auto st = form->Scan(pre, len); !st) return core::Fail(st.error());
  for (auto& row : *rows) {
    OtherHold o;
    o.hold.tbl = std::string(tbl);
    o.hold.pre = pre;
    o.hold.len = len;
    int64_t lapsed = 0;
    if (auto st = row.Scan(o.hold.id, o.hold.first, o.hold.count, o.hold.claimed_by, o.hold.portal,
                           lapsed);
        !st) {
      return core::Fail(st.error());
    }
    o.lapsed = lapsed != 0;
    holds.push_back(std::move(o));
  }
  return holds;
}

core::Result<bool> FreeLapsedHold(db::Pool& pool, const NumberHold& hold) {
  auto res = pool.Exec(kHoldFreeLapsed, {hold.id, hold.claimed_by});
  if (!res) {
    // Its file is ending it (the row stays locked until that file commits),
    // or a draw takes it at this moment.
    if (db::WorthRetrying(res.error())) return false;
    return core::Fail(res.error());
  }
  return res->rows_affected == 1;
}

core::Status GiveBackNumbers(db::Pool& pool, const NumberHold& hold) {
  auto done = database::InTx(pool, db::Isolation::kReadCommitted, [&](db::Tx& tx) -> core::Status {
    auto counter = LockCounter(tx, hold.tbl);
    if (!counter) return core::Fail(counter.error());
    auto own = tx.QueryRow(kHoldOwn, {hold.id, hold.claimed_by});
    if (!own) {
      if (own.error().Is(core::ErrorKind::kNoRows)) return {};  // taken from it meanwhile
      return core::Fail(own.error());
    }
    int64_t first = 0, count = 0;
    if (auto st = own->Scan(first, count); !st) return core::Fail(st.error());
    if (counter->num != first + count - 1) {
      // Drawn after: the block stays for a later draw.
      if (auto freed = tx.Exec(kHoldFree, {hold.id, hold.claimed_by}); !freed) {
        return core::Fail(freed.error());
      }
      return {};
    }
    // The block is the counter's last numbers: the counter goes back by it,
    // and by every free block that then ends at it.
    auto gone = tx.Exec(kHoldDelete, {hold.id, hold.claimed_by});
    if (!gone) return core::Fail(gone.error());
    int64_t num = counter->num;
    for (int merged = 0;; ++merged) {
      auto lowered = tx.Exec(kHoldLower, {count, hold.tbl, num});
      if (!lowered) return core::Fail(lowered.error());
      num -= count;
      if (merged == kMergesAtMost) break;
      auto below = tx.QueryRow(kHoldFreeAtEnd, {hold.tbl, num});
      if (!below) {
        if (below.error().Is(core::ErrorKind::kNoRows)) break;
        return core::Fail(below.error());
      }
      int64_t id = 0;
      std::string by;
      if (auto st = below->Scan(id, count, by); !st) return core::Fail(st.error());
      // Renewed by its owner meanwhile: it stays.
      auto taken = tx.Exec(kHoldDeleteLapsed, {id});
      if (!taken) return core::Fail(taken.error());
      if (taken->rows_affected != 1) break;
    }
    return {};
  });
  if (!done) return core::Fail(std::move(done.error().error));
  return {};
}

}  // namespace database
