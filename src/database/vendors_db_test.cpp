/*
 * Checks the vendor functions against a live test database, comparing returned records, JSON text
 * and the rows left in the tables. One suite-wide setup seeds a portal and three vendors that
 * differ in vend mode, and each test calls the functions with users built in memory and then reads
 * the tables back. The vend mode of the user's vendor decides which balance row is created or
 * read: one per login, one shared by the group, or none. Within the balance test the order of
 * steps matters, because the later totals depend on balances written earlier.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json_writer.h"
#include "database/systemusers.h"
#include "database/vendors.h"
#include "support/db_fixture.h"
#include "support/seed.h"

namespace database {
namespace {

using testsupport::TestDb;

class Vendors : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share these vendors and should
  // leave them unchanged.
  static void SetUpTestSuite() {
    auto& t = TestDb::Get();
    testsupport::SeedPortal(t, "vd_p", "JMD");
    // X1 differs from C1's mode only in the case of one letter. The tests expect it to be treated
    // as another mode, so the mode comparison must stay case-sensitive.
    t.MustExec(
        "INSERT INTO vendors (portal, vendornumber, parentvendor, vendorname, contact, vendmode, "
        "deposit, vendorlimit, overage, percentagefee, comments, lastmod, selfclearbalance, "
        "receiptcomment, vendorcity, active, loclat, `external`) VALUES "
        "('vd_p', 'C1', 'P0', 'Credit <Shop>', 'Sam', 'Credit', 10.50, 1234.56, -0.05, 2.5, NULL, "
        "'2021-08-16 10:04:05', 1, NULL, 'Town', 1, '18.0', 0),"
        "('vd_p', 'P1', NULL, 'Prepaid Kiosk', NULL, 'PrePaid', 0, 0, 0, NULL, NULL, NULL, 0, "
        "NULL, "
        "NULL, 1, NULL, 1),"
        "('vd_p', 'X1', NULL, 'Odd Mode', NULL, 'credit', 0, 0, 0, NULL, NULL, NULL, 0, NULL, "
        "NULL, "
        "1, NULL, 0)");
  }

  // No systemusers row is written, so the balance functions have to work from the portal, login
  // and vendor number given here.
  static SystemUser Member(const std::string& login, const std::string& vendor_number) {
    SystemUser u;
    u.Portal = "vd_p";
    u.Login = login;
    u.VendorNumber = vendor_number;
    return u;
  }

  // The balance rows of the portal as "login/vendornumber/balance/batch" lines.
  static std::string Rows(const std::string& vendor_number) {
    // Ordering by uniq gives insertion order, which the expected strings rely on. Every row of the
    // vendor number is returned, so a balance row left over from elsewhere would change the
    // result.
    auto rows = TestDb::Get().pool().Query(
        "SELECT login, vendornumber, vendorbalance, batchnum, batchclosed IS NULL "
        "FROM vendorbalance WHERE portal = 'vd_p' AND vendornumber = ? ORDER BY uniq",
        {vendor_number});
    // A failed query comes back as text, so the caller's comparison fails and prints the database
    // message.
    if (!rows) return "<" + rows.error().message() + ">";
    std::string out;
    for (const auto& r : *rows) {
      std::string login, number, balance;
      int64_t batch = 0, open = 0;
      if (!r.Scan(login, number, balance, batch, open)) return "<scan>";
      // The fifth part is 1 while batchclosed is NULL: a new cashier row reads c_one/C1/0.00/0/1;
      out += login + "/" + number + "/" + balance + "/" + std::to_string(batch) + "/" +
             std::to_string(open) + ";";
    }
    return out;
  }
};

TEST_F(Vendors, GetVendor) {
  auto& pool = TestDb::Get().pool();
  auto v = getVendor(pool, "vd_p", "C1");
  // ASSERT ends the test here, since the lines below dereference v.
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Portal, "vd_p");
  EXPECT_EQ(v->Number, "C1");
  EXPECT_EQ(v->ParentVendor, "P0");
  EXPECT_EQ(v->Name, "Credit <Shop>");
  EXPECT_EQ(v->VendMode, "Credit");
  // Money counts hundredths, so the stored 10.50 is 1050 and the overage of -0.05 is -5.
  EXPECT_EQ(v->Deposit, currency::Money(1050, "JMD"));
  EXPECT_EQ(v->Limit, currency::Money(123456, "JMD"));
  EXPECT_EQ(v->Overage, currency::Money(-5, "JMD"));
  EXPECT_EQ(v->PercetageFee, 2.5);
  EXPECT_FALSE(v->Comments);
  EXPECT_FALSE(v->AddTransFee);
  EXPECT_TRUE(v->SelfClearBalance);
  // The NULL receipt comment reads as an empty string, while the NULL in Comments above tests as
  // false.
  EXPECT_EQ(v->ReceiptComment, "");
  EXPECT_EQ(v->LocLat, "18.0");
  EXPECT_EQ(v->LocLong, "");

  core::JsonWriter w;
  v->WriteJson(w);
  EXPECT_EQ(
      w.str(),
      R"({"portal":"vd_p","parent_vendor":"P0","number":"C1","name":"Credit \u003cShop\u003e",)"
      R"("contact":"Sam","vend_mode":"Credit","deposit":{"amount":1050,"currency":"JMD"},)"
      R"("limit":{"amount":123456,"currency":"JMD"},"overage":{"amount":-5,"currency":"JMD"},)"
      R"("percetage_fee":2.5,"last_mod":"2021-08-16T10:04:05Z","self_clear_balance":true,)"
      R"("city":"Town","active":true,"loc_lat":"18.0"})");

  struct Case {
    std::string portal, number, error;
  };
  // The second case uses a number that exists under vd_p, which shows that the lookup is bound to
  // the portal.
  const Case failures[] = {
      {"vd_p", "", "failed to fetch vendor information: sql: no rows in result set"},
      {"vd_other", "C1", "failed to fetch vendor information: sql: no rows in result set"},
  };
  for (const auto& c : failures) {
    auto r = getVendor(pool, c.portal, c.number);
    ASSERT_FALSE(r) << c.number;
    EXPECT_EQ(r.error().message(), c.error) << c.number;
  }
}

TEST_F(Vendors, CreateNewVendorBalanceByVendMode) {
  auto& pool = TestDb::Get().pool();
  // "Credit": a row per cashier, inserted again for the same cashier.
  ASSERT_TRUE(CreateNewVendorBalance(pool, Member("c_one", "C1")));
  ASSERT_TRUE(CreateNewVendorBalance(pool, Member("c_two", "C1")));
  ASSERT_TRUE(CreateNewVendorBalance(pool, Member("c_one", "C1")));
  EXPECT_EQ(Rows("C1"), "c_one/C1/0.00/0/1;c_two/C1/0.00/0/1;c_one/C1/0.00/0/1;");

  // "PrePaid": one group row, whoever comes first.
  ASSERT_TRUE(CreateNewVendorBalance(pool, Member("p_one", "P1")));
  ASSERT_TRUE(CreateNewVendorBalance(pool, Member("p_two", "P1")));
  // The second call succeeds but adds nothing, because the row with login * already serves the
  // group.
  EXPECT_EQ(Rows("P1"), "*/P1/0.00/0/1;");

  // Any other vend mode: nothing.
  ASSERT_TRUE(CreateNewVendorBalance(pool, Member("x_one", "X1")));
  EXPECT_EQ(Rows("X1"), "");

  // No group: getVendor's error, nothing written.
  auto none = CreateNewVendorBalance(pool, Member("n_one", "N1"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "failed to fetch vendor information: sql: no rows in result set");
  EXPECT_EQ(Rows("N1"), "");
}

