// Thin layer over MariaDB Connector/C: a pool of connections that grows on
// demand within the server's limit and shrinks back to a small core,
// transactions that pin one connection, prepared statements with bound
// parameters only (outside input never becomes SQL text), and typed scanning
// of rows with exact NULL rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "db/row.h"

namespace date {
class time_zone;
}

namespace db {

using core::Result;
using core::Status;
using core::TimePoint;

// A decimal value passed as text ("12.34") and bound as a string, so the
// server parses it exactly.
struct Decimal {
  std::string text;
};

// One bound parameter.
class Param {
 public:
  using Value =
      std::variant<std::nullptr_t, int64_t, uint64_t, double, std::string, TimePoint, Decimal>;
  Param(std::nullptr_t) : v_(nullptr) {}
  Param(const char* s) : v_(std::string(s)) {}
  Param(std::string s) : v_(std::move(s)) {}
  Param(std::string_view s) : v_(std::string(s)) {}
  Param(bool b) : v_(int64_t{b ? 1 : 0}) {}
  Param(int i) : v_(int64_t{i}) {}
  Param(long i) : v_(int64_t{i}) {}
  Param(long long i) : v_(int64_t{i}) {}
  Param(unsigned u) : v_(uint64_t{u}) {}
  Param(unsigned long u) : v_(uint64_t{u}) {}
  Param(unsigned long long u) : v_(uint64_t{u}) {}
  Param(double d) : v_(d) {}
  Param(float f) : v_(double{f}) {}
  Param(TimePoint t) : v_(t) {}  // kZeroTime is written as '0000-00-00 00:00:00'
  Param(Decimal d) : v_(std::move(d)) {}
  template <class T>
  Param(const std::optional<T>& o) : Param(nullptr) {
    if (o) *this = Param(*o);
  }
  const Value& value() const { return v_; }

 private:
  Value v_;
};
using Params = std::vector<Param>;

// Receives one row of a result read row by row; a failure ends the read and
// is returned by the read.
using RowFn = std::function<Status(const Row&)>;

struct ExecResult {
  uint64_t rows_affected = 0;
  uint64_t last_insert_id = 0;
};

// The rows of one statement run over all of them in a single execution
// (Tx::ExecBulk): values held column by column, each column of one type,
// NULL allowed in any. Values go in row by row, one per column in order.
class BulkRows {
 public:
  enum class Type { kInt, kDouble, kText, kTime };
  explicit BulkRows(std::vector<Type> types);

  BulkRows& Int(int64_t v);
  BulkRows& Double(double v);
  BulkRows& Text(std::string_view v);
  BulkRows& Time(TimePoint v);  // kZeroTime is written as '0000-00-00 00:00:00'
  BulkRows& Null();
  // Empties the rows, keeping the memory for the next ones.
  void Clear();
  // Complete rows.
  size_t size() const { return rows_; }

