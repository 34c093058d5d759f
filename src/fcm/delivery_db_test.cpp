// Delivery of a picked-up push message to an HTTPS stand-in of the push
// service that redirects: to a plain http:// address the request never leaves
// TLS, and a redirect that would resend it as a GET without the push request
// (301, 302, 303) is not followed; either way the message is recorded as
// failed, never sent. 307 and 308 within https carry the same request on.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "database/fcm.h"
#include "fcm/message.h"
#include "outbound/http_client.h"
#include "support/db_fixture.h"
#include "support/db_proxy.h"
#include "support/fake_http_server.h"
#include "support/seed.h"

namespace fcm {
namespace {

using testsupport::FakeHttpServer;
using testsupport::ScriptedAnswer;
using testsupport::TestDb;

std::string Value(const std::string& sql) {
  auto row = TestDb::Get().pool().QueryRow(sql, {});
  std::string v;
  if (!row || !row->Scan(v)) return "<none>";
  return v;
}

TEST(PushDelivery, Redirects) {
  auto& db = TestDb::Get();
  testsupport::SeedPortal(db, "p_push");
  db.MustExec("INSERT INTO customers (portal, account, name) VALUES ('p_push', 'A1', 'a')");
  db.MustExec(
      "INSERT INTO fcmdevice (portalID, accountID, fcmid) SELECT p.uniq, c.uniq, 'dev-1' FROM "
      "customers c JOIN portals p ON p.portal = c.portal WHERE c.account = 'A1'");
  FakeHttpServer push, plain;
  ASSERT_TRUE(push.Start(true));
  ASSERT_TRUE(plain.Start());
  const std::string accepted = R"({"success":1,"failure":0})";
  plain.Script("/fcm/send", {"200 OK", accepted});
  // Accepts whatever reaches it: a GET counted here would be a false "SENT".
  push.Script("/moved", {"200 OK", accepted});
  outbound::TrustForTests(push.CertificatePEM());

  auto cfg = std::make_shared<config::Config>();
  cfg->FcmToken = "srv-key";
  cfg->FcmURL = push.URL() + "/fcm/send";
  core::Context ctx;
  ctx.config = cfg;

  struct Case {
    std::string status_line, location;
    std::string action;
  };
  const std::string moved_url = push.URL() + "/moved";
  const Case cases[] = {
      {"307 Temporary Redirect", plain.URL() + "/fcm/send", "ERROR"},
      {"302 Found", plain.URL() + "/fcm/send", "ERROR"},
      {"301 Moved Permanently", moved_url, "ERROR"},
      {"302 Found", moved_url, "ERROR"},
      {"303 See Other", moved_url, "ERROR"},
      {"307 Temporary Redirect", moved_url, "SENT"},
      {"308 Permanent Redirect", moved_url, "SENT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line + " to " + c.location);
    push.ClearRequests();
    ScriptedAnswer moved{c.status_line, accepted};
    moved.location = c.location;
    push.Script("/fcm/send", moved);
    database::FCM m;
    m.Portal = std::stoll(Value("SELECT uniq FROM portals WHERE portal = 'p_push'"));
    m.Account = std::stoll(Value("SELECT uniq FROM customers WHERE account = 'A1'"));
    m.Action = database::FCMAction::kSending;
    m.APIID = "api-1";
    m.Title = "T";
    m.Body = "B";
    m.Priority = "normal";
    ASSERT_TRUE(database::InsertFCM(db.pool(), m));
    auto st = RunProcessor(ctx, db.pool(), m);
    EXPECT_EQ(Value("SELECT action FROM cloudmessage WHERE uniq = " + std::to_string(m.Uniq)),
              c.action);
    auto reqs = push.Requests();
    if (c.action == "ERROR") {
      ASSERT_FALSE(st);
      const std::string text = st.error().message();
      EXPECT_EQ(text.rfind("failed to send FCM to device: ", 0), 0u) << text;
      EXPECT_EQ(text.find(c.location), std::string::npos) << text;
      EXPECT_EQ(text.find("srv-key"), std::string::npos) << text;
      ASSERT_EQ(reqs.size(), 4u);  // each attempt stopped at the redirect
      for (const auto& r : reqs) EXPECT_EQ(r.path, "/fcm/send");
    } else {
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[1].path, "/moved");
      EXPECT_EQ(reqs[1].method, "POST");
      EXPECT_EQ(reqs[1].body, reqs[0].body);
      EXPECT_NE(reqs[1].body.find(R"("to":"dev-1")"), std::string::npos) << reqs[1].body;
      EXPECT_EQ(reqs[1].Header("Authorization"), "key=srv-key");
    }
  }
  outbound::TrustForTests("");
  EXPECT_TRUE(plain.Requests().empty());
}

// A device list that cannot be read for a cause of the database's is no
// fault of the message: nothing is sent and nothing marked for good. It goes
// back to the queue ("SEND") when the database takes it back, else keeps its
// claim until the lease ends; either way the next pick-up takes it and it is
// sent once.
TEST(PushDelivery, ADeviceListTheDatabaseCannotGiveLeavesTheMessageQueued) {
  using Mode = testsupport::DbProxy::Mode;
  auto& db = TestDb::Get();
  testsupport::SeedPortal(db, "p_pushdb");
  db.MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('p_pushdb', 'Q1', 'q');"
      "INSERT INTO fcmdevice (portalID, accountID, fcmid) SELECT p.uniq, c.uniq, 'dev-q' FROM "
      "customers c JOIN portals p ON p.portal = c.portal WHERE c.account = 'Q1'");
  FakeHttpServer push;
  ASSERT_TRUE(push.Start());
  push.Script("/fcm/send", {"200 OK", R"({"success":1,"failure":0})"});
  testsupport::DbProxy proxy(db.params().host);
  ASSERT_TRUE(proxy.Start());
  db::ConnParams via = proxy.Route(db.params());
  auto road = db::Pool::Open(via);
  ASSERT_TRUE(road);

