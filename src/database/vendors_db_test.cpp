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
  static void SetUpTestSuite() {
    auto& t = TestDb::Get();
    testsupport::SeedPortal(t, "vd_p", "JMD");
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

  static SystemUser Member(const std::string& login, const std::string& vendor_number) {
    SystemUser u;
    u.Portal = "vd_p";
    u.Login = login;
    u.VendorNumber = vendor_number;
    return u;
  }

  // The balance rows of the portal as "login/vendornumber/balance/batch" lines.
  static std::string Rows(const std::string& vendor_number) {
    auto rows = TestDb::Get().pool().Query(
        "SELECT login, vendornumber, vendorbalance, batchnum, batchclosed IS NULL "
        "FROM vendorbalance WHERE portal = 'vd_p' AND vendornumber = ? ORDER BY uniq",
        {vendor_number});
    if (!rows) return "<" + rows.error().message() + ">";
    std::string out;
    for (const auto& r : *rows) {
      std::string login, number, balance;
      int64_t batch = 0, open = 0;
      if (!r.Scan(login, number, balance, batch, open)) return "<scan>";
      out += login + "/" + number + "/" + balance + "/" + std::to_string(batch) + "/" +
             std::to_string(open) + ";";
    }
    return out;
  }
};

TEST_F(Vendors, GetVendor) {
  auto& pool = TestDb::Get().pool();
  auto v = getVendor(pool, "vd_p", "C1");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Portal, "vd_p");
  EXPECT_EQ(v->Number, "C1");
  EXPECT_EQ(v->ParentVendor, "P0");
  EXPECT_EQ(v->Name, "Credit <Shop>");
  EXPECT_EQ(v->VendMode, "Credit");
  EXPECT_EQ(v->Deposit, currency::Money(1050, "JMD"));
  EXPECT_EQ(v->Limit, currency::Money(123456, "JMD"));
  EXPECT_EQ(v->Overage, currency::Money(-5, "JMD"));
  EXPECT_EQ(v->PercetageFee, 2.5);
  EXPECT_FALSE(v->Comments);
  EXPECT_FALSE(v->AddTransFee);
  EXPECT_TRUE(v->SelfClearBalance);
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

}  // namespace
}  // namespace database
