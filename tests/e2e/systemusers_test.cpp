// "/systemuser/": creating users, profiles, permissions, passwords and API
// tokens over HTTP against the running service, with the access rules,
// tenant isolation and the refusals of self-escalation.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/uuid.h"
#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;

// A created user gets this password whatever "passwd" the request carries. The create test also
// searches the service's log for it, so the text must be one that no ordinary log line would
// contain.
constexpr const char* kInitialPassword = "initial-Passw0rd";  // set by Service
// Stands for more than broken syntax: an empty body, a cut-off object, a string where a number or
// list belongs, and an amount without a currency are answered with this same text.
constexpr const char* kBadJson =
    R"({"error":201,"error_message":"failed to read JSON from request, possibly invalid JSON"})";
constexpr const char* kNoProfilePerms =
    R"({"error":201,"error_message":"user does not have the required permissions to update profile information"})";
constexpr const char* kNoPasswordPerms =
    R"({"error":201,"error_message":"user does not have the required permissions to update user password"})";
constexpr const char* kNoTokenPerms =
    R"({"error":201,"error_message":"insufficient perms to change user API token"})";
constexpr const char* kBadUserName = R"({"error":201,"error_message":"invalid user name given"})";
constexpr const char* kBadPortal = R"({"error":201,"error_message":"invalid portal given"})";
// The message names the caller, so this constant fits only requests made as the user "other".
constexpr const char* kOtherPortal =
    R"({"error":101,"error_message":"user other not authorized to use this method"})";
constexpr const char* kOK = R"({"error":0})";

// The first column of the first row as text ("<...>" on failure).
std::string Value(const std::string& sql, const db::Params& params = {}) {
  // Failures come back as text in angle brackets instead of stopping the test, so the caller's
  // EXPECT_EQ fails and prints the database message next to the expected value.
  auto row = TestDb::Get().pool().QueryRow(sql, params);
  if (!row) return "<" + row.error().message() + ">";
  std::string v;
  // A NULL result reads as the empty string. The helpers below depend on that: GROUP_CONCAT over
  // no rows is NULL, and the tests compare it with "" to say that nothing is stored.
  if (!row->Scan(db::OrZero(v))) return "<scan>";
  return v;
}

// The audit notes about a user of su_a, oldest first: "login|event|description;...".
std::string Notes(const std::string& account) {
  // Ordering by uniq makes the expected strings a check on the sequence of the notes as well as on
  // their text. CONCAT_WS drops NULL parts, so a note with a NULL column would show fewer
  // separators.
  return Value(
      "SELECT GROUP_CONCAT(CONCAT_WS('|', login, lifeevent, description) ORDER BY uniq "
      "SEPARATOR ';') FROM life WHERE portal = 'su_a' AND account = ?",
      {account});
}

// The names come back sorted and joined by commas, such as "config,passwd", so expectations do not
// depend on the order in which the grants were stored. No grants give "".
std::string Grants(const std::string& portal, const std::string& login) {
  return Value(
      "SELECT GROUP_CONCAT(perm ORDER BY perm) FROM userperms WHERE portal = ? AND login = ?",
      {portal, login});
}

// The column text is pasted into the statement, so it may be a whole SQL expression, such as a
// CONCAT_WS over several columns that checks a row in one comparison. Pass only literals from the
// tests here; the login is bound as a parameter.
std::string Field(const std::string& column, const std::string& login) {
  return Value("SELECT " + column + " FROM systemusers WHERE portal = 'su_a' AND login = ?",
               {login});
}

// The value of "token" in a token-generation answer.
std::string TokenOf(const std::string& body) {
  // The key includes the opening quote of the value, so after skipping its 9 characters the
  // position is at the token's first character. For "token":"abc" the next quote is 3 characters
  // further on, which gives abc. Escapes are not decoded, which is enough for UUIDs.
  const std::string key = R"("token":")";
  size_t at = body.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return body.substr(at, body.find('"', at) - at);
}

