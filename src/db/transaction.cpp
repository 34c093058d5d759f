// Transactions: one pinned connection, rolled back unless committed; lost for
// good once the server has ended them; and the retry of a whole unit of work.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "db/conn.h"

namespace db {

using core::Fail;

namespace {

constexpr const char* kTxDoneText = "sql: transaction has already been committed or rolled back";
constexpr const char* kGoneBeforeCommitText =
    "sql: the database connection was lost before the commit";

thread_local Trouble t_trouble = Trouble::kNone;
// The first privilege refusal noted under the innermost watch.
thread_local std::optional<core::Error> t_refused;

std::atomic<uint64_t> g_retries{0};
std::atomic<uint64_t> g_exhausted{0};

}  // namespace

Tx::Tx(Pool& pool, std::unique_ptr<Conn> conn, Isolation iso)
    : pool_(pool), conn_(std::move(conn)), iso_(iso) {}

Tx::~Tx() {
  if (!done_) (void)Rollback();
}

core::Error Tx::Failed(core::Error err) {
  // A conflict or a lock wait is the unit's to run again (busy only once
  // every run lost); any other cause of the database's is the caller's
  // trouble, whatever the work makes of the failure.
  const bool cause = IsDatabaseCause(err);
  if (cause && !WorthRetrying(err)) NoteCause(err);
  if (lost_) return err;
  // A cause of the database's (unreached, a refused privilege, a missing
  // table or column, a read-only or full server) is no failure of what the
  // work carried that it may step over: what the work did around it, or
  // decided on a read that failed, must not commit without it.
  if (cause || conn_->broken()) {
    lost_ = err;
    return err;
  }
  // Any other error may still have ended the transaction (a cluster node
  // that aborted it, an error of a kind not known here): the server says.
  auto open = conn_->AskInTransaction();
  if (!open || !*open) {
    lost_ = err;
    if (!open && open.error().Is(core::ErrorKind::kUnavailable)) {
      NoteTrouble(Trouble::kUnavailable);
    }
  }
  return err;
}

Status Tx::StillOpen() {
  if (conn_->InTransaction()) return {};
  if (!lost_) lost_ = core::Error(core::ErrorKind::kInternal, kEndedText);
  return Fail(*lost_);
}

Result<ExecResult> Tx::Exec(std::string_view sql, const Params& params) {
  if (done_) return Fail(kTxDoneText);
  if (lost_) return Fail(*lost_);
  ExecResult ex;
  bool retry = false;
  Status st = conn_->Run(sql, params, pool_.zone(), nullptr, 0, &ex, &retry);
  if (!st) return Fail(Failed(std::move(st.error())));
  if (auto open = StillOpen(); !open) return Fail(open.error());
  return ex;
}

Result<ExecResult> Tx::ExecBulk(std::string_view sql, const BulkRows& rows) {
  if (done_) return Fail(kTxDoneText);
  if (lost_) return Fail(*lost_);
  ExecResult ex;
  Status st = conn_->RunBulk(sql, rows, pool_.zone(), &ex);
  if (!st) return Fail(Failed(std::move(st.error())));
  if (auto open = StillOpen(); !open) return Fail(open.error());
  return ex;
}

Result<Rows> Tx::QueryBulk(std::string_view sql, const BulkRows& rows) {
  if (done_) return Fail(kTxDoneText);
  if (lost_) return Fail(*lost_);
  ExecResult ex;
  Rows out;
  Status st = conn_->RunBulk(sql, rows, pool_.zone(), &ex, &out);
  if (!st) return Fail(Failed(std::move(st.error())));
  if (auto open = StillOpen(); !open) return Fail(open.error());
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
  if (auto open = StillOpen(); !open) return Fail(open.error());
  return rows;
}

Result<Row> Tx::QueryRow(std::string_view sql, const Params& params) {
  if (done_) return Fail(kTxDoneText);
  if (lost_) return Fail(*lost_);
  Rows rows;
  bool retry = false;
  Status st = conn_->Run(sql, params, pool_.zone(), &rows, 1, nullptr, &retry);
  if (!st) return Fail(Failed(std::move(st.error())));
  if (auto open = StillOpen(); !open) return Fail(open.error());
  if (rows.empty()) return Fail(core::NoRows());
  return std::move(rows.front());
}

Status Tx::QueryEach(std::string_view sql, const Params& params, const RowFn& each) {
  if (done_) return Fail(kTxDoneText);
  if (lost_) return Fail(*lost_);
  // The whole result is read before the first row is handed on; a failure
  // of each is the caller's own (a statement it ran here was looked at there).
  bool each_failed = false;
  bool retry = false;
  Status st = conn_->RunEach(
      sql, params, pool_.zone(), true,
      [&](Row&& row) {
        Status handed = each(row);
        if (!handed) each_failed = true;
        return handed;
      },
      &retry);
  if (!st) {
    if (each_failed) return st;
    return Fail(Failed(std::move(st.error())));
  }
  return StillOpen();
}

Status Tx::Commit() {
  if (done_) return Fail(kTxDoneText);
  // The last answer must show the transaction open, and the connection must
  // stand (a connection the server closed meanwhile would lose the commit
  // with an unknown outcome, though nothing of it can be stored).
  if (!lost_) (void)StillOpen();
  // The transaction about to commit must be the one begun: one that the
  // server ended with no error given would have been followed by a new one
  // (autocommit is off), which holds only the statements run since.
  if (!lost_) {
    if (Status own = conn_->Simple(kUnitRelease); !own) {
      // No such savepoint (1305): not the transaction begun. Any other
      // failure leaves that unknown: never committed either.
      core::Error err = own.error().message().find("Error 1305 (") != std::string::npos
                            ? core::Error(core::ErrorKind::kInternal, kEndedText)
                            : Failed(std::move(own.error()));
      if (!lost_) lost_ = std::move(err);
    }
  }
  if (!lost_ && !conn_->LooksAlive()) {
    lost_ = core::Error(core::ErrorKind::kUnavailable, kGoneBeforeCommitText);
    NoteTrouble(Trouble::kUnavailable);
  }
  if (lost_) {
    // Never committed: what is left of it on the server is rolled back.
    (void)Rollback();
    return Fail(*lost_);
  }
  done_ = true;
  Status st = conn_->Simple("COMMIT");
  if (st) {
    pool_.Release(std::move(conn_));
    return st;
  }
  // The connection may still hold the transaction: it goes back to the pool
  // only once a rollback has ended it (its state is then known).
  if (!conn_->broken() && WorthRetrying(st.error())) {
    // A definite rollback (a deadlock or a cluster's certification failure,
    // a lock wait; 1614, a branch rolled back after a deadlock, says so too):
    // nothing of it is stored, and the unit may run again.
    Failed(st.error());
    pool_.ReleaseRolledBack(std::move(conn_));
    return st;
  }
  // Any other failure of the commit itself may have stored it: no answer
  // came back, or the server answered with an error while committing (a
  // cluster node that fell out of the primary component after its write set
  // had left: the other nodes commit it). Never run again, never a refusal.
  core::Error unknown = UnknownOutcome(st.error());
  lost_ = unknown;
  pool_.ReleaseRolledBack(std::move(conn_));
  return Fail(std::move(unknown));
}

Status Tx::Rollback() {
  if (done_) return Fail(kTxDoneText);
  done_ = true;
  Status st = conn_->Simple("ROLLBACK");
  pool_.Release(std::move(conn_), st.has_value());  // state unknown: never pooled again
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

core::Error Busy(const core::Error& cause) {
  NoteTrouble(Trouble::kBusy);
  return core::Error(core::ErrorKind::kUnavailable,
                     std::string(kBusyText) + ": " + cause.message());
}

}  // namespace detail

core::Error UnknownOutcome(const core::Error& cause) {
  NoteTrouble(Trouble::kUnknownOutcome);
  return core::Error(core::ErrorKind::kUnknownOutcome,
                     std::string(kUnknownCommitText) + cause.message());
}

void NoteTrouble(Trouble t) {
  if (static_cast<uint8_t>(t) > static_cast<uint8_t>(t_trouble)) t_trouble = t;
}

void NoteCause(const core::Error& err) {
  NoteTrouble(err.Is(core::ErrorKind::kUnknownOutcome) ? Trouble::kUnknownOutcome
              : WorthRetrying(err)                     ? Trouble::kBusy
                                                       : Trouble::kUnavailable);
  NoteIfRefused(err);
}

void NoteIfRefused(const core::Error& err) {
  if (!IsPrivilegeRefusal(err)) return;
  NoteTrouble(Trouble::kUnavailable);
  if (!t_refused) t_refused = err;
}

TroubleWatch::TroubleWatch() : outer_(t_trouble), outer_refused_(std::move(t_refused)) {
  t_trouble = Trouble::kNone;
  t_refused.reset();
}

TroubleWatch::~TroubleWatch() {
  const Trouble inner = t_trouble;
  std::optional<core::Error> inner_refused = std::move(t_refused);
  t_trouble = outer_;
  t_refused = std::move(outer_refused_);
  NoteTrouble(inner);
  if (!t_refused) t_refused = std::move(inner_refused);
}

Trouble TroubleWatch::seen() const { return t_trouble; }

const core::Error* TroubleWatch::refused() const { return t_refused ? &*t_refused : nullptr; }

TroubleSeen TroubleWatch::Seen() const { return TroubleSeen{t_trouble, t_refused}; }

void TroubleSeen::Add(const TroubleSeen& seen) {
  if (static_cast<uint8_t>(seen.trouble) > static_cast<uint8_t>(trouble)) trouble = seen.trouble;
  if (!refused && seen.refused) refused = seen.refused;
}

void NoteSeen(const TroubleSeen& seen) {
  NoteTrouble(seen.trouble);
  if (seen.refused && !t_refused) t_refused = seen.refused;
}

TxStats Stats() {
  return TxStats{g_retries.load(std::memory_order_relaxed),
                 g_exhausted.load(std::memory_order_relaxed)};
}

}  // namespace db
