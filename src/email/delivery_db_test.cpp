// A delivery cycle that meets a failure of the database's: it ends there,
// counts no e-mail as failed, and the e-mails it had not tried go back to
// the queue, at once or, the database still away, at the start of the
// portal's next cycle, rather than waiting out their claim's lease.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "database/email.h"
#include "email/email.h"
#include "support/db_fixture.h"
#include "support/db_proxy.h"
#include "support/smtp_standin.h"

namespace email {
namespace {

using testsupport::QueryValue;
using testsupport::TestDb;

TEST(EmailCycle, ADatabaseFailureEndsTheCycleAndHandsTheRestBack) {
  using Mode = testsupport::DbProxy::Mode;
  auto& db = TestDb::Get();
  testsupport::SmtpStandin smtp;
  testsupport::DbProxy proxy(db.params().host);
  ASSERT_TRUE(proxy.Start());
  db::ConnParams via = proxy.Route(db.params());
  auto road = db::Pool::Open(via);
  ASSERT_TRUE(road);
  config::EmailConfig cfg;
  cfg.FromAddr = "noreply@vantu.test";
  cfg.MailFrom = "Vantu";
  cfg.Server = "127.0.0.1";
  cfg.Port = smtp.port();
  cfg.Username = "mailer";
  cfg.Password = "pw";
  cfg.RetryCount = 3;
  const clog::Logger& log = clog::From(core::Context{});
  const auto cycle = [&](const std::string& portal) {
    return SendPendingEmails(**road, log, cfg, portal,
                             database::NewClaim("t", std::chrono::minutes(5)));
  };

  struct Case {
    std::string portal;
    // Statements that lose their answer: the first e-mail's stamp, and with
    // it (the second) the hand-back.
    std::string lost;
    int dropped;
    std::string said;
    std::string rows;  // status, retrycount, whether a claim's lease still runs
  };
  const Case cases[] = {
      {"ecy_back", "SELECT message_id", 1, "3 emails not tried handed back to the queue",
       "SEND 0 0,SEND 0 0,SEND 0 0"},
      {"ecy_kept", "claimed_by = ? AND status = 'SENDING'", 2,
       "3 emails not tried keep their claims until the database answers again",
       "SENDING 0 1,SENDING 0 1,SENDING 0 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.portal);
    for (const char* to : {"a@cd.ef", "b@cd.ef", "c@cd.ef"}) {
      database::Email e;
      e.Portal = c.portal;
      e.Email = to;
      e.Subject = "s";
      e.Body = "b";
      ASSERT_TRUE(database::InsertEmail(db.pool(), e));
    }
    const size_t sent_before = smtp.Messages().size();
    const int dropped = proxy.statements_dropped();
    const std::string rows =
        "SELECT GROUP_CONCAT(CONCAT_WS(' ', status, retrycount, claim_until > UTC_TIMESTAMP(6)) "
        "ORDER BY uniq) FROM email WHERE portal = '" +
        c.portal + "'";
    proxy.StatementsOf(c.lost);
    proxy.SetMode(Mode::kDropAtStatement);
    auto first = cycle(c.portal);
    proxy.SetMode(Mode::kPass);
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().message().find(c.said), std::string::npos) << first.error().message();
    // One step failed, not one per e-mail.
    EXPECT_EQ(proxy.statements_dropped(), dropped + c.dropped);
    EXPECT_EQ(smtp.Messages().size(), sent_before);
    EXPECT_EQ(QueryValue(rows), c.rows);
    // The database answers again: the next cycle sends each once.
    auto next = cycle(c.portal);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(smtp.Messages().size(), sent_before + 3);
    EXPECT_EQ(QueryValue(rows).substr(0, 9), "SENT 0 1,");
    EXPECT_EQ(QueryValue("SELECT GROUP_CONCAT(DISTINCT status, retrycount) FROM email WHERE "
                         "portal = '" +
                         c.portal + "'"),
              "SENT0");
  }
}

}  // namespace
}  // namespace email