// One service and one set of seeded rows serve the whole suite, and nothing is reset between
// tests. Tests therefore change users set aside for them: "tok" for tokens, "pw1" and "pw2" for
// passwords, "self1" and "tgt" for profiles. "member" is shared by two tests, one checking its
// grants and the other its name. A new test that changes a user should take a login whose state no
// other test asserts.
class SystemUsersE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& t = TestDb::Get();
    SeedPortal(t, "su_a");
    SeedPortal(t, "su_b");
    // Users without a vendor number belong to the group whose number is empty, so both portals
    // need such a row. V1 and V2 differ in vendmode because balances are kept differently for
    // prepaid groups. The perms rows carry no portal and may exist already, hence the upsert that
    // makes sure they are active.
    t.MustExec(
        "INSERT INTO vendors (portal, vendornumber, vendorname, vendmode) VALUES "
        "('su_a', '', 'Office', 'Credit'), ('su_a', 'V1', 'Shop', 'Credit'), "
        "('su_a', 'V2', 'Kiosk', 'PrePaid'), ('su_b', '', 'Office B', 'Credit');"
        "INSERT INTO perms (cat, subcat, perm, description, longdesc, active) VALUES "
        "('test', 'test', 'viewunit', 'Permission viewunit', '', 1), "
        "('test', 'test', 'config', 'Permission config', '', 1), "
        "('test', 'test', 'passwd', 'Permission passwd', '', 1) "
        "ON DUPLICATE KEY UPDATE active = 1");
    // Seeded users are "SysAdmin" without the vendor flag; the token is "<login>-token".
    struct U {
      const char* portal;
      const char* login;
      const char* role;
      const char* vendor_number;
      std::vector<std::string> perms;
    };
    // The grants are picked so that a refusal has one cause. "other" holds the same grants as
    // "boss" but in su_b, so its refusals come from the portal alone. "plain" may act on itself
    // but not on others, "selfmg" the reverse, and "vadm" is tied to group V1.
    const U users[] = {
        {"su_a", "boss", "SysAdmin", "", {"sysadduser", "mgvendor"}},
        {"su_a", "plain", "CSR", "", {"config", "passwd"}},
        {"su_a", "clerk", "CSR", "", {}},
        {"su_a", "vadm", "VENDORADM", "V1", {"selfmgvend", "vendadduse"}},
        {"su_a", "member", "VENDOR", "V1", {}},
        {"su_a", "tok", "CSR", "", {}},
        {"su_a", "pcl", "CSR", "", {}},
        {"su_a", "pself", "CSR", "", {"config"}},
        {"su_a", "pw1", "CSR", "", {"passwd"}},
        {"su_a", "pw2", "CSR", "", {}},
        {"su_a", "self1", "CSR", "", {"config"}},
        {"su_a", "selfmg", "SysAdmin", "", {"mgvendor"}},
        {"su_a", "tgt", "CSR", "", {}},
        {"su_b", "other", "SysAdmin", "", {"sysadduser", "mgvendor"}},
    };
    // SeedUser takes no role or vendor group, so a second statement sets them. The vendor flag
    // follows from the number: "vadm" with V1 gets 1, "boss" with an empty number gets 0.
    for (const auto& u : users) {
      SeedUser(t, u.portal, u.login, std::string(u.login) + "-pw", std::string(u.login) + "-token",
               u.perms);
      auto r = t.pool().Exec(
          "UPDATE systemusers SET systemrole = ?, vendornumber = ?, vendor = ? "
          "WHERE portal = ? AND login = ?",
          {u.role, u.vendor_number, std::string(u.vendor_number).empty() ? 0 : 1, u.portal,
           u.login});
      ASSERT_TRUE(r) << r.error().message();
    }
    svc_ = new Service();
    ServiceOptions opts;
    // The production log preset: no line of it may hold a password or a token.
    opts.debug = false;
    // The profile test sends su_a a phone number without a country prefix, "(212) 736-5000", which
    // can be judged valid only if a region is known.
    opts.extra_toml = "[coms.sms.su_a]\nregion_code = [\"US\"]\n";
    ASSERT_TRUE(svc_->Start(t.params(), opts)) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this is also correct when the setup stopped before
    // creating the service.
    delete svc_;
    svc_ = nullptr;
  }

  // A request as a seeded user (by its seeded token); as = "" sends no credentials.
  static HttpResult Call(const std::string& method, const std::string& target,
                         const std::string& as, const std::string& body = "") {
    // For "boss" this gives "token boss:boss-token". It works only while the seeded token is in
    // force: once a test has generated a new token for a user, requests made as that user through
    // this helper are refused, and CallWith with the new token is needed.
    return CallWith(method, target, as.empty() ? "" : "token " + as + ":" + as + "-token", body);
  }
  static HttpResult CallWith(const std::string& method, const std::string& target,
                             const std::string& authorization, const std::string& body = "") {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.body = body;
    // With no credentials the header is left out altogether rather than sent empty, so the 401
    // case tests a request that has no Authorization header.
    if (!authorization.empty()) r.headers.emplace_back("Authorization", authorization);
    return Send(svc_->port(), r);
  }
  // Tells whether a credential logs in, for both the token form and Basic auth: the tests expect
  // 200 for a valid one and 401 for a replaced or wrong one.
  static int AuthTest(const std::string& authorization) {
    return CallWith("GET", "/auth-test", authorization).status;
  }

  // Static because the suite-level setup and the request helpers are static. This also lets a
  // lambda on another thread use Call without capturing the fixture.
  static Service* svc_;
};
Service* SystemUsersE2E::svc_ = nullptr;

