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

// The portal's mail settings for the SMTP stand-in on `port`.
config::EmailConfig StandinConfig(int port) {
  config::EmailConfig cfg;
  cfg.FromAddr = "noreply@vantu.test";
  cfg.MailFrom = "Vantu";
  cfg.Server = "127.0.0.1";
  cfg.Port = port;
  cfg.Username = "mailer";
  cfg.Password = "pw";
  cfg.RetryCount = 3;
  return cfg;
}

TEST(EmailCycle, ADatabaseFailureEndsTheCycleAndHandsTheRestBack) {
  using Mode = testsupport::DbProxy::Mode;
  auto& db = TestDb::Get();
  testsupport::SmtpStandin smtp;
  testsupport::DbProxy proxy(db.params().host);
  ASSERT_TRUE(proxy.Start());
  db::ConnParams via = proxy.Route(db.params());
  auto road = db::Pool::Open(via);
  ASSERT_TRUE(road);
  const config::EmailConfig cfg = StandinConfig(smtp.port());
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

// A sender whose going-out mark's commit went unanswered, the database then
// away past the lease, knows that its e-mail went nowhere: once the
// database answers, it hands the e-mail back, even after another instance
// took it over and, finding the mark stored, recorded it as sent. Whether
// the mark was stored or not, the e-mail goes out exactly once.
TEST(EmailCycle, AnEmailWhoseMarkWentUnansweredGoesOutOnceWhoeverTakesItOver) {
  using Mode = testsupport::DbProxy::Mode;
  auto& db = TestDb::Get();
  testsupport::SmtpStandin smtp;
  testsupport::DbProxy proxy(db.params().host);
  ASSERT_TRUE(proxy.Start());
  db::ConnParams via = proxy.Route(db.params());
  auto road = db::Pool::Open(via);
  ASSERT_TRUE(road);
  const config::EmailConfig cfg = StandinConfig(smtp.port());
  const clog::Logger& log = clog::From(core::Context{});
  // The sender reaches the database through the stand-in; the instance that
  // takes over, directly.
  const auto cycle = [&](db::Pool& pool, const std::string& portal) {
    return SendPendingEmails(pool, log, cfg, portal,
                             database::NewClaim("t", std::chrono::minutes(5)));
  };
  const std::string mark = "data_sent = data_sent OR";

  struct Case {
    std::string portal;
    Mode fault;
    std::string away;   // the row while the sender's database is away
    std::string taken;  // the row once taken over, and how many went out by then
    size_t sent_by_taker;
  };
  const Case cases[] = {
      // Stored: the taker records it as sent on the mark, the sender hands it back.
      {"ecy_stored", Mode::kDropAtCommit, "SENDING 1 1", "SENT 1 0", 0},
      // Not stored (its transaction ended with the connection): the taker sends it.
      {"ecy_lost", Mode::kDropAtStatement, "SENDING 0 1", "SENT 1 1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.portal);
    database::Email e;
    e.Portal = c.portal;
    e.Email = c.portal + "@cd.ef";
    e.Subject = "s";
    e.Body = "b";
    ASSERT_TRUE(database::InsertEmail(db.pool(), e));
    const size_t before = smtp.Messages().size();
    const std::string row =
        "SELECT CONCAT_WS(' ', status, data_sent, "
        "IFNULL(claim_until > UTC_TIMESTAMP(6), 0)) FROM email WHERE portal = '" +
        c.portal + "'";
    proxy.CommitsOf(mark);
    proxy.StatementsOf(mark);
    proxy.AfterLostAnswer(Mode::kRefuse);
    proxy.SetMode(c.fault);
    auto first = cycle(**road, c.portal);
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().message().find("keep their claims until the database answers again"),
              std::string::npos)
        << first.error().message();
    EXPECT_EQ(smtp.Messages().size(), before);
    EXPECT_EQ(QueryValue(row), c.away);

    // The lease ends while the sender's database is still away.
    db.MustExec("UPDATE email SET claim_until = claim_until - INTERVAL 1 HOUR WHERE portal = '" +
                c.portal + "'");
    ASSERT_TRUE(cycle(db.pool(), c.portal));
    EXPECT_EQ(QueryValue(row), c.taken);
    EXPECT_EQ(smtp.Messages().size(), before + c.sent_by_taker);

    // The sender's database answers: its next cycle hands the e-mail back if
    // it was taken for sent, and sends it; nothing is sent twice.
    proxy.SetMode(Mode::kPass);
    ASSERT_TRUE(cycle(**road, c.portal));
    ASSERT_TRUE(cycle(db.pool(), c.portal));
    ASSERT_TRUE(cycle(**road, c.portal));
    EXPECT_EQ(smtp.Messages().size(), before + 1);
    EXPECT_EQ(QueryValue(row).substr(0, 4), "SENT");
  }
}

}  // namespace
}  // namespace email