TEST_F(Vendors, BalancesByVendMode) {
  auto& t = TestDb::Get();
  auto& pool = t.pool();
  // b_one has a closed batch, b_two is inactive with funds, b_three is active but negative, and
  // b_old's row carries a number that has no vendor here.
  t.MustExec(
      "INSERT INTO systemusers (portal, login, name, active, vendornumber) VALUES "
      "('vd_p', 'b_one', 'B', 1, 'C1'), ('vd_p', 'b_two', 'B', 0, 'C1'), "
      "('vd_p', 'b_three', 'B', 1, 'C1'), ('vd_p', 'b_adm', 'B', 1, 'P1');"
      "UPDATE systemusers SET systemrole = 'VENDORADM' WHERE login = 'b_adm';"
      "INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber, "
      "batchclosed) VALUES ('vd_p', 'b_one', 12.34, 4, 'C1', '2021-08-16 10:00:00'), "
      "('vd_p', 'b_two', 5, 1, 'C1', NULL), ('vd_p', 'b_three', -2, 1, 'C1', NULL), "
      "('vd_p', 'b_old', 1, 9, 'OLD', NULL), ('vd_p', '*', 70.5, 2, 'P1', NULL)");
  struct Case {
    std::string login, number;
    // The balance is in hundredths and the last part is 1 for a stored row, so 12.34 in batch 4
    // gives "b_one 1234 4 1".
    std::string want;  // "login balance batch uniq?" or "none"
  };
  const Case cases[] = {
      {"b_one", "C1", "b_one 1234 4 1"}, {"b_new", "C1", "b_new 0 0 0"},  // no row: a zero record
      {"b_old", "C1", "b_old 100 9 1"},  // found by portal and login whatever its number
      {"p_any", "P1", "* 7050 2 1"},     // a "PrePaid" member reads the group row
      {"x_any", "X1", "none"},           // another vend mode: no record
  };
  for (const auto& c : cases) {
    auto bal = GetVendorBalance(pool, Member(c.login, c.number));
    ASSERT_TRUE(bal) << c.login << ": " << bal.error().message();
    std::string got = "none";
    // An empty optional is a success without a record, distinct from an error.
    if (*bal) {
      got = (*bal)->Login + " " + std::to_string((*bal)->Balance.Amount()) + " " +
            std::to_string((*bal)->BatchNum) + " " + ((*bal)->Uniq != 0 ? "1" : "0");
      EXPECT_EQ((*bal)->Balance.Currency(), "JMD");
      // Holds for b_old too: its row stores OLD, yet the record carries the member's C1. The
      // write-back further down depends on this.
      EXPECT_EQ((*bal)->VendorNumber, c.number);
    }
    EXPECT_EQ(got, c.want) << c.login;
    auto batch = GetUserBatchNum(pool, Member(c.login, c.number));
    ASSERT_TRUE(batch);
    // Without a record the batch number is 0, the same as for a zero record.
    EXPECT_EQ(*batch, *bal ? (*bal)->BatchNum : 0) << c.login;
  }

  // Written back by portal, login and vendor number; a row of another number
  // is not matched.
  auto one = GetVendorBalance(pool, Member("b_one", "C1"));
  (*one)->Balance = currency::Money(-99, "JMD");
  (*one)->BatchNum = 5;
  ASSERT_TRUE(UpdateVendorBalance(pool, **one));
  auto old = GetVendorBalance(pool, Member("b_old", "C1"));
  // The record says C1 and the row says OLD, so nothing matches, and the call still succeeds.
  ASSERT_TRUE(UpdateVendorBalance(pool, **old));
  // b_new is absent, so reading its zero record stored nothing. b_one's batch stays closed after
  // the update.
  EXPECT_EQ(Rows("C1"), "b_one/C1/-0.99/5/0;b_two/C1/5.00/1/1;b_three/C1/-2.00/1/1;");
  EXPECT_EQ(Rows("OLD"), "b_old/OLD/1.00/9/1;");
  // By uniq: a row that is gone is an error.
  (*one)->Uniq = 999999;
  EXPECT_FALSE(UpdateVendorBalanceRow(pool, **one));

  // Outstanding: positive balances only, inactive members on request.
  auto group = getVendor(pool, "vd_p", "C1");
  ASSERT_TRUE(group);
  auto active = GetVendorsWithOutstandingBal(pool, *group, false);
  ASSERT_TRUE(active);
  // b_one now stands at -0.99 and b_three at -2.00, and b_two is inactive, so nobody is left.
  EXPECT_TRUE(active->empty());
  auto all = GetVendorsWithOutstandingBal(pool, *group, true);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Login, "b_two");
  auto total = GetVendorOutstandingTotal(pool, *group);
  ASSERT_TRUE(total);
  // Only b_two's 5.00 counts, although inactive. Netting the negative balances would give 2.01
  // instead.
  EXPECT_EQ(*total, currency::Money(500, "JMD"));
  // A "*" row with funds is no user: the list fails.
  auto prepaid = getVendor(pool, "vd_p", "P1");
  EXPECT_FALSE(GetVendorsWithOutstandingBal(pool, *prepaid, true));
  auto admin = GetVendorGroupAdmin(pool, *prepaid);
  ASSERT_TRUE(admin) << admin.error().message();
  EXPECT_EQ(admin->Login, "b_adm");
  // C1 has members, but none was given the VENDORADM role.
  EXPECT_EQ(GetVendorGroupAdmin(pool, *group).error().message(),
            "failed to get vendor group admin: sql: no rows in result set");
}

TEST_F(Vendors, AddNewVendorPaymentAddsToTheRowOfItsBatch) {
  auto& pool = TestDb::Get().pool();
  VendorPayment p;
  p.Portal = "vd_p";
  p.Login = "clerk";
  p.VendorNumber = "C9";
  p.VendorLogin = "c9a";
  p.Batch = 3;
  p.Type = "payment";
  p.Amount = currency::Money(1050, "JMD");
  ASSERT_TRUE(AddNewVendorPayment(pool, p));
  // The same payment again raises the batch 3 row from 10.50 to 21.00, while batch 4 below starts
  // its own row.
  ASSERT_TRUE(AddNewVendorPayment(pool, p));
  p.Batch = 4;
  ASSERT_TRUE(AddNewVendorPayment(pool, p));
  auto rows = pool.Query(
      "SELECT CONCAT(batch, ' ', amount) FROM vendorpayments WHERE vendornumber = 'C9' "
      "ORDER BY batch");
  ASSERT_TRUE(rows);
  std::string got;
  for (const auto& r : *rows) {
    std::string line;
    ASSERT_TRUE(r.Scan(line));
    got += line + ";";
  }
  EXPECT_EQ(got, "3 21.00;4 10.50;");
}

}  // namespace
}  // namespace database
