// Internal to the db layer: one client connection with its statement cache,
// the connect with its session set-up, and the mapping of the client's errors.
#pragma once

#include <errmsg.h>
#include <errno.h>
#include <mysql.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/db.h"

namespace db {

using core::Error;
using core::Fail;

// The error of a transaction that the server ended with no error given to
// any of its statements: an answer said that no transaction was open, or the
// transaction about to commit is not the one begun (its savepoint is gone).
// The unit's session runs with autocommit off, so nothing of it committed on
// its own: the unit may run again.
inline constexpr const char* kEndedText =
    "sql: the database had ended the transaction without an error";
// The savepoint set when a transaction begins: it lives exactly as long as
// that transaction, so its presence at the commit tells the unit's own
// transaction from one the server started after ending it.
inline constexpr const char* kUnitSavepoint = "SAVEPOINT vantu_unit";
inline constexpr const char* kUnitRelease = "RELEASE SAVEPOINT vantu_unit";

// The head of the error of a commit that may or may not have been stored
// (kUnknownOutcome), followed by its cause.
inline constexpr const char* kUnknownCommitText = "the outcome of the commit is unknown: ";
// The kUnknownOutcome error of a commit (or of a write run on its own) that
// failed with cause and may have been stored; notes the thread's trouble.
core::Error UnknownOutcome(const core::Error& cause);

// Notes a refusal of a privilege or of the login (IsPrivilegeRefusal) on
// this thread: unavailable for the caller, and the watch's refusal for the
// log (see TroubleWatch). Anything else is left to the caller.
void NoteIfRefused(const core::Error& err);

// True when the server answered that a commit failed (error 1180, "Got
// error ... during COMMIT"; the first server error of err's chain, not a
// value its text quotes): of a COMMIT, or of a statement run on its own
// (autocommit). Unlike a deadlock it does not say that nothing was stored:
// on a cluster the write set may have left the node before it failed.
bool FailedAtCommit(const core::Error& err);

// Error numbers of the client library itself (lost connection, ...).
bool IsClientErrno(unsigned no);
// Errors after which the connection cannot be used again.
bool BreaksConnection(unsigned no);
// "Error %u (%s): %s" with the kind that belongs to the number. The text
// names columns, keys and values: core::CallerText keeps it from callers.
core::Error MakeError(unsigned no, const char* state, const char* msg);

// A time as the client sends it: wall clock in zone (null: UTC).
MYSQL_TIME ToMysqlTime(TimePoint tp, const date::time_zone* zone);

// Connects with the session set-up (utf8mb4, strict mode, timeouts). On a
// failure *err_no (when given) receives the server's or client's number.
Result<std::unique_ptr<Conn>> Connect(const ConnParams& p, unsigned* err_no = nullptr);

struct StrHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The receive side of a statement's result (column names, buffers, binds),
// kept with the prepared statement for as long as the result keeps its shape.
struct ResultBinds;

// A prepared statement of the cache.
struct Prepared {
  Prepared();
  ~Prepared();
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  MYSQL_STMT* st = nullptr;
  std::unique_ptr<ResultBinds> result;  // made at the first read of a result
};

class Conn {
 public:
  explicit Conn(MYSQL* m) : mysql_(m) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // False when the server has closed the connection (or sent something
  // unasked, such as a kill notice) while it sat in the pool.
  bool LooksAlive() const {
    if (broken_) return false;
    if (mysql_get_ssl_cipher(mysql_) != nullptr) return true;  // TLS records may be pending
    my_socket fd = mysql_get_socket(mysql_);
    if (fd < 0) return false;
    char b;
    ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Runs one statement. rows (when not null) receives at most `limit` rows.
  // *retry is set when the statement certainly did not run because the
  // connection was found dead first (a connection used before: a new one
  // that fails so is not worth another).
  Status Run(std::string_view sql, const Params& params, const date::time_zone* zone, Rows* rows,
             size_t limit, ExecResult* ex, bool* retry);

  // Runs one statement and hands its rows to sink one at a time, in the
  // order read; a failing sink ends the read with its failure. Unstored
  // (store false), the rows come from the server as they are taken, so no
  // other statement may run on this connection until it returns.
  Status RunEach(std::string_view sql, const Params& params, const date::time_zone* zone,
                 bool store, const std::function<Status(Row&&)>& sink, bool* retry);

  // Runs one statement over all rows in a single execution (bulk.cpp); the
  // rows of its result (RETURNING), if any, go to out (when not null).
  Status RunBulk(std::string_view sql, const BulkRows& rows, const date::time_zone* zone,
                 ExecResult* ex, Rows* out = nullptr);

  // Whether the statement that Run or RunEach last ran went to the server to
  // be executed and the connection was lost before its whole answer came
  // back (the client's own error: the connection dropped or shut under it):
  // it may have run, and one run on its own may have committed. False when
  // it never went (it failed to prepare, or could not be sent) or the server
  // answered with an error.
  bool AnswerLost() const { return answer_lost_; }

  // Prepares the statement outside the cache and closes it: nothing runs.
  // *retry as for Run.
  Status PrepareOnly(std::string_view sql, bool* retry);

  // Runs a statement without parameters over the text protocol.
  Status Simple(const char* sql) {
    used_ = true;
    if (mysql_real_query(mysql_, sql, std::strlen(sql)) != 0) return ConnFail();
    // Statements run here give no result set; drain defensively.
    do {
      if (MYSQL_RES* r = mysql_store_result(mysql_)) mysql_free_result(r);
    } while (mysql_next_result(mysql_) == 0);
    return {};
  }

  Status Ping() {
    used_ = true;
    if (mysql_ping(mysql_) != 0) return ConnFail();
    return {};
  }

  // Sets the session's autocommit, when it is not so already. A transaction
  // runs with it off, so that no statement of it can commit on its own once
  // the server has ended it; the statements run on the pool turn it back on.
  Status Autocommit(bool on) {
    if (autocommit_off_ == !on) return {};
    Status st = Simple(on ? "SET autocommit = 1" : "SET autocommit = 0");
    if (st) autocommit_off_ = !on;
    return st;
  }

  // Whether the server's last answer (to a statement that succeeded; an
  // error leaves the flag as it was) says that a transaction is open.
  bool InTransaction() const { return (mysql_->server_status & SERVER_STATUS_IN_TRANS) != 0; }
  // Asks the server whether a transaction is open.
  Result<bool> AskInTransaction();

  // The server's max_connections.
  Result<int64_t> ServerMaxConnections();
  // Whether the server is a node of a Galera cluster (wsrep_on); a server
  // that does not know the variable is not.
  Result<bool> ServerReplicates();

  bool broken() const { return broken_; }
  // Whether the server refused a statement of it a privilege. A session
  // keeps the database's grants it began with (a grant on a table reaches it
  // at once, one on the database does not), so such a connection is not
  // pooled again: the next one begins with the grants the operator gave.
  bool refused() const { return refused_; }
  bool used() const { return used_; }
  // When it was last given back (kept on a thread or put in the pool).
  std::chrono::steady_clock::time_point released{};
  MYSQL* handle() { return mysql_; }

 private:
  std::unexpected<Error> ConnFail() {
    unsigned no = mysql_errno(mysql_);
    Broke(no);
    return Fail(MakeError(no, mysql_sqlstate(mysql_), mysql_error(mysql_)));
  }
  std::unexpected<Error> StmtFail(MYSQL_STMT* st) {
    unsigned no = mysql_stmt_errno(st);
    if (no == 0) return ConnFail();
    Broke(no);
    return Fail(MakeError(no, mysql_stmt_sqlstate(st), mysql_stmt_error(st)));
  }
  void Broke(unsigned no) {
    if (BreaksConnection(no)) broken_ = true;
    if (no == 1044 || no == 1142 || no == 1143) refused_ = true;
    if (sent_ && LosesAnswer(no)) answer_lost_ = true;
  }
  // The client's errors of a connection that dropped under a query (lost
  // during it; gone, which Execute does not count while sending). Its other
  // errors (a packet too large, commands out of sync, parameters not bound,
  // out of memory) refuse the statement before anything is sent.
  static bool LosesAnswer(unsigned no) {
    return no == CR_SERVER_LOST || no == CR_SERVER_LOST_EXTENDED || no == CR_SERVER_GONE_ERROR;
  }
  Result<Prepared*> Prepare(std::string_view sql, bool* retry);
  // Closes every cached statement.
  void ClearStatements();
  // Prepares (or takes from the cache), binds and executes.
  Result<Prepared*> Execute(std::string_view sql, const Params& params, const date::time_zone* zone,
                            bool* retry);
  Status Fetch(Prepared& p, const date::time_zone* zone, Rows* rows, size_t limit);
  Status DropMoreResults(MYSQL_STMT* st, Status result);
  // Hands each row to sink, or (rows given) keeps them in rows.
  Status FetchEach(Prepared& p, const date::time_zone* zone, bool store,
                   const std::function<Status(Row&&)>& sink, size_t limit, Rows* rows = nullptr);

  MYSQL* mysql_;
  std::unordered_map<std::string, Prepared, StrHash, std::equal_to<>> stmts_;
  // The statements used last, by the address of their text (most texts are
  // constants): found without hashing the whole text, confirmed by comparing it.
  struct Recent {
    const char* text = nullptr;
    const std::string* key = nullptr;
    Prepared* prepared = nullptr;
  };
  std::array<Recent, 8> recent_{};
  size_t recent_next_ = 0;
  // Parameter binds of the statement being run, kept between statements so
  // that a statement with many parameters does not allocate (and fault in)
  // fresh memory each time.
  std::vector<MYSQL_BIND> param_binds_;
  std::vector<unsigned long> param_lengths_;
  std::vector<MYSQL_TIME> param_times_;
  bool broken_ = false;
  bool refused_ = false;
  bool used_ = false;
  // The statement being run (Run, RunEach) went to the server to be executed.
  bool sent_ = false;
  bool answer_lost_ = false;  // see AnswerLost
  bool autocommit_off_ = false;
};

}  // namespace db