// The request asks for a password, a level of 99 and an inactive account, none of which a caller
// may choose here. The test follows the outcome through the answer, the stored rows, the logins
// and the log.
TEST_F(SystemUsersE2E, CreateLeavesUserGrantsBalanceNotesAndToken) {
  auto r = Call("POST", "/systemuser/create", "boss",
                R"({"portal":"su_a","login":"newbie","passwd":"chosen","name":"New Bie",)"
                R"("email":"nb@example.com","system_role":"CSR2","sec_level":99,"active":false,)"
                R"("vendor_number":"V1","vending_limit":{"amount":5000,"currency":"USD"}})");
  EXPECT_EQ(r.status, 200);
  // The answer shows the values as stored, not as sent: level 65 instead of 99 and active true
  // instead of false.
  EXPECT_EQ(r.body, R"({"error":0,"data":{"portal":"su_a","login":"newbie","name":"New Bie",)"
                    R"("email":"nb@example.com","system_role":"CSR2","sec_level":65,"active":true,)"
                    R"("vendor_number":"V1","vending_limit":{"amount":5000,"currency":"USD"}}})");

  // The limit is sent in hundredths and stored in whole units, so an amount of 5000 becomes 50.00.
  // The three digits after the level are active 1, editdata 1 and vendor 0: belonging to group V1
  // does not set the vendor flag.
  EXPECT_EQ(Field("CONCAT_WS('|', name, email, systemrole, seclevel, active, editdata, vendor, "
                  "vendornumber, vendorlimit, speciallimit, stationidlist)",
                  "newbie"),
            "New Bie|nb@example.com|CSR2|65|1|1|0|V1|50.00|0.00|*");
  // The comparison runs in the database, so the result is "1" for a match and "0" otherwise. A
  // stored hash of "chosen" would give "0".
  EXPECT_EQ(Value("SELECT passwd = SHA1(?) FROM systemusers WHERE portal = 'su_a' AND login = "
                  "'newbie'",
                  {kInitialPassword}),
            "1");
  // The token is random, so only its form can be checked here. The value is kept for the login and
  // for the search of the log below.
  const std::string token = Field("token", "newbie");
  EXPECT_TRUE(core::IsUUIDv4(token)) << token;
  // The request names no permissions; these two are what a new user starts with.
  EXPECT_EQ(Grants("su_a", "newbie"), "config,passwd");
  // GROUP_CONCAT over the user's rows would show a second balance row as well, so this checks that
  // there is exactly one.
  EXPECT_EQ(Value("SELECT GROUP_CONCAT(CONCAT_WS('|', vendornumber, vendorbalance, batchnum)) "
                  "FROM vendorbalance WHERE portal = 'su_a' AND login = 'newbie'"),
            "V1|0.00|0");
  // The description of the last note is itself "config|passwd", so its bar is part of the text and
  // not a field separator. The notes must appear in this order: creation, token, grants.
  EXPECT_EQ(Notes("newbie"),
            "boss|create|User newbie created for vendor V1;"
            "boss|update|New API token generated for user newbie;"
            "boss|permchange|config|passwd");

  // The initial password and the token log in; the password given in the body does not.
  EXPECT_EQ(AuthTest(BasicAuth("newbie", kInitialPassword)), 200);
  EXPECT_EQ(AuthTest("token newbie:" + token), 200);
  EXPECT_EQ(AuthTest(BasicAuth("newbie", "chosen")), 401);

  // "plain" holds no grant for managing others and can still read this profile. The answer adds
  // the group's name from the vendors row, and the stored 50.00 is turned back into 5000.
  auto shown = Call("GET", "/systemuser/get?portal=su_a&user=newbie", "plain");
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(
      shown.body,
      R"({"error":0,"data":{"portal":"su_a","login":"newbie","name":"New Bie",)"
      R"("email":"nb@example.com","system_role":"CSR2","sec_level":65,"active":true,)"
      R"("vendor_number":"V1","vendor_name":"Shop","vending_limit":{"amount":5000,"currency":"USD"},)"
      R"("special_limit":{"amount":0,"currency":"USD"}}})");

  // Read last, so that the lines written for the logins and the profile request are searched too,
  // not only those of the creation.
  const std::string log = svc_->Stderr();
  for (const std::string& secret : {token, std::string(kInitialPassword), std::string("chosen")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "log holds " << secret;
  }
}

TEST_F(SystemUsersE2E, RolesAndVendorGroupsOfNewUsers) {
  struct Case {
    std::string caller, login, role, vendor_number;
    std::string level_edit;  // "seclevel|editdata"
    std::string balance;     // the user's own balance rows
  };
  // Role names are matched by exact case: "SysAdmin" gives level 70, while "sysadmin" is stored as
  // an unknown role with level 0. In the balance column "|0.00" is a row with an empty vendor
  // number, since CONCAT_WS skips NULL but keeps empty strings. An empty expectation means no row
  // of the user's own, as for members of the prepaid V2 and for V404, which names no group.
  const Case cases[] = {
      {"boss", "r_sys", "SysAdmin", "", "70|0", "|0.00"},
      {"boss", "r_com", "ComMGR", "", "70|1", "|0.00"},
      {"boss", "r_lower", "sysadmin", "", "0|0", "|0.00"},
      {"boss", "r_pre1", "VENDOR", "V2", "60|0", ""},
      {"boss", "r_pre2", "VENDOR", "V2", "60|0", ""},
      {"boss", "r_none", "CSR", "V404", "60|1", ""},
      {"vadm", "r_shop", "VENDOR", "V1", "60|0", "V1|0.00"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/systemuser/create", c.caller,
                  R"({"portal":"su_a","login":")" + c.login + R"(","system_role":")" + c.role +
                      R"(","vendor_number":")" + c.vendor_number + R"("})");
    // V404 is accepted as well: creating a user does not require that its vendor group exists.
    EXPECT_EQ(r.status, 200) << c.login << ": " << r.body;
    EXPECT_EQ(Field("CONCAT_WS('|', seclevel, editdata)", c.login), c.level_edit) << c.login;
    EXPECT_EQ(Value("SELECT IFNULL(GROUP_CONCAT(CONCAT_WS('|', vendornumber, vendorbalance)), '') "
                    "FROM vendorbalance WHERE portal = 'su_a' AND login = ?",
                    {c.login}),
              c.balance)
        << c.login;
  }
  // A prepaid group keeps one row for all its members.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM vendorbalance WHERE portal = 'su_a' AND vendornumber = "
                  "'V2' AND login = '*'"),
            "1");
  // A user whose vendor number names no group exists but cannot be shown.
  auto shown = Call("GET", "/systemuser/get?portal=su_a&user=r_none", "boss");
  // The creation of r_none succeeded above, so this failure comes from reading the user, whose
  // group V404 has no vendors row.
  EXPECT_EQ(shown.status, 400);
  EXPECT_EQ(shown.body, R"({"error":300,"error_message":"failed fetching user information"})");
}

