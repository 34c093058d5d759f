#include "database/numbers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/db_fixture.h"

namespace database {
namespace {

using testsupport::TestDb;

std::string Num(const std::string& tbl) {
  auto row = TestDb::Get().pool().QueryRow("SELECT num FROM numbers WHERE tbl = ?", {tbl});
  if (!row) return "<" + row.error().message() + ">";
  std::string v;
  return row->Scan(v) ? v : "<scan>";
}

TEST(NumbersDb, DrawsPaddedIdentifiersSinglyAndInBlocks) {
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
  const std::string fail = "failed to insert new customer information: ";
  const Case cases[] = {
      {"n_ac", 1, {"AC000042"}, "", "42"},
      {"n_ac", 3, {"AC000043", "AC000044", "AC000045"}, "", "45"},
      {"n_plain", 1, {"1234567"}, "", "1234567"},  // longer than len: used whole
      {"n_nolen", 2, {"X9", "X10"}, "", "10"},
      {"n_neg", 1, {"N9"}, "", "9"},  // a negative len counts as 0
      {"n_missing", 1, {}, fail + "sql: no rows in result set", "<sql: no rows in result set>"},
      {"n_null",
       1,
       {},
       fail + "sql: Scan error on column index 0, name \"pre\": converting NULL to string is "
              "unsupported",
       "2"},
  };
  for (const auto& c : cases) {
    auto tx = db.pool().Begin();
    ASSERT_TRUE(tx) << tx.error().message();
    auto ids = NextNumbers(**tx, c.tbl, c.count, "failed to insert new customer information");
    if (c.ids.empty()) {
      ASSERT_FALSE(ids) << c.tbl;
      EXPECT_EQ(ids.error().message(), c.error) << c.tbl;
    } else {
      ASSERT_TRUE(ids) << c.tbl << ": " << ids.error().message();
      EXPECT_EQ(*ids, c.ids) << c.tbl;
    }
    ASSERT_TRUE((*tx)->Commit());
    EXPECT_EQ(Num(c.tbl), c.num_after) << c.tbl;
  }
}

TEST(NumbersDb, RolledBackAndReturnedNumbersAreDrawnAgain) {
  auto& db = TestDb::Get();
  db.MustExec("INSERT INTO numbers (tbl, pre, num, len) VALUES ('n_rb', 'R', 5, 2)");
  {
    auto tx = db.pool().Begin();
    ASSERT_TRUE(tx);
    auto ids = NextNumbers(**tx, "n_rb", 4, "x");
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->back(), "R09");
    ASSERT_TRUE((*tx)->Rollback());
  }
  auto tx = db.pool().Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(NextNumbers(**tx, "n_rb", 3, "x"));
  ASSERT_TRUE(ReturnNumbers(**tx, "n_rb", 2));
  auto next = NextNumber(**tx, "n_rb", "x");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "R07");
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ(Num("n_rb"), "7");
}

}  // namespace
}  // namespace database
