/*
 * Runs the STS request queue, the token rows in transactions and the log form of a request against
 * the database that TestDb provides. Most tests build a request with Request, hand it to a
 * function of sts.h and read the stored row back through Value as one "|"-joined text, so that one
 * comparison covers many columns. The module's side of the exchange is played by plain UPDATE
 * statements on stsmq. Rows are found again by the returned key or by a serial number that belongs
 * to one test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "database/sts.h"
#include "support/db_fixture.h"
#include "support/seed.h"

namespace database {
namespace {

using testsupport::TestDb;
using namespace std::chrono_literals;

// Failures come back as text in angle brackets and a NULL as "NULL", so a broken query shows up in
// the caller's comparison instead of ending the test.
std::string Value(const std::string& sql) {
  auto row = TestDb::Get().pool().QueryRow(sql);
  if (!row) return "<" + row.error().message() + ">";
  std::optional<std::string> v;
  if (!row->Scan(v)) return "<scan>";
  return v.value_or("NULL");
}

STSToken Request(const std::string& serial, const std::string& ti) {
  STSToken t;
  t.Portal = "sts_db";
  t.Command = "clear";
  t.ID = serial;
  t.Amount = 1.2f;
  t.RequestDateTime = std::chrono::system_clock::now();
  t.KeyType = 2;
  t.SGC = "123456";
  t.TI = ti;
  t.KRN = 1;
  t.KEN = 255;
  t.BaseDate = 3;
  return t;
}

TEST(STSQueue, InsertWritesTheTariffIndexAsANumber) {
  struct Case {
    std::string ti;
    std::string queued;
  };
  // "07" loses its leading zero and "1a" is no number, so it is queued as 0 rather than as 1.
  // "2.5" keeps its fraction, so the index is not cut to an integer.
  const Case cases[] = {{"07", "7"}, {"1a", "0"}, {"", "0"}, {"2.5", "2.5"}};
  for (const auto& c : cases) {
    auto id = InsertSTSMq(TestDb::Get().pool(), Request("Q-" + c.ti, c.ti));
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(Value("SELECT CONCAT_WS('|', portal, status, command, edsn, amount, key_type, sgc, "
                    "ti, krn, ken, base_date, token1 IS NULL) FROM stsmq WHERE uniq = " +
                    std::to_string(*id)),
              "sts_db|CREATE|clear|Q-" + c.ti + "|1.2|2|123456|" + c.queued + "|1|255|3|1")
        << c.ti;
  }
}

TEST(STSQueue, WaitForTheAnswer) {
  auto& db = TestDb::Get();
  struct Case {
    const char* token1;  // nullptr: never answered
    const char* token2;
    std::vector<std::string> tokens;
    std::string error;
  };
  // An empty token1 is still an answer, because only NULL means waiting: the wait succeeds and
  // adds nothing to the tokens.
  const Case cases[] = {
      {"A1", nullptr, {"A1"}, ""},
      {"A1", "B2", {"A1", "B2"}, ""},
      {"", nullptr, {}, ""},
      {nullptr, nullptr, {}, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    auto id = InsertSTSMq(db.pool(), Request("W1", "1"));
    ASSERT_TRUE(id);
    if (c.token1) {
      ASSERT_TRUE(
          db.pool().Exec("UPDATE stsmq SET token1 = ?, token2 = ? WHERE uniq = ?",
                         {c.token1, c.token2 ? db::Param(c.token2) : db::Param(nullptr), *id}));
    }
    STSToken t;
    // Answered rows end the wait early; only the unanswered case uses up the 200 ms.
    auto answer =
        CheckZoduzTokens(db.pool(), *id, t, std::chrono::steady_clock::now() + 200ms, 10ms);
    EXPECT_EQ(answer ? "" : answer.error().message(), c.error);
    EXPECT_EQ(t.Token, c.tokens);
  }
  STSToken t;
  // With five seconds to go, the no-rows text shows that a missing row is not polled until the
  // deadline.
  auto missing = CheckZoduzTokens(db.pool(), 999999, t, std::chrono::steady_clock::now() + 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "sql: no rows in result set");
}

TEST(STSQueue, RefusalForm) {
  struct Case {
    std::string token1;
    bool refused;
  };
  // The digit must follow "Error: " directly, and neither another case nor a leading space is
  // accepted.
  const Case cases[] = {{"Error: 1", true},  {"Error: 42 bad", true}, {"Error: x1", false},
                        {"Error: ", false},  {"error: 1", false},     {"12345", false},
                        {" Error: 1", false}};
  for (const auto& c : cases) {
    EXPECT_EQ((STSAnswer{c.token1, ""}.Refused()), c.refused) << c.token1;
  }
}

TEST(STSQueue, RecentTokensOfAMeter) {
  auto& db = TestDb::Get();
  // For R1 the rows of now and 9 minutes ago count; the one of 11 minutes ago and the NULL time do
  // not, which makes 2.
  db.MustExec(
      "INSERT INTO stsmq (edsn, token_time) VALUES ('R1', NOW()), ('R1', NOW() - INTERVAL 9 "
      "MINUTE), ('R1', NOW() - INTERVAL 11 MINUTE), ('R1', NULL), ('R2', NOW())");
  STSToken t;
  t.ID = "R1";
  EXPECT_EQ(GetRecentSTSTrans(db.pool(), t), 2);
  t.ID = "R0";
  EXPECT_EQ(GetRecentSTSTrans(db.pool(), t), 0);
}

TEST(STSQueue, TokenRowOfEachCommand) {
  auto& db = TestDb::Get();
  struct Case {
    std::string command;
    std::vector<std::string> tokens;
    std::string row;  // type|substatus|ststoken|wh
  };
  // "issue" has substatus FREE but type MGMT, while "freeissue" has type FREE and an empty
  // substatus. CONCAT_WS skips NULLs, so the double bar also proves that the substatus is stored
  // as empty text.
  const Case cases[] = {
      {"issue", {"T1"}, "MGMT|FREE|T1|1234"},
      {"freeissue", {"T1", "T2"}, "FREE||T1-T2|1234"},
      {"vend", {"T1"}, "MGMT||T1|1234"},
      {"keychange", {"T1", "T2"}, "MGMT|STSKEYCHANGE|T1-T2|1234"},
      {"topostpaid", {"T1"}, "MGMT|STSVENDMODE|T1|1234"},
  };
  for (const auto& c : cases) {
    STSToken t = Request("TR-" + c.command, "1");
    t.Command = c.command;
    t.Amount = 1234;
    t.Token = c.tokens;
    auto id = InsertTokenToTransactions(db.pool(), t, "ACC", "ann", "LOC");
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(Value("SELECT CONCAT_WS('|', type, substatus, ststoken, wh) FROM transactions "
                    "WHERE uniq = " +
                    std::to_string(*id)),
              c.row)
        << c.command;
    EXPECT_EQ(Value("SELECT CONCAT_WS('|', portal, account, login, locid, status, amount, "
                    "currency, source, serialnumber) FROM transactions WHERE uniq = " +
                    std::to_string(*id)),
              "sts_db|ACC|ann|LOC|APPROVED|0.00|FREE|web|TR-" + c.command);
  }
  STSToken none = Request("TR-none", "1");
  EXPECT_FALSE(InsertTokenToTransactions(db.pool(), none, "ACC", "ann", "LOC"));
}

TEST(STSQueue, LogFormHidesTokens) {
  STSToken t = Request("L1", "1");
  t.Token = {"12345678901234567890", "09876543210987654321"};
  const std::string log = t.LogObject();
  // Searching for half of each token also catches a token that is logged only in part.
  EXPECT_EQ(log.find("1234567890"), std::string::npos) << log;
  EXPECT_EQ(log.find("0987654321"), std::string::npos) << log;
  EXPECT_NE(log.find(R"x("token2":"hidden (20 characters)")x"), std::string::npos) << log;
}

}  // namespace
}  // namespace database
