// A stand-in for the road between the service and its database: a loopback
// TCP port that passes the MySQL protocol on to the test server's socket and,
// when told, plays an outage: connections refused (reset), every command answered as
// a cluster node that is not ready (error 1047) or every query but a SET as one
// not yet in the primary component (its pings answered), a connection lost in the
// middle of a transaction (a database restarted under it), a COMMIT passed
// on and its connection dropped before the answer comes back (the change is
// stored, the client cannot know), a COMMIT passed on and its answer
// replaced by error 1180 (a cluster node cut off from the primary component
// after its write set left: stored too) or rolled back and answered by a
// deadlock (nothing stored), a statement passed on and its
// connection dropped before the answer comes back (run on its own, it is
// committed: stored too), a transaction ended between two
// statements with no error given, or a server that stops answering (frozen:
// nothing passes until the stall ends), or a server made read-only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/db.h"

namespace testsupport {

class DbProxy {
 public:
  enum class Mode {
    kPass,      // everything passes
    kRefuse,    // open connections are cut, new ones reset at once
    kNotReady,  // each command after the log-in is answered with error 1047
    // A node outside the primary component: pings and SET statements (a
    // connection's set-up) are answered, every other command with error 1047.
    kNotPrimary,
    kDropAtCommit,  // a "COMMIT" goes on; its answer is awaited and the connection dropped
    // A "COMMIT" goes on; its answer is awaited and replaced by the error
    // given to FailCommitsWith (at first 1180, "Got error ... during COMMIT",
    // SQLSTATE HY000); the connection stays. An error of SQLSTATE 40001 (a
    // deadlock) sends a ROLLBACK in its place: nothing is stored.
    kFailAtCommit,
    // A statement holding the text given to StatementsOf (plain, or a
    // prepared one executed) goes on; its answer is awaited and the
    // connection dropped.
    kDropAtStatement,
    kCutInTx,  // a connection is cut at its first command after it began a transaction
    kStall,    // nothing passes either way (a frozen server): bytes wait until it ends
    // A server made read-only (a failover onto a replica): a statement that
    // would write (INSERT, UPDATE, DELETE, REPLACE, DDL), run plain or
    // prepared and executed, is answered with error 1290; reads, locking
    // reads, transactions and prepares pass.
    kReadOnly,
  };

  explicit DbProxy(std::string server_socket) : server_socket_(std::move(server_socket)) {}
  ~DbProxy();
  DbProxy(const DbProxy&) = delete;
  DbProxy& operator=(const DbProxy&) = delete;

  // Listens on 127.0.0.1 (a free port). False on failure.
  bool Start();
  void Stop();
  int port() const { return port_; }
  // The same settings, reaching the server through this stand-in.
  db::ConnParams Route(db::ConnParams params) const {
    params.host = "127.0.0.1";
    params.port = port_;
    return params;
  }

  void SetMode(Mode m);
  // In kDropAtCommit and kFailAtCommit, only the commits of connections
  // that have sent a statement holding this text (empty: every connection)
  // lose their answers, so that other work of the client keeps its answers.
  void CommitsOf(std::string text);
  // The error that kFailAtCommit answers a COMMIT with.
  void FailCommitsWith(unsigned no, std::string state, std::string text);
  // Commits whose answer the server gave and the client did not get
  // (dropped, or replaced by an error).
  int commits_faulted() const { return commits_faulted_.load(); }
  // In kDropAtStatement, the statements holding this text lose their answers.
  void StatementsOf(std::string text);
  // Statements whose answer the server gave and the client did not get.
  int statements_dropped() const { return statements_dropped_.load(); }
  // Once: as soon as a commit or statement has lost its answer (kDropAtCommit,
  // kDropAtStatement), the mode becomes next, before the client sees its
  // connection end: the server goes away right after storing what the client
  // never heard of (kRefuse), whatever the client does next.
  void AfterLostAnswer(Mode next) {
    after_lost_.store(next);
    after_lost_set_.store(true);
  }
  // Statements the clients sent (plain, or prepared ones executed), over
  // every connection since the start.
  int statements() const { return statements_.load(); }
  // Bytes of those statements as sent (a text, or a prepared one's
  // parameters): what a client's work sends grows with the rows it sends.
  int64_t statement_bytes() const { return statement_bytes_.load(); }
  // Once (in any mode but kRefuse and kNotReady): the next command that a
  // connection sends inside a transaction it began is preceded by a ROLLBACK
  // that the stand-in sends and whose answer it keeps: the server ends the
  // transaction between two statements with no error reaching either, as a
  // cluster node that aborts an idle transaction may.
  void EndTransactionOnce() { end_once_.store(true); }
  // Transactions so ended.
  int transactions_ended() const { return transactions_ended_.load(); }

 private:
  struct CommitError {
    unsigned no = 1180;
    std::string state = "HY000";
    std::string text = "Got error 6 \"No such device or address\" during COMMIT";
  };

  bool Listen();
  CommitError commit_error();
  void Serve();
  void Relay(int client);
  // Shuts every open connection and returns once their relays have closed them.
  void CloseAll();
  // Whether a connection that sent these statement texts loses its commit.
  bool Marked(const std::string& sent);
  // Whether this statement loses its answer (kDropAtStatement).
  bool Dropped(std::string_view statement);
  // After a lost answer: the mode AfterLostAnswer named, if any.
  void LostAnswer();

  std::string server_socket_;
  int port_ = 0;
  std::atomic<int> listen_fd_{-1};
  std::atomic<Mode> mode_{Mode::kPass};
  std::atomic<bool> stop_{false};
  std::atomic<int> commits_faulted_{0};
  std::atomic<int> statements_dropped_{0};
  std::atomic<int> statements_{0};
  std::atomic<int64_t> statement_bytes_{0};
  std::atomic<bool> end_once_{false};
  std::atomic<bool> after_lost_set_{false};
  std::atomic<Mode> after_lost_{Mode::kPass};
  std::atomic<int> transactions_ended_{0};
  std::string commit_marker_;     // under mu_
  std::string statement_marker_;  // under mu_
  CommitError commit_error_;      // under mu_
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable closed_;  // a relay closed its connection
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace testsupport