 private:
  friend class Conn;
  struct Column {
    Type type;
    std::vector<int64_t> ints;
    std::vector<double> doubles;
    std::vector<TimePoint> times;
    std::string text;                  // the texts one after another
    std::vector<size_t> starts;        // where each row's text starts in text
    std::vector<unsigned long> sizes;  // and its length
    std::vector<char> indicators;      // per row: a value or NULL
  };
  // The column the next value belongs to, when it has the type.
  Column* Next(Type t);
  std::vector<Column> cols_;
  size_t rows_ = 0;
  size_t next_ = 0;   // column of the next value
  bool bad_ = false;  // a value of the wrong type was given
};

// Seconds a statement waits for a row lock by default (see ConnParams).
inline constexpr int kLockWaitSeconds = 7;

// Connection settings; the parts are handed to the client separately.
struct ConnParams {
  std::string host;  // TCP host, or the socket path when port < 1
  int port = 0;      // < 1: connect by the local socket at host
  std::string user;
  std::string password;  // never logged
  std::string database;
  std::string time_zone;  // zone of DATETIME values ("" = UTC)
  // Open connections at most; the pool also stays below the server's
  // max_connections (read on the first connect), leaving room for other clients.
  int pool_size = 32;
  int pool_core = 4;          // connections kept open however long they sit idle
  int idle_close_ms = 60000;  // an idle connection beyond the core is closed after this
  int connect_timeout_s = 10;
  int rw_timeout_s = 0;  // 0: none
  // Longest wait of a statement for a row lock (innodb_lock_wait_timeout)
  // before it fails; a unit of work that meets it runs again (kTxAttempts
  // runs at most), so together they bound the wait of a unit on a row that
  // another holds to about a minute.
  int lock_wait_s = kLockWaitSeconds;
  int acquire_timeout_s = 30;  // longest wait for a free connection when the pool is at its limit
  // Seconds the server keeps a transaction of this session open while it
  // waits for the session's next statement (idle_transaction_timeout; 0:
  // the server's own setting): an instance that freezes or loses its link
  // inside a transaction has it rolled back by the server after this long,
  // and the rows it held are free again for the other instances.
  int idle_tx_s = 0;
  // A thread keeps the connection it used last for its next statement (a
  // request of several statements leases once, without the pool's lock);
  // the pool takes such a connection back when it runs short or the
  // connection sat idle past idle_close_ms.
  bool thread_affinity = false;
};

class Pool;
class Tx;
class Conn;
struct BoundSlot;  // a thread's bound (pool.cpp)

// The handle every table function takes first: the pool or an open transaction.
class Database {
 public:
  virtual ~Database() = default;
  [[nodiscard]] virtual Result<ExecResult> Exec(std::string_view sql,
                                                const Params& params = {}) = 0;
  [[nodiscard]] virtual Result<Rows> Query(std::string_view sql, const Params& params = {}) = 0;
  // The first row; core::NoRows() ("sql: no rows in result set") when nothing matched.
  [[nodiscard]] virtual Result<Row> QueryRow(std::string_view sql, const Params& params = {}) = 0;
  // Runs a query and hands its rows to each one at a time, in the order
  // read, without keeping them: memory does not grow with the result. On the
  // pool the rows come from the server as each takes them, on a connection
  // of their own (each may run other statements through the pool, and should
  // not wait long: the server gives up on a reader that stalls for a minute).
  // In a transaction the result is held by the client first, so each may use
  // the transaction. This default reads the whole result first.
  [[nodiscard]] virtual Status QueryEach(std::string_view sql, const Params& params,
                                         const RowFn& each);
  // The pool behind this handle (itself for a pool).
  virtual Pool& pool() = 0;
  // True for an open transaction.
  virtual bool InTx() const = 0;
};

// The isolation of a transaction. Repeatable read (the server's default)
// guards ranges with gap locks; read committed locks only the rows it
// touches and reads what is committed when each statement starts, for work
// that relies on no gap lock (on a Galera cluster a gap lock held here is
// broken by any write of another node into that gap). Read uncommitted
// reads rows as they stand, also those of transactions still open, without
// waiting for their locks: for a look at what others are doing, never for
// a decision that is written.
enum class Isolation { kRepeatableRead, kReadCommitted, kReadUncommitted };

// When a transaction starts. kCaughtUp: on a node of a Galera cluster, once
// the node has applied every write set that the cluster ordered before the
// start (a causal wait, wsrep_sync_wait), so its reads and locks meet the
// rows as another node's transaction that just won left them; elsewhere at
// once. A unit of work run again after it lost to another node starts so:
// otherwise a node that lags behind the cluster hands it the same old rows,
// and it loses again to the same write until the node has caught up.
enum class Start { kNow, kCaughtUp };

class Pool : public Database {
 public:
  // Makes the pool; connects lazily.
  static Result<std::unique_ptr<Pool>> Open(ConnParams params);
  ~Pool() override;

  Result<ExecResult> Exec(std::string_view sql, const Params& params = {}) override;
  Result<Rows> Query(std::string_view sql, const Params& params = {}) override;
  Result<Row> QueryRow(std::string_view sql, const Params& params = {}) override;
  Status QueryEach(std::string_view sql, const Params& params, const RowFn& each) override;
  Pool& pool() override { return *this; }
  bool InTx() const override { return false; }

  // Connects once and pings.
  [[nodiscard]] Status Ping();
  // Asks the server to prepare the statement and closes it again: nothing
  // of it runs. Fails as the statement would for what the server checks
  // before running it: a privilege the user lacks (1142, 1143), a table or
  // column that does not exist.
  [[nodiscard]] Status PrepareOnly(std::string_view sql);
  // Starts a transaction on a connection of its own.
  [[nodiscard]] Result<std::unique_ptr<Tx>> Begin(Isolation iso = Isolation::kRepeatableRead,
                                                  Start start = Start::kNow);

  const ConnParams& params() const { return params_; }
  const date::time_zone* zone() const { return zone_; }