TEST_F(SystemUsersE2E, CreateRefusalsWriteNothing) {
  // A create that fails past the permission check still carries a "data" object with blank names.
  // This tail closes the JSON object that the expected messages below leave open.
  const std::string empty_user = R"(,"data":{"portal":"","login":""}})";
  // Long enough to get through the JSON and permission checks and fail in the creation itself,
  // once as a name and once as part of a login.
  const std::string too_long(300, 'n');
  struct Case {
    std::string caller, body;
    int status;
    std::string answer;  // whole body, or its beginning when prefix
    bool prefix = false;
  };
  // Apart from "plain", "system" and the blank one, the refused logins start with "x_", which the
  // sweep at the end relies on; a new case should follow suit. "system" is answered as existing
  // although the table holds no such row. "vadm" is refused because it asks for group V2 while it
  // belongs to V1.
  const Case cases[] = {
      {"boss", R"({"portal":"su_a","login":"plain"})", 400,
       R"({"error":300,"error_message":"failed to create user: a system user with that login already exists")" +
           empty_user},
      {"boss", R"({"portal":"su_a","login":"system"})", 400,
       R"({"error":300,"error_message":"failed to create user: a system user with that login already exists")" +
           empty_user},
      {"boss", R"({"portal":"su_a","login":""})", 400,
       R"({"error":300,"error_message":"failed to create user: failed to get system user information: no user login provided")" +
           empty_user},
      {"clerk", R"({"portal":"su_a","login":"x_clerk"})", 400, kNoProfilePerms},
      {"plain", R"({"portal":"su_a","login":"x_plain"})", 400, kNoProfilePerms},
      {"vadm", R"({"portal":"su_a","login":"x_vadm","vendor_number":"V2"})", 400, kNoProfilePerms},
      {"other", R"({"portal":"su_a","login":"x_other"})", 401, kOtherPortal},
      {"boss", R"({"portal":"su_nope","login":"x_portal"})", 400, kBadPortal},
      {"boss", "", 400, kBadJson},
      {"boss", R"({"portal":"su_a","login":"x_cut")", 400, kBadJson},
      {"boss", R"({"portal":"su_a","login":"x_type","sec_level":"high"})", 400, kBadJson},
      {"boss", R"({"portal":"su_a","login":"x_money","vending_limit":{"amount":100}})", 400,
       kBadJson},
      {"boss", R"({"portal":"su_a","login":"x_long","name":")" + too_long + R"("})", 400,
       R"({"error":300,"error_message":"failed to create user: failed to create user")", true},
      {"boss", R"({"portal":"su_a","login":"x_)" + too_long + R"("})", 400,
       R"({"error":300,"error_message":"failed to create user: failed to create user")", true},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/systemuser/create", c.caller, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    if (c.prefix) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The text after the prefix is left open for the cases that fail while storing.
      EXPECT_EQ(r.body.rfind(c.answer, 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.body, c.answer) << c.body.substr(0, 60);
    }
  }
  for (const char* table : {"systemusers", "userperms", "vendorbalance"}) {
    // The doubled backslash reaches SQL as x\_%, which makes the underscore literal; unescaped it
    // would stand for any character. There is no portal condition, so a row left in the wrong
    // portal is found too.
    EXPECT_EQ(Value(std::string("SELECT COUNT(*) FROM ") + table +
                    " WHERE login LIKE 'x\\_%' OR login = 'system'"),
              "0")
        << table;
  }
  // "plain" exists and may have other notes, so for it only a "create" note would betray the
  // refused request.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM life WHERE account LIKE 'x\\_%' OR account = 'system' OR "
                  "(account = 'plain' AND lifeevent = 'create')"),
            "0");
}

// Another writer stores the login after the create's check found none: the
// create waits on the portal's login key, meets the other's row there, and
// is answered as the check would have answered, with nothing of its own
// stored and no database text.
TEST_F(SystemUsersE2E, ACreateThatMeetsTheSameLoginStoredMeanwhileIsAnsweredAsExisting) {
  // This transaction stays open on its own connection, so its row is uncommitted and holds the key
  // until the commit below.
  auto other = TestDb::Get().pool().Begin();
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE((*other)->Exec(
      "INSERT INTO systemusers (portal, login, name) VALUES ('su_a', 'race_u', 'first')", {}));
  // The request has to run on its own thread: it cannot finish before the commit, and the commit
  // is made by this thread. With a direct call here the two would wait for each other.
  auto answer = std::async(std::launch::async, [] {
    return Call("POST", "/systemuser/create", "boss", R"({"portal":"su_a","login":"race_u"})");
  });
  // The create's insert has begun (its check, before it, could not see the
  // other's uncommitted row) and waits for that row; bounded only so that a
  // broken service cannot hang the test.
  const std::string waits =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND "
      "INFO LIKE 'INSERT INTO systemusers%'";
  // Polls at most 12000 times with a 5 ms wait, about a minute plus the time of the queries. An
  // answer that arrives early ends the loop, because the awaited insert can then no longer appear.
  // The other writer's own insert has finished and is not counted.
  for (int i = 0; i < 12000 && Value(waits) == "0"; ++i) {
    if (answer.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
  }
  // Without a waiting insert the test would not exercise the race, so it stops here. The message
  // shows the early answer if there is one; the zero-length wait only asks whether it is ready, so
  // that get() cannot block.
  ASSERT_NE(Value(waits), "0") << (answer.wait_for(std::chrono::seconds(0)) ==
                                           std::future_status::ready
                                       ? answer.get().body
                                       : "still waiting");
  // The commit releases the key. The waiting insert then runs into the committed row and fails as
  // a duplicate.
  ASSERT_TRUE((*other)->Commit());
  auto r = answer.get();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            R"({"error":300,"error_message":"failed to create user: a system user with that )"
            R"(login already exists","data":{"portal":"","login":""}})");
  // A second stored row would show as a list of names, so "first" alone means that the other
  // writer's row is the only one.
  EXPECT_EQ(Value("SELECT GROUP_CONCAT(name) FROM systemusers WHERE login = 'race_u'"), "first");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM life WHERE account = 'race_u'"), "0");
}

