// Transactions: one pinned connection, rolled back unless committed.
#include <limits>
#include <utility>

#include "db/conn.h"

namespace db {

using core::Fail;

namespace {

constexpr const char* kTxDoneText = "sql: transaction has already been committed or rolled back";

}  // namespace

Tx::Tx(Pool& pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}

Tx::~Tx() {
  if (!done_) (void)Rollback();
}

Result<ExecResult> Tx::Exec(std::string_view sql, const Params& params) {
  if (done_) return Fail(kTxDoneText);
  ExecResult ex;
  bool retry = false;
  Status st = conn_->Run(sql, params, pool_.zone(), nullptr, 0, &ex, &retry);
  if (!st) return Fail(st.error());
  return ex;
}

Result<Rows> Tx::Query(std::string_view sql, const Params& params) {
  if (done_) return Fail(kTxDoneText);
  Rows rows;
  bool retry = false;
  Status st = conn_->Run(sql, params, pool_.zone(), &rows, std::numeric_limits<size_t>::max(),
                         nullptr, &retry);
  if (!st) return Fail(st.error());
  return rows;
}

Result<Row> Tx::QueryRow(std::string_view sql, const Params& params) {
  if (done_) return Fail(kTxDoneText);
  Rows rows;
  bool retry = false;
  Status st = conn_->Run(sql, params, pool_.zone(), &rows, 1, nullptr, &retry);
  if (!st) return Fail(st.error());
  if (rows.empty()) return Fail(core::NoRows());
  return std::move(rows.front());
}

Status Tx::QueryEach(std::string_view sql, const Params& params, const RowFn& each) {
  if (done_) return Fail(kTxDoneText);
  bool retry = false;
  return conn_->RunEach(
      sql, params, pool_.zone(), true, [&each](Row&& row) { return each(row); }, &retry);
}

Status Tx::Commit() {
  if (done_) return Fail(kTxDoneText);
  done_ = true;
  Status st = conn_->Simple("COMMIT");
  if (!st && !conn_->broken()) {
    // The connection may still hold the transaction: end it, or drop the connection.
    if (!conn_->Simple("ROLLBACK")) conn_.reset();
  }
  pool_.Release(std::move(conn_));
  return st;
}

Status Tx::Rollback() {
  if (done_) return Fail(kTxDoneText);
  done_ = true;
  Status st = conn_->Simple("ROLLBACK");
  if (!st) conn_.reset();  // state unknown: never pooled again
  pool_.Release(std::move(conn_));
  return st;
}
}  // namespace db
