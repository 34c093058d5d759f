/*
 * Runs the system user and permission functions against the test database that TestDb::Get() hands
 * out. The tests seed portals under names of their own, add rows with raw SQL where a state is
 * needed that the seed helpers are not asked for (NULL columns, undigested passwords, users
 * without a portal row), and then compare what the functions return with literal values. Writes
 * are checked by reading the row back, either through GetSystemUser or with a direct query.
 * Several portal names are left unseeded on purpose, because their absence is the condition under
 * test.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/json_writer.h"
#include "database/perms.h"
#include "database/systemusers.h"
#include "support/db_fixture.h"
#include "support/seed.h"

namespace database {
namespace {

using testsupport::TestDb;

// Builds a user with distinct values in its fields, so that two swapped or dropped columns show up
// in the round trip. Token, FromIP, LastLogin and the groups stay unset, which lets the test see
// what a new row holds for the first three.
SystemUser FullUser(const std::string& portal, const std::string& login) {
  SystemUser u;
  u.Portal = portal;
  u.Login = login;
  u.Passwd = SystemUser::EncryptPass("pw");
  u.Name = "Full <User>";
  u.Phone1 = "111";
  u.Phone2 = "222";
  u.Sms1 = "333";
  u.Sms2 = "444";
  u.Email = "full@example.com";
  u.SystemRole = "CSR";
  u.SecLevel = 60;
  u.Active = true;
  u.EditData = true;
  u.Vendor = true;
  u.VendorNumber = "V7";
  u.VendorLimit = currency::Money(123456, "XCD");
  // A negative amount checks that the sign survives storage, next to the large positive
  // VendorLimit.
  u.SpecialLimit = currency::Money(-5, "XCD");
  u.BlockedAccounts = "A1,A2";
  u.StationIDList = "*";
  // Cut to whole seconds, as the test later expects the value read back to equal this one exactly;
  // a fraction lost in storage would break that.
  u.Created = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  return u;
}

// Follows one row through creation, reading, a partial update and a password change, reading it
// back after each write.
TEST(SystemUsers, CreateGetUpdateRoundTrip) {
  auto& t = TestDb::Get();
  testsupport::SeedPortal(t, "su_rt", "XCD");
  SystemUser u = FullUser("su_rt", "full");
  ASSERT_TRUE(CreateUser(t.pool(), u));

  auto got = GetSystemUser(t.pool(), "su_rt", "full");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Passwd, u.Passwd);
  EXPECT_EQ(got->Token, "");   // default of a new row
  EXPECT_EQ(got->FromIP, "");  // default of a new row
  EXPECT_EQ(got->Created, u.Created);
  EXPECT_TRUE(core::IsZeroTime(got->LastLogin));
  // Reads the column directly, since GetSystemUser does not return it and so cannot show that
  // CreateUser stored it.
  auto station = t.pool().QueryRow(
      "SELECT stationidlist FROM systemusers WHERE portal = 'su_rt' AND login = 'full'");
  ASSERT_TRUE(station);
  EXPECT_EQ(station->cell(0).text, "*");  // written on creation, never read back
  // The record read back has no station list, so it is cleared here before the two JSON forms are
  // compared.
  u.StationIDList.clear();
  core::JsonWriter a, b;
  got->WriteJson(a);
  u.WriteJson(b);
  EXPECT_EQ(a.str(), b.str());

  // Update: the listed columns change, the others stay; an absent limit is written as 0.
  got->Name = "Renamed";
  got->Email = "";
  got->Active = false;
  got->SystemRole = "Banker";
  // The portal was seeded with XCD, so the limit removed here is expected back as Money(0, "XCD")
  // and not as an absent value.
  got->VendorLimit.reset();
  got->SpecialLimit = currency::Money(99, "XCD");
  got->SecLevel = 1;         // not written by UpdateUser
  got->VendorNumber = "V9";  // not written by UpdateUser
  ASSERT_TRUE(UpdateUser(t.pool(), *got));
  auto after = GetSystemUser(t.pool(), "su_rt", "full");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Name, "Renamed");
  EXPECT_EQ(after->Email, "");
  EXPECT_FALSE(after->Active);
  EXPECT_EQ(after->SystemRole, "Banker");
  EXPECT_EQ(after->VendorLimit, currency::Money(0, "XCD"));
  EXPECT_EQ(after->SpecialLimit, currency::Money(99, "XCD"));
  // 60 and V7 are the values from FullUser; the 1 and V9 set on the record before the update must
  // not have reached the row.
  EXPECT_EQ(after->SecLevel, 60);
  EXPECT_EQ(after->VendorNumber, "V7");

  // Matching no row is no error.
  SystemUser ghost = FullUser("su_rt", "ghost");
  EXPECT_TRUE(UpdateUser(t.pool(), ghost));

  // Takes the plain password and stores its digest, as the comparison with EncryptPass below
  // shows. The user record only tells which row to change.
  ASSERT_TRUE(UpdateUserPasswd(t.pool(), *after, "new secret"));
  auto pw = GetSystemUser(t.pool(), "su_rt", "full");
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->Passwd, SystemUser::EncryptPass("new secret"));
}

// Covers how NULL columns are read, which message each failed lookup gives, and the built-in
// "system" user. The currency is seeded in lower case so that the expected "JMD" also proves the
// upper-casing.
TEST(SystemUsers, NullRulesAndErrors) {
  auto& t = TestDb::Get();
  testsupport::SeedPortal(t, "su_null", "jmd");
  // Names the nullable columns and sets them to NULL explicitly, so that the column defaults
  // cannot hide how a NULL is read.
  t.MustExec(
      "INSERT INTO systemusers (portal, login, passwd, name, systemrole, seclevel, active, "
      "editdata, vendor, "
      "vendornumber, lastlogin, created, lastmod, group1, group2, group3, vendorlimit, "
      "speciallimit, phone1, phone2, "
      "sms1, sms2, email, blockedaccounts) VALUES ('su_null', 'nulls', 'x', 'N', 'CSR', 60, 1, 0, "
      "0, '', NULL, NULL, "
      "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  // No portal row is seeded for su_noportal, so the user row exists while the lookup of its portal
  // fails.
  t.MustExec(
      "INSERT INTO systemusers (portal, login, passwd, name) VALUES ('su_noportal', 'orphan', 'x', "
      "'O')");

  auto u = GetSystemUser(t.pool(), "su_null", "nulls");
  ASSERT_TRUE(u) << u.error().message();
  // A NULL limit becomes zero in the portal's currency, the same result that UpdateUser followed
  // by a read gives for an absent one.
  EXPECT_EQ(u->VendorLimit, currency::Money(0, "JMD"));
  EXPECT_EQ(u->SpecialLimit, currency::Money(0, "JMD"));
  for (const std::string* s : {&u->Phone1, &u->Phone2, &u->Sms1, &u->Sms2, &u->Email, &u->Group1,
                               &u->Group2, &u->Group3, &u->BlockedAccounts}) {
    EXPECT_EQ(*s, "");
  }
  EXPECT_TRUE(core::IsZeroTime(u->Created));

  struct Case {
    std::string portal, login, err;
  };
  // An unknown login and a login that exists under another portal give the same message. The
  // orphan's message differs because its user row is found and only the portal read after it
  // fails.
  const Case cases[] = {
      {"su_null", "", "no user login provided"},
      {"su_null", "nobody", "invalid credentials given"},
      {"su_other", "nulls", "invalid credentials given"},
      {"su_noportal", "orphan", "failed to parse portal information: sql: no rows in result set"},
  };
  for (const auto& c : cases) {
    auto r = GetSystemUser(t.pool(), c.portal, c.login);
    ASSERT_FALSE(r) << c.login;
    EXPECT_EQ(r.error().message(), c.err);
  }

  // "system" is never read from the table, whatever the portal.
  auto sys = GetSystemUser(t.pool(), "no such portal", "system");
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->Login, "system");
  EXPECT_EQ(sys->Portal, "no such portal");
  // No portal row exists for this name, yet the call succeeds: the record is made up with level
  // 99, is not active and has its vendor limit unset instead of zero.
  EXPECT_EQ(sys->SecLevel, 99);
  EXPECT_FALSE(sys->Active);
  EXPECT_FALSE(sys->VendorLimit);
}

// SearchUser gets no portal, so the tests check both whether a login with a password or token
// matches and which portal the match comes from.
TEST(SystemUsers, SearchUser) {
  auto& t = TestDb::Get();
  testsupport::SeedPortal(t, "su_s1");
  testsupport::SeedPortal(t, "su_s2");
  const std::string digest = SystemUser::EncryptPass("Secret");
  testsupport::SeedUser(t, "su_s1", "digested", "Secret", "Tok-1");
  // Each row isolates one condition: a password stored undigested, an empty token, an empty
  // password, the digest of an empty password, an inactive user, and a user of the second portal.
  t.MustExec(
      "INSERT INTO systemusers (portal, login, passwd, token, name, active) VALUES "
      "('su_s1', 'plain', 'Plain:pw', '', 'P', 1), "
      "('su_s1', 'notoken', SHA1('pw'), '', 'N', 1), "
      "('su_s1', 'nopass', '', 'Tok-2', 'E', 1), "
      "('su_s1', 'emptydigest', SHA1(''), 'Tok-3', 'E', 1), "
      "('su_s1', 'sleeper', SHA1('pw'), 'Tok-4', 'S', 0), "
      "('su_s2', 'twice', SHA1('two'), '', 'T', 1)");

  struct Case {
    std::string login, password, token, portal;  // portal empty: not found
  };
  // An empty password or token must count as not given. Otherwise "notoken" with two empty strings
  // would match its empty stored token, and "emptydigest" with a wrong token would match through
  // SHA1('').
  const Case cases[] = {
      {"digested", "Secret", "", "su_s1"},
      {"digested", "secret", "", ""},  // case-sensitive
      {"digested", digest, "", ""},    // the stored digest is not a password
      {"digested", "", "Tok-1", "su_s1"},
      {"nopass", "", "Tok-1", ""},  // the token just matched is another user's
      {"digested", "", "tok-1", ""},
      {"digested", "", "Tok-", ""},
      {"digested", "Tok-1", "", ""},       // a token is not a password
      {"plain", "Plain:pw", "", "su_s1"},  // stored undigested
      {"plain", "plain:pw", "", ""},
      {"notoken", "wrong", "", ""},
      {"notoken", "", "", ""},
      {"nopass", "", "wrong", ""},
      {"nopass", "", "Tok-2", "su_s1"},
      {"emptydigest", "", "wrong", ""},
      {"emptydigest", "", "Tok-3", "su_s1"},
      {"sleeper", "pw", "", ""},  // inactive
      {"sleeper", "", "Tok-4", ""},
      {"twice", "two", "", "su_s2"},
      {"", "Secret", "", ""},
      {"nobody", "pw", "", ""},
  };
  for (const auto& c : cases) {
    auto r = SearchUser(t.pool(), c.login, c.password, c.token);
    if (c.portal.empty()) {
      ASSERT_FALSE(r) << c.login << "/" << c.password << "/" << c.token;
      // Wrong password, wrong token, inactive user and unknown login share this message, so a
      // caller cannot tell from it which part failed.
      EXPECT_EQ(r.error().message(), "no such system user found");
    } else {
      ASSERT_TRUE(r) << c.login << ": " << r.error().message();
      EXPECT_EQ(r->Portal, c.portal);
      EXPECT_EQ(r->Login, c.login);
    }
  }

  // One read gives the record that the user's own read gives (limits in the
  // portal's currency) and its portal's row; a user whose portal has no row
  // is not found, as the portal's read fails.
  auto found = SearchUser(t.pool(), "digested", "", "Tok-1");
  auto direct = GetSystemUser(t.pool(), "su_s1", "digested");
  ASSERT_TRUE(found && direct);
  core::JsonWriter a, b;
  found->WriteJson(a);
  direct->WriteJson(b);
  EXPECT_EQ(a.Take(), b.Take());
  // PortalUniq comes from the portal's row, so a nonzero value shows that this row was read too.
  EXPECT_NE(found->PortalUniq, 0);
  // The password is right and the user active, so the only thing left to fail is the portal
  // su_gone, which has no row.
  t.MustExec(
      "INSERT INTO systemusers (portal, login, passwd, token, name, active) VALUES "
      "('su_gone', 'orphan', SHA1('pw'), '', 'O', 1)");
  auto orphan = SearchUser(t.pool(), "orphan", "pw", "");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(),
            "failed to parse portal information: sql: no rows in result set");
}

// Checks the count of valid users and the token lookup, which treat a missing user differently:
// the count succeeds with 0, while the token read fails with a no-rows error.
TEST(SystemUsers, CountAndToken) {
  auto& t = TestDb::Get();
  testsupport::SeedPortal(t, "su_ct");
  testsupport::SeedUser(t, "su_ct", "u1", "pw", "T-1");
  // An inactive user, which the count must leave out: "off" is expected to give 0 although its row
  // exists.
  t.MustExec(
      "INSERT INTO systemusers (portal, login, passwd, name, active) VALUES ('su_ct', 'off', 'x', "
      "'O', 0)");

  struct Case {
    std::string portal, login;
    int64_t count;
  };
  for (const auto& c :
       {Case{"su_ct", "u1", 1}, Case{"su_ct", "off", 0}, Case{"su_other", "u1", 0}}) {
    auto n = CheckValidSystemUser(t.pool(), c.portal, c.login);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.count) << c.login;
  }
  auto tok = GetAPIToken(t.pool(), "su_ct", "u1");
  ASSERT_TRUE(tok);
  EXPECT_EQ(*tok, "T-1");
  auto none = GetAPIToken(t.pool(), "su_ct", "ghost");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "sql: no rows in result set");
}

// Separates two questions: CheckUserPerms looks at grants alone, while GetUserPermissions also
// needs an active definition in perms.
TEST(Perms, ChecksListsAndGrants) {
  auto& t = TestDb::Get();
  testsupport::SeedPortal(t, "pm_a");
  testsupport::SeedUser(t, "pm_a", "u", "pw", "", {"pm_one", "pm_two"});
  // A grant whose permission has no row in perms; the check accepts it and the list omits it.
  t.MustExec("INSERT INTO userperms (portal, login, perm) VALUES ('pm_a', 'u', 'pm_undefined')");
  t.MustExec(
      "INSERT INTO perms (cat, subcat, perm, description, longdesc, active) "
      "VALUES ('c', 's', 'pm_off', 'd', 'l', 0)");
  t.MustExec("INSERT INTO userperms (portal, login, perm) VALUES ('pm_a', 'u', 'pm_off')");
  auto user = GetSystemUser(t.pool(), "pm_a", "u");
  ASSERT_TRUE(user);
  // Same login under another portal, so a check that matched on the login alone would wrongly find
  // pm_one.
  SystemUser other = *user;
  other.Portal = "pm_b";
  SystemUser system;
  system.Login = "system";
  // A stored user of a portal that happens to be named "system" is an
  // ordinary user: only its own grants count.
  testsupport::SeedUser(t, "pm_a", "system", "pw", "", {"pm_one"});
  auto stored_system = GetSystemUser(t.pool(), "pm_a", "system");
  ASSERT_TRUE(stored_system);

  struct Case {
    // Points at the users declared above, which outlive the table, so no records are copied.
    const SystemUser* user;
    std::string perm;
    bool want;
  };
  const Case cases[] = {
      {&*user, "pm_one", true},
      {&*user, "pm_undefined", true},  // granted without a definition
      {&*user, "PM_ONE", false},
      {&*user, "pm_three", false},
      // The table answers for grants only: the built-in caller's rights are
      // decided above it, by the access rules.
      {&other, "pm_one", false},
      {&system, "anything at all", false},
      {&*stored_system, "pm_one", true},
      {&*stored_system, "anything at all", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckUserPerms(t.pool(), *c.user, c.perm), c.want) << c.perm;

  auto list = GetUserPermissions(t.pool(), *user);
  ASSERT_TRUE(list);
  // The user holds four grants at this point: pm_one, pm_two, pm_undefined and pm_off.
  ASSERT_EQ(list->size(), 2u);  // the undefined and inactive grants are left out
  EXPECT_EQ((*list)[0].Name, "pm_one");
  EXPECT_EQ((*list)[1].Name, "pm_two");

  // The row for pm_off exists but is inactive, and GetPerm reports it just like a missing one.
  auto missing = GetPerm(t.pool(), "pm_off");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "sql: no rows in result set");

  // Granting twice leaves one row; removing what is not held is no error.
  ASSERT_TRUE(AddPermToUser(t.pool(), *user, "pm_three"));
  ASSERT_TRUE(AddPermToUser(t.pool(), *user, "pm_three"));
  // Counts the rows directly, because CheckUserPerms would answer true for one row and for two
  // alike.
  auto rows = t.pool().QueryRow(
      "SELECT COUNT(*) FROM userperms WHERE portal = 'pm_a' AND login = 'u' AND perm = ?",
      {"pm_three"});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->cell(0).i, 1);
  ASSERT_TRUE(RemovePermFromUser(t.pool(), *user, "pm_three"));
  ASSERT_TRUE(RemovePermFromUser(t.pool(), *user, "pm_three"));
  EXPECT_FALSE(CheckUserPerms(t.pool(), *user, "pm_three"));
}

}  // namespace
}  // namespace database