  struct Stats {
    int open = 0;   // connections open: idle, leased or being made
    int idle = 0;   // of those, waiting in the pool
    int limit = 0;  // open connections at most (pool_size, or less for the server's limit)
  };
  Stats stats() const;

  // Pins a connection to this thread without waiting at all: the one the
  // thread keeps (thread_affinity), or an idle one when no lease waits. Until
  // Unpin, every lease of this thread gets that connection back and its
  // release leaves it pinned, so a short request never waits for a
  // connection midway. False (nothing pinned) when none is at hand; when
  // there is room, a connection is then opened in the background for a later
  // pin (never on this thread: a server that does not answer would hold it
  // for the connect timeout). False too while pins are held (HoldPins).
  bool Pin();
  // Ends this thread's pin (if any); the connection goes back as on release.
  void Unpin();
  // Pin refuses for this long (a pinned thread found the database slow).
  void HoldPins(std::chrono::milliseconds for_how_long);

  // Internal: connection leases. check_all: every idle connection is looked
  // at before it is handed out (after a statement met a broken one).
  Result<std::unique_ptr<Conn>> Acquire(bool check_all = false);
  // reusable false: closed, never pooled again (its state is not known).
  void Release(std::unique_ptr<Conn> conn, bool reusable = true);
  // Rolls back what the connection may hold open and releases it: pooled
  // only when the rollback worked (its state is then known), else closed.
  void ReleaseRolledBack(std::unique_ptr<Conn> conn);

 private:
  explicit Pool(ConnParams params);
  // Lowers the limit below the server's max_connections, once.
  void LearnServerLimit(Conn& conn);
  // Whether the server is a Galera node (asked once, on the first catch-up).
  bool Replicates(Conn& conn);
  // True when an idle connection may be handed out (looked at when it sat a while).
  bool Usable(Conn& c, bool check_all);
  // Closes a connection found dead before it was handed out.
  void Drop(std::unique_ptr<Conn> c);
  // Acquire within this thread's bound (null: none).
  Result<std::unique_ptr<Conn>> Lend(bool check_all, BoundSlot* bound);
  friend class Bound;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  ConnParams params_;
  const date::time_zone* zone_ = nullptr;
};

// Bounds the database work of the thread that makes it, for as long as it
// lives; an inner bound on a thread that has one does nothing. A statement
// still waiting for the server when the time is up is cut off: its
// connection is shut under it, so it fails as on a lost connection
// (kUnavailable; kUnknownOutcome for one that may write run on the pool,
// which the server may have run) and the connection is closed, not pooled;
// from then on every lease of the thread fails at once. While the database
// answers, a bound wakes no thread; a lease under it costs two system calls
// (the watch's own descriptor of its socket, made and closed).
class Bound {
 public:
  enum class Kind {
    // A lease waits for a free connection, or for a new one to open, only
    // until the deadline.
    kStrict,
    // As kStrict, and a lease does not wait at all: it fails (and the work
    // counts as cut) when neither the thread's pinned connection nor an idle
    // one is at hand.
    kNoWait,
    // Work that may rightly wait long (row locks, large statements): at the
    // deadline the server is probed on a fresh connection; when the probe is
    // answered the deadline moves on by the same time, and the work is cut
    // off only when the server does not answer the probe either (a stalled
    // server). Leases wait as without a bound.
    kUnlessAlive,
  };
  Bound(Pool& pool, std::chrono::milliseconds within, Kind kind = Kind::kStrict);
  ~Bound();
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;
  // True once the work was cut off, or a lease would have waited (kNoWait).
  bool Cut() const;