TEST_F(SystemUsersE2E, TokensGenerateReadAndReplace) {
  // Own token without any permission; others' need "sysadduser".
  auto own = Call("GET", "/systemuser/token/get?login=tok", "tok");
  EXPECT_EQ(own.body, R"({"error":0,"data":"tok-token"})");
  EXPECT_EQ(Call("GET", "/systemuser/token/get?login=boss", "tok").body, kNoTokenPerms);
  EXPECT_EQ(Call("GET", "/systemuser/token/generate?portal=su_a&user=boss", "tok").body,
            kNoTokenPerms);

  auto first = Call("GET", "/systemuser/token/generate?portal=su_a&user=tok", "tok");
  EXPECT_EQ(first.status, 200);
  // The new token is cut out of the answer first, then the expected body is rebuilt around it, so
  // the whole answer can be compared although the token is random.
  const std::string t1 = TokenOf(first.body);
  EXPECT_TRUE(core::IsUUIDv4(t1)) << first.body;
  EXPECT_EQ(first.body,
            R"({"error":0,"data":{"portal":"su_a","user":"tok","token":")" + t1 + R"("}})");
  // The old token stops working as soon as the new one exists. From here on "tok" can no longer be
  // used with Call, which is why the later requests come from "boss".
  EXPECT_EQ(AuthTest("token tok:tok-token"), 401);
  EXPECT_EQ(AuthTest("token tok:" + t1), 200);

  // The older path name, by a user with "sysadduser".
  auto second = Call("GET", "/systemuser/generate-token?portal=su_a&user=tok", "boss");
  EXPECT_EQ(second.status, 200);
  const std::string t2 = TokenOf(second.body);
  EXPECT_TRUE(core::IsUUIDv4(t2));
  EXPECT_NE(t1, t2);
  EXPECT_EQ(AuthTest("token tok:" + t1), 401);
  EXPECT_EQ(AuthTest("token tok:" + t2), 200);
  EXPECT_EQ(Call("GET", "/systemuser/token/get?login=tok", "boss").body,
            R"({"error":0,"data":")" + t2 + R"("})");
  // Two generations succeeded and two notes exist: reading a token and being refused leave none.
  // The login in each note is the caller, not the owner of the token.
  EXPECT_EQ(Notes("tok"),
            "tok|update|New API token generated for user tok;"
            "boss|update|New API token generated for user tok");

  struct Case {
    std::string caller, target;
    int status;
    std::string answer;
  };
  // The read path takes no portal and looks in the caller's own, so "other" is told that the user
  // is unknown, while the generate path names su_a and is refused for the portal. "system" is
  // treated like a login that does not exist.
  const Case refusals[] = {
      {"boss", "/systemuser/token/get?login=ghost", 400, kBadUserName},
      {"boss", "/systemuser/token/get?login=system", 400, kBadUserName},
      {"boss", "/systemuser/token/generate?portal=su_a&user=ghost", 400, kBadUserName},
      {"boss", "/systemuser/token/generate?portal=su_a", 400,
       R"({"error":201,"error_message":"user param cannot be blank"})"},
      {"boss", "/systemuser/token/generate?user=tok", 400, kBadPortal},
      // Another portal's caller: refused for su_a, and its own portal has no "tok".
      {"other", "/systemuser/token/generate?portal=su_a&user=tok", 401, kOtherPortal},
      {"other", "/systemuser/token/get?login=tok", 400, kBadUserName},
  };
  for (const auto& c : refusals) {
    auto r = Call("GET", c.target, c.caller);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.answer) << c.target;
  }
  // Several refusals above were requests to generate a token for "tok"; the stored token shows
  // that none of them replaced it.
  EXPECT_EQ(Field("token", "tok"), t2);

  const std::string log = svc_->Stderr();
  // The spelling follows the service's log line as it is written, so the two must be changed
  // together.
  EXPECT_NE(log.find("depricated URL called for generateAuthToken"), std::string::npos);
  for (const std::string& secret : {t1, t2}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "log holds a token";
  }
}

