/*
 * Exercises the sms queue functions against a live database reached through TestDb::Get(). Queued
 * builds a message in memory, InsertSMS stores it and fills in its key, and the tests then change
 * rows with plain SQL to set up the state a pick-up should meet. What a function returns is
 * compared with what the row itself holds, read back by ActionOf or a direct query. The table is
 * shared, so the tests that pick rows up keep apart by using portal names of their own.
 */
#include "database/sms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/uuid.h"
#include "support/db_fixture.h"

namespace database {
namespace {

using namespace std::chrono_literals;
using testsupport::TestDb;

// Gives a message that is due at once, since Action keeps its default kSend. It is not stored yet:
// Uniq stays 0 until InsertSMS sets it.
SMS Queued(const std::string& portal, const std::string& to) {
  SMS m;
  m.Portal = portal;
  m.Account = "ACC-1";
  m.SerialNumber = "SN-1";
  m.APIID = core::NewUUID();
  m.FromNum = "Utility";
  m.ToNum = to;
  // Cut to whole seconds so that the value read back from the table can be compared for equality.
  m.Created = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The angle brackets check that the text comes back as it went in, with no escaping left in it.
  m.Reply = "hello <world>";
  m.Transaction = "T-1";
  m.Login = "clerk";
  m.Coupon = "C-1";
  m.Type = "notify";
  return m;
}

// Reads the stored word itself, so a test sees the row's state and not the status a pick-up
// reports. It uses EXPECT because gtest's ASSERT macros return without a value and can't be used
// in a function that returns one; after a failed query the result is an empty string.
std::string ActionOf(int64_t uniq) {
  auto row = TestDb::Get().pool().QueryRow("SELECT action FROM sms WHERE uniq = ?", {uniq});
  EXPECT_TRUE(row) << row.error().message();
  std::string a;
  if (row) {
    EXPECT_TRUE(row->Scan(a));
  }
  return a;
}

// Near misses such as "send" and "SENT " must give kUnknown: neither case nor a trailing blank is
// forgiven.
TEST(SMSAction, WordsMatchExactly) {
  const std::pair<std::string, SMSAction> cases[] = {
      {"SEND", SMSAction::kSend},       {"IN", SMSAction::kIn},
      {"SENDING", SMSAction::kSending}, {"SENT", SMSAction::kSent},
      {"ERROR", SMSAction::kError},     {"ERRORWITHRETRY", SMSAction::kErrorWithRetry},
      {"INVALID", SMSAction::kInvalid}, {"UNKNOWN", SMSAction::kUnknown},
      {"send", SMSAction::kUnknown},    {"SENT ", SMSAction::kUnknown},
      {"", SMSAction::kUnknown},        {"RETRY", SMSAction::kUnknown},
  };
  for (const auto& [word, want] : cases) {
    EXPECT_EQ(ParseSMSAction(word), want) << word;
    // Several words lead to kUnknown, so the way back is checked for the other statuses only:
    // String(kUnknown) could not return "send" or "RETRY".
    if (want != SMSAction::kUnknown) {
      EXPECT_EQ(String(want), word);
    }
  }
}

// Follows one message through insert, pick-up and outcome, checking at each stage which columns
// are read or written.
TEST(SMSTable, InsertAndPickUpRoundTrip) {
  auto& db = TestDb::Get();
  SMS m = Queued("p_sms_rt", "+1 (650) 253-0000");
  ASSERT_TRUE(InsertSMS(db.pool(), m));
  ASSERT_GT(m.Uniq, 0);

  auto got = GetQueuedMessageForSending(db.pool(), "p_sms_rt", 5,
                                        NewClaim("test", std::chrono::minutes(5)));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Uniq, m.Uniq);
  EXPECT_EQ(got->Portal, "");  // not read
  EXPECT_EQ(got->Account, m.Account);
  EXPECT_EQ(got->SerialNumber, m.SerialNumber);
  EXPECT_EQ(got->Action, SMSAction::kSend);  // the status before the pick-up
  EXPECT_EQ(got->APIID, m.APIID);
  EXPECT_EQ(got->FromNum, m.FromNum);
  EXPECT_EQ(got->ToNum, m.ToNum);
  EXPECT_EQ(got->Created, m.Created);
  EXPECT_EQ(got->Reply, m.Reply);
  EXPECT_EQ(got->Transaction, m.Transaction);
  EXPECT_EQ(got->Login, m.Login);
  EXPECT_EQ(got->Coupon, m.Coupon);
  EXPECT_EQ(got->Type, m.Type);
  EXPECT_EQ(got->MomsGID, "");  // table defaults
  EXPECT_EQ(got->Text, "");
  EXPECT_EQ(got->ErrorCount, 0);
  EXPECT_NE(got->LastMod, core::kZeroTime);  // NULL reads as now
  // The record above still says kSend while the row already says SENDING: the caller learns the
  // earlier status, other instances see the claimed one.
  EXPECT_EQ(ActionOf(m.Uniq), "SENDING");

