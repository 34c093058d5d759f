/*
 * Gives each test process a MySQL database of its own, built from the schema files and dropped at
 * exit. The first TestDb::Get runs Open, which connects over the local socket, clears leftovers,
 * creates and fills the database and only then opens the pool. Scripts go through the one admin_
 * connection under mu_, while the query helpers use the pool. Failures surface in three ways: Open
 * throws, MustExec marks the test as failed, and the query helpers return text in angle brackets.
 */
#include "support/db_fixture.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <openssl/sha.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

namespace fs = std::filesystem;

constexpr int kConnectTimeoutS = 60;
// Longest wait for one answer of the server (a read or a write of the socket).
constexpr int kReadTimeoutS = 120;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Makes the executable's name fit for a database name: "Wallet-Test" becomes "wallet_test". With
// the cut at 40 characters, "t_", the name, "_" and the process id stay below MySQL's limit of 64.
std::string ProgramName() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::string base = ec ? std::string("test") : exe.filename().string();
  std::string out;
  for (char c : base) {
    auto u = static_cast<unsigned char>(c);
    out += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '_';
  }
  if (out.size() > 40) out.resize(40);
  return out;
}

// Runs statements separated by semicolons and stops at the first that fails; those before it stay
// applied. Every result has to be fetched, even if unused, or the connection refuses the next
// command.
core::Status RunMulti(st_mysql* m, std::string_view sql) {
  auto fail = [&] {
    return core::Fail("Error " + std::to_string(mysql_errno(m)) + " (" + mysql_sqlstate(m) +
                      "): " + mysql_error(m));
  };
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return fail();
  for (;;) {
    // A null result means either a statement without rows, such as an INSERT, or an error; only
    // mysql_errno tells them apart.
    if (MYSQL_RES* r = mysql_store_result(m)) {
      mysql_free_result(r);
    } else if (mysql_errno(m) != 0) {
      return fail();
    }
    // 0 means another result follows, a negative value that there are no more, and a positive one
    // that the next statement failed.
    int st = mysql_next_result(m);
    if (st > 0) return fail();
    if (st < 0) return {};
  }
}

// The record of applied schema files, as scripts/schema.sh keeps it, and the
// start of the statement that fills it.
constexpr std::string_view kSchemaRecord =
    "CREATE TABLE schema_files (name VARCHAR(255) NOT NULL PRIMARY KEY, sha256 CHAR(64) NOT NULL, "
    "applied DATETIME NOT NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4; "
    "INSERT INTO schema_files (name, sha256, applied) VALUES ";

// The high half of each byte comes first, so 0x0f gives "0f"; 32 bytes make the 64 characters of
// the sha256 column.
std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Drops the databases of test processes that are gone (crashed or killed).
void DropStale(st_mysql* m) {
  // The underscore is escaped because a bare one matches any character in LIKE. Cleaning up is
  // best effort, so a failure here does not stop the test.
  if (mysql_query(m, "SHOW DATABASES LIKE 't\\_%'") != 0) return;
  std::vector<std::string> stale;
  if (MYSQL_RES* r = mysql_store_result(m)) {
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      std::string name = row[0];
      // The program name may contain underscores itself, so the process id is what follows the
      // last one: "t_wallet_test_4711" gives 4711.
      size_t us = name.rfind('_');
      if (us == std::string::npos) continue;
      long pid = 0;
      auto [p, ec] = std::from_chars(name.data() + us + 1, name.data() + name.size(), pid);
      // A name whose ending is not wholly a positive number is left alone. Zero and negative
      // values must not reach kill, where they address process groups.
      if (ec != std::errc() || p != name.data() + name.size() || pid <= 0) continue;
      // Signal 0 sends nothing and only tests whether the process exists. Any error but ESRCH,
      // such as EPERM, leaves the database in place.
      if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    mysql_free_result(r);
  }
  for (const auto& name : stale) {
    std::string sql = "DROP DATABASE IF EXISTS `" + name + "`";
    (void)mysql_real_query(m, sql.data(), sql.size());
  }
}

}  // namespace

std::string SourceDir() {
  std::string dir = Env("VANTU_SOURCE_DIR");
  if (!dir.empty()) return dir;
  return fs::path(__FILE__).parent_path().parent_path().parent_path().string();
}

std::string DbSocketPath() {
  std::string sock = Env("VANTU_DB_SOCKET");
  if (!sock.empty()) return sock;
  std::string dir = Env("VANTU_DB_DIR");
  if (!dir.empty()) return dir + "/mysqld.sock";
  return SourceDir() + "/.db/data/mysqld.sock";
}

db::ConnParams ServerParams() {
  db::ConnParams p;
  // The host field carries the path of a socket, which Open passes to mysql_real_connect as its
  // socket argument.
  p.host = DbSocketPath();
  p.port = 0;
  p.user = "root";
  p.pool_size = 8;
  // Generous: a server busy with other test processes' schemas may take a
  // while to greet; one that is not running is refused at once anyway.
  p.connect_timeout_s = kConnectTimeoutS;
  // A statement of a test that the server never answers (a server stalled
  // by what another test holds) fails the test after this, never hangs it.
  p.rw_timeout_s = kReadTimeoutS;
  return p;
}

