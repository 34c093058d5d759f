// One way to run a transaction: begin on the pool, run the work, commit;
// roll back when the work fails or throws. A unit of work that meets a
// deadlock or a lock wait timeout is run again from the start, a few times.
// The caller learns which step failed, so it can log and answer each as it needs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <utility>

#include "core/result.h"
#include "db/db.h"

namespace db {

// The step of a transaction that failed.
enum class TxStep { kBegin, kWork, kCommit };

struct TxFailure {
  TxStep step = TxStep::kWork;
  core::Error error;      // the failure of that step, as it was given
  core::Status rollback;  // after a failed work step: the outcome of the rollback
};

using TxResult = std::expected<void, TxFailure>;

// Runs of one unit of work at most (the first and the retries). On a Galera
// cluster a write set that lost certification to another node's write of
// the same row comes back as a deadlock, and a hot row (one wallet topped up
// through two nodes at once) may lose a few times in a row.
inline constexpr int kTxAttempts = 8;
// A unit that waits on a row held by another for long gives up after about a minute.
static_assert(kTxAttempts * kLockWaitSeconds <= 60);

// The least time a unit of work waits on a row that another transaction
// holds before it gives up: each of its kTxAttempts runs waits lock_wait_s
// (ConnParams::lock_wait_s) for the row. A holder that stops answering must
// lose its transaction well within it (config::IdleTransactionLength).
constexpr std::chrono::seconds LockWaitBudget(int lock_wait_s) {
  return std::chrono::seconds(int64_t{kTxAttempts} * std::max(lock_wait_s, 0));
}

// Counts since the start of the process: units of work run again after a
// deadlock or lock wait timeout, and units that still met one on their last run.
struct TxStats {
  uint64_t retries = 0;
  uint64_t exhausted = 0;
};
TxStats Stats();

namespace detail {
// After attempt (1-based) ended with cause: true when the unit of work is to
// be run again (counted, and after a jittered pause).
bool RetryAfter(const core::Error& cause, int attempt);
// The failure of a unit that lost every run to a conflict or a lock wait:
// the database is busy, not the caller at fault (kUnavailable, noted as
// Trouble::kBusy on the thread), with the last cause for the log.
core::Error Busy(const core::Error& cause);
}  // namespace detail

// Begins a transaction on the pool, runs work(tx) -> core::Status, and
// commits when the work succeeds. A failed work step is rolled back (the
// rollback's own outcome is in the failure); an exception from the work
// rolls the transaction back as it leaves (the transaction's destructor)
// and goes on to the caller. A failed commit has ended the transaction too;
// one that failed other than by a definite rollback (never answered, or
// answered with an error while committing) fails with the kind
// kUnknownOutcome (it may be stored), is never run again, and must not be
// answered as a refusal.
//
// A transaction that the server ended (Tx::Lost) fails its work step with
// that first error even when the work returned success: a step that took a
// failure as a warning cannot make it commit. When the transaction was lost
// to a deadlock, a lock wait timeout or an end with no error given (also at
// the commit) nothing of it is stored, and the whole work runs again on a new
// transaction, up to kTxAttempts runs; when the last run is lost so too, the
// failure is the kind kUnavailable ("database busy"): a row held by another
// for long, a hot row, is no fault of the caller. With a lock wait of
// ConnParams::lock_wait_s per run, the whole wait stays within about a
// minute. So the work must be safe to run again (set what it fills
// at its start, never accumulate across runs), and everything outside the
// database (pipe lines, messages, answers) belongs after InTx returns. A run
// again starts caught up (Start::kCaughtUp): on a Galera cluster the write
// of another node that it lost to is applied on its node before it reads.
//
// iso: the isolation of each run (repeatable read unless given).
template <class Work>
[[nodiscard]] TxResult InTx(Pool& pool, Isolation iso, Work&& work) {
  for (int attempt = 1;; ++attempt) {
    auto tx = pool.Begin(iso, attempt == 1 ? Start::kNow : Start::kCaughtUp);
    if (!tx) {
      core::Error err = std::move(tx.error());
      // A causal wait that timed out (a node far behind the cluster) is no fault of the work.
      if (WorthRetrying(err)) err = detail::Busy(err);
      return std::unexpected(TxFailure{TxStep::kBegin, std::move(err), {}});
    }
    core::Status done = work(**tx);
    TxFailure failure;
    if (done && !(*tx)->Lost()) {
      core::Status committed = (*tx)->Commit();
      if (committed) return {};
      failure = TxFailure{TxStep::kCommit, std::move(committed.error()), {}};
    } else {
      core::Error err = done ? *(*tx)->Lost() : std::move(done.error());
      core::Status rolled_back = (*tx)->Rollback();
      failure = TxFailure{TxStep::kWork, std::move(err), std::move(rolled_back)};
    }
    const core::Error* lost = (*tx)->Lost();
    if (!lost) return std::unexpected(std::move(failure));
    if (detail::RetryAfter(*lost, attempt)) continue;
    if (WorthRetrying(*lost)) failure.error = detail::Busy(*lost);
    return std::unexpected(std::move(failure));
  }
}

template <class Work>
[[nodiscard]] TxResult InTx(Pool& pool, Work&& work) {
  return db::InTx(pool, Isolation::kRepeatableRead, std::forward<Work>(work));
}

}  // namespace db
