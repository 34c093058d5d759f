// Blocks of new numbers drawn, held, ended and given back against the real
// database.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "database/number_holds.h"
#include "database/numbers.h"
#include "support/db_fixture.h"

namespace database {
namespace {

using testsupport::QueryValue;
using testsupport::TestDb;

std::string Num(const std::string& tbl) {
  return QueryValue("SELECT num FROM numbers WHERE tbl = '" + tbl + "'");
}

Claim Held(std::chrono::milliseconds lease = std::chrono::minutes(5)) {
  return NewClaim("numbers-test", lease);
}

std::vector<std::string> Ids(const NumberHold& h) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < static_cast<size_t>(h.count); ++i) ids.push_back(h.Number(i));
  return ids;
}

// The numbers of a held block become the file's: its transaction ends the hold.
void Commit(const NumberHold& h) {
  auto tx = TestDb::Get().pool().Begin();
  ASSERT_TRUE(tx) << tx.error().message();
  auto ended = EndNumberHold(**tx, h);
  ASSERT_TRUE(ended) << ended.error().message();
  ASSERT_TRUE((*tx)->Commit());
}

TEST(NumbersDb, DrawsPaddedIdentifiersInBlocks) {
  auto& db = TestDb::Get();
  db.MustExec(
      "INSERT INTO numbers (tbl, pre, num, len) VALUES ('n_ac', 'AC', 41, 6), "
      "('n_plain', '', 1234566, 6), ('n_nolen', 'X', 8, 0), ('n_neg', 'N', 8, -3), "
      "('n_null', NULL, 1, 6)");
  struct Case {
    std::string tbl;
    int64_t count;
    std::vector<std::string> ids;  // empty: the error below
    std::string error;
    std::string num_after;
  };
  const std::string missing = "table numbers has no usable row for ";
  const Case cases[] = {
      {"n_ac", 1, {"AC000042"}, "", "42"},
      {"n_ac", 3, {"AC000043", "AC000044", "AC000045"}, "", "45"},
      {"n_plain", 1, {"1234567"}, "", "1234567"},  // longer than len: used whole
      {"n_nolen", 2, {"X9", "X10"}, "", "10"},
      {"n_neg", 1, {"N9"}, "", "9"},  // a negative len counts as 0
      {"n_missing", 1, {}, missing + "n_missing: sql: no rows in result set", "<0 rows>"},
      {"n_null",
       1,
       {},
       missing + "n_null: sql: Scan error on column index 0, name \"pre\": converting NULL to "
                 "string is unsupported",
       "1"},
  };
  for (const auto& c : cases) {
    auto hold = HoldNumbers(db.pool(), c.tbl, c.count, Held());
    if (c.ids.empty()) {
      ASSERT_FALSE(hold) << c.tbl;
      EXPECT_EQ(hold.error().message(), c.error) << c.tbl;
      EXPECT_TRUE(IsMissingCounter(hold.error())) << c.tbl;
    } else {
      ASSERT_TRUE(hold) << c.tbl << ": " << hold.error().message();
      EXPECT_EQ(Ids(*hold), c.ids) << c.tbl;
      Commit(*hold);
    }
    EXPECT_EQ(Num(c.tbl), c.num_after) << c.tbl;
  }
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM numberholds WHERE tbl LIKE 'n\\_%'"), "0");
}