TEST_F(SystemUsersE2E, PermissionChanges) {
  // The second entry has an unknown permission and an unknown action. It is passed over without
  // failing the request, and neither the grants nor the audit note mention it.
  auto r = Call("POST", "/systemuser/perms/update", "boss",
                R"({"portal":"su_a","login":"pcl","perms":[{"name":"viewunit","action":"add"},)"
                R"({"name":"clerk-x","action":"frob"}]})");
  // The update answers with the resulting list in the same form as the two read paths, so one
  // expected text serves all three requests.
  const std::string listed =
      R"({"error":0,"data":{"role":"CSR","perms":[{"category":"test","sub_category":"test",)"
      R"("name":"viewunit","description":"Permission viewunit"}]}})";
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, listed);
  EXPECT_EQ(Grants("su_a", "pcl"), "viewunit");
  EXPECT_EQ(Notes("pcl"), "boss|permchange|viewunit");

  EXPECT_EQ(Call("GET", "/systemuser/perms/get?login=pcl", "pcl").body, listed);
  // "clerk" holds no permissions at all, so reading another user's grants within the portal needs
  // none.
  EXPECT_EQ(Call("GET", "/systemuser/get-perms?login=pcl", "clerk").body, listed);
  EXPECT_NE(svc_->Stderr().find("depricated URL called for getUserPermsList"), std::string::npos);
  // The method is checked by the dispatcher, whose refusals are plain text ending in a newline
  // rather than the JSON of the handlers.
  auto wrong = Call("POST", "/systemuser/get-perms?login=pcl", "clerk");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "Method POST is not allowed for this endpoint\n");

  struct Case {
    std::string caller, body;
    int status;
    std::string answer;
  };
  // A list is accepted or refused as a whole: in the second case "pself" already holds "config",
  // yet asking for "mgvendor" as well refuses both. The "vadm" case claims group V1 in the body,
  // but "pcl" is stored without a group, and the claim does not help.
  const Case cases[] = {
      // No self-escalation: a permission not held cannot be added to oneself.
      {"pself",
       R"({"portal":"su_a","login":"pself","perms":[{"name":"sysadduser","action":"add"}]})", 400,
       kNoProfilePerms},
      {"pself",
       R"({"portal":"su_a","login":"pself","perms":[{"name":"config","action":"add"},{"name":"mgvendor","action":"add"}]})",
       400, kNoProfilePerms},
      // Self without "config"; others without "mgvendor"; a group admin outside its group.
      {"pcl", R"({"portal":"su_a","login":"pcl","perms":[{"name":"config","action":"add"}]})", 400,
       kNoProfilePerms},
      {"plain", R"({"portal":"su_a","login":"pcl","perms":[{"name":"config","action":"add"}]})",
       400, kNoProfilePerms},
      {"vadm",
       R"({"portal":"su_a","login":"pcl","vendor_number":"V1","perms":[{"name":"config","action":"add"}]})",
       400, kNoProfilePerms},
      {"other", R"({"portal":"su_a","login":"pcl","perms":[{"name":"config","action":"add"}]})",
       401, kOtherPortal},
      {"boss", R"({"portal":"su_a","login":"pcl","perms":"config"})", 400, kBadJson},
      {"boss", R"({"portal":"su_a","login":"system","perms":[{"name":"config","action":"add"}]})",
       400, R"({"error":300,"error_message":"failed updating list of permissions for user"})"},
  };
  for (const auto& c : cases) {
    auto res = Call("POST", "/systemuser/perms/update", c.caller, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.answer) << c.body;
  }
  EXPECT_EQ(Grants("su_a", "pself"), "config");
  EXPECT_EQ(Grants("su_a", "pcl"), "viewunit");
  EXPECT_EQ(Grants("su_a", "system"), "");
  // This has to come before the permitted change below, which may leave a note of its own.
  EXPECT_EQ(Notes("pself"), "");

  // Adding what one holds already is no escalation; a group admin manages its own group.
  EXPECT_EQ(Call("POST", "/systemuser/perms/update", "pself",
                 R"({"portal":"su_a","login":"pself","perms":[{"name":"config","action":"add"}]})")
                .status,
            200);
  // The body names no vendor group. The right comes from "member" being stored in V1, the same
  // group as "vadm".
  EXPECT_EQ(
      Call("POST", "/systemuser/perms/update", "vadm",
           R"({"portal":"su_a","login":"member","perms":[{"name":"viewunit","action":"add"}]})")
          .status,
      200);
  EXPECT_EQ(Grants("su_a", "member"), "viewunit");
}

