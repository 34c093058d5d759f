#include "database/privileges.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/db_fixture.h"

namespace database {
namespace {

using testsupport::QueryLines;
using testsupport::QueryValue;
using testsupport::TestDb;

// The list the build wrote from schema/ names every table the schema makes
// in the test database (but the record of the steps, which scripts/schema.sh
// makes), and nothing more: a table the list missed would go unchecked.
TEST(PrivilegesDb, TheReleaseTablesAreTheTablesTheSchemaMakes) {
  TestDb::Get();
  std::vector<std::string> listed(ReleaseTables().begin(), ReleaseTables().end());
  std::ranges::sort(listed);
  EXPECT_EQ(listed, QueryLines("SELECT TABLE_NAME FROM information_schema.TABLES WHERE "
                               "TABLE_SCHEMA = DATABASE() AND TABLE_NAME <> 'schema_files' "
                               "ORDER BY CAST(TABLE_NAME AS BINARY)"));
}

// The server decides what counts as a grant: on the database, on every
// database, through a role or PUBLIC, on the table. What it refuses is
// named table by table, the first refusal in its words; nothing of the
// statements asked about runs.
TEST(PrivilegesDb, GrantsCountWhereverTheyWereGiven) {
  auto& db = TestDb::Get();
  const std::string pid = std::to_string(getpid());
  const std::string user = "t_priv_" + pid, role = "t_priv_role_" + pid;
  const std::string to = " TO '" + user + "'@'localhost'";
  const std::string all = "SELECT, INSERT, UPDATE, DELETE";
  const std::string on_db = " ON " + db.name() + ".*";
  // Grants on each table of the release but those left out.
  const auto on_tables = [&](const std::string& privileges,
                             const std::vector<std::string_view>& left_out) {
    std::string sql = "DO 0";
    for (std::string_view t : ReleaseTables()) {
      if (std::ranges::find(left_out, t) != left_out.end()) continue;
      sql += "; GRANT " + privileges + " ON " + db.name() + "." + std::string(t) + to;
    }
    return sql;
  };
  std::string count = "SELECT 0";
  for (std::string_view t : ReleaseTables()) {
    count += " + (SELECT COUNT(*) FROM " + std::string(t) + ")";
  }
  const std::string rows = QueryValue(count);
  struct Case {
    const char* name;
    std::string grants, undo;
    std::vector<std::string> refused;  // "table: PRIVILEGE, ..."
  };
  const Case cases[] = {
      {"on the database", "GRANT " + all + on_db + to, "", {}},
      {"on every database", "GRANT " + all + " ON *.*" + to, "", {}},
      {"through a role",
       "CREATE ROLE " + role + "; GRANT " + all + on_db + " TO " + role + "; GRANT " + role + to +
           "; SET DEFAULT ROLE " + role + " FOR '" + user + "'@'localhost'",
       "DROP ROLE " + role,
       {}},
      {"through PUBLIC",
       "GRANT SELECT, UPDATE, DELETE" + on_db + to + "; " + on_tables("INSERT", {"transactions"}) +
           "; GRANT INSERT ON " + db.name() + ".transactions TO PUBLIC",
       "REVOKE INSERT ON " + db.name() + ".transactions FROM PUBLIC",
       {}},
      {"on the tables, some left out",
       on_tables("SELECT, INSERT, DELETE", {"wallet"}) + "; " +
           on_tables("UPDATE", {"gl", "wallet"}),
       "",
       {"gl: UPDATE", "wallet: SELECT, INSERT, UPDATE, DELETE", "schema_files: SELECT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.MustExec("CREATE OR REPLACE USER '" + user +
                            "'@'localhost' IDENTIFIED BY 'pw'; " + c.grants));
    db::ConnParams as_user = db.params();
    as_user.user = user;
    as_user.password = "pw";
    auto pool = db::Pool::Open(as_user);
    ASSERT_TRUE(pool);
    auto report = CheckPrivileges(**pool, ReleaseTables());
    if (!c.undo.empty()) db.MustExec(c.undo);
    ASSERT_TRUE(report) << report.error().message();
    std::vector<std::string> refused;
    for (const TableRefusal& r : report->refused) {
      std::string line = r.table + ":";
      for (size_t i = 0; i < r.privileges.size(); ++i) {
        line += (i == 0 ? " " : ", ") + std::string(r.privileges[i]);
      }
      refused.push_back(line);
    }
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(report->account, "'" + user + "'@'localhost'");
    EXPECT_EQ(report->database, db.name());
    if (!c.refused.empty()) {
      EXPECT_EQ(report->said, "Error 1142 (42000): UPDATE command denied to user '" + user +
                                  "'@'localhost' for table `" + db.name() + "`.`gl`");
    }
  }
  EXPECT_EQ(QueryValue(count), rows);
  db.MustExec("DROP USER '" + user + "'@'localhost'");
}

// A role the user holds but not as its default one takes no effect at
// log-in: the check names the first such role that grants everything
// refused, and no role that grants only part of it.
TEST(PrivilegesDb, ARoleNotTheDefaultThatGrantsWhatIsRefusedIsNamed) {
  auto& db = TestDb::Get();
  const std::string pid = std::to_string(getpid());
  const std::string user = "t_rolled_" + pid, empty = "t_role_a_" + pid,
                    granting = "t_role_b_" + pid;
  const std::string to = " TO '" + user + "'@'localhost'";
  const std::string on_db = " ON " + db.name() + ".*";
  struct Case {
    const char* name;
    std::string granted;  // the privileges of the second role
    std::string role;     // named
  };
  const Case cases[] = {
      {"every privilege", "SELECT, INSERT, UPDATE, DELETE", granting},
      {"some of them", "SELECT, UPDATE", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The user may read the record of the steps itself, so it may use the
    // database; roles sort before the one that grants.
    ASSERT_TRUE(db.MustExec(
        "CREATE OR REPLACE USER '" + user + "'@'localhost' IDENTIFIED BY 'pw'; GRANT SELECT ON " +
        db.name() + ".schema_files" + to + "; CREATE OR REPLACE ROLE " + empty +
        "; CREATE OR REPLACE ROLE " + granting + "; GRANT " + c.granted + on_db + " TO " +
        granting + "; GRANT " + empty + to + "; GRANT " + granting + to));
    db::ConnParams as_user = db.params();
    as_user.user = user;
    as_user.password = "pw";
    auto pool = db::Pool::Open(as_user);
    ASSERT_TRUE(pool);
    auto report = CheckPrivileges(**pool, ReleaseTables());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_FALSE(report->refused.empty());
    EXPECT_EQ(report->role, c.role);
  }
  db.MustExec("DROP USER '" + user + "'@'localhost'; DROP ROLE " + empty + "; DROP ROLE " +
              granting);
}

}  // namespace
}  // namespace database
