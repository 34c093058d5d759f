#include <gtest/gtest.h>

#include <string>

#include "database/email.h"
#include "support/db_fixture.h"

namespace database {
namespace {

using testsupport::TestDb;

std::string Value(const std::string& sql) {
  auto row = TestDb::Get().pool().QueryRow(sql);
  if (!row) return "<" + row.error().message() + ">";
  std::optional<std::string> v;
  if (!row->Scan(v)) return "<scan>";
  return v.value_or("NULL");
}

TEST(EmailAction, WordsAndJson) {
  const std::pair<std::string, EmailAction> words[] = {
      {"SEND", EmailAction::SEND},
      {"SENDING", EmailAction::SENDING},
      {"SENT", EmailAction::SENT},
      {"ERROR", EmailAction::ERROR},
      {"ERRORWITHRETRY", EmailAction::ERRORWITHRETRY},
      {"INVALID", EmailAction::INVALID},
      {"UNKNOWN", EmailAction::UNKNOWN},
      {"sending", EmailAction::UNKNOWN},
      {"", EmailAction::UNKNOWN},
  };
  for (const auto& [word, action] : words) {
    EXPECT_EQ(ParseEmailAction(word), action) << word;
    if (action != EmailAction::UNKNOWN) {
      EXPECT_EQ(String(action), word);
    }
  }
  EmailAction a = EmailAction::SEND;
  EXPECT_TRUE(DecodeEmailAction("\"SENT\"", a));
  EXPECT_EQ(a, EmailAction::SENT);
  auto st = DecodeEmailAction("2", a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal number into Go value of type string");
  EXPECT_EQ(a, EmailAction::UNKNOWN);
}

TEST(EmailQueue, InsertStartsWaitingWithNoRetries) {
  Email e;
  e.Portal = "eq_ins";
  e.Login = "alice";
  e.Account = "A1";
  e.Email = "ab@cd.ef";
  e.Subject = "s";
  e.Body = "b";
  e.Status = EmailAction::SENT;
  e.RetryCount = 7;
  auto done = InsertEmail(TestDb::Get().pool(), e);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_GT(done->Uniq, 0);
  EXPECT_EQ(done->Status, EmailAction::SEND);
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', portal, status, login, account, email, subject, body, "
                  "retrycount) FROM email WHERE uniq = " +
                  std::to_string(done->Uniq)),
            "eq_ins|SEND|alice|A1|ab@cd.ef|s|b|0");
}

// The pick-up takes the portal's waiting rows in created order (NULL first),
// marks them SENDING and leaves every other row alone (n1 is held by
// another instance's live claim); a second pick-up finds nothing.
TEST(EmailQueue, PickUpOfOnePortal) {
  auto& db = TestDb::Get();
  db.MustExec(
      "INSERT INTO email (created, status, portal, email, subject, body, retrycount, "
      "claim_until) VALUES "
      "('2024-01-01 10:00:02', 'SEND', 'eq_pick', 'c@x.yz', '', '', 0, NULL),"
      "('2024-01-01 10:00:01', 'ERRORWITHRETRY', 'eq_pick', 'b@x.yz', '', '', 2, NULL),"
      "(NULL, 'SEND', 'eq_pick', 'a@x.yz', '', '', 0, NULL),"
      "('2024-01-01 10:00:00', 'SENDING', 'eq_pick', 'n1@x.yz', '', '', 0, "
      "UTC_TIMESTAMP() + INTERVAL 1 HOUR),"
      "('2024-01-01 10:00:00', 'SENT', 'eq_pick', 'n2@x.yz', '', '', 0, NULL),"
      "('2024-01-01 10:00:00', 'ERROR', 'eq_pick', 'n3@x.yz', '', '', 0, NULL),"
      "('2024-01-01 10:00:00', 'INVALID', 'eq_pick', 'n4@x.yz', '', '', 0, NULL),"
      "('2024-01-01 10:00:00', 'SEND', 'eq_other', 'o1@x.yz', '', '', 0, NULL),"
      "('2024-01-01 10:00:00', 'ERRORWITHRETRY', 'eq_other', 'o2@x.yz', '', '', 1, NULL)");
  // A retry is due once its retry_after has passed (UTC).
  db.MustExec(
      "INSERT INTO email (created, status, portal, email, subject, body, retrycount, "
      "retry_after) VALUES "
      "('2024-01-01 10:00:03', 'ERRORWITHRETRY', 'eq_pick', 'd@x.yz', '', '', 1, "
      "UTC_TIMESTAMP(6) - INTERVAL 1 SECOND),"
      "('2024-01-01 10:00:00', 'ERRORWITHRETRY', 'eq_pick', 'n5@x.yz', '', '', 1, "
      "UTC_TIMESTAMP(6) + INTERVAL 1 MINUTE)");
  auto got = GetQueuedEmails(db.pool(), "eq_pick", NewClaim("test", std::chrono::minutes(5)));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].Email, "a@x.yz");
  EXPECT_TRUE(core::IsZeroTime((*got)[0].Created));
  EXPECT_EQ((*got)[1].Email, "b@x.yz");
  EXPECT_EQ((*got)[1].Status, EmailAction::ERRORWITHRETRY);
  EXPECT_EQ((*got)[1].RetryCount, 2);
  EXPECT_EQ((*got)[2].Email, "c@x.yz");
  EXPECT_EQ((*got)[2].Status, EmailAction::SEND);
  EXPECT_EQ((*got)[3].Email, "d@x.yz");
  EXPECT_EQ(Value("SELECT GROUP_CONCAT(email, ':', status ORDER BY email) FROM email "
                  "WHERE portal IN ('eq_pick', 'eq_other')"),
            "a@x.yz:SENDING,b@x.yz:SENDING,c@x.yz:SENDING,d@x.yz:SENDING,n1@x.yz:SENDING,"
            "n2@x.yz:SENT,n3@x.yz:ERROR,n4@x.yz:INVALID,n5@x.yz:ERRORWITHRETRY,o1@x.yz:SEND,"
            "o2@x.yz:ERRORWITHRETRY");
  auto again = GetQueuedEmails(db.pool(), "eq_pick", NewClaim("test", std::chrono::minutes(5)));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());

  Email e = (*got)[1];
  e.Status = EmailAction::ERROR;
  e.RetryCount = 3;
  ASSERT_TRUE(UpdateEmail(db.pool(), e));
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', status, retrycount) FROM email WHERE uniq = " +
                  std::to_string(e.Uniq)),
            "ERROR|3");
  // A temporary failure stores when the next attempt is due, by the
  // database's clock; any other outcome clears it.
  e.Status = EmailAction::ERRORWITHRETRY;
  e.RetryDelay = std::chrono::minutes(15);
  ASSERT_TRUE(UpdateEmail(db.pool(), e));
  const std::string when =
      "SELECT TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(6), retry_after) FROM email "
      "WHERE uniq = " +
      std::to_string(e.Uniq);
  const std::string left = Value(when);
  EXPECT_TRUE(left == "899" || left == "900") << left;
  e.RetryDelay = {};
  ASSERT_TRUE(UpdateEmail(db.pool(), e));
  EXPECT_EQ(Value(when), "NULL");
}

