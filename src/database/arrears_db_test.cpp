/*
 * Runs the arrears functions against a test database and compares what they return with compact
 * text or single fields. Rows are built by one helper, written with AddNewSpecialArrearsEntry and
 * read back through the list, balance and lookup functions; the arrears types are inserted with
 * plain SQL. Each test works under portal codes of its own, which keeps its rows out of the other
 * tests' sums. Within a test the steps depend on the rows written before them, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/json_writer.h"
#include "database/arrears.h"
#include "database/customers.h"
#include "database/transactions.h"
#include "support/db_fixture.h"
#include "support/seed.h"

namespace database {
namespace {

using testsupport::TestDb;

// "account/id:amount" of each listed entry.
std::string Listed(const core::Result<Arrears>& list) {
  // A failed read becomes its message in angle brackets, so a comparison shows the cause and
  // cannot pass for an empty list, which gives "".
  if (!list) return "<" + list.error().message() + ">";
  std::string out;
  for (const auto& a : *list) {
    if (!out.empty()) out += ' ';
    out += a.Account + "/" + std::to_string(a.ArrearsID) + ":" +
           (a.Amount ? a.Amount->Display() : "-");
  }
  return out;
}

// The amount is in minor units, so -700 is -$7.00. Without a start the StartDate stays at the zero
// time; a given start must be valid RFC 3339 because the parsed result is dereferenced unchecked.
Arrear Row(std::string portal, std::string account, int64_t id, int64_t cents, std::string payplan,
           std::string type = "Water", const char* start = nullptr) {
  Arrear a;
  a.Portal = std::move(portal);
  a.Account = std::move(account);
  a.ArrearsID = id;
  a.Created = std::chrono::system_clock::now();
  // A filler number; the test that reads rows by transaction sets its own.
  a.Transaction = 77;
  a.Type = std::move(type);
  a.PayPlan = std::move(payplan);
  a.Amount = currency::Money(cents, "USD");
  a.Login = "t";
  if (start) a.StartDate = *core::ParseRFC3339(start);
  return a;
}

TEST(Arrears, OutstandingFollowsPaymentsAndReversals) {
  auto& db = TestDb::Get();
  testsupport::SeedPortal(db, "ar_out");
  auto& h = db.pool();
  // Arrear 2 is written before arrear 1 although it starts later, so the expected order can come
  // only from the start dates and not from insertion.
  ASSERT_TRUE(AddNewSpecialArrearsEntry(
      h, Row("ar_out", "O1", 2, -700, "100%", "Water", "2024-03-01T00:00:00Z")));
  ASSERT_TRUE(AddNewSpecialArrearsEntry(
      h, Row("ar_out", "O1", 1, -10000, "100%", "Water", "2024-01-01T00:00:00Z")));
  ASSERT_TRUE(AddNewSpecialArrearsEntry(h, Row("ar_out", "O1", 1, 4000, "payment")));
  // January first; each entry carries its arrear's balance.
  EXPECT_EQ(Listed(GetAllOutstandingArrearsForAccount(h, "ar_out", "O1")),
            "O1/1:-$60.00 O1/2:-$7.00");
  // Now -10000 + 4000 + 6000 = 0: arrear 1 is no longer owed and its issuing row drops out of the
  // list.
  ASSERT_TRUE(AddNewSpecialArrearsEntry(h, Row("ar_out", "O1", 1, 6000, "payment")));
  EXPECT_EQ(Listed(GetAllOutstandingArrearsForAccount(h, "ar_out", "O1")), "O1/2:-$7.00");
  // The reversal of the 60.00 payment is not listed itself, its arrear is again.
  ASSERT_TRUE(AddNewSpecialArrearsEntry(h, Row("ar_out", "O1", 1, -6000, "payment", "REVERSAL")));
  // The sum is -10000 + 4000 + 6000 - 6000 = -6000. The reversal row is negative too, so if its
  // type were not excluded arrear 1 would appear twice.
  EXPECT_EQ(Listed(GetAllOutstandingArrearsForAccount(h, "ar_out", "O1")),
            "O1/1:-$60.00 O1/2:-$7.00");
  // Rows of the same account number in another portal are not mixed in.
  testsupport::SeedPortal(db, "ar_out2");
  // Same account and same arrears number on purpose: if the portal were ignored, arrear 1 would
  // come to -$61.00.
  ASSERT_TRUE(AddNewSpecialArrearsEntry(h, Row("ar_out2", "O1", 1, -100, "100%")));
  EXPECT_EQ(Listed(GetAllOutstandingArrearsForAccount(h, "ar_out", "O1")),
            "O1/1:-$60.00 O1/2:-$7.00");

  Customer c;
  c.Portal = "ar_out";
  c.Account = "O1";
  // The customer's balance adds up all arrears of the account, reversal included: -6000 - 700 =
  // -6700. The -100 of the other portal stays out.
  auto bal = GetArrearsBalanceOfCustomer(h, c);
  ASSERT_TRUE(bal) << bal.error().message();
  EXPECT_EQ(bal->Display(), "-$67.00");
  // An account without rows is no error: it gives 0, still in the portal's currency.
  c.Account = "nobody";
  bal = GetArrearsBalanceOfCustomer(h, c);
  ASSERT_TRUE(bal) << bal.error().message();
  EXPECT_EQ(*bal, currency::Money(0, "USD"));
}

TEST(Arrears, BalancesOfAPortal) {
  auto& db = TestDb::Get();
  testsupport::SeedPortal(db, "ar_bal", "EUR");
  auto& h = db.pool();
  // B2 sums to exactly 0 and B3 to 10, so neither is owed and both are left out. B0 is written
  // last but expected first, which checks the order by account.
  for (const auto& [account, cents] : std::vector<std::pair<std::string, int64_t>>{
           {"B1", -1}, {"B2", -500}, {"B2", 500}, {"B3", 10}, {"B0", -250}}) {
    // The helper labels the amount USD, yet the totals below are expected in EUR: the currency
    // read back is that of the portal.
    Arrear a = Row("ar_bal", account, 1, cents, "x");
    ASSERT_TRUE(AddNewSpecialArrearsEntry(h, a));
  }
  auto totals = GetAllArrearsBalances(h, "ar_bal");
  ASSERT_TRUE(totals) << totals.error().message();
  std::string listed = "[";
  for (const auto& t : *totals) listed += (listed.size() > 1 ? "," : "") + t.LogObject();
  listed += "]";
  EXPECT_EQ(listed,
            R"([{"portal":"ar_bal","account":"B0","amount":{"amount":-250,"currency":"EUR"}},)"
            R"({"portal":"ar_bal","account":"B1","amount":{"amount":-1,"currency":"EUR"}}])");
  // No portal was seeded under this name, so the call fails instead of returning an empty list.
  auto missing = GetAllArrearsBalances(h, "ar_nowhere");
  EXPECT_FALSE(missing);
}

TEST(Arrears, SingleArrearsAndRowsOfATransaction) {
  auto& db = TestDb::Get();
  testsupport::SeedPortal(db, "ar_one");
  auto& h = db.pool();
  Arrear issue = Row("ar_one", "S1", 1, -2500, "12 months", "Water", "2024-02-01T00:00:00Z");
  issue.Transaction = 9001;
  ASSERT_TRUE(AddNewSpecialArrearsEntry(h, issue));
  Arrear no_amount = Row("ar_one", "S1", 2, 0, "payment");
  // An absent amount, unlike the 0 set by the helper, takes the path that has to write 0 by
  // itself.
  no_amount.Amount.reset();
  no_amount.Transaction = 9001;
  ASSERT_TRUE(AddNewSpecialArrearsEntry(h, no_amount));

  auto details = GetArrearsDetails(h, "ar_one", "S1", 1);
  ASSERT_TRUE(details) << details.error().message();
  EXPECT_EQ(details->PayPlan, "12 months");
  EXPECT_EQ(details->Amount->Display(), "-$25.00");
  EXPECT_EQ(details->StartDate, *core::ParseRFC3339("2024-02-01T00:00:00Z"));
  // Rows of payments only, and the arrear asked for under another portal: none.
  for (auto other :
       {GetArrearsDetails(h, "ar_one", "S1", 2), GetArrearsDetails(h, "ar_x", "S1", 1)}) {
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "failed to get arrears details: sql: no rows in result set");
  }

  // This lookup takes no portal, so it relies on account S1 not being used with another type
  // elsewhere.
  auto type = GetTypeForArrear(h, "S1", 1);
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, "Water");
  EXPECT_FALSE(GetTypeForArrear(h, "S1", 3));

  Transaction t;
  t.Portal = "ar_one";
  t.Uniq = 9001;
  // Both rows carry transaction 9001, so the payment row is listed along with the issuing one. The
  // portal in t supplies the currency.
  auto rows = ArrearsForTrans(h, t);
  // The absent amount was written as 0; NULL comment and serial number read empty.
  EXPECT_EQ(Listed(rows), "S1/1:-$25.00 S1/2:$0.00");
  t.Uniq = 9002;
  EXPECT_EQ(Listed(ArrearsForTrans(h, t)), "");
}

TEST(Arrears, TypesOfAPortal) {
  auto& db = TestDb::Get();
  // The rows cover a NULL description (read as empty), a shared type, a NULL selectable (row
  // skipped) and a type of another portal (not listed). Leaving out lastmod gives the zero time
  // expected below.
  db.MustExec(
      "INSERT INTO arrearstype (portal, arrearstype, description, coa, selectable) VALUES "
      "('ar_ty', 'Own', NULL, '5100', 1), ('%', 'Shared', 'all', '5100', 0), "
      "('ar_ty', 'Unreadable', 'x', '5300', NULL), ('ar_other', 'Theirs', 'x', '5400', 1)");
  auto list = GetListOfArrearsTypes(db.pool(), "ar_ty");
  ASSERT_TRUE(list) << list.error().message();
  core::JsonWriter w;
  WriteArrearsTypes(w, *list);
  EXPECT_EQ(
      w.Take(),
      R"([{"portal":"ar_ty","arrears_type":"Own","description":"","coa":"5100","last_mod":"0001-01-01T00:00:00Z","selectable":true},)"
      R"({"portal":"%","arrears_type":"Shared","description":"all","coa":"5100","last_mod":"0001-01-01T00:00:00Z","selectable":false}])");
  // The portal's own type before the shared one with the same code.
  EXPECT_EQ(ArrearsTypeLookup(db.pool(), "ar_ty", "5100"), "Own");
  EXPECT_EQ(ArrearsTypeLookup(db.pool(), "ar_x", "5100"), "Shared");
  // Code 5400 exists, but only for ar_other, so the lookup finds nothing and returns an empty
  // name.
  EXPECT_EQ(ArrearsTypeLookup(db.pool(), "ar_ty", "5400"), "");
  auto missing = GetArrearsTypeByCOA(db.pool(), "ar_ty", "5999");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no arrears type configured with COA of 5999");
  EXPECT_EQ(GetPortalCurrencyText(db.pool(), "nowhere"), "");
}

}  // namespace
}  // namespace database
