/*
 * Runs GetPermList and UpdateUserPerms against the test database and compares the returned value,
 * the userperms rows and the "permchange" notes with what each case expects. Rows and notes are
 * read back with plain SQL, independent of the functions under test. All users live in portal "pu"
 * and each table case has its own login, so grants and notes of one case cannot show up in
 * another.
 */
#include <gtest/gtest.h>

#include <memory>

#include "core/context.h"
#include "core/json_writer.h"
#include "database/systemusers.h"
#include "support/db_fixture.h"
#include "support/seed.h"
#include "systemusers/perms.h"

namespace systemusers {
namespace {

using testsupport::TestDb;

// The caller is "boss", a login different from the changed users', so a note that named the wrong
// one of the two would be noticed.
core::Context CallerContext() {
  auto caller = std::make_shared<database::SystemUser>();
  caller->Portal = "pu";
  caller->Login = "boss";
  core::Context ctx;
  ctx.user = caller;
  return ctx;
}

std::vector<std::string> Names(const database::Perms& perms) {
  std::vector<std::string> out;
  for (const auto& p : perms) out.push_back(p.Name);
  return out;
}

// Sorted by uniq, so that the comparison with a fixed list does not depend on the order in which
// the server returns rows.
std::vector<std::string> Granted(const std::string& login) {
  auto rows = TestDb::Get().pool().Query(
      "SELECT perm FROM userperms WHERE portal = 'pu' AND login = ? ORDER BY uniq", {login});
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. A failed query is reported and yields an empty list.
  EXPECT_TRUE(rows);
  std::vector<std::string> out;
  if (rows) {
    for (const auto& r : *rows) out.emplace_back(r.cell(0).text);
  }
  return out;
}

// The "permchange" notes of a user: "login|description" each.
std::vector<std::string> Notes(const std::string& login) {
  auto rows = TestDb::Get().pool().Query(
      "SELECT login, description FROM life WHERE portal = 'pu' AND account = ? AND lifeevent = "
      "'permchange' "
      "ORDER BY uniq",
      {login});
  EXPECT_TRUE(rows);
  std::vector<std::string> out;
  if (rows) {
    // The same "|" separates the login from the description and the names within it:
    // "boss|config|passwd" is the login "boss" and the description "config|passwd".
    for (const auto& r : *rows)
      out.push_back(std::string(r.cell(0).text) + "|" + std::string(r.cell(1).text));
  }
  return out;
}

// The failing cases put a change that works before one that fails, so a missing rollback would
// show as a leftover or lost row.
TEST(UserPerms, UpdateAppliesAllOrNothing) {
  auto& t = TestDb::Get();
  testsupport::SeedPortal(t, "pu");
  testsupport::SeedUser(t, "pu", "definer", "pw", "", {"config", "passwd"});  // defines both
  const std::string too_long(100, 'x');  // longer than the perm column: the insert fails

  struct Case {
    std::string name;
    std::vector<std::string> before;  // granted (and defined) first
    std::vector<Perm> changes;
    std::string err;                 // empty: success
    std::vector<std::string> after;  // userperms rows afterwards
    std::vector<std::string> notes;  // permchange notes afterwards
  };
  // Adding a held permission leaves one row, and removing one not held succeeds. A call that
  // changes nothing still writes a note: the empty list on a user with "passwd" gives
  // "boss|passwd".
  const Case cases[] = {
      {"first grants",
       {},
       {{"config", "add"}, {"passwd", "add"}},
       "",
       {"config", "passwd"},
       {"boss|config|passwd"}},
      {"add held and remove unheld",
       {"config"},
       {{"config", "add"}, {"viewunit", "remove"}},
       "",
       {"config"},
       {"boss|config"}},
      {"unknown action", {"config"}, {{"passwd", "grant"}}, "", {"config"}, {"boss|config"}},
      {"empty list", {"passwd"}, {}, "", {"passwd"}, {"boss|passwd"}},
      {"second add fails",
       {},
       {{"config", "add"}, {too_long, "add"}},
       "failed to update user perms: ",
       {},
       {}},
      {"remove undone",
       {"config", "passwd"},
       {{"config", "remove"}, {too_long, "add"}},
       "failed to update user perms: ",
       {"config", "passwd"},
       {}},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string login = "pu_user" + std::to_string(i++);
    testsupport::SeedUser(t, "pu", login, "pw", "", c.before);
    auto got = UpdateUserPerms(CallerContext(), t.pool(), NewUserPerms{"pu", login, "", c.changes});
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->Role, "SysAdmin") << c.name;
      EXPECT_EQ(Names(got->Perms), c.after) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // rfind from position 0 tests for a prefix; what follows it is the database's own text.
      EXPECT_EQ(got.error().message().rfind(c.err, 0), 0u) << got.error().message();
    }
    // Checked after success and failure alike: a failed call must leave the rows as seeded and no
    // note.
    EXPECT_EQ(Granted(login), c.after) << c.name;
    EXPECT_EQ(Notes(login), c.notes) << c.name;
  }
}

TEST(UserPerms, UnknownUser) {
  auto& t = TestDb::Get();
  testsupport::SeedPortal(t, "pu");
  auto upd = UpdateUserPerms(CallerContext(), t.pool(),
                             NewUserPerms{"pu", "nobody", "", {{"config", "add"}}});
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().message(), "failed to get user information: invalid credentials given");
  // A refused update must not leave a grant for a login that has no user.
  EXPECT_TRUE(Granted("nobody").empty());

  auto list = GetPermList(CallerContext(), t.pool(), "pu", "nobody");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "failed to lookup user information: invalid credentials given");
}

TEST(UserPerms, GetPermListAndJson) {
  auto& t = TestDb::Get();
  testsupport::SeedPortal(t, "pu");
  testsupport::SeedUser(t, "pu", "lister", "pw", "", {"config"});
  testsupport::SeedUser(t, "pu", "bare", "pw", "");
  auto list = GetPermList(CallerContext(), t.pool(), "pu", "lister");
  ASSERT_TRUE(list) << list.error().message();
  core::JsonWriter w;
  list->WriteJson(w);
  EXPECT_EQ(
      w.str(),
      R"({"role":"SysAdmin","perms":[{"category":"test","sub_category":"test","name":"config",)"
      R"("description":"Permission config"}]})");

  // A user without grants gets null for "perms", not an empty array.
  auto bare = GetPermList(CallerContext(), t.pool(), "pu", "bare");
  ASSERT_TRUE(bare);
  core::JsonWriter w2;
  bare->WriteJson(w2);
  EXPECT_EQ(w2.str(), R"({"role":"SysAdmin","perms":null})");
}

}  // namespace
}  // namespace systemusers