// The identity of an e-mail's message is fixed at its first attempt: a row
// without one (queued by another component, created NULL) gets the fresh
// stamp, its date cut to whole seconds and stored as UTC; a claim that is not
// the row's stores nothing; the instance that takes the row over once the
// claim's lease ended reads the first stamp back exactly.
TEST(EmailQueue, StampFixedAtTheFirstAttempt) {
  auto& db = TestDb::Get();
  db.MustExec(
      "INSERT INTO email (created, status, portal, email, subject, body) VALUES "
      "(NULL, 'SEND', 'eq_stamp', 's@x.yz', '', '')");
  const Claim a = NewClaim("inst-a", std::chrono::minutes(5));
  const Claim b = NewClaim("inst-b", std::chrono::minutes(5));
  auto picked = GetQueuedEmails(db.pool(), "eq_stamp", a);
  ASSERT_TRUE(picked) << picked.error().message();
  ASSERT_EQ(picked->size(), 1u);
  const int64_t uniq = (*picked)[0].Uniq;
  const std::string row =
      "SELECT CONCAT_WS('|', message_id, message_date) FROM email WHERE uniq = " +
      std::to_string(uniq);
  const core::TimePoint first_date(std::chrono::seconds(1796761181));  // 2026-12-08 20:19:41 UTC
  const EmailStamp first{first_date + std::chrono::milliseconds(700), "<first@x.yz>"};
  const EmailStamp other{first_date + std::chrono::hours(30), "<other@x.yz>"};

  auto lost = HoldEmailStamp(db.pool(), uniq, b, other);
  ASSERT_TRUE(lost) << lost.error().message();
  EXPECT_FALSE(*lost);
  EXPECT_EQ(Value(row), "");

  auto held = HoldEmailStamp(db.pool(), uniq, a, first);
  ASSERT_TRUE(held && *held) << (held ? "not held" : held.error().message());
  EXPECT_EQ((*held)->date, first_date);
  EXPECT_EQ((*held)->id, "<first@x.yz>");
  EXPECT_EQ(Value(row), "<first@x.yz>|2026-12-08 20:19:41");

  // The attempt failed and the instance died: its claim lapses, b takes the
  // row over and sends it as the same message.
  db.MustExec("UPDATE email SET claim_until = UTC_TIMESTAMP(6) - INTERVAL 1 SECOND WHERE uniq = " +
              std::to_string(uniq));
  auto taken = GetQueuedEmails(db.pool(), "eq_stamp", b);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 1u);
  auto again = HoldEmailStamp(db.pool(), uniq, b, other);
  ASSERT_TRUE(again && *again) << (again ? "not held" : again.error().message());
  EXPECT_EQ((*again)->date, first_date);
  EXPECT_EQ((*again)->id, "<first@x.yz>");
  EXPECT_EQ(Value(row), "<first@x.yz>|2026-12-08 20:19:41");
  auto old = HoldEmailStamp(db.pool(), uniq, a, other);
  ASSERT_TRUE(old);
  EXPECT_FALSE(*old);
}

}  // namespace
}  // namespace database