 private:
  BoundSlot* slot_ = nullptr;  // null: an outer bound holds
};

// A transaction: rolls back in its destructor unless committed.
//
// Once the server has ended the transaction, it is lost: every later
// statement and the commit fail with the first error. The session runs with
// autocommit off, so no statement of it can commit on its own after the
// server rolled the rest back. The loss is found whatever ran the statement
// (plain, bulk, read row by row): an error that ends the transaction
// (LosesTransaction: a deadlock, a lock wait timeout, a lost connection);
// any other error after which the server says no transaction is open (it is
// asked); a statement whose answer says that no transaction is open (the
// server ended it with no error given: a cluster node's abort of the
// transaction while a bulk statement ran is answered so); or, at the commit,
// a transaction that is not the one begun (the server ended that one between
// two statements with the error gone elsewhere, and the statements since ran
// in a new one): the savepoint set at the begin is gone. A statement that
// failed for any other cause of the database's (IsDatabaseCause: a privilege
// the service's user lacks, a missing table or column, a read-only or full
// server) loses the transaction too: the work done around it, or decided on
// a read that failed, is never committed without it. The commit is sent
// only while the last answer says the transaction is open, it is the one
// begun and the connection still stands. The work must not run statements
// that end the transaction themselves (COMMIT, ROLLBACK, DDL).
//
// A commit that fails other than by a definite rollback (a deadlock or a
// cluster's certification failure, a lock wait) may or may not be stored:
// its connection lost before the answer, or the server's error while
// committing (1180: a cluster node cut off from the primary component after
// the write set left it). It fails with the kind kUnknownOutcome, never as
// a refusal, and is never run again. So does a statement run on the pool
// (autocommit) whose own commit fails so, and one that may write (anything
// but a SELECT) run on the pool whose connection was lost after it was sent
// (the server may have run and committed it before the answer was lost). A
// statement on the pool that never went (the connection was found dead
// first, refused, or could not send it), or that only reads, fails as
// unavailable.
class Tx : public Database {
 public:
  Tx(Pool& pool, std::unique_ptr<Conn> conn, Isolation iso = Isolation::kRepeatableRead);
  ~Tx() override;
  Result<ExecResult> Exec(std::string_view sql, const Params& params = {}) override;
  Result<Rows> Query(std::string_view sql, const Params& params = {}) override;
  Result<Row> QueryRow(std::string_view sql, const Params& params = {}) override;
  Status QueryEach(std::string_view sql, const Params& params, const RowFn& each) override;
  Pool& pool() override { return pool_; }
  bool InTx() const override { return true; }

  // Runs one prepared statement (an INSERT, UPDATE or DELETE with one
  // parameter per column) over every row in a single execution; the rows
  // affected are those of all rows together. A failing row fails the
  // statement, and what the rows before it wrote goes with the transaction.
  [[nodiscard]] Result<ExecResult> ExecBulk(std::string_view sql, const BulkRows& rows);
  // The same for an insert with "RETURNING": the rows it returns, one per
  // row inserted, in the rows' order.
  [[nodiscard]] Result<Rows> QueryBulk(std::string_view sql, const BulkRows& rows);

  [[nodiscard]] Status Commit();
  [[nodiscard]] Status Rollback();

  // The error that ended the transaction on the server; null while it lives.
  const core::Error* Lost() const { return lost_ ? &*lost_ : nullptr; }

  Isolation isolation() const { return iso_; }

 private:
  // Notes a statement's failure; the first one that loses the transaction is kept.
  core::Error Failed(core::Error err);
  // After a statement that succeeded: fails (and loses the transaction) when
  // the server's answer says that no transaction is open any more.
  Status StillOpen();

  Pool& pool_;
  std::unique_ptr<Conn> conn_;
  Isolation iso_;
  bool done_ = false;
  std::optional<core::Error> lost_;
};

// What the database did to the calls of one thread, for whoever answers for
// them, from the least to the worst: a unit of work that lost every run to
// conflicts, lock waits or silent ends (kBusy: rows held by others, nothing
// stored), a call that failed because the database could not be reached or
// used (kUnavailable: refused or lost connection, server gone, node not
// ready, a refused privilege, a missing table or column, a read-only or
// full server, before any commit was asked for), or a commit whose outcome is
// unknown (it may have been stored: a COMMIT, or a write run on its own,
// sent and never answered).
enum class Trouble : uint8_t { kNone, kBusy, kUnavailable, kUnknownOutcome };
// What a caller is told of kBusy (conflicts and lock waits that outlasted
// every run), on every route.
inline constexpr std::string_view kBusyText = "database busy, try again later";

// Notes trouble on this thread (the worse of it and what was noted stays).
void NoteTrouble(Trouble t);
// Notes a failure the database caused (see IsDatabaseCause) as what it is
// for the caller: a commit whose outcome is unknown, rows held by others past
// every run (busy), or anything else (unavailable: not reached, or an error
// of the server's own such as a missing table). A privilege refused is kept
// as the watch's refusal too.
void NoteCause(const core::Error& err);

// What a watch saw, carried to the thread that answers for the work (work
// done for a request on threads of its own).
struct TroubleSeen {
  Trouble trouble = Trouble::kNone;
  std::optional<core::Error> refused;  // see TroubleWatch::refused
  // Takes in what another watch saw: the worse trouble, the first refusal.
  void Add(const TroubleSeen& seen);
};

// Notes on this thread what a watch on another thread saw (the worse of it
// and what was noted stays; a refusal noted first is kept).
void NoteSeen(const TroubleSeen& seen);

// The trouble noted on this thread from its making to its end. Watches nest:
// what an inner watch saw counts for the outer one too.
//
// Every statement run on the pool or in a transaction that fails for a cause
// of the database's (IsDatabaseCause) is noted here where it fails, whatever
// its caller makes of the failure: busy for a conflict or a lock wait that
// outlasted every run, unavailable for the rest. A privilege or the login
// the server refused the service's user (IsPrivilegeRefusal) is noted so
// too: the operator must grant it, the caller is not at fault. The first
// such refusal is kept for the log.
class TroubleWatch {
 public:
  TroubleWatch();
  ~TroubleWatch();
  TroubleWatch(const TroubleWatch&) = delete;
  TroubleWatch& operator=(const TroubleWatch&) = delete;
  Trouble seen() const;
  // The first refusal of a privilege or the login met under the watch (the
  // server's text, which names the privilege, the user and the table, never
  // the password); null when there was none.
  const core::Error* refused() const;
  // Both, to be noted on another thread (NoteSeen).
  TroubleSeen Seen() const;

