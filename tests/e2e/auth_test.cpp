// The authentication check end to end: both schemes, the built-in "system"
// login, refusals of every shape, and what the log may hold.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "support/db_fixture.h"
#include "support/db_proxy.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;

constexpr const char* kOK = R"({"error":0,"data":{"status":"OK"}})";
constexpr const char* kDenied = R"({"error":100,"error_message":"Invalid credentials"})";
constexpr const char* kSystemToken = "Sys-Token-E2E";

class AuthE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& t = TestDb::Get();
    SeedPortal(t, "auth_p");
    SeedUser(t, "auth_p", "alice", "Alice Pw", "Alice-Token-1");
    SeedUser(t, "auth_p", "colons", "pa:ss:word", "");
    SeedUser(t, "auth_p", "sleepy", "pw", "Sleepy-Token");
    t.MustExec("UPDATE systemusers SET active = 0 WHERE portal = 'auth_p' AND login = 'sleepy'");
    t.MustExec(
        "INSERT INTO systemusers (portal, login, passwd, token, name, active) "
        "VALUES ('auth_p', 'nopass', '', 'NoPass-Token', 'N', 1)");
    svc_ = new Service();
    ServiceOptions opts;
    opts.system_user_token = kSystemToken;
    opts.debug = true;  // debug lines too must hold no secret
    ASSERT_TRUE(svc_->Start(t.params(), opts)) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static HttpResult AuthTest(const std::string& authorization) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
    return Get(svc_->port(), "/auth-test", headers);
  }
  static Service* svc_;
};
Service* AuthE2E::svc_ = nullptr;

TEST_F(AuthE2E, Schemes) {
  // The digest as stored in alice's row.
  auto row = TestDb::Get().pool().QueryRow(
      "SELECT passwd FROM systemusers WHERE portal = 'auth_p' AND login = 'alice'");
  ASSERT_TRUE(row);
  const std::string alice_digest(row->cell(0).text);
  ASSERT_EQ(alice_digest.size(), 40u);
  std::string upper_digest = alice_digest;
  for (char& ch : upper_digest)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string huge(60 * 1024, 'A');
  struct Case {
    std::string name, authorization;
    bool ok;
  };
  const Case cases[] = {
      {"basic", BasicAuth("alice", "Alice Pw"), true},
      {"basic prefix in any case", "bASIC " + Base64("alice:Alice Pw"), true},
      {"basic password with colons", BasicAuth("colons", "pa:ss:word"), true},
      {"basic wrong password", BasicAuth("alice", "alice pw"), false},
      {"basic digest sent as password", BasicAuth("alice", alice_digest), false},
      {"basic upper-case digest sent as password", BasicAuth("alice", upper_digest), false},
      {"basic token sent as password", BasicAuth("alice", "Alice-Token-1"), false},
      {"basic inactive user", BasicAuth("sleepy", "pw"), false},
      {"basic unknown user", BasicAuth("bob", "Alice Pw"), false},
      {"basic empty password", BasicAuth("alice", ""), false},
      {"basic stored empty password", BasicAuth("nopass", ""), false},
      {"basic empty login", BasicAuth("", "Alice Pw"), false},
      {"basic no colon", "Basic " + Base64("alice"), false},
      {"basic bad base64", "Basic !!!!", false},
      {"basic missing padding", "Basic " + Base64("alice:Alice Pw").substr(0, 18), false},
      {"basic nothing after the word", "Basic ", false},
      {"basic huge", "Basic " + huge, false},
      {"token", "token alice:Alice-Token-1", true},
      {"token with tabs and more pieces", "token\t alice:Alice-Token-1  ignored", true},
      {"token third part ignored", "token alice:Alice-Token-1:extra", true},
      {"token wrong", "token alice:Alice-Token-2", false},
      {"token other case", "token alice:alice-token-1", false},
      {"token scheme word with capital T", "Token alice:Alice-Token-1", false},
      {"token word only", "token", false},
      {"token without colon", "token alice", false},
      {"token empty login", "token :Alice-Token-1", false},
      {"token empty token", "token nopass:", false},
      {"token password sent as token", "token alice:Alice Pw", false},
      {"token of inactive user", "token sleepy:Sleepy-Token", false},
      {"token stored empty token", "token colons:", false},
      {"token huge", "token alice:" + huge, false},
      {"system", std::string("token system:") + kSystemToken, true},
      {"system wrong case", "token system:sys-token-e2e", false},
      {"system empty token", "token system:", false},
      {"system by basic", BasicAuth("system", kSystemToken), false},
      {"no header", "", false},
      {"unknown scheme", "Bearer abc", false},
      {"blanks only", "   ", false},
  };
  for (const auto& c : cases) {
    auto r = AuthTest(c.authorization);
    ASSERT_TRUE(r.error.empty()) << c.name << ": " << r.error;
    EXPECT_EQ(r.status, c.ok ? 200 : 401) << c.name;
    EXPECT_EQ(r.body, c.ok ? kOK : kDenied) << c.name;
    EXPECT_FALSE(r.HasHeader("WWW-Authenticate")) << c.name;
  }

  // No log line holds a password, a token or a header value.
  const std::string log = svc_->Stderr();
  for (const std::string& secret :
       {std::string("Alice Pw"), std::string("pa:ss:word"), std::string("Alice-Token-1"),
        std::string(kSystemToken), Base64("alice:Alice Pw"), alice_digest}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "log holds " << secret;
  }
}

