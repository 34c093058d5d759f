// Transactions: one pinned connection, rolled back unless committed; lost for
// good once the server has ended them; and the retry of a whole unit of work.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <random>
#include <thread>
#include <utility>

#include "db/conn.h"

namespace db {

using core::Fail;

namespace {

constexpr const char* kTxDoneText = "sql: transaction has already been committed or rolled back";

std::atomic<uint64_t> g_retries{0};
std::atomic<uint64_t> g_exhausted{0};

}  // namespace

Tx::Tx(Pool& pool, std::unique_ptr<Conn> conn, Isolation iso)
    : pool_(pool), conn_(std::move(conn)), iso_(iso) {}

Tx::~Tx() {
  if (!done_) (void)Rollback();
}

core::Error Tx::Failed(core::Error err) {
  if (!lost_ && (LosesTransaction(err) || conn_->broken())) lost_ = err;
  return err;
}

Result<ExecResult> Tx::Exec(std::string_view sql, const Params& params) {
  if (done_) return Fail(kTxDoneText);
  if (lost_) return Fail(*lost_);
  ExecResult ex;
  bool retry = false;
  Status st = conn_->Run(sql, params, pool_.zone(), nullptr, 0, &ex, &retry);
  if (!st) return Fail(Failed(std::move(st.error())));
  return ex;
}

Result<ExecResult> Tx::ExecBulk(std::string_view sql, const BulkRows& rows) {
  if (done_) return Fail(kTxDoneText);
  if (lost_) return Fail(*lost_);
  ExecResult ex;
  Status st = conn_->RunBulk(sql, rows, pool_.zone(), &ex);
  if (!st) return Fail(Failed(std::move(st.error())));
  return ex;
}

Result<Rows> Tx::QueryBulk(std::string_view sql, const BulkRows& rows) {
  if (done_) return Fail(kTxDoneText);
  if (lost_) return Fail(*lost_);
  ExecResult ex;
  Rows out;
  Status st = conn_->RunBulk(sql, rows, pool_.zone(), &ex, &out);
  if (!st) return Fail(Failed(std::move(st.error())));
  return out;
}

Result<Rows> Tx::Query(std::string_view sql, const Params& params) {
  if (done_) return Fail(kTxDoneText);
  if (lost_) return Fail(*lost_);
  Rows rows;
  bool retry = false;
  Status st = conn_->Run(sql, params, pool_.zone(), &rows, std::numeric_limits<size_t>::max(),
                         nullptr, &retry);
  if (!st) return Fail(Failed(std::move(st.error())));
  return rows;
}

Result<Row> Tx::QueryRow(std::string_view sql, const Params& params) {
  if (done_) return Fail(kTxDoneText);
  if (lost_) return Fail(*lost_);
  Rows rows;
  bool retry = false;
  Status st = conn_->Run(sql, params, pool_.zone(), &rows, 1, nullptr, &retry);
  if (!st) return Fail(Failed(std::move(st.error())));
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
  if (lost_) {
    // Never committed: what is left of it on the server is rolled back.
    (void)Rollback();
    return Fail(*lost_);
  }
  done_ = true;
  Status st = conn_->Simple("COMMIT");
  if (!st) {
    Failed(st.error());
    if (!conn_->broken()) {
      // The connection may still hold the transaction: end it, or drop the connection.
      if (!conn_->Simple("ROLLBACK")) conn_.reset();
    }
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

namespace detail {

bool RetryAfter(const core::Error& cause, int attempt) {
  if (!WorthRetrying(cause)) return false;
  if (attempt >= kTxAttempts) {
    g_exhausted.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  g_retries.fetch_add(1, std::memory_order_relaxed);
  // Jittered, growing backoff, so the transactions that met each other do not
  // meet again at once: up to 5, 20, 80, then 320 ms.
  thread_local std::minstd_rand rng{std::random_device{}()};
  const int bound_ms = 5 << (2 * (std::min(attempt, 4) - 1));
  std::uniform_int_distribution<int> pick(1, bound_ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(pick(rng)));
  return true;
}

}  // namespace detail

TxStats Stats() {
  return TxStats{g_retries.load(std::memory_order_relaxed),
                 g_exhausted.load(std::memory_order_relaxed)};
}

}  // namespace db
