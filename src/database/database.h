// Shared table operations.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "db/db.h"

namespace database {

using db::Database;

// A failure to begin a transaction: "failed to start DB transaction: %w".
core::Error BeginError(const core::Error& cause);

// Runs a statement and drops its result. Error: "failed to run query: %w".
[[nodiscard]] core::Status RunQuery(Database& h, std::string_view sql,
                                    const db::Params& params = {});

// Starts a transaction on the pool. Error: "failed to start DB transaction: %w".
// Operations run their transactions through InTx below.
[[nodiscard]] core::Result<std::unique_ptr<db::Tx>> Begin(db::Pool& pool);

// The failure of a transaction run by InTx: failure.error of step kBegin
// reads "failed to start DB transaction: %w" as Begin's.
using TxFailure = db::TxFailure;
using db::TxStep;

// Runs work(tx) -> core::Status in one transaction on the pool (db::InTx):
// begin, work, commit; rolled back when the work fails or throws.
template <class Work>
[[nodiscard]] db::TxResult InTx(db::Pool& pool, Work&& work) {
  auto done = db::InTx(pool, std::forward<Work>(work));
  if (!done && done.error().step == TxStep::kBegin) {
    done.error().error = BeginError(done.error().error);
  }
  return done;
}

// Escapes "\", "%" and "_" of an outside text for use inside a LIKE pattern.
std::string EscapeLike(std::string_view text);

}  // namespace database
