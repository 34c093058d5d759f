#include "sms/outbound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "clog/clog.h"
#include "core/uuid.h"
#include "sms/task.h"
#include "support/db_fixture.h"
#include "support/db_proxy.h"
#include "support/log_capture.h"

namespace sms {
namespace {

using testsupport::TestDb;

// A scripted gateway.
struct Script {
  bool valid = true;
  bool fail = false;
  bool throw_validate = false;
  bool throw_send = false;
  int* sends = nullptr;
};

class FakeGateway : public Gateway {
 public:
  explicit FakeGateway(Script s) : s_(s) {}
  bool Validate(const core::Context&, database::SMS& m) override {
    if (s_.throw_validate) throw std::runtime_error("validate blew up");
    m.ToNum = "digits";
    return s_.valid;
  }
  core::Status Send(const core::Context&, database::SMS& m) override {
    if (s_.sends) ++*s_.sends;
    if (s_.throw_send) throw std::runtime_error("send blew up");
    m.APIID = "gw-id";
    m.MomsGID = s_.fail ? "gateway said no" : "gw-ref";
    if (s_.fail) return core::Fail(core::ErrorKind::kUnavailable, "refused by gateway");
    return {};
  }

 private:
  Script s_;
};

GatewayFactory Factory(Script s) {
  return [s](std::string_view word, const config::SMSConfig&) -> std::unique_ptr<Gateway> {
    if (word != "fake") return nullptr;
    return std::make_unique<FakeGateway>(s);
  };
}

core::Context Ctx() {
  auto cfg = std::make_shared<config::Config>();
  cfg->Coms.SMS["p_out"].SendMethod = "fake";
  cfg->Coms.SMS["p_back"].SendMethod = "fake";
  cfg->Coms.SMS["p_out_case"].SendMethod = "Fake";
  cfg->Coms.SMS["p_out_test"].SendMethod = "test";
  cfg->Coms.SMS["p_out_test"].RegionCode = {"US"};
  cfg->Coms.SMS["p_out_test"].From = "TestFrom";
  core::Context ctx;
  ctx.config = cfg;
  return ctx;
}

database::SMS Picked(int8_t count, const std::string& to = "+1 (212) 555-0100") {
  auto& db = TestDb::Get();
  database::SMS m;
  m.Portal = "p_out";
  m.APIID = "queued-id";
  m.ToNum = to;
  m.Reply = "text";
  m.MomsGID = "before";
  EXPECT_TRUE(database::InsertSMS(db.pool(), m));
  m.ErrorCount = count;
  EXPECT_TRUE(
      db.pool().Exec("UPDATE sms SET action = 'SENDING', error_count = ?, momsgid = "
                     "'before' WHERE uniq = ?",
                     {int64_t{count}, m.Uniq}));
  m.Portal.clear();  // as the pick-up reads it
  return m;
}

std::string Row(int64_t uniq) {
  auto row = TestDb::Get().pool().QueryRow(
      "SELECT CONCAT_WS('|', action, momsgid, error_count, apiid, tonum, lastmod IS NOT NULL) "
      "FROM sms WHERE uniq = ?",
      {uniq});
  if (!row) return "<" + row.error().message() + ">";
  std::string v;
  if (!row->Scan(v)) return "<scan>";
  return v;
}

TEST(OutboundProcessor, Outcomes) {
  struct Case {
    std::string name, portal;
    Script script;
    int8_t count;
    std::string row;  // action|momsgid|error_count|apiid|tonum|lastmod set
    std::string msg_action, msg_to;
    int sends;
  };
  const std::string to = "+1 (212) 555-0100";
  const Case cases[] = {
      {"unknown_word_case",
       "p_out_case",
       {},
       2,
       "INVALID|Unknown Gateway|2|queued-id|" + to + "|1",
       "INVALID",
       to,
       0},
      {"no_settings",
       "p_out_none",
       {},
       0,
       "INVALID|Unknown Gateway|0|queued-id|" + to + "|1",
       "INVALID",
       to,
       0},
      {"refused_number",
       "p_out",
       {.valid = false},
       1,
       "INVALID|invalid to number|4|queued-id|" + to + "|1",
       "INVALID",
       "digits",
       0},
      {"send_failed_first",
       "p_out",
       {.fail = true},
       0,
       "ERRORWITHRETRY|gateway said no|1|gw-id|" + to + "|1",
       "ERRORWITHRETRY",
       "digits",
       1},
      {"send_failed_third",
       "p_out",
       {.fail = true},
       2,
       "INVALID|gateway said no|3|gw-id|" + to + "|1",
       "INVALID",
       "digits",
       1},
      {"sent_keeps_count", "p_out", {}, 2, "SENT|gw-ref|2|gw-id|" + to + "|1", "SENT", "digits", 1},
      {"send_throws",
       "p_out",
       {.throw_send = true},
       0,
       "ERRORWITHRETRY|before|1|queued-id|" + to + "|1",
       "ERRORWITHRETRY",
       "digits",
       1},
      {"send_throws_third",
       "p_out",
       {.throw_send = true},
       2,
       "INVALID|before|3|queued-id|" + to + "|1",
       "INVALID",
       "digits",
       1},
      {"validate_throws",
       "p_out",
       {.throw_validate = true},
       0,
       "ERRORWITHRETRY|before|1|queued-id|" + to + "|1",
       "ERRORWITHRETRY",
       to,
       0},
  };
  for (const auto& c : cases) {
    int sends = 0;
    Script s = c.script;
    s.sends = &sends;
    database::SMS m = Picked(c.count, to);
    Msg got = RunOutboundProcessor(Ctx(), TestDb::Get().pool(), c.portal, m, Factory(s));
    EXPECT_EQ(Row(m.Uniq), c.row) << c.name;
    EXPECT_EQ(got.Action, c.msg_action) << c.name;
    EXPECT_EQ(got.ToNum, c.msg_to) << c.name;
    EXPECT_EQ(got.MsgUniq, m.Uniq) << c.name;
    EXPECT_EQ(sends, c.sends) << c.name;
  }
}

TEST(OutboundProcessor, TestGateway) {
  struct Case {
    std::string to;
    std::string row;  // action|momsgid|error_count
  };
  const Case cases[] = {
      {"+1 (212) 555-0100", "SENT|before|0"},
      {"2125550160", "ERRORWITHRETRY|failed to send SMS message|1"},
      {"12125550161", "ERRORWITHRETRY|failed to send SMS message|1"},
      {"5550160", "INVALID|invalid to number|4"},  // too short for US: refused before Send
      {"no digits", "INVALID|invalid to number|4"},
  };
  for (const auto& c : cases) {
    database::SMS m = Picked(0, c.to);
    Msg got = RunOutboundProcessor(Ctx(), TestDb::Get().pool(), "p_out_test", m);
    EXPECT_EQ(Row(m.Uniq).substr(0, c.row.size()), c.row) << c.to;
    EXPECT_EQ(got.FromNum, "TestFrom") << c.to;
    // Rows 1 to 6 get a fixed id, later rows none.
    EXPECT_EQ(got.MsgID.size(), m.Uniq <= 6 ? 36u : 0u) << c.to;
  }
}

TEST(OutboundProcessor, FailedRowWritesAreLoggedAndTheProcessGoesOn) {
  clog::Init(false);
  testsupport::LogCapture capture;
  auto& db = TestDb::Get();
  database::SMS unknown = Picked(0), refused = Picked(0), sent = Picked(0), failed = Picked(0);
  ASSERT_TRUE(db.Exec("RENAME TABLE sms TO sms_away"));
  (void)RunOutboundProcessor(Ctx(), db.pool(), "p_out_case", unknown, Factory({}));
  (void)RunOutboundProcessor(Ctx(), db.pool(), "p_out", refused, Factory({.valid = false}));
  (void)RunOutboundProcessor(Ctx(), db.pool(), "p_out", sent, Factory({}));
  (void)RunOutboundProcessor(Ctx(), db.pool(), "p_out", failed, Factory({.fail = true}));
  ASSERT_TRUE(db.Exec("RENAME TABLE sms_away TO sms"));
  const std::string out = capture.Take();
  size_t updating = 0;
  for (size_t p = out.find("failed updating record in the database"); p != std::string::npos;
       p = out.find("failed updating record in the database", p + 1)) {
    ++updating;
  }
  EXPECT_EQ(updating, 3u) << out;  // unknown gateway, refused number, failed send
  EXPECT_NE(out.find("failed marking message as being SENT"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"level\":\"fatal\""), std::string::npos) << out;
  // The rows keep "SENDING".
  for (const auto* m : {&unknown, &refused, &sent, &failed}) {
    EXPECT_EQ(Row(m->Uniq).substr(0, 8), "SENDING|") << m->Uniq;
  }
}

// The mark that a message goes to the gateway, failed for a cause of the
// database's: nothing goes out and nothing counts against the message. It
// goes back to the queue with the status it was picked with when the
// database takes it back, else keeps its claim until the lease ends; the
// next pick-up takes it either way and it is sent once.
TEST(OutboundProcessor, AGoingOutMarkTheDatabaseFailedSendsNothing) {
  using Mode = testsupport::DbProxy::Mode;
  auto& db = TestDb::Get();
  testsupport::DbProxy proxy(db.params().host);
  ASSERT_TRUE(proxy.Start());
  proxy.StatementsOf("SET data_sent = 1");
  proxy.CommitsOf("SET data_sent = 1");
  db::ConnParams via = proxy.Route(db.params());
  auto road = db::Pool::Open(via);
  ASSERT_TRUE(road);
  const auto pick = [&] {
    return database::GetQueuedMessageForSending(db.pool(), "p_out", 1,
                                                database::NewClaim("t", std::chrono::minutes(5)));
  };
  struct Case {
    const char* name;
    Mode fault;
    std::string left;  // action, error count, whether the claim's lease still runs
  };
  const Case cases[] = {
      {"its answer lost", Mode::kDropAtStatement, "SEND|0|0"},
      // Stored, but nothing went out: its mark is cleared as it goes back,
      // so it is sent, not recorded as sent.
      {"its commit's answer lost", Mode::kDropAtCommit, "SEND|0|0"},
      {"a read-only server", Mode::kReadOnly, "SENDING|0|1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database::SMS m;
    m.Portal = "p_out";
    m.ToNum = "+12125550100";
    m.Reply = "text";
    ASSERT_TRUE(database::InsertSMS(db.pool(), m));
    auto picked = pick();
    ASSERT_TRUE(picked) << picked.error().message();
    ASSERT_EQ(picked->Uniq, m.Uniq);
    int sends = 0;
    proxy.SetMode(c.fault);
    (void)RunOutboundProcessor(Ctx(), **road, "p_out", *picked, Factory({.sends = &sends}));
    proxy.SetMode(Mode::kPass);
    EXPECT_EQ(sends, 0);
    const std::string row =
        "SELECT CONCAT_WS('|', action, error_count, claim_until > UTC_TIMESTAMP(6)) FROM sms "
        "WHERE uniq = " +
        std::to_string(m.Uniq);
    EXPECT_EQ(testsupport::QueryValue(row), c.left);
    db.MustExec("UPDATE sms SET claim_until = claim_until - INTERVAL 1 HOUR");
    auto again = pick();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->Uniq, m.Uniq);
    EXPECT_FALSE(again->Settled);
    (void)RunOutboundProcessor(Ctx(), db.pool(), "p_out", *again, Factory({.sends = &sends}));
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(testsupport::QueryValue(row).substr(0, 7), "SENT|0|");
  }
}

// A going-out mark that the database could not take while it was away: the
// message is handed back at the portal's next pass once the database
// answers, long before its claim's lease ends, and sent once; also when the
// mark was stored and another instance, after the lease, recorded the
// message as sent on it.
TEST(OutboundProcessor, AMarkNotStoredGoesBackAtTheNextPassOnceTheDatabaseAnswers) {
  using Mode = testsupport::DbProxy::Mode;
  auto& db = TestDb::Get();
  testsupport::DbProxy proxy(db.params().host);
  ASSERT_TRUE(proxy.Start());
  proxy.CommitsOf("SET data_sent = 1");
  db::ConnParams via = proxy.Route(db.params());
  auto road = db::Pool::Open(via);
  ASSERT_TRUE(road);
  const PassSteps steps = DatabaseSteps(**road, "t", std::chrono::minutes(5));
  const auto pick = [&] {
    return database::GetQueuedMessageForSending(db.pool(), "p_back", 1,
                                                database::NewClaim("t", std::chrono::minutes(5)));
  };
  struct Case {
    const char* name;
    bool stored;     // the mark's commit reached the server, its answer lost
    bool taken;      // another instance took it over after the lease
    std::string at;  // the row once the database is away: action, data_sent, lease running
  };
  const Case cases[] = {
      {"the server away", false, false, "SENDING|0|1"},
      {"its commit's answer lost, then the server away", true, false, "SENDING|1|1"},
      {"the same, taken over as sent after the lease", true, true, "SENT|1|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database::SMS m;
    m.Portal = "p_back";
    m.ToNum = "+12125550100";
    m.Reply = "text";
    ASSERT_TRUE(database::InsertSMS(db.pool(), m));
    auto picked = pick();
    ASSERT_TRUE(picked) << picked.error().message();
    ASSERT_EQ(picked->Uniq, m.Uniq);
    int sends = 0;
    if (c.stored) {
      proxy.AfterLostAnswer(Mode::kRefuse);
      proxy.SetMode(Mode::kDropAtCommit);
    } else {
      proxy.SetMode(Mode::kRefuse);
    }
    (void)RunOutboundProcessor(Ctx(), **road, "p_back", *picked, Factory({.sends = &sends}));
    EXPECT_EQ(sends, 0);
    const std::string row =
        "SELECT CONCAT_WS('|', action, data_sent, IFNULL(claim_until > UTC_TIMESTAMP(6), 0)) "
        "FROM sms WHERE uniq = " +
        std::to_string(m.Uniq);
    if (c.taken) {
      db.MustExec("UPDATE sms SET claim_until = claim_until - INTERVAL 1 HOUR WHERE uniq = " +
                  std::to_string(m.Uniq));
      auto taker = pick();
      ASSERT_TRUE(taker) << taker.error().message();
      EXPECT_EQ(taker->Uniq, m.Uniq);
      EXPECT_TRUE(taker->Settled);
    }
    EXPECT_EQ(testsupport::QueryValue(row), c.at);
    // Still away: the pass keeps it; the database answers: the next pass
    // hands it back, its lease ended and its mark cleared.
    steps.before(Ctx(), "p_back");
    EXPECT_EQ(testsupport::QueryValue(row), c.at);
    proxy.SetMode(Mode::kPass);
    steps.before(Ctx(), "p_back");
    EXPECT_EQ(testsupport::QueryValue(row), "SEND|0|0");
    auto again = pick();
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_EQ(again->Uniq, m.Uniq);
    EXPECT_FALSE(again->Settled);
    (void)RunOutboundProcessor(Ctx(), db.pool(), "p_back", *again, Factory({.sends = &sends}));
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(testsupport::QueryValue(row), "SENT|1|1");
    // Nothing is handed back a second time.
    steps.before(Ctx(), "p_back");
    EXPECT_EQ(testsupport::QueryValue(row), "SENT|1|1");
    auto none = pick();
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(none->Uniq, 0);
  }
}

}  // namespace
}  // namespace sms