TEST_F(SystemUsersE2E, PasswordChanges) {
  auto own = Call("POST", "/systemuser/password/update", "pw1",
                  R"({"portal":"su_a","login":"pw1","passwd":"New Pw 1"})");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, kOK);
  // The spaces in the new password check that it reaches the login unaltered. The old one must
  // fail right after, so that both are never valid together.
  EXPECT_EQ(AuthTest(BasicAuth("pw1", "New Pw 1")), 200);
  EXPECT_EQ(AuthTest(BasicAuth("pw1", "pw1-pw")), 401);
  EXPECT_EQ(Value("SELECT passwd = SHA1('New Pw 1') FROM systemusers WHERE portal = 'su_a' AND "
                  "login = 'pw1'"),
            "1");
  // The note records that the password changed and who did it, without the password itself.
  EXPECT_EQ(Notes("pw1"), "pw1|passwd|User password updated");

  struct Case {
    std::string caller, body;
    int status;
    std::string answer;
  };
  // "pw1" holds "passwd", which covers its own password but not that of "pw2". For "ghost" the
  // manager passes the permission check and fails on the lookup, hence error 300 instead of 201.
  const Case refusals[] = {
      {"pw2", R"({"portal":"su_a","login":"pw2","passwd":"x1"})", 400, kNoPasswordPerms},
      {"pw1", R"({"portal":"su_a","login":"pw2","passwd":"x2"})", 400, kNoPasswordPerms},
      {"other", R"({"portal":"su_a","login":"pw2","passwd":"x3"})", 401, kOtherPortal},
      {"boss", R"({"portal":"su_a","login":"ghost","passwd":"x4"})", 400,
       R"({"error":300,"error_message":"failed to update user password: failed to fetch information for user"})"},
      {"boss", R"({"portal":"su_a","login":"pw2","passwd":5})", 400, kBadJson},
  };
  for (const auto& c : refusals) {
    auto r = Call("POST", "/systemuser/password/update", c.caller, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // Logging in with the seeded password proves that the refusals changed nothing. It must run
  // before "boss" sets a new one.
  EXPECT_EQ(AuthTest(BasicAuth("pw2", "pw2-pw")), 200);
  EXPECT_EQ(Notes("pw2"), "");

  // A manager sets another user's password.
  EXPECT_EQ(Call("POST", "/systemuser/password/update", "boss",
                 R"({"portal":"su_a","login":"pw2","passwd":"Set By Boss"})")
                .body,
            kOK);
  EXPECT_EQ(AuthTest(BasicAuth("pw2", "Set By Boss")), 200);
  EXPECT_EQ(AuthTest(BasicAuth("pw2", "pw2-pw")), 401);
  EXPECT_EQ(svc_->Stderr().find("Set By Boss"), std::string::npos);
}

TEST_F(SystemUsersE2E, ProfileUpdates) {
  // Oneself: the details change; role, level, active flag and limit as stored pass.
  auto self =
      Call("POST", "/systemuser/update", "self1",
           R"({"portal":"su_a","login":"self1","name":"Self One","system_role":"CSR",)"
           R"("sec_level":70,"active":true,"vending_limit":{"amount":0,"currency":"USD"}})");
  EXPECT_EQ(self.body, kOK);
  // Kept as a variable because the same fields are read again after the refused attempts and must
  // give the same text.
  const std::string self_fields =
      "CONCAT_WS('|', name, systemrole, seclevel, active, vendor, vendornumber, vendorlimit, "
      "speciallimit)";
  // The level is the seeded 70 although the role is CSR, because the seeding changed the role
  // alone. The doubled bar is the empty vendor number.
  EXPECT_EQ(Field(self_fields, "self1"), "Self One|CSR|70|1|0||0.00|0.00");
  // Only the name appears, because the note lists fields that differ from the stored row; the
  // role, level and limit that were sent along matched it.
  EXPECT_EQ(Notes("self1"), "self1|update|Updated user: Name: User self1 -> Self One");

  // Oneself with another guarded value: refused as a missing right, nothing written.
  const std::string own = R"({"portal":"su_a","login":"self1","name":"Changed",)";
  // Repeats the stored role and active flag, so a body built on it differs from the row in the
  // name and one guarded field, and the refusal can be traced to that field. The closing brace is
  // left to the pieces appended below.
  const std::string keep = R"("system_role":"CSR","active":true)";
  // The name is changed too, although a user may change it on its own: if part of a refused
  // request were stored, "Changed" would show up in the check after the loop.
  const std::string escalations[] = {
      own + R"("system_role":"SysAdmin","active":true})",
      own + R"("system_role":"CSR","active":false})",
      own + R"("active":true})",  // no role: asks to clear it
      own + keep + R"(,"sec_level":99})",
      own + keep + R"(,"external_vendor":true})",
      own + keep + R"(,"vendor_number":"V1"})",
      own + keep + R"(,"vending_limit":{"amount":99999999,"currency":"USD"}})",
      own + keep + R"(,"special_limit":{"amount":1,"currency":"USD"}})",
  };
  for (const auto& body : escalations) {
    auto r = Call("POST", "/systemuser/update", "self1", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, kNoProfilePerms) << body;
  }
  EXPECT_EQ(Field(self_fields, "self1"), "Self One|CSR|70|1|0||0.00|0.00");
  EXPECT_EQ(Notes("self1"), "self1|update|Updated user: Name: User self1 -> Self One");
  // One of the attempts asked to switch the account off; a working login shows that it is still
  // active.
  EXPECT_EQ(AuthTest("token self1:self1-token"), 200);

  // A manager: numbers are checked and stored as digits, the role changes, the level stays.
  auto boss = Call("POST", "/systemuser/update", "boss",
                   R"({"portal":"su_a","login":"tgt","name":"User tgt","phone_1":"(212) 736-5000",)"
                   R"("email":"t@example.com","system_role":"CSR3","active":true})");
  EXPECT_EQ(boss.body, kOK);
  // The number is stored as bare digits, 2127365000. The level stays 70 although the role moves to
  // CSR3 and the body gives no level.
  EXPECT_EQ(Field("CONCAT_WS('|', phone1, email, systemrole, seclevel, active)", "tgt"),
            "2127365000|t@example.com|CSR3|70|1");
  // The note keeps the number as it was typed, unlike the stored column. The double spaces are
  // empty old values, and the unchanged name is not listed.
  EXPECT_EQ(Notes("tgt"),
            "boss|update|Updated user: Phone1:  -> (212) 736-5000, Email:  -> t@example.com, "
            "Role: CSR -> CSR3");

  const std::string too_long(300, 'n');
  struct Case {
    std::string caller, body;
    int status;
    std::string answer;
    bool prefix = false;
  };
  // "selfmg" may manage others but lacks "config", so it cannot edit itself. "vadm" again claims
  // V1 for a user stored outside that group. The phone, email and length cases pass the permission
  // check and fail later, which is where a partial write could happen.
  const Case refusals[] = {
      {"boss",
       R"({"portal":"su_a","login":"tgt","name":"User tgt","phone_2":"12","email":"t@example.com","active":true})",
       400,
       R"({"error":300,"error_message":"failed to update user information: failed to validate phone number: failed to validate phone number: \"12\" does not appear to be a valid phone number"})"},
      {"boss",
       R"({"portal":"su_a","login":"tgt","name":"User tgt","email":"not an email","active":true})",
       400,
       R"({"error":300,"error_message":"failed to update user information: failed to validate email address: \"not an email\" is not a valid email address"})"},
      {"boss", R"({"portal":"su_a","login":"tgt","name":")" + too_long + R"(","active":true})", 400,
       R"({"error":300,"error_message":"failed to update user information: failed to update user information")",
       true},
      {"boss", R"({"portal":"su_a","login":"ghost","name":"G"})", 400,
       R"({"error":300,"error_message":"failed to update user information: failed to fetch information for user"})"},
      {"boss", R"({"portal":"su_a","login":"system","name":"G"})", 400,
       R"({"error":300,"error_message":"failed to update user information: failed to fetch information for user"})"},
      {"clerk", R"({"portal":"su_a","login":"tgt","name":"C"})", 400, kNoProfilePerms},
      {"selfmg", R"({"portal":"su_a","login":"selfmg","name":"C"})", 400, kNoProfilePerms},
      {"vadm", R"({"portal":"su_a","login":"tgt","vendor_number":"V1","name":"C"})", 400,
       kNoProfilePerms},
      {"other", R"({"portal":"su_a","login":"tgt","name":"C"})", 401, kOtherPortal},
      {"boss", R"({"portal":"su_a","login":"tgt","active":"yes"})", 400, kBadJson},
  };
  // IFNULL keeps a place for an empty phone2; CONCAT_WS would otherwise skip the NULL. The row and
  // notes are captured here and compared once after the loop, so one check covers all the
  // refusals.
  const std::string before =
      Field("CONCAT_WS('|', name, IFNULL(phone2, ''), email, systemrole, active)", "tgt");
  const std::string notes_before = Notes("tgt");
  for (const auto& c : refusals) {
    auto r = Call("POST", "/systemuser/update", c.caller, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    if (c.prefix) {
      EXPECT_EQ(r.body.rfind(c.answer, 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.body, c.answer) << c.body.substr(0, 60);
    }
  }
  EXPECT_EQ(Field("CONCAT_WS('|', name, IFNULL(phone2, ''), email, systemrole, active)", "tgt"),
            before);
  EXPECT_EQ(Notes("tgt"), notes_before);
  // A note written before the user is looked up would appear under these names, although no such
  // user exists to be changed.
  EXPECT_EQ(Notes("ghost"), "");
  EXPECT_EQ(Notes("system"), "");

  // A group admin changes a member of its own group.
  EXPECT_EQ(
      Call(
          "POST", "/systemuser/update", "vadm",
          R"({"portal":"su_a","login":"member","name":"Member M","system_role":"VENDOR","active":true})")
          .body,
      kOK);
  EXPECT_EQ(Field("name", "member"), "Member M");
}

TEST_F(SystemUsersE2E, GetAndDispatch) {
  struct Case {
    std::string method, target, caller;
    int status;
    std::string answer;
  };
  // The portal is checked before the user, so the request that lacks both reports the portal. In
  // the su_b answer the empty vendor number has no key while the zero limits are still given, and
  // the name "Office B" comes from the group with the empty number. The wrong method gives 405 and
  // an unknown path 404, both as plain text, while missing credentials give JSON with code 100.
  const Case cases[] = {
      {"GET", "/systemuser/get", "plain", 400, kBadPortal},
      {"GET", "/systemuser/get?portal=su_a", "plain", 400,
       R"({"error":201,"error_message":"user param cannot be blank"})"},
      {"GET", "/systemuser/get?portal=su_a&user=ghost", "plain", 400,
       R"({"error":300,"error_message":"failed fetching user information"})"},
      {"GET", "/systemuser/get?portal=su_a&user=system", "plain", 400,
       R"({"error":300,"error_message":"failed fetching user information"})"},
      {"GET", "/systemuser/get?portal=su_a&user=clerk", "other", 401, kOtherPortal},
      {"GET", "/systemuser/get?portal=su_b&user=other", "other", 200,
       R"({"error":0,"data":{"portal":"su_b","login":"other","name":"User other",)"
       R"("system_role":"SysAdmin","sec_level":70,"active":true,"vendor_name":"Office B",)"
       R"("vending_limit":{"amount":0,"currency":"USD"},"special_limit":{"amount":0,"currency":"USD"}}})"},
      {"GET", "/systemuser/perms/get?login=other", "plain", 400, kBadUserName},
      {"POST", "/systemuser/get?portal=su_a&user=clerk", "plain", 405,
       "Method POST is not allowed for this endpoint\n"},
      {"GET", "/systemuser/create", "boss", 405, "Method GET is not allowed for this endpoint\n"},
      {"GET", "/systemuser/nothing", "plain", 404,
       "unknown endpoint requested: \"/systemuser/nothing\"\n"},
      {"GET", "/systemuser/get?portal=su_a&user=clerk", "", 401,
       R"({"error":100,"error_message":"Invalid credentials"})"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target, c.caller);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target;
  }
}

}  // namespace