TestDb& TestDb::Get() {
  // Made on first use (again on the next call if that failed), dropped at exit.
  static std::unique_ptr<TestDb> instance = [] {
    // If Open throws, db is destroyed on the way out, and ~TestDb drops and closes whatever had
    // been set up by then.
    std::unique_ptr<TestDb> db(new TestDb());
    db->Open();
    return db;
  }();
  return *instance;
}

void TestDb::Open() {
  params_ = ServerParams();
  name_ = "t_" + ProgramName() + "_" + std::to_string(getpid());
  params_.database = name_;

  admin_ = mysql_init(nullptr);
  if (!admin_) throw std::runtime_error("test database: mysql_init failed");
  mysql_options(admin_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Sent by the client library on connecting, so the schema files and each Exec run in strict
  // mode.
  mysql_options(admin_, MYSQL_INIT_COMMAND,
                "SET SESSION sql_mode = "
                "'STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'");
  unsigned int timeout = kConnectTimeoutS;
  mysql_options(admin_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  unsigned int rw_timeout = kReadTimeoutS;
  mysql_options(admin_, MYSQL_OPT_READ_TIMEOUT, &rw_timeout);
  mysql_options(admin_, MYSQL_OPT_WRITE_TIMEOUT, &rw_timeout);
  unsigned int proto = MYSQL_PROTOCOL_SOCKET;
  mysql_options(admin_, MYSQL_OPT_PROTOCOL, &proto);
  // No database is named because it does not exist yet. Without CLIENT_MULTI_STATEMENTS the server
  // would reject the scripts given to RunMulti.
  if (!mysql_real_connect(admin_, nullptr, params_.user.c_str(), "", nullptr, 0,
                          params_.host.c_str(), CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS)) {
    // The message is copied before mysql_close frees the handle, and admin_ is set to null so that
    // the destructor does not close it again.
    std::string err = mysql_error(admin_);
    mysql_close(admin_);
    admin_ = nullptr;
    throw std::runtime_error("test database: cannot connect to " + params_.host +
                             " (start the server with " + "scripts/db.sh start): " + err);
  }
  DropStale(admin_);
  // A dead process may have had the same id as this one. DropStale keeps its database, since that
  // id is alive again, so it is dropped here.
  auto st = RunMulti(admin_, "DROP DATABASE IF EXISTS `" + name_ + "`; CREATE DATABASE `" + name_ +
                                 "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
  if (!st) throw std::runtime_error("test database: " + st.error().message());
  if (mysql_select_db(admin_, name_.c_str()) != 0) {
    throw std::runtime_error(std::string("test database: ") + mysql_error(admin_));
  }

  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(SourceDir() + "/schema", ec)) {
    if (e.is_regular_file() && e.path().extension() == ".sql") files.push_back(e.path());
  }
  // Directory order is unspecified; sorting applies the files by name, so a later one can build on
  // an earlier one.
  std::sort(files.begin(), files.end());
  // Recorded as scripts/schema.sh records what it applies: the service
  // starts only on a database whose record names every file.
  std::string recorded;
  for (const auto& f : files) {
    // Binary mode keeps the bytes unchanged, as the checksum is taken over them.
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string sql = ss.str();
    recorded += std::string(recorded.empty() ? "" : ",") + "('" + f.filename().string() + "', '" +
                Sha256Hex(sql) + "', UTC_TIMESTAMP())";
    // A blank file is still recorded above, but not sent, because the server answers an empty
    // query with an error.
    if (sql.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    auto applied = RunMulti(admin_, sql);
    if (!applied)
      throw std::runtime_error("test database: applying " + f.string() + ": " +
                               applied.error().message());
  }
  if (auto record = RunMulti(admin_, std::string(kSchemaRecord) + recorded); !record) {
    throw std::runtime_error("test database: recording the schema files: " +
                             record.error().message());
  }

  auto pool = db::Pool::Open(params_);
  if (!pool) throw std::runtime_error("test database: " + pool.error().message());
  pool_ = std::move(*pool);
}

TestDb::~TestDb() {
  // The pool's connections are closed before the database they use is dropped.
  pool_.reset();
  if (admin_) {
    std::string sql = "DROP DATABASE IF EXISTS `" + name_ + "`";
    (void)mysql_real_query(admin_, sql.data(), sql.size());
    mysql_close(admin_);
  }
}

core::Status TestDb::Exec(std::string_view sql) {
  // One MySQL connection cannot serve two threads at once.
  std::lock_guard lk(mu_);
  return RunMulti(admin_, sql);
}

core::Status TestDb::MustExec(std::string_view sql) {
  auto st = Exec(sql);
  // ADD_FAILURE does not end the test; a caller that cannot go on has to look at the returned
  // status.
  if (!st) ADD_FAILURE() << "SQL failed: " << st.error().message() << "\n  in: " << sql;
  return st;
}

std::vector<std::string> QueryLines(const std::string& sql) {
  std::vector<std::string> out;
  auto rows = TestDb::Get().pool().Query(sql);
  if (!rows) return {"<" + rows.error().message() + ">"};
  for (const auto& row : *rows) {
    std::optional<std::string> v;
    if (!row.Scan(v)) return {"<scan>"};
    out.push_back(v.value_or("NULL"));
  }
  return out;
}

// An error from QueryLines is a single line and passes through unchanged, while no rows at all
// give "<0 rows>".
std::string QueryValue(const std::string& sql) {
  auto lines = QueryLines(sql);
  return lines.size() == 1 ? lines.front() : "<" + std::to_string(lines.size()) + " rows>";
}

}  // namespace testsupport