  auto cfg = std::make_shared<config::Config>();
  cfg->FcmToken = "srv-key";
  cfg->FcmURL = push.URL() + "/fcm/send";
  core::Context ctx;
  ctx.config = cfg;
  const auto pick = [&] {
    return database::GetQueuedFCM(db.pool(), database::NewClaim("t", std::chrono::minutes(5)));
  };
  struct Case {
    const char* name;
    std::function<void()> fault, mend;
    database::Database* on;  // the handle delivery uses
    std::string left;        // action and whether the claim's lease still runs
  };
  const Case cases[] = {
      {"the table missing", [&] { db.MustExec("RENAME TABLE fcmdevice TO fcmdevice_away"); },
       [&] { db.MustExec("RENAME TABLE fcmdevice_away TO fcmdevice"); }, &db.pool(), "SEND/0"},
      {"the database unreachable", [&] { proxy.SetMode(Mode::kRefuse); },
       [&] { proxy.SetMode(Mode::kPass); }, road->get(), "SENDING/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    push.ClearRequests();
    database::FCM m;
    m.Portal = std::stoll(Value("SELECT uniq FROM portals WHERE portal = 'p_pushdb'"));
    m.Account = std::stoll(Value("SELECT uniq FROM customers WHERE account = 'Q1'"));
    m.APIID = c.name;
    m.Priority = "normal";
    ASSERT_TRUE(database::InsertFCM(db.pool(), m));
    auto picked = pick();
    ASSERT_TRUE(picked) << picked.error().message();
    ASSERT_EQ(picked->Uniq, m.Uniq);
    c.fault();
    auto st = RunProcessor(ctx, *c.on, *picked);
    c.mend();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("failed to run FCM processor: ", 0), 0u);
    const std::string row =
        "SELECT CONCAT(action, '/', claim_until > UTC_TIMESTAMP(6)) FROM "
        "cloudmessage WHERE uniq = " +
        std::to_string(m.Uniq);
    EXPECT_EQ(Value(row), c.left);
    EXPECT_TRUE(push.Requests().empty());
    // The claim's lease ended: taken up again, and sent once.
    db.MustExec("UPDATE cloudmessage SET claim_until = claim_until - INTERVAL 1 HOUR");
    auto again = pick();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->Uniq, m.Uniq);
    EXPECT_FALSE(again->Settled);
    ASSERT_TRUE(RunProcessor(ctx, db.pool(), *again));
    EXPECT_EQ(Value(row).substr(0, 5), "SENT/");
    EXPECT_EQ(push.Requests().size(), 1u);
  }
}

}  // namespace
}  // namespace fcm
