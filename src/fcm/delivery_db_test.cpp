// Delivery of a picked-up push message to an HTTPS stand-in of the push
// service that redirects to a plain http:// address: the request never
// leaves TLS, and the message is recorded as failed, not sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/config.h"
#include "database/fcm.h"
#include "fcm/message.h"
#include "outbound/http_client.h"
#include "support/db_fixture.h"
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

TEST(PushDelivery, RedirectToPlainHttpIsAFailedSend) {
  auto& db = TestDb::Get();
  testsupport::SeedPortal(db, "p_push");
  db.MustExec("INSERT INTO customers (portal, account, name) VALUES ('p_push', 'A1', 'a')");
  db.MustExec(
      "INSERT INTO fcmdevice (portalID, accountID, fcmid) SELECT p.uniq, c.uniq, 'dev-1' FROM "
      "customers c JOIN portals p ON p.portal = c.portal WHERE c.account = 'A1'");
  FakeHttpServer push, plain;
  ASSERT_TRUE(push.Start(true));
  ASSERT_TRUE(plain.Start());
  plain.Script("/fcm/send", {"200 OK", R"({"success":1,"failure":0})"});
  outbound::TrustForTests(push.CertificatePEM());

  auto cfg = std::make_shared<config::Config>();
  cfg->FcmToken = "srv-key";
  cfg->FcmURL = push.URL() + "/fcm/send";
  core::Context ctx;
  ctx.config = cfg;

  struct Case {
    std::string status_line;
  };
  const Case cases[] = {{"307 Temporary Redirect"}, {"302 Found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    push.ClearRequests();
    ScriptedAnswer moved{c.status_line, R"({"success":1,"failure":0})"};
    moved.location = plain.URL() + "/fcm/send";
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
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("failed to send FCM to device: ", 0), 0u)
        << st.error().message();
    EXPECT_EQ(Value("SELECT action FROM cloudmessage WHERE uniq = " + std::to_string(m.Uniq)),
              "ERROR");
    EXPECT_EQ(push.Requests().size(), 4u);  // each attempt stopped at the redirect
  }
  outbound::TrustForTests("");
  EXPECT_TRUE(plain.Requests().empty());
}

}  // namespace
}  // namespace fcm