TEST_F(AuthE2E, NothingCarriesOverBetweenRequests) {
  Connection conn(svc_->port());
  ASSERT_TRUE(conn.ok());
  HttpRequest with{"GET", "/auth-test", {{"Authorization", BasicAuth("alice", "Alice Pw")}}, ""};
  HttpRequest without{"GET", "/auth-test", {}, ""};
  EXPECT_EQ(conn.Do(with).status, 200);
  auto r = conn.Do(without);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, kDenied);
}

TEST_F(AuthE2E, HandlerSeesTheCaller) {
  auto r = Post(svc_->port(), "/auth-test", "", {{"Authorization", "token alice:Alice-Token-1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kOK);
  const std::string log = svc_->Stderr();
  EXPECT_NE(log.find("handling request for /auth-test"), std::string::npos);
  EXPECT_NE(log.find(R"("user":{"portal":"auth_p","login":"alice")"), std::string::npos) << log;
}

TEST(AuthSystemToken, EmptyConfiguredTokenNeverMatches) {
  Service svc;
  ServiceOptions opts;
  opts.system_user_token = "";
  ASSERT_TRUE(svc.Start(TestDb::Get().params(), opts)) << svc.Stderr();
  for (const char* auth : {"token system:", "token system: ", "token system:x"}) {
    auto r = Get(svc.port(), "/auth-test", {{"Authorization", auth}});
    EXPECT_EQ(r.status, 401) << auth;
    EXPECT_EQ(r.body, kDenied) << auth;
  }
}

// A stored row the check cannot read (here the user's portal, maintained
// outside the service, lacks a value it needs) is no refusal of the caller
// and no outage either: sending the request again would meet it again, so
// it is answered 500 without Retry-After, never 401 or 503.
TEST_F(AuthE2E, ARowThatCannotBeReadIsNoOutage) {
  auto& t = TestDb::Get();
  SeedPortal(t, "auth_np");
  SeedUser(t, "auth_np", "nora", "Nora Pw", "Nora-Token");
  t.MustExec("UPDATE portals SET theme = NULL WHERE portal = 'auth_np'");
  for (const std::string& authorization :
       {BasicAuth("nora", "Nora Pw"), std::string("token nora:Nora-Token")}) {
    SCOPED_TRACE(authorization);
    auto r = AuthTest(authorization);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":300,"error_message":"failed checking credentials"})");
    EXPECT_FALSE(r.HasHeader("Retry-After"));
  }
  // A wrong password is still refused.
  EXPECT_EQ(AuthTest(BasicAuth("nora", "nope")).status, 401);
}

// A database that cannot be reached is the service's failure, not a refusal
// of the caller: the credentials are answered 503, while checks that need no
// database still answer as before.
TEST(AuthDatabaseDown, CredentialsThatCannotBeCheckedAreAServerError) {
  auto& t = TestDb::Get();
  SeedPortal(t, "auth_dd");
  SeedUser(t, "auth_dd", "dora", "Dora Pw", "Dora-Token");
  t.MustExec("INSERT INTO com (com, smart, managed) VALUES ('OutageProbe', 1, 1)");
  // The service reaches its database through a loopback stand-in that,
  // once the outage begins, cuts every connection and refuses new ones
  // (keeping its port, which no other process can then take).
  DbProxy door(t.params().host);
  ASSERT_TRUE(door.Start());
  db::ConnParams through_door = t.params();
  through_door.host = "127.0.0.1";
  through_door.port = door.port();
  Service svc;
  ServiceOptions opts;
  opts.system_user_token = kSystemToken;
  ASSERT_TRUE(svc.Start(through_door, opts)) << svc.Stderr();
  // Its start-up work is done (else the outage would end the process).
  ASSERT_TRUE(svc.WaitStartUpPipe("OutageProbe"));
  ASSERT_EQ(Get(svc.port(), "/auth-test", {{"Authorization", BasicAuth("dora", "Dora Pw")}}).body,
            kOK);

  door.SetMode(DbProxy::Mode::kRefuse);
  // The cause's one text, as on every route.
  const std::string unavailable =
      R"({"error":300,"error_message":"database unavailable, try again later"})";
  struct Case {
    std::string name, authorization;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"basic credentials", BasicAuth("dora", "Dora Pw"), 503, unavailable},
      {"a wrong password (it cannot be told wrong)", BasicAuth("dora", "nope"), 503, unavailable},
      {"an API token", "token dora:Dora-Token", 503, unavailable},
      {"no credentials", "", 401, kDenied},
      {"a malformed token header", "token dora", 401, kDenied},
      {"the built-in login", std::string("token system:") + kSystemToken, 200, kOK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
    auto r = Get(svc.port(), "/auth-test", headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
  // No database text reaches the caller, and the log says what happened.
  EXPECT_NE(svc.Stderr().find("credentials could not be checked"), std::string::npos);
}

}  // namespace
