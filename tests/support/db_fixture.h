// The database of a test process on the private MariaDB server that
// scripts/db.sh runs: a fresh database per test process with every schema/*.sql
// applied, dropped again at exit.
//
// Where the server is found (the same convention as scripts/db.sh):
//   VANTU_DB_SOCKET                     if set, else
//   $VANTU_DB_DIR/mysqld.sock           if VANTU_DB_DIR is set, else
//   $VANTU_SOURCE_DIR/.db/data/mysqld.sock
// User root without a password. VANTU_SOURCE_DIR (set by ctest) also locates
// schema/; without it the source tree of this file is used.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/db.h"

struct st_mysql;

namespace testsupport {

// The socket path of the private server.
std::string DbSocketPath();
// The repository root (VANTU_SOURCE_DIR or the tree this file was built from).
std::string SourceDir();
// Settings for the private server as root, without a database.
db::ConnParams ServerParams();

class TestDb {
 public:
  // The database of this process (t_<program>_<pid>), made and filled with the
  // schema on first use, dropped at exit. Throws std::runtime_error when the
  // server cannot be reached or the schema fails (a test calling it fails
  // with that text).
  static TestDb& Get();

  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  const std::string& name() const { return name_; }
  // Settings for this database: socket, root, UTC, pool_size 8.
  const db::ConnParams& params() const { return params_; }
  // A pool shared by the tests of this process.
  db::Pool& pool() { return *pool_; }

  // Runs raw SQL on this database: any number of statements separated by ';'
  // (comments and quoted ';' are fine). Stops at the first error.
  [[nodiscard]] core::Status Exec(std::string_view sql);
  // As Exec; an error fails the running test (and is returned for checks).
  core::Status MustExec(std::string_view sql);

 private:
  TestDb() = default;
  void Open();

  std::mutex mu_;
  st_mysql* admin_ = nullptr;  // multi-statement connection for fixtures
  std::string name_;
  db::ConnParams params_;
  std::unique_ptr<db::Pool> pool_;
};

// The first column of every row that sql gives on this process's database,
// NULL as "NULL"; a failed query gives the one line "<error text>".
std::vector<std::string> QueryLines(const std::string& sql);
// The one value of sql, or "<N rows>" when it gives not exactly one row.
std::string QueryValue(const std::string& sql);

}  // namespace testsupport