 private:
  Trouble outer_;
  std::optional<core::Error> outer_refused_;
};

// True when the error is a duplicate-key violation.
bool IsDuplicateKey(const core::Error& err);

// True when a statement's error means the transaction it ran in is lost: a
// deadlock (the server rolled it back), a lock wait timeout (counted as lost,
// since the server may be set to roll the whole transaction back then), a
// connection that is gone, or an error after which the state of the
// transaction cannot be known. Such a transaction can no longer commit its
// work. False for a commit whose outcome is unknown: it may have been stored.
bool LosesTransaction(const core::Error& err);

// True when the whole unit of work may simply be run again: a deadlock, a
// lock wait timeout, or a transaction the server ended with no error given,
// where the server has stored nothing of it (autocommit is off in a
// transaction's session, so no statement of it committed on its own).
// Never for a commit whose outcome is unknown.
bool WorthRetrying(const core::Error& err);

// True when the failure `err` of a statement on `h` is one after which its
// unit of work is simply run again (for a transaction: by the error that
// ended it on the server, if any, else by `err`): a line about it is logged
// below error level, as the run again decides.
bool RunsAgain(const Database& h, const core::Error& err);

// True when the transaction was rolled back by a deadlock (on a Galera
// cluster also: its write set lost certification to another node's write
// of the same row), not by a lock wait; never for a commit whose outcome is
// unknown.
bool IsDeadlock(const core::Error& err);

// True when a statement failed for the database rather than for what it
// carried: the database could not be reached or used, the transaction was
// lost (a deadlock, a lock wait, an end with no error given), or the server
// refused it for its own state (a missing table or column, a server that is
// read-only or full). False for a value the server refused (a data exception,
// a broken constraint or a cardinality violation: too long, out of range, a
// duplicate key, a NULL where none may be, a subquery that gives several
// rows where one value stands), for a refusal a trigger or procedure raised (SIGNAL:
// error 1644, SQLSTATE 45000), for a JSON text the server could not read
// (errors 4035 to 4040), for a row not found, and for a failure that is
// not the server's (a stored value that could not be read).
bool IsDatabaseCause(const core::Error& err);

// True when the server refused a number that its column cannot hold (out
// of range: errors 1264 and 1690). Such a refusal is not a database cause.
bool IsOutOfRangeValue(const core::Error& err);

// True when the server refused the service's user: a privilege on a table
// (error 1142) or a column (1143), access to the database (1044), or the
// login itself (1045). The server's text names the privilege, the user and
// the table (never the password). Waiting does not mend it (a grant on the
// database reaches new connections only): the operator does. Such a refusal
// is also a database cause.
bool IsPrivilegeRefusal(const core::Error& err);
// True for the refusal of the login itself (1045): a user, password or host
// the server does not take.
bool IsLoginRefusal(const core::Error& err);
// True when the server refused the user its database (1044): no privilege on
// it, or (to a user that holds none on any such) no such database.
bool IsDatabaseRefusal(const core::Error& err);
// True when the server refused a privilege on a table (1142) or on a column
// of it (1143).
bool IsTableRefusal(const core::Error& err);
// True when the server has no such database (1049: the one named to connect to).
bool IsUnknownDatabase(const core::Error& err);
// True when the server has no such table (1146).
bool IsMissingTable(const core::Error& err);

}  // namespace db

#include "db/transaction.h"  // IWYU pragma: export