  // The outcome writes its five columns only.
  SMS out = *got;
  out.Action = SMSAction::kErrorWithRetry;
  out.APIID = "gateway-id";
  out.MomsGID = "failed";
  out.ErrorCount = 2;
  out.LastMod = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // ToNum and Reply are changed in the record only to show that UpdateSMSRecord leaves these
  // columns alone; the query below must still find the values of m.
  out.ToNum = "rewritten";
  out.Reply = "changed";
  ASSERT_TRUE(UpdateSMSRecord(db.pool(), out));
  auto row = db.pool().QueryRow(
      "SELECT action, apiid, momsgid, error_count, lastmod, tonum, reply, portal FROM sms "
      "WHERE uniq = ?",
      {m.Uniq});
  ASSERT_TRUE(row);
  std::string action, apiid, momsgid, tonum, reply, portal;
  int64_t count = 0;
  core::TimePoint lastmod;
  ASSERT_TRUE(row->Scan(action, apiid, momsgid, count, lastmod, tonum, reply, portal));
  EXPECT_EQ(action, "ERRORWITHRETRY");
  EXPECT_EQ(apiid, "gateway-id");
  EXPECT_EQ(momsgid, "failed");
  EXPECT_EQ(count, 2);
  EXPECT_EQ(lastmod, out.LastMod);
  EXPECT_EQ(tonum, m.ToNum);
  EXPECT_EQ(reply, m.Reply);
  EXPECT_EQ(portal, "p_sms_rt");
}

TEST(SMSTable, PickUpRules) {
  auto& db = TestDb::Get();
  // One fixed time serves for both the lastmod values and the pick-up, so the 300 s and 301 s
  // cases don't depend on how long the test runs.
  const core::TimePoint now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Rows of one portal, each case alone in it: what the pick-up at `now` with
  // a retry window of 5 minutes finds.
  struct Case {
    std::string name, action;
    std::chrono::seconds lastmod_age;  // negative: NULL
    bool due;
  };
  // With a window of 5 minutes a retry is due only when lastmod is more than 300 s old: 300 s is
  // not enough, 301 s is. A retry without lastmod is not due, whereas SEND is due whatever its
  // lastmod.
  const Case cases[] = {
      {"send", "SEND", -1s, true},
      {"send_old", "SEND", 3600s, true},
      {"retry_exactly_at_window", "ERRORWITHRETRY", 300s, false},
      {"retry_past_window", "ERRORWITHRETRY", 301s, true},
      {"retry_inside_window", "ERRORWITHRETRY", 10s, false},
      {"retry_null_lastmod", "ERRORWITHRETRY", -1s, false},
      {"sending", "SENDING", 3600s, false},
      {"sent", "SENT", 3600s, false},
      {"invalid", "INVALID", 3600s, false},
      {"lower_case_send", "send", 3600s, false},
  };
  for (const auto& c : cases) {
    // A portal for each case keeps a due row of an earlier case from being found in place of this
    // one.
    const std::string portal = "p_sms_rule_" + c.name;
    SMS m = Queued(portal, "5550100");
    ASSERT_TRUE(InsertSMS(db.pool(), m));
    // The parameters must follow the order of the placeholders in the UPDATE below: action,
    // lastmod, uniq.
    db::Params p{c.action};
    if (c.lastmod_age < 0s) {
      p.push_back(nullptr);
    } else {
      p.push_back(now - c.lastmod_age);
    }
    p.push_back(m.Uniq);
    ASSERT_TRUE(db.pool().Exec("UPDATE sms SET action = ?, lastmod = ? WHERE uniq = ?", p));
    // Another portal's due row is never taken.
    SMS other = Queued(portal + "_other", "5550100");
    ASSERT_TRUE(InsertSMS(db.pool(), other));

    auto got = GetQueuedMessagesAt(db.pool(), portal, 5, now);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // A row that is not due must give the empty record, although the other portal's row is due at
    // that moment.
    EXPECT_EQ(got->Uniq, c.due ? m.Uniq : 0) << c.name;
    if (c.due) {
      EXPECT_EQ(String(got->Action), c.action) << c.name;
    }
  }
  // Window 0: due as soon as lastmod lies in the past.
  SMS r = Queued("p_sms_rule_zero", "5550100");
  ASSERT_TRUE(InsertSMS(db.pool(), r));
  ASSERT_TRUE(db.pool().Exec("UPDATE sms SET action = 'ERRORWITHRETRY', lastmod = ? WHERE uniq = ?",
                             {now - 1s, r.Uniq}));
  auto got = GetQueuedMessagesAt(db.pool(), "p_sms_rule_zero", 0, now);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Uniq, r.Uniq);
  EXPECT_EQ(got->Action, SMSAction::kErrorWithRetry);
}