// A block given back is handed out again: by the counter going back when
// nobody drew after it, else as a free block, whole or from its start,
// before the counter is raised.
TEST(NumbersDb, BlocksGivenBackAreDrawnAgain) {
  auto& db = TestDb::Get();
  db.MustExec("INSERT INTO numbers (tbl, pre, num, len) VALUES ('g_back', 'G', 0, 2)");
  auto& pool = db.pool();
  auto draw = [&](int64_t n) {
    auto h = HoldNumbers(pool, "g_back", n, Held());
    EXPECT_TRUE(h) << h.error().message();
    return h.value_or(NumberHold{});
  };
  auto free_blocks = [] {
    return QueryValue(
        "SELECT IFNULL(GROUP_CONCAT(CONCAT(first, '+', count) ORDER BY first), '') FROM "
        "numberholds WHERE tbl = 'g_back' AND claimed_by = ''");
  };

  // Nobody drew since: the counter goes back, the next file gets the same numbers.
  NumberHold a = draw(3);
  EXPECT_EQ(Ids(a), (std::vector<std::string>{"G01", "G02", "G03"}));
  ASSERT_TRUE(GiveBackNumbers(pool, a));
  EXPECT_EQ(Num("g_back"), "0");
  a = draw(3);
  EXPECT_EQ(Ids(a), (std::vector<std::string>{"G01", "G02", "G03"}));

  // Another drew meanwhile: the block waits as a free block.
  NumberHold b = draw(2);
  EXPECT_EQ(Ids(b), (std::vector<std::string>{"G04", "G05"}));
  ASSERT_TRUE(GiveBackNumbers(pool, a));
  EXPECT_EQ(Num("g_back"), "5");
  EXPECT_EQ(free_blocks(), "1+3");
  NumberHold c = draw(2);  // from its start
  EXPECT_EQ(Ids(c), (std::vector<std::string>{"G01", "G02"}));
  EXPECT_EQ(free_blocks(), "3+1");
  NumberHold d = draw(2);  // the free block is too small: the counter
  EXPECT_EQ(Ids(d), (std::vector<std::string>{"G06", "G07"}));
  NumberHold e = draw(1);  // whole
  EXPECT_EQ(Ids(e), (std::vector<std::string>{"G03"}));
  EXPECT_EQ(free_blocks(), "");
  for (const NumberHold* h : {&b, &c, &e}) Commit(*h);

  // Given back in the other order: the counter goes back over both.
  NumberHold f = draw(2);
  EXPECT_EQ(Ids(f), (std::vector<std::string>{"G08", "G09"}));
  ASSERT_TRUE(GiveBackNumbers(pool, d));
  EXPECT_EQ(free_blocks(), "6+2");
  ASSERT_TRUE(GiveBackNumbers(pool, f));
  EXPECT_EQ(Num("g_back"), "5");
  EXPECT_EQ(free_blocks(), "");
  // A hold ended by its file's commit is given back no more.
  ASSERT_TRUE(GiveBackNumbers(pool, b));
  EXPECT_EQ(Num("g_back"), "5");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM numberholds WHERE tbl = 'g_back'"), "0");
}

// A hold whose lease lapsed (its instance stopped renewing it) is free: a
// later draw takes it, and its first owner can neither renew it nor commit.
TEST(NumbersDb, LapsedHoldIsTakenAndItsOwnerCannotCommit) {
  auto& db = TestDb::Get();
  db.MustExec("INSERT INTO numbers (tbl, pre, num, len) VALUES ('l_lapse', 'L', 10, 0)");
  auto& pool = db.pool();
  auto first = HoldNumbers(pool, "l_lapse", 2, Held(std::chrono::milliseconds(1)));
  ASSERT_TRUE(first) << first.error().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto second = HoldNumbers(pool, "l_lapse", 2, Held());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(Ids(*second), Ids(*first));
  EXPECT_EQ(Num("l_lapse"), "12");

  auto renewed = RenewNumberHold(pool, *first, std::chrono::minutes(5));
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_FALSE(*renewed);
  {
    auto tx = pool.Begin();
    ASSERT_TRUE(tx);
    auto ended = EndNumberHold(**tx, *first);
    ASSERT_FALSE(ended);
    EXPECT_TRUE(IsNotOurs(ended.error())) << ended.error().message();
  }
  ASSERT_TRUE(GiveBackNumbers(pool, *first));  // not its own: nothing
  EXPECT_EQ(Num("l_lapse"), "12");
  renewed = RenewNumberHold(pool, *second, std::chrono::minutes(5));
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(*renewed);
  Commit(*second);
}

}  // namespace
}  // namespace database
