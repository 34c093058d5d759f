// One way to run a transaction: begin on the pool, run the work, commit;
// roll back when the work fails or throws. The caller learns which step
// failed, so it can log and answer each as it needs.
#pragma once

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

// Begins a transaction on the pool, runs work(tx) -> core::Status, and
// commits when the work succeeds. A failed work step is rolled back (the
// rollback's own outcome is in the failure); an exception from the work
// rolls the transaction back as it leaves (the transaction's destructor)
// and goes on to the caller. A failed commit has ended the transaction too.
template <class Work>
[[nodiscard]] TxResult InTx(Pool& pool, Work&& work) {
  auto tx = pool.Begin();
  if (!tx) return std::unexpected(TxFailure{TxStep::kBegin, std::move(tx.error()), {}});
  core::Status done = std::forward<Work>(work)(**tx);
  if (!done) {
    core::Status rolled_back = (*tx)->Rollback();
    return std::unexpected(
        TxFailure{TxStep::kWork, std::move(done.error()), std::move(rolled_back)});
  }
  if (core::Status committed = (*tx)->Commit(); !committed) {
    return std::unexpected(TxFailure{TxStep::kCommit, std::move(committed.error()), {}});
  }
  return {};
}

}  // namespace db
