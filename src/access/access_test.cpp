// The access rules, one table of (caller, target, operation) and the outcome.
#include "access/access.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/money.h"

namespace access_rules {
namespace {

// Users and grants held in memory, as the store would give them.
class TableFacts final : public Facts {
 public:
  // Stores a user and its grants under (portal, login), so the same login in two portals gives two
  // separate entries. Adding the same pair again replaces both the user and its grants.
  void Add(database::SystemUser u, std::set<std::string> grants) {
    grants_[{u.Portal, u.Login}] = std::move(grants);
    // This has to come after the grants line, which still reads u. The key here is copied out of u
    // before the assignment takes its contents, because std::move by itself moves nothing.
    users_[{u.Portal, u.Login}] = std::move(u);
  }
  // A user that was never added holds nothing, which is the same answer as one added with an empty
  // set. There is no special case for the system caller, so whatever it may do must come from the
  // rules and not from this table.
  bool Granted(const database::SystemUser& user, std::string_view perm) override {
    auto it = grants_.find({user.Portal, user.Login});
    return it != grants_.end() && it->second.contains(std::string(perm));
  }
  // Returns a copy of the stored row, or a kNoRows failure when the pair is unknown. The "ghost"
  // row of the rules table relies on that failure turning into a plain profile refusal.
  core::Result<database::SystemUser> StoredUser(std::string_view portal,
                                                std::string_view login) override {
    auto it = users_.find({std::string(portal), std::string(login)});
    if (it == users_.end())
      return core::Fail(core::ErrorKind::kNoRows, "invalid credentials given");
    return it->second;
  }

