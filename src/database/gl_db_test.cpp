/*
 * Runs the ledger's write and read against a real database. One test stores legs with AddGLEntry
 * and reads them back with GetTransactionGLs; the other inserts rows by plain SQL to pin down how
 * NULLs, odd arrear ids and unlike spellings of a transaction are read. Each test seeds a portal
 * of its own before it reads, because the read looks the portal up first and fails when there is
 * none.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json_writer.h"
#include "database/gl.h"
#include "database/transactions.h"
#include "support/db_fixture.h"
#include "support/seed.h"

namespace database {
namespace {

using testsupport::TestDb;

// Legs are compared by their JSON, which covers the fields in one go; LastMod is never stored, so
// it is the zero time on both sides.
std::string Json(const GL& g) {
  core::JsonWriter w;
  g.WriteJson(w);
  return w.Take();
}

Transaction TransactionOf(std::string portal, int64_t uniq, std::string account) {
  Transaction t;
  t.Portal = std::move(portal);
  t.Uniq = uniq;
  t.Account = std::move(account);
  return t;
}

TEST(GL, LegRoundTrip) {
  auto& db = TestDb::Get();
  testsupport::SeedPortal(db, "gl_rt", "JMD");
  GL leg;
  leg.Portal = "gl_rt";
  leg.Login = "cashier";
  leg.Account = "A1";
  leg.Created = *core::ParseRFC3339("2021-08-16T10:04:05Z");
  leg.Source = "vantu-api";
  leg.TransID = "42";
  leg.COA = "1200";
  leg.Debit = currency::Money(123456, "JMD");
  leg.Description = "sale";
  leg.ArrearID = 17;
  leg.Batch = 3;
  leg.VendorNumber = "V1";
  ASSERT_TRUE(AddGLEntry(db.pool(), leg));
  GL credit_leg = leg;
  credit_leg.Debit.reset();  // absent: stored as 0
  // Minus five hundredths: a negative amount smaller than one unit must keep its sign through the
  // decimal column.
  credit_leg.Credit = currency::Money(-5, "JMD");
  credit_leg.ArrearID = 0;
  credit_leg.ARTrans = 1;
  credit_leg.VendorTrans = 1;
  ASSERT_TRUE(AddGLEntry(db.pool(), credit_leg));

  auto legs = GetTransactionGLs(db.pool(), TransactionOf("gl_rt", 42, "A1"));
  ASSERT_TRUE(legs) << legs.error().message();
  ASSERT_EQ(legs->size(), 2u);
  // The side left absent was stored as 0 and comes back as a zero amount, so the expected legs are
  // changed to match.
  credit_leg.Debit = currency::Money(0, "JMD");
  leg.Credit = currency::Money(0, "JMD");
  std::string got = Json((*legs)[0]) + Json((*legs)[1]);
  std::string want = Json(leg) + Json(credit_leg);
  if (got != want) got = Json((*legs)[1]) + Json((*legs)[0]);  // no order is asked for
  EXPECT_EQ(got, want);
  // A leg never exported holds the zero date.
  auto row = db.pool().QueryRow(
      "SELECT CONCAT_WS('|', debit, credit, arrearid, CAST(exported AS CHAR)) FROM gl WHERE "
      "portal = 'gl_rt' AND coa = '1200' ORDER BY uniq DESC LIMIT 1");
  ASSERT_TRUE(row);
  std::string text;
  ASSERT_TRUE(row->Scan(text));
  // The highest uniq is the credit leg. CONCAT_WS skips NULLs, so four parts also show that none
  // of these columns is NULL.
  EXPECT_EQ(text, "0.00|-0.05|0|0000-00-00 00:00:00");
}

TEST(GL, ReadRules) {
  auto& db = TestDb::Get();
  testsupport::SeedPortal(db, "gl_rules", "");
  // The first three rows must be found; the last two each miss one condition, the account or the
  // transaction.
  db.MustExec(
      "INSERT INTO gl (portal, login, account, `transaction`, coa, debit, credit, arrearid, "
      "created, exported, description, expinvnum) VALUES "
      "('gl_rules', 'u', 'A1', '7', 'c1', NULL, 2.5, 'x12', NULL, NULL, NULL, NULL),"
      "('gl_rules', 'u', 'A1', '007', 'c2', 1, 0, '', '2021-01-01 00:00:00', NULL, 'd', 'inv'),"
      "('gl_rules', 'u', 'A1', '7', 'c3', 1, 0, NULL, NULL, NULL, NULL, NULL),"
      "('gl_rules', 'u', 'A2', '7', 'other-account', 1, 0, NULL, NULL, NULL, NULL, NULL),"
      "('gl_rules', 'u', 'A1', '8', 'other-transaction', 1, 0, NULL, NULL, NULL, NULL, NULL)");
  auto legs = GetTransactionGLs(db.pool(), TransactionOf("gl_rules", 7, "A1"));
  ASSERT_TRUE(legs) << legs.error().message();
  std::string coas;
  for (const auto& g : *legs) coas += g.COA + ",";
  // Rows come in any order, so only the length is compared: three codes with commas make 9
  // characters, and a stray "other-account," would add 14.
  EXPECT_EQ(coas.size(), std::string("c1,c2,c3,").size()) << coas;  // "007" equals 7 as a number
  for (const auto& g : *legs) {
    EXPECT_EQ(g.ArrearID, 0) << g.COA;
    ASSERT_TRUE(g.Debit && g.Credit);
    EXPECT_EQ(g.Debit->Currency(), "") << "the portal's money text as it stands";
    if (g.COA == "c1") {
      EXPECT_TRUE(g.Debit->IsZero());
      EXPECT_EQ(g.Credit->Amount(), 250);
      EXPECT_TRUE(core::IsZeroTime(g.Created));
      EXPECT_TRUE(core::IsZeroTime(g.Exported));
    }
  }
  // No matching leg is an empty list, not an error; an unknown portal, below, is an error.
  auto none = GetTransactionGLs(db.pool(), TransactionOf("gl_rules", 9, "A1"));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  auto bad = GetTransactionGLs(db.pool(), TransactionOf("gl_nowhere", 7, "A1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("failed to look up portal for GL records, err: ", 0), 0u);
}

}  // namespace
}  // namespace database