// Picks up until the portal is empty: the row inserted first comes first although it is a retry
// and the second is a plain SEND.
TEST(SMSTable, PickUpTakesRowsInOrderAndReportsOldStatus) {
  auto& db = TestDb::Get();
  const std::string portal = "p_sms_order";
  SMS a = Queued(portal, "1"), b = Queued(portal, "2");
  ASSERT_TRUE(InsertSMS(db.pool(), a));
  ASSERT_TRUE(InsertSMS(db.pool(), b));
  ASSERT_TRUE(db.pool().Exec(
      "UPDATE sms SET action = 'ERRORWITHRETRY', lastmod = NOW() - INTERVAL 1 DAY WHERE uniq = ?",
      {a.Uniq}));
  ASSERT_TRUE(db.pool().Exec("UPDATE sms SET action = 'BOGUS' WHERE uniq = ?", {b.Uniq}));
  ASSERT_TRUE(db.pool().Exec("UPDATE sms SET action = 'SEND' WHERE uniq = ?", {b.Uniq}));

  auto first =
      GetQueuedMessageForSending(db.pool(), portal, 1, NewClaim("test", std::chrono::minutes(5)));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Uniq, a.Uniq);
  EXPECT_EQ(first->Action, SMSAction::kErrorWithRetry);
  EXPECT_EQ(ActionOf(a.Uniq), "SENDING");
  auto second =
      GetQueuedMessageForSending(db.pool(), portal, 1, NewClaim("test", std::chrono::minutes(5)));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Uniq, b.Uniq);
  // Both rows are now SENDING under leases of five minutes that have not ended, so a third pick-up
  // finds nothing and succeeds with Uniq 0.
  auto none =
      GetQueuedMessageForSending(db.pool(), portal, 1, NewClaim("test", std::chrono::minutes(5)));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Uniq, 0);
}

// Renaming the table away makes each of the three statements fail in the database.
TEST(SMSTable, FailuresAreWrapped) {
  auto& db = TestDb::Get();
  ASSERT_TRUE(db.Exec("RENAME TABLE sms TO sms_away"));
  SMS m = Queued("p_sms_fail", "1");
  auto ins = InsertSMS(db.pool(), m);
  auto pick = GetQueuedMessages(db.pool(), "p_sms_fail", 1);
  auto mark = UpdateMessageAction(db.pool(), m, SMSAction::kSending);
  // The table goes back before the results are checked: a failed ASSERT leaves the test at once,
  // and later tests would then find no sms table.
  ASSERT_TRUE(db.Exec("RENAME TABLE sms_away TO sms"));
  ASSERT_FALSE(ins);
  // rfind with position 0 returns 0 only when the message starts with the prefix; the database's
  // own words may follow.
  EXPECT_EQ(ins.error().message().rfind("failed to add new SMS record: ", 0), 0u);
  ASSERT_FALSE(pick);
  EXPECT_EQ(pick.error().message().rfind("failed to get queued SMS messages: ", 0), 0u);
  ASSERT_FALSE(mark);
  EXPECT_EQ(mark.error().message().rfind("failed to update SMS action: ", 0), 0u);
}

}  // namespace
}  // namespace database