 private:
  using Key = std::pair<std::string, std::string>;
  std::map<Key, database::SystemUser> users_;
  std::map<Key, std::set<std::string>> grants_;
};

// Builds a user with only the fields the rules tables vary. The defaults give a caller with no
// role, no vendor flag and no vendor number; security level and limits stay unset until a test
// assigns them.
database::SystemUser User(std::string portal, std::string login, std::string role = "",
                          bool vendor = false, std::string vendor_number = "") {
  database::SystemUser u;
  u.Portal = std::move(portal);
  u.Login = std::move(login);
  u.SystemRole = std::move(role);
  u.Vendor = vendor;
  u.VendorNumber = std::move(vendor_number);
  return u;
}

// These constants are compared with what Outcome returns, so the "400/201 " style prefixes must
// match the ones written there. The text after the prefix is the rule's own refusal text, checked
// to the letter.
constexpr const char* kOK = "allowed";
constexpr const char* kProfile =
    "400/201 user does not have the required permissions to update profile information";
constexpr const char* kNoPassword =
    "400/201 user does not have the required permissions to update user password";
constexpr const char* kNoUnits = "400/300 not authorized to do this";
constexpr const char* kNoToken = "400/201 insufficient perms to change user API token";

// Flattens a decision into one string, so a single comparison checks the kind of refusal, its text
// and the escalation together. A kBadParam refusal with escalation "sysadduser" ends in "
// [sysadduser]"; without an escalation the brackets are left out.
std::string Outcome(const Decision& d) {
  switch (d.refusal) {
    case Refusal::kNone:
      return kOK;
    case Refusal::kNotAuthorized:
      return "401/101 " + d.text;
    case Refusal::kBadParam:
      return "400/201 " + d.text + (d.escalation.empty() ? "" : " [" + d.escalation + "]");
    case Refusal::kNotPermitted:
      return "400/300 " + d.text;
  }
  // Reached only by a refusal value outside the cases above. No expected outcome equals "?", so
  // such a row fails with its name.
  return "?";
}

// Selects which rule function a row calls; the switch in the loop below pairs each value with its
// call.
enum class Op { kPortal, kUnits, kToken, kCreate, kUpdate, kPassword, kPerms };

// Runs each row through one rule function against the same facts. The callers are chosen in
// near-identical pairs, so a refusal can be pinned on the one thing that differs: a grant, the
// vendor flag, the portal or the vendor number.
TEST(Access, Rules) {
  TableFacts facts;
  // Deliberately not added to the facts: what this caller is allowed below cannot come from a
  // stored grant.
  const auto system = SystemCaller("tok");
  const auto stored_system = User("system", "system");  // a stored user of a portal named "system"
  // Its empty portal equals the empty portal asked for in the table, and it must still be refused.
  // Matching portals alone are therefore not enough.
  const auto nameless = User("", "");
  const auto clerk = User("p1", "clerk", "CSR");
  const auto bare = User("p1", "bare", "CSR");  // holds nothing
  const auto admin = User("p1", "admin", "SysAdmin");
  const auto mgr = User("p1", "mgr", "ComMGR");
  // Holds the grants that let admin through, and more, so its refusals below come from the vendor
  // flag and not from a missing permission.
  const auto vendor_mgr = User("p1", "vmgr", "ComMGR", true);
  const auto vadm = User("p1", "vadm", "VENDORADM", false, "V1");
  // Same role, portal and vendor number as vadm. Only the missing grants can explain a different
  // outcome.
  const auto vadm_bare = User("p1", "vadm0", "VENDORADM", false, "V1");
  // With viewunit granted, the refusal for the units of "p1" can only be due to the portal.
  facts.Add(stored_system, {"viewunit"});
  facts.Add(clerk, {"config", "passwd", "viewunit"});
  facts.Add(bare, {});
  // Lacks config and passwd on purpose: managing others does not imply changing its own profile,
  // as the "own profile without config" row shows.
  facts.Add(admin, {"mgvendor", "sysadduser"});
  facts.Add(mgr, {"config"});
  facts.Add(vendor_mgr, {"mgvendor", "sysadduser", "selfmgvend", "config"});
  facts.Add(vadm, {"selfmgvend", "vendadduse", "config"});
  facts.Add(vadm_bare, {});
  facts.Add(User("p1", "member", "VENDOR", true, "V1"), {});
  facts.Add(User("p1", "outsider", "VENDOR", true, "V2"), {});
  // Shares its login with the clerk of "p1", so a token check that compared logins without portals
  // would wrongly allow the row for "p2".
  facts.Add(User("p2", "clerk", "CSR"), {});

  struct Case {
    const char* name;
    // Points at one of the local users above, which outlive the table.
    const database::SystemUser* caller;
    Op op;
    // Not passed on for kCreate; CreateUser gets only the caller and the vendor number.
    const char* portal;
    const char* login;  // the target user; the vendor number for kCreate
    // Read only for kPerms. The clerk holds config, passwd and viewunit, so {"config",
    // "sysadduser"} is refused naming sysadduser, while {"config", "passwd"} passes.
    std::vector<std::string> added;
    std::string want;
  };
  // clang-format off
  const Case cases[] = {
      // Tenant isolation.
      {"system uses any portal", &system, Op::kPortal, "p2", "", {}, kOK},
      {"system uses even an empty portal", &system, Op::kPortal, "", "", {}, kOK},
      {"own portal", &clerk, Op::kPortal, "p1", "", {}, kOK},
      {"another portal", &clerk, Op::kPortal, "p2", "", {},
       "401/101 user clerk not authorized to use this method"},
      {"an empty portal", &clerk, Op::kPortal, "", "", {},
       "401/101 user clerk not authorized to use this method"},
      {"a stored user named system keeps to its portal", &stored_system, Op::kPortal, "p1", "", {},
       "401/101 user system not authorized to use this method"},
      {"the stored system user's own portal", &stored_system, Op::kPortal, "system", "", {}, kOK},
      {"a caller without login uses none", &nameless, Op::kPortal, "", "", {},
       "401/101 user  not authorized to use this method"},
      // The customer units view.
      {"units with viewunit", &clerk, Op::kUnits, "p1", "", {}, kOK},
      {"units of another portal", &clerk, Op::kUnits, "p2", "", {}, kNoUnits},
      {"units without viewunit", &bare, Op::kUnits, "p1", "", {}, kNoUnits},
      {"system holds viewunit", &system, Op::kUnits, "p2", "", {}, kOK},
      {"stored system user: own grant, own portal only", &stored_system, Op::kUnits, "p1", "", {},
       kNoUnits},
      // Tokens.
      {"own token", &bare, Op::kToken, "p1", "bare", {}, kOK},
      {"same login in another portal", &clerk, Op::kToken, "p2", "clerk", {}, kNoToken},
      {"another user's token", &clerk, Op::kToken, "p1", "bare", {}, kNoToken},
      {"another user's token with sysadduser", &admin, Op::kToken, "p1", "bare", {}, kOK},
      {"system reads any token", &system, Op::kToken, "p2", "clerk", {}, kOK},
      {"stored system user has no such right", &stored_system, Op::kToken, "p1", "bare", {},
       kNoToken},
      // Creation.
      {"manager with sysadduser", &admin, Op::kCreate, "p1", "V9", {}, kOK},
      {"manager without sysadduser", &mgr, Op::kCreate, "p1", "", {}, kProfile},
      {"manager with the vendor flag", &vendor_mgr, Op::kCreate, "p1", "", {}, kProfile},
      {"vendor admin, own group", &vadm, Op::kCreate, "p1", "V1", {}, kOK},
      {"vendor admin, other group", &vadm, Op::kCreate, "p1", "V2", {}, kProfile},
      {"vendor admin without vendadduse", &vadm_bare, Op::kCreate, "p1", "V1", {}, kProfile},
      {"system has no role to create with", &system, Op::kCreate, "p1", "", {}, kProfile},
      // Profile updates.
      {"own profile with config", &clerk, Op::kUpdate, "p1", "clerk", {}, kOK},
      {"own profile without config", &admin, Op::kUpdate, "p1", "admin", {}, kProfile},
      {"manager with mgvendor", &admin, Op::kUpdate, "p1", "clerk", {}, kOK},
      {"manager without mgvendor", &mgr, Op::kUpdate, "p1", "clerk", {}, kProfile},
      {"manager with the vendor flag", &vendor_mgr, Op::kUpdate, "p1", "member", {}, kProfile},
      {"vendor admin, member of its group", &vadm, Op::kUpdate, "p1", "member", {}, kOK},
      {"vendor admin, other group", &vadm, Op::kUpdate, "p1", "outsider", {}, kProfile},
      {"vendor admin, user that does not exist", &vadm, Op::kUpdate, "p1", "ghost", {}, kProfile},
      {"vendor admin without selfmgvend", &vadm_bare, Op::kUpdate, "p1", "member", {}, kProfile},
      {"ordinary user, another user", &clerk, Op::kUpdate, "p1", "bare", {}, kProfile},
      {"system has no role to update with", &system, Op::kUpdate, "p1", "clerk", {}, kProfile},
      // Passwords.
      {"own password with passwd", &clerk, Op::kPassword, "p1", "clerk", {}, kOK},
      {"own password without passwd", &vadm, Op::kPassword, "p1", "vadm", {}, kNoPassword},
      {"manager sets another's password", &admin, Op::kPassword, "p1", "clerk", {}, kOK},
      {"vendor admin, other group", &vadm, Op::kPassword, "p1", "outsider", {}, kNoPassword},
      // Permissions.
      {"own permissions: keep or drop held ones", &clerk, Op::kPerms, "p1", "clerk",
       {"config", "passwd"}, kOK},
      {"own permissions: add one not held", &clerk, Op::kPerms, "p1", "clerk",
       {"config", "sysadduser"}, std::string(kProfile) + " [sysadduser]"},
      {"own permissions without config", &admin, Op::kPerms, "p1", "admin", {}, kProfile},
      {"manager adds to another", &admin, Op::kPerms, "p1", "clerk", {"sysadduser"}, kOK},
      {"vendor admin adds to its member", &vadm, Op::kPerms, "p1", "member", {"anything"}, kOK},
      {"vendor admin, other group", &vadm, Op::kPerms, "p1", "outsider", {}, kProfile},
  };
  // clang-format on
  for (const auto& c : cases) {
    const auto& caller = *c.caller;
    Decision d;
    switch (c.op) {
      case Op::kPortal:
        // Takes no facts: the answer depends on the caller and the portal alone.
        d = UsePortal(caller, c.portal);
        break;
      case Op::kUnits:
        d = ViewCustomerUnits(facts, caller, c.portal);
        break;
      case Op::kToken:
        d = UseToken(facts, caller, c.portal, c.login);
        break;
      case Op::kCreate:
        // The login column carries the new user's vendor number here, for example "V1" for vadm's
        // own group and "V2" for another.
        d = CreateUser(facts, caller, c.login);
        break;
      case Op::kUpdate:
        d = UpdateUser(facts, caller, c.portal, c.login);
        break;
      case Op::kPassword:
        d = SetPassword(facts, caller, c.portal, c.login);
        break;
      case Op::kPerms:
        d = SetPerms(facts, caller, c.portal, c.login, c.added);
        break;
    }
    // EXPECT rather than ASSERT lets the remaining rows run after a failure; the row's name tells
    // them apart in the output.
    EXPECT_EQ(Outcome(d), c.want) << c.name;
  }
}

// Separates the built-in caller from stored users that look like it: one with the login "system",
// one from a portal named "system", one differing in case and one with no names at all.
TEST(Access, WhoIsSystem) {
  TableFacts facts;
  const auto system = SystemCaller("tok");
  EXPECT_EQ(system.Login, "system");
  EXPECT_EQ(system.Name, "Vantu System User");
  EXPECT_EQ(system.Token, "tok");
  EXPECT_TRUE(system.Portal.empty());

  // Has the built-in caller's login but a portal of its own, and a single grant to tell its rights
  // from the built-in caller's.
  const auto stored = User("p1", "system");
  facts.Add(stored, {"pm_one"});
  struct Case {
    database::SystemUser user;
    bool is_system;
    // No value means the caller is not bound to a portal. An empty string is different: it is the
    // scope of a user whose portal is empty, and must not be taken for unlimited.
    std::optional<std::string> scope;
  };
  const Case cases[] = {
      {system, true, std::nullopt},
      {stored, false, "p1"},
      {User("system", "system"), false, "system"},
      {User("p1", "System"), false, "p1"},
      {User("", ""), false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSystem(c.user), c.is_system) << c.user.Portal << "/" << c.user.Login;
    EXPECT_EQ(ScopeOf(c.user).portal, c.scope) << c.user.Portal << "/" << c.user.Login;
  }
  // The built-in caller holds every permission, a name no store knows
  // included; a stored user named "system" holds its own grants only.
  EXPECT_TRUE(Holds(facts, system, "anything at all"));
  EXPECT_TRUE(Holds(facts, stored, "pm_one"));
  EXPECT_FALSE(Holds(facts, stored, "anything at all"));
  // Rows of another portal: only the built-in caller reaches them.
  EXPECT_TRUE(RowInPortal(system, "p1", "p2"));
  EXPECT_TRUE(RowInPortal(stored, "p1", "p1"));
  EXPECT_FALSE(RowInPortal(stored, "p1", "p2"));
  // Judges the login text alone and is case-sensitive. It is also true for the login of the stored
  // user above, for which IsSystem is false, so it cannot stand in for IsSystem.
  EXPECT_TRUE(IsSystemLogin("system"));
  EXPECT_FALSE(IsSystemLogin("System"));
}

// Checks that users cannot change the guarded fields of their own record, while the same change by
// someone else passes this check.
TEST(Access, OwnGuardedFields) {
  auto stored = User("p1", "clerk", "CSR", false, "V1");
  stored.SecLevel = 60;
  stored.Active = true;
  stored.VendorLimit = currency::Money(1000, "USD");
  // The amount matters for the cases below: 500 USD to 500 EUR changes only the currency and must
  // still count as a change, as must removing the limit.
  stored.SpecialLimit = currency::Money(500, "USD");
  stored.Name = "Old";

  using Change = void (*)(database::SystemUser&);
  struct Case {
    // Must equal the escalation text the rule reports, since it is compared with it directly.
    const char* field;
    Change change;
  };
  // Each row alters a single guarded field, so the field named in the refusal is unambiguous.
  const Case cases[] = {
      {"role", [](database::SystemUser& u) { u.SystemRole = "SysAdmin"; }},
      {"security level", [](database::SystemUser& u) { u.SecLevel = 99; }},
      {"active flag", [](database::SystemUser& u) { u.Active = false; }},
      {"vendor flag", [](database::SystemUser& u) { u.Vendor = true; }},
      {"vendor number", [](database::SystemUser& u) { u.VendorNumber = "V2"; }},
      {"vendor limit",
       [](database::SystemUser& u) { u.VendorLimit = currency::Money(9999, "USD"); }},
      {"special limit",
       [](database::SystemUser& u) { u.SpecialLimit = currency::Money(500, "EUR"); }},
      {"special limit", [](database::SystemUser& u) { u.SpecialLimit = std::nullopt; }},
  };
  const auto admin = User("p1", "admin", "SysAdmin");
  const auto same_login_elsewhere = User("p2", "clerk", "CSR");
  for (const auto& c : cases) {
    // A fresh copy per row keeps one row's change from leaking into the next.
    auto wanted = stored;
    c.change(wanted);
    // An unguarded change goes along with the guarded one, to show that it neither hides the
    // refusal nor gets named in it.
    wanted.Name = "New";
    // Oneself: refused with the profile refusal, naming the field.
    auto own = ChangeGuardedFields(stored, stored, wanted);
    EXPECT_FALSE(own) << c.field;
    EXPECT_EQ(own.refusal, Refusal::kBadParam) << c.field;
    EXPECT_EQ(own.text,
              "user does not have the required permissions to update profile information");
    EXPECT_EQ(own.escalation, c.field);
    // Another caller, also one of the same login in another portal: allowed.
    for (const auto* other : {&admin, &same_login_elsewhere}) {
      // No facts are passed, so grants play no part here. Being someone else is decided by portal
      // and login together: "p2"/"clerk" is not the clerk of "p1".
      EXPECT_TRUE(ChangeGuardedFields(*other, stored, wanted)) << c.field << " by " << other->Login;
    }
  }
  // Oneself with the guarded fields as stored: the other fields change freely.
  auto renamed = stored;
  renamed.Name = "New";
  renamed.Email = "new@example.com";
  EXPECT_TRUE(ChangeGuardedFields(stored, stored, renamed));
}

// Allowed are the built-in caller, the user itself, and a VENDORADM that shares both portal and
// vendor number with the target. Each refused row breaks one of those conditions.
TEST(Access, CloseBatchOfAnotherUser) {
  const auto target = User("p1", "cash", "Cashier", true, "V1");
  struct Case {
    database::SystemUser caller;
    bool allowed;
  };
  // The "adm3" row has the target's vendor number "V1" but sits in "p2": equal vendor numbers in
  // different portals do not make one group.
  const Case cases[] = {
      {SystemCaller("t"), true},
      {User("p1", "cash", "Cashier", true, "V1"), true},
      {User("p1", "adm", "VENDORADM", true, "V1"), true},
      {User("p1", "adm2", "VENDORADM", true, "V2"), false},  // another group
      {User("p2", "adm3", "VENDORADM", true, "V1"), false},  // another portal
      {User("p1", "boss", "SysAdmin"), false},               // no group rights
      {User("p2", "cash", "Cashier", true, "V1"), false},    // same login, other portal
  };
  for (const auto& c : cases) {
    auto d = CloseBatchOf(c.caller, target);
    EXPECT_EQ(d.allowed(), c.allowed) << c.caller.Portal << "/" << c.caller.Login;
    if (!c.allowed) {
      // Refusals here are of the kNotAuthorized kind, unlike the kBadParam used for profile
      // changes.
      EXPECT_EQ(d.refusal, Refusal::kNotAuthorized);
    }
  }
}

}  // namespace
}  // namespace access_rules
