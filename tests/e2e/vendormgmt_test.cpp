// "/vendormgmt/": payments received from vendor groups, over HTTP against the
// running service and the real database.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;

using Header = std::pair<std::string, std::string>;

// The read-back queries, Tokens() and the request bodies spell 'ven_p' out, so a new value here
// has to be carried over to them by hand.
constexpr const char* kPortal = "ven_p";
// The data of a refused payment.
const std::string kEmptyData =
    R"("data":{"portal":"","vendor":"","total_amount":"","comment":"","user":null}})";

// Filled by position in the tests, as in {"l1a", "100", true, "Cashier", 7}, so the order of the
// fields matters. The balance is text because it goes into the SQL as written.
struct Cashier {
  std::string login;
  std::string balance;  // decimal text; empty: no balance row
  bool active = true;
  std::string role = "Cashier";
  int batch = 0;
};

// Shares one service and two portals among the tests. Each test creates its own vendor groups with
// Group(), sends requests, and reads balances, payment rows and ledger legs back from the
// database, so that what was stored is checked as well as what was answered. Several statements
// look rows up by login alone, so group numbers and logins should stay distinct across tests.
class VendorMgmtE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, kPortal);
    SeedPortal(db, "ven_q");
    // vclerk is the usual caller and belongs to the portal of the groups. qclerk belongs to the
    // other portal and serves to show that a foreign caller is refused.
    SeedUser(db, kPortal, "vclerk", "pw", "vclerk-token");
    SeedUser(db, "ven_q", "qclerk", "pw", "qclerk-token");
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params())) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static Header User(const std::string& login) {
    return {"Authorization", "token " + login + ":" + login + "-token"};
  }

  // A group of the portal with its cashiers ("*" rows for "PrePaid" groups are
  // given as a cashier with login "*" and no user).
  static void Group(const std::string& number, const std::string& mode, const std::string& fee,
                    bool external, const std::vector<Cashier>& cashiers) {
    auto& db = TestDb::Get();
    // fee is spliced in unquoted, so "NULL" stores no fee and "2.5" stores 2.5 percent. The mode
    // is stored as given; the tests use "Credit" and "PrePaid".
    db.MustExec(
        "INSERT INTO vendors (portal, vendornumber, vendorname, vendmode, percentagefee, "
        "`external`) VALUES ('" +
        std::string(kPortal) + "', '" + number + "', 'Group " + number + "', '" + mode + "', " +
        fee + ", " + (external ? "1" : "0") + ")");
    for (const auto& c : cashiers) {
      // The "*" entry is a balance row for the whole group, so no user is created for it and its
      // role and active flag go unused.
      if (c.login != "*") {
        db.MustExec(
            "INSERT INTO systemusers (portal, login, name, systemrole, active, vendor, "
            "vendornumber) VALUES ('" +
            std::string(kPortal) + "', '" + c.login + "', 'Cashier', '" + c.role + "', " +
            (c.active ? "1" : "0") + ", 1, '" + number + "')");
      }
      // A cashier with an empty balance exists as a user without a balance row, a state that the
      // close and return refusals rely on. batchclosed is not set here, so a fresh row reads as
      // never closed.
      if (!c.balance.empty()) {
        db.MustExec(
            "INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, "
            "vendornumber) VALUES ('" +
            std::string(kPortal) + "', '" + c.login + "', " + c.balance + ", " +
            std::to_string(c.batch) + ", '" + number + "')");
      }
    }
  }

  static HttpResult Receive(const std::string& number, const std::string& body,
                            const std::string& login = "vclerk") {
    // The group number goes into the query and the body is sent untouched, so the body has to name
    // the group itself.
    return Post(svc_->port(), "/vendormgmt/payment/receive?vendor_number=" + number, body,
                {User(login)});
  }

  // "login balance batch;" for the group's rows, by login.
  static std::string Balances(const std::string& number) {
    // A fourth field follows the batch number: 1 when the batch has a close time, else 0. "s1a
    // 16.66 1 1;" is a balance of 16.66 in batch 1 with a close time set.
    return Lines(
        "SELECT CONCAT(login, ' ', vendorbalance, ' ', batchnum, ' ', batchclosed IS NOT NULL) "
        "FROM vendorbalance WHERE portal = 'ven_p' AND vendornumber = ? ORDER BY login",
        number);
  }
  // "vendorlogin batch amount type;" for the group's payment rows.
  static std::string Payments(const std::string& number) {
    // The paying login, the comment and the sender's address follow the type. The address is empty
    // in the expected rows, which is why they end in a blank before the semicolon.
    return Lines(
        "SELECT CONCAT(vendorlogin, ' ', batch, ' ', amount, ' ', type, ' ', login, ' ', "
        "comments, ' ', fromip) FROM vendorpayments WHERE portal = 'ven_p' AND vendornumber = ? "
        "ORDER BY vendorlogin",
        number);
  }
  // The group's ledger legs in the order written.
  static std::string Legs(const std::string& number) {
    // The fields are account, login, source, transaction, coa, debit, credit and description,
    // split by "|". CONCAT_WS leaves out a NULL, so a missing column shows as a shorter line and
    // not as an empty field.
    return Lines(
        "SELECT CONCAT_WS('|', account, login, source, `transaction`, coa, debit, credit, "
        "description) FROM gl WHERE portal = 'ven_p' AND vendornumber = ? ORDER BY uniq",
        number);
  }
  // Runs a query with exactly one placeholder, bound to number, and joins its single text column
  // into one string. No rows give an empty string, which the tests use to show that nothing was
  // written. A failed query gives its message in angle brackets, so it can't be mistaken for an
  // empty result.
  static std::string Lines(const std::string& sql, const std::string& number) {
    auto rows = TestDb::Get().pool().Query(sql, {number});
    if (!rows) return "<" + rows.error().message() + ">";
    std::string out;
    for (const auto& r : *rows) {
      std::string line;
      if (!r.Scan(line)) return "<scan>";
      out += line + ";";
    }
    return out;
  }

  static Service* svc_;
};
Service* VendorMgmtE2E::svc_ = nullptr;

std::string Ok(const std::string& vendor, const std::string& total, const std::string& fee,
               const std::string& users) {
  // Leaves total_fee_amt out when fee is empty, as the expected answers for groups without a fee
  // do. The comment is fixed as "c", so a request compared with this text must send that comment.
  // users is raw JSON, an array or null.
  return std::string(R"({"error":0,"data":{"portal":"ven_p","vendor":")") + vendor +
         R"(","total_amount":")" + total + "\"" +
         (fee.empty() ? "" : R"(,"total_fee_amt":")" + fee + "\"") + R"(,"comment":"c","user":)" +
         users + "}}";
}

std::string Line(const std::string& login, int batch, const std::string& pay,
                 const std::string& bal) {
  // batch and new_balance are the values after the payment, so a row that stood in batch 0 is
  // expected with batch 1.
  return R"({"login":")" + login + R"(","batch":)" + std::to_string(batch) + R"(,"payment":")" +
         pay + R"(","new_balance":")" + bal + "\"}";
}

// Runs payments through groups that differ in fee, balances and kind, and checks both the answer
// and the stored balances. The groups with a single amount are external; S7 is internal and names
// an amount per login instead.
TEST_F(VendorMgmtE2E, SolverCases) {
  struct Case {
    std::string name;
    std::string number;
    std::string fee;
    bool external;
    std::vector<Cashier> cashiers;
    std::string body;
    std::string answer;
    std::string balances;
  };
  const std::string over = R"(,"over_payment":true)";
  // S1 splits 100 into 33.34, 33.33 and 33.33, the odd cent going to the first. In S2 the first
  // owes 10, so the other 90 is carried to the next two. S3 adds 2 percent: shares of 33.34, 33.33
  // and 33.33 cost 0.67 each, and the 22.67 the first can't take is split into 11.34 and 11.33,
  // costing 0.23 each. That makes the fee 2.47, and 10.00, 43.77 and 43.76 reach the balances,
  // 100.00 together. S5 rounds 0.005 up to 0.01, which leaves nothing for the balance.
  const Case cases[] = {
      {"even split",
       "S1",
       "NULL",
       true,
       {{"s1a", "50"}, {"s1b", "50"}, {"s1c", "50"}},
       R"({"portal":"ven_p","vendor_number":"S1","amount":100,"comment":"c"})",
       Ok("S1", "$100.00", "",
          "[" + Line("s1a", 1, "$33.34", "$16.66") + "," + Line("s1b", 1, "$33.33", "$16.67") +
              "," + Line("s1c", 1, "$33.33", "$16.67") + "]"),
       "s1a 16.66 1 1;s1b 16.67 1 1;s1c 16.67 1 1;"},
      {"carry without fee",
       "S2",
       "NULL",
       true,
       {{"s2a", "10"}, {"s2b", "60"}, {"s2c", "60"}},
       R"({"portal":"ven_p","vendor_number":"S2","amount":100,"comment":"c"})",
       Ok("S2", "$100.00", "",
          "[" + Line("s2a", 1, "$10.00", "$0.00") + "," + Line("s2b", 1, "$45.00", "$15.00") + "," +
              Line("s2c", 1, "$45.00", "$15.00") + "]"),
       "s2a 0.00 1 1;s2b 15.00 1 1;s2c 15.00 1 1;"},
      {"carry at 2 %",
       "S3",
       "2",
       true,
       {{"s3a", "10"}, {"s3b", "60"}, {"s3c", "60"}},
       R"({"portal":"ven_p","vendor_number":"S3","amount":100,"comment":"c"})",
       Ok("S3", "$100.00", "$2.47",
          "[" + Line("s3a", 1, "$10.00", "$0.00") + "," + Line("s3b", 1, "$43.77", "$16.23") + "," +
              Line("s3c", 1, "$43.76", "$16.24") + "]"),
       "s3a 0.00 1 1;s3b 16.23 1 1;s3c 16.24 1 1;"},
      {"2.5 % of 10.00 is 0.25",
       "S4",
       "2.5",
       true,
       {{"s4a", "20"}},
       R"({"portal":"ven_p","vendor_number":"S4","amount":10,"comment":"c"})",
       Ok("S4", "$10.00", "$0.25", "[" + Line("s4a", 1, "$9.75", "$10.25") + "]"),
       "s4a 10.25 1 1;"},
      {"50 % of 0.01 rounds up to 0.01",
       "S5",
       "50",
       true,
       {{"s5a", "5"}},
       R"({"portal":"ven_p","vendor_number":"S5","amount":0.01,"comment":"c"})",
       Ok("S5", "$0.01", "$0.01", "[" + Line("s5a", 1, "$0.00", "$5.00") + "]"),
       "s5a 5.00 1 1;"},
      {"over-payment takes balances below zero",
       "S6",
       "NULL",
       true,
       {{"s6a", "10"}, {"s6b", "20"}},
       R"({"portal":"ven_p","vendor_number":"S6","amount":60,"comment":"c")" + over + "}",
       Ok("S6", "$60.00", "",
          "[" + Line("s6a", 1, "$30.00", "-$20.00") + "," + Line("s6b", 1, "$30.00", "-$10.00") +
              "]"),
       "s6a -20.00 1 1;s6b -10.00 1 1;"},
      {"a member taking no part still closes its batch",
       "S7",
       "NULL",
       false,
       {{"s7a", "50"}, {"s7b", "-3"}},
       R"({"vendor_number":"S7","comment":"c","payments":{"s7a":20,"s7b":5})" + over + "}",
       Ok("S7", "$25.00", "",
          "[" + Line("s7a", 1, "$20.00", "$30.00") + "," + Line("s7b", 1, "$0.00", "-$3.00") + "]"),
       "s7a 30.00 1 1;s7b -3.00 1 1;"},
      {"an inactive cashier owes but gets no share",
       "S8",
       "NULL",
       true,
       {{"s8a", "20", false}, {"s8b", "30"}},
       R"({"portal":"ven_p","vendor_number":"S8","amount":25,"comment":"c"})",
       Ok("S8", "$25.00", "", "[" + Line("s8b", 1, "$25.00", "$5.00") + "]"),
       "s8a 20.00 0 0;s8b 5.00 1 1;"},
  };
  // Each group is created just before its payment, and the name in the messages tells which case
  // failed.
  for (const auto& c : cases) {
    Group(c.number, "Credit", c.fee, c.external, c.cashiers);
    auto res = Receive(c.number, c.body);
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
    EXPECT_EQ(Balances(c.number), c.balances) << c.name;
  }
  // The payment rows: one per member given to the solver, in the batch it closed.
  EXPECT_EQ(Payments("S3"),
            "s3a 0 10.00 payment vclerk c ;s3b 0 43.77 payment vclerk c ;"
            "s3c 0 43.76 payment vclerk c ;");
  // s7b stood at -3.00 and owed nothing, so its 5 is not booked: it gets a row of 0.00 while the
  // answer still totals $25.00. The rows carry batch 0, the batch before the close, although the
  // balance rows are already in batch 1.
  EXPECT_EQ(Payments("S7"), "s7a 0 20.00 payment vclerk c ;s7b 0 0.00 payment vclerk c ;");
  // Fee legs of the carried payment: 0.67, 0.90 and 0.90.
  EXPECT_NE(Legs("S3").find("s3a|vclerk|vendorreceipt|D:S3-s3a:0|1020|0.00|0.67|$0.67 fee credit"),
            std::string::npos)
      << Legs("S3");
  // s3b paid in two steps, 0.67 on its first share and 0.23 on the carried part, and the ledger is
  // expected to show the sum of 0.90 in one leg.
  EXPECT_NE(Legs("S3").find("s3b|vclerk|vendorreceipt|D:S3-s3b:0|1200|0.90|0.00|$0.90 fee credit"),
            std::string::npos)
      << Legs("S3");
  // The member that took no part has its two legs of 0.00.
  EXPECT_EQ(Legs("S7"),
            "s7a|vclerk|vendorreceipt|D:S7-s7a:0|1020|20.00|0.00|$20.00 accepted for s7a by "
            "vclerk;"
            "s7a|vclerk|vendorreceipt|D:S7-s7a:0|1200|0.00|20.00|$20.00 accepted for s7a by "
            "vclerk;"
            "s7b|vclerk|vendorreceipt|D:S7-s7b:0|1020|0.00|0.00|$0.00 accepted for s7b by vclerk;"
            "s7b|vclerk|vendorreceipt|D:S7-s7b:0|1200|0.00|0.00|$0.00 accepted for s7b by vclerk;");
}

// Sends the same 45.90 at 2 percent to an internal "Credit" group, an external "Credit" group and
// an external "PrePaid" group, and compares the ledger accounts. Within each pair of legs the
// debit equals the credit, so a change to one leg needs the same change to its partner.
TEST_F(VendorMgmtE2E, LegsPerKindOfGroup) {
  Group("L1", "Credit", "2", false, {{"l1a", "100", true, "Cashier", 7}});
  Group("L2", "Credit", "2", true, {{"l2a", "100", true, "Cashier", 7}});
  // The group has an administrator without a balance row and a "*" row that holds the funds. The
  // starting batches of 7 and 3 make the old number in the legs easy to tell from the new one in
  // the balances.
  Group("L3", "PrePaid", "2", true, {{"l3admin", "", true, "VENDORADM"}, {"*", "10", true, "", 3}});
  ASSERT_EQ(Receive("L1", R"({"vendor_number":"L1","comment":"c","payments":{"l1a":45.9}})").status,
            200);
  // An external payment sends the portal and one amount, whereas the internal one above sends
  // amounts per login and no portal.
  ASSERT_EQ(Receive("L2", R"({"portal":"ven_p","vendor_number":"L2","amount":45.9,"comment":"c"})")
                .status,
            200);
  auto prepaid =
      Receive("L3", R"({"portal":"ven_p","vendor_number":"L3","amount":45.9,"comment":"c"})");
  EXPECT_EQ(prepaid.body,
            Ok("L3", "$45.90", "$0.92", "[" + Line("*", 4, "$44.98", "$54.98") + "]"));
  // 2 % of 45.90 is 0.92; 44.98 reaches the balance.
  EXPECT_EQ(Legs("L1"),
            "l1a|vclerk|vendorreceipt|D:L1-l1a:7|1020|44.98|0.00|$44.98 accepted for l1a by "
            "vclerk;"
            "l1a|vclerk|vendorreceipt|D:L1-l1a:7|1200|0.00|44.98|$44.98 accepted for l1a by "
            "vclerk;"
            "l1a|vclerk|vendorreceipt|D:L1-l1a:7|1020|0.00|0.92|$0.92 fee credit to vendor;"
            "l1a|vclerk|vendorreceipt|D:L1-l1a:7|1200|0.92|0.00|$0.92 fee credit to vendor;");
  // Compared with the internal group, just the credit side of the payment moves, from 1200 to
  // 1010; the fee legs keep 1020 and 1200.
  EXPECT_EQ(Legs("L2"),
            "l2a|vclerk|vendorreceipt|D:L2-l2a:7|1020|44.98|0.00|$44.98 accepted for l2a by "
            "vclerk;"
            "l2a|vclerk|vendorreceipt|D:L2-l2a:7|1010|0.00|44.98|$44.98 accepted for l2a by "
            "vclerk;"
            "l2a|vclerk|vendorreceipt|D:L2-l2a:7|1020|0.00|0.92|$0.92 fee credit to vendor;"
            "l2a|vclerk|vendorreceipt|D:L2-l2a:7|1200|0.92|0.00|$0.92 fee credit to vendor;");
  // A "PrePaid" group books on 1021 in place of 1020, and its fee goes to 1300 in place of 1200.
  // The account is "*", and the transaction text "D:L3:3" names the group and the old batch
  // without a login.
  EXPECT_EQ(Legs("L3"),
            "*|vclerk|vendorreceipt|D:L3:3|1021|44.98|0.00|$44.98 accepted for L3 by vclerk;"
            "*|vclerk|vendorreceipt|D:L3:3|1010|0.00|44.98|$44.98 accepted for L3 by vclerk;"
            "*|vclerk|vendorreceipt|D:L3:3|1021|0.00|0.92|$0.92 fee credit to vendor;"
            "*|vclerk|vendorreceipt|D:L3:3|1300|0.92|0.00|$0.92 fee credit to vendor;");
  // A "Credit" balance is what is owed, so it falls: 100 less 44.98 is 55.02. The batch moves from
  // 7 to 8 and is closed.
  EXPECT_EQ(Balances("L1"), "l1a 55.02 8 1;");
  // A "PrePaid" balance is money in hand, so it rises: 10 plus 44.98 is 54.98.
  EXPECT_EQ(Balances("L3"), "* 54.98 4 1;");
  EXPECT_EQ(Payments("L3"), "* 3 44.98 payment vclerk c ;");
}

TEST_F(VendorMgmtE2E, PrepaidFundsRiseByThePaymentLessTheFee) {
  Group("P1", "PrePaid", "1", true, {{"p1admin", "", true, "VENDORADM"}, {"*", "0"}});
  // over_payment plays no part for a "PrePaid" group.
  auto res = Receive("P1", R"({"portal":"ven_p","vendor_number":"P1","amount":200,"comment":"c"})");
  // The balance starts at 0 and the request sends no over_payment, yet 200 is accepted. 1 percent
  // of it is 2.00, so 198.00 is added.
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, Ok("P1", "$200.00", "$2.00", "[" + Line("*", 1, "$198.00", "$198.00") + "]"));
  EXPECT_EQ(Balances("P1"), "* 198.00 1 1;");
}

// Checks two ways for a payment to fail, a limit exceeded by one cent and a write error near the
// end, and expects balances, payment rows and ledger to look untouched after both.
TEST_F(VendorMgmtE2E, OverLimitAndFailuresWriteNothing) {
  Group("O1", "Credit", "NULL", true, {{"o1a", "40"}, {"o1b", "30"}, {"o1c", "30"}});
  // The three balances add up to exactly 100.00, so 100.01 is the smallest amount that must be
  // refused.
  auto over = Receive("O1", R"({"portal":"ven_p","vendor_number":"O1","amount":100.01})");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body,
            R"({"error":300,"error_message":"failed to process vendor payment: payment amount )"
            R"(exceeds amount owed by vendor and over payment is not allowed, payment amount: )"
            R"($100.01, total owed by vendor: $100.00",)" +
                kEmptyData);

  // A failure on the third member's legs leaves nothing of the payment.
  TestDb::Get().MustExec(
      "CREATE TRIGGER o1_fail BEFORE INSERT ON gl FOR EACH ROW "
      "BEGIN IF NEW.account = 'o1c' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'planted'; "
      "END IF; END");
  // 100 equals what is owed, so this payment passes the limit check and gets as far as writing.
  // The trigger then rejects the legs of o1c, the last of the three members.
  auto failed = Receive("O1", R"({"portal":"ven_p","vendor_number":"O1","amount":100})");
  EXPECT_EQ(failed.status, 400);
  EXPECT_NE(failed.body.find(
                R"("failed to process vendor payment: failed to write payment informaiton: )"
                R"(failed to generate GL records: failed to add GL record: failed to run query")"),
            std::string::npos)
      << failed.body;
  // The legs of o1a and o1b did not hit the trigger, so finding none of them means the whole
  // payment was rolled back.
  EXPECT_EQ(Balances("O1"), "o1a 40.00 0 0;o1b 30.00 0 0;o1c 30.00 0 0;");
  EXPECT_EQ(Payments("O1"), "");
  EXPECT_EQ(Legs("O1"), "");
}

// Lets a payment arrive while a sale on the same balance row is uncommitted. Had the payment
// worked from the 100 it could read before the commit, it would store 70 and lose the sale. The
// right result is 100 plus 5 less 30, which is 75.
TEST_F(VendorMgmtE2E, APaymentRacingASaleKeepsBoth) {
  Group("R1", "Credit", "NULL", true, {{"r1a", "100"}});
  auto& pool = TestDb::Get().pool();
  // Opened on the fixture's own pool, so it is a transaction apart from those of the service.
  auto sale = pool.Begin();
  ASSERT_TRUE(sale) << sale.error().message();
  // The point-of-sale component records a sale of 5.00 as an increment; its
  // transaction is still open when the payment arrives.
  ASSERT_TRUE(
      (*sale)->Exec("UPDATE vendorbalance SET vendorbalance = vendorbalance + 5 "
                    "WHERE portal = 'ven_p' AND login = 'r1a'"));
  // Declared outside the thread that fills it and read after payer.join().
  HttpResult paid;
  std::thread payer([&] {
    paid = Receive("R1", R"({"portal":"ven_p","vendor_number":"R1","amount":30,"comment":"c"})");
  });
  // Gives the payment time to reach the row that the open sale has locked. With too short a pause
  // the commit could come first, and the test would pass without any overlap.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE((*sale)->Commit());
  payer.join();
  EXPECT_EQ(paid.status, 200) << paid.body;
  EXPECT_EQ(paid.body, Ok("R1", "$30.00", "", "[" + Line("r1a", 1, "$30.00", "$75.00") + "]"));
  EXPECT_EQ(Balances("R1"), "r1a 75.00 1 1;");
}

// Creates one group of each sort that the cases need and checks that a refused payment leaves
// nothing behind. The last step looks at a payment that is accepted but has nobody to book it for.
TEST_F(VendorMgmtE2E, Refusals) {
  Group("I1", "Credit", "NULL", false, {{"i1a", "50"}, {"i1b", "10"}});
  Group("I2", "Credit", "NULL", false, {{"i2a", "50"}});
  Group("I3", "PrePaid", "NULL", false, {{"i3a", ""}, {"*", "0"}});
  Group("E1", "Credit", "NULL", true, {{"e1a", "50"}});
  // An unfinished JSON text: it opens the object and the message string, and each case adds the
  // rest of the message, the closing quote and kEmptyData, which closes the object.
  const std::string fail = R"({"error":300,"error_message":"failed to process vendor payment: )";
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string receive = "/vendormgmt/payment/receive";
  // An amount written as text fails as bad JSON, while 0.004 is valid JSON that comes to $0.00 and
  // fails as not positive. In the case with i1b, the 50 for i1a is exactly what is owed and would
  // pass, but 10.01 against 10.00 refuses the whole request. A trailing slash makes the endpoint
  // unknown, and a known endpoint asked with GET gives 405.
  const Case cases[] = {
      {"POST", receive, "{}", 400,
       R"({"error":201,"error_message":"no vendor_number provided in API call"})"},
      {"POST", receive + "?vendor_number=NOPE", "{}", 400,
       R"({"error":201,"error_message":"failed to lookup vendor group information, possibly )"
       R"(invalid vendor_number given"})"},
      {"POST", receive + "?vendor_number=E1", "not json", 400,
       R"({"error":201,"error_message":"failed to parse JSON from request body, possibly invalid )"
       R"(JSON"})"},
      {"POST", receive + "?vendor_number=E1",
       R"({"portal":"ven_p","vendor_number":"E1","amount":"10"})", 400,
       R"({"error":201,"error_message":"failed to parse JSON from request body, possibly invalid )"
       R"(JSON"})"},
      {"POST", receive + "?vendor_number=I1", R"({"vendor_number":"I1","payments":{"i1a":"5"}})",
       400,
       R"({"error":201,"error_message":"failed to parse JSON from request body, possibly invalid )"
       R"(JSON"})"},
      {"POST", receive + "?vendor_number=E1",
       R"({"portal":"ven_p","vendor_number":"E1","amount":0.004})", 400,
       fail +
           R"(vendor payment is invalid must be a positive number greater than 0, payment )"
           R"(amount receieved: $0.00",)" +
           kEmptyData},
      // D1: the body of an external payment names the caller's own portal.
      {"POST", receive + "?vendor_number=E1",
       R"({"portal":"ven_q","vendor_number":"E1","amount":1})", 401,
       R"({"error":101,"error_message":"user vclerk not authorized to use this method"})"},
      // Internal payments: one "Credit" group, its own members, the query's group.
      {"POST", receive + "?vendor_number=I3", R"({"vendor_number":"I3","payments":{"i3a":5}})", 400,
       fail + R"(internal payments are only accepted for vendor groups in vend mode Credit",)" +
           kEmptyData},
      {"POST", receive + "?vendor_number=I1",
       R"({"vendor_number":"I1","payments":{"i1a":5,"i2a":5}})", 400,
       fail + R"(user i2a is not a member of vendor group I1",)" + kEmptyData},
      {"POST", receive + "?vendor_number=I1", R"({"vendor_number":"I2","payments":{"i2a":5}})", 400,
       fail + R"(vendor_number in request body does not match vendor_number of the query",)" +
           kEmptyData},
      {"POST", receive + "?vendor_number=I1", R"({"vendor_number":"I1","payments":{"i1a":0}})", 400,
       fail +
           R"(vendor payment is invalid must be a positive number greater than 0, payment )"
           R"(amount receieved: $0.00",)" +
           kEmptyData},
      {"POST", receive + "?vendor_number=I1", R"({"vendor_number":"I1","payments":{"ghost":5}})",
       400,
       fail + R"(failed to lookup user information: invalid credentials given",)" + kEmptyData},
      {"POST", receive + "?vendor_number=I1",
       R"({"vendor_number":"I1","payments":{"i1a":50,"i1b":10.01}})", 400,
       fail +
           R"(payment amount is greater than what is currently owed and over payment is not )"
           R"(allowed: login i1b balance $10.00 amt $10.01",)" +
           kEmptyData},
      {"GET", receive + "?vendor_number=I1", "", 405,
       "Method GET is not allowed for this endpoint\n"},
      {"POST", "/vendormgmt/payment/receive/", "{}", 404,
       "unknown endpoint requested: \"/vendormgmt/payment/receive/\"\n"},
  };
  // Every case is sent as vclerk, so what differs between the answers comes from the method,
  // target or body.
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    req.body = c.body;
    req.headers = {User("vclerk")};
    auto res = Send(svc_->port(), req);
    EXPECT_EQ(res.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(res.body, c.answer) << c.target << " " << c.body;
  }
  // Nothing was written by any refusal.
  EXPECT_EQ(Balances("I1"), "i1a 50.00 0 0;i1b 10.00 0 0;");
  // Joining the four texts keeps the check short: the result is empty only if each of them is.
  EXPECT_EQ(Payments("I1") + Payments("E1") + Legs("I1") + Legs("E1"), "");
  // A caller's own login in the list is skipped; with nobody else the answer is empty.
  Group("I4", "Credit", "NULL", false, {{"i4a", "50"}});
  // vclerk is both the caller and the one login listed. The skipped entry leaves a total of $0.00
  // and null in place of the user list.
  auto self = Receive("I4", R"({"vendor_number":"I4","comment":"c","payments":{"vclerk":5}})");
  EXPECT_EQ(self.body, Ok("I4", "$0.00", "", "null"));
}

// Gives the users tokens ("<login>-token") so that they can call the service.
void Tokens(const std::vector<std::string>& logins) {
  // Group() creates users without a token, so a cashier has to be listed here before it can act as
  // caller.
  for (const auto& login : logins) {
    TestDb::Get().MustExec("UPDATE systemusers SET token = '" + login +
                           "-token' WHERE portal = 'ven_p' AND login = '" + login + "'");
  }
}

// Follows one cashier's batch from reading it, through a close of its own, to a close by the
// group's administrator, with the number going from 3 to 4 to 5. The steps build on each other, so
// their order matters.
TEST_F(VendorMgmtE2E, BatchInformationAndCloseByRequest) {
  // b1a sells, b1adm is the administrator, and b1c has no balance row, which is what makes its own
  // close fail further down.
  Group("B1", "Credit", "NULL", false,
        {{"b1a", "40", true, "Cashier", 3}, {"b1adm", "0", true, "VENDORADM"}, {"b1c", ""}});
  Group("B2", "PrePaid", "NULL", false, {{"b2a", ""}, {"*", "10", true, "", 5}});
  Tokens({"b1a", "b1adm", "b1c", "b2a"});
  const int port = svc_->port();
  // b1a has a stored balance of 40, yet the batch owes $0.00. That figure comes from the
  // transactions of the batch, of which there are none so far, and not from vendorbalance.
  auto empty = Get(port, "/vendormgmt/batch/get?portal=ven_p", {User("b1a")});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"error":0,"data":{"vendor":{"vendor_login":"b1a","vendor_number":"B1",)"
                        R"("vendor_name":"Group B1"},"batch":{"batch_number":3,"owed":"$0.00"},)"
                        R"("amount_by_type":null}})");
  // One of the three rows counts. The 'VC' row is in batch 3 but of a type left out of the sum,
  // and the last cash row belongs to batch 2, so the batch owes $12.50.
  TestDb::Get().MustExec(
      "INSERT INTO transactions (portal, login, type, amount, batchnum) VALUES "
      "('ven_p', 'b1a', 'cash', 12.5, 3), ('ven_p', 'b1a', 'VC', 7, 3), "
      "('ven_p', 'b1a', 'cash', 1, 2)");
  auto owed = Get(port, "/vendormgmt/batch/get?portal=ven_p", {User("b1a")});
  EXPECT_NE(owed.body.find(R"("batch":{"batch_number":3,"owed":"$12.50"},)"
                           R"("amount_by_type":[{"type":"cash","amount":"$12.50"}])"),
            std::string::npos)
      << owed.body;

  // A close by request: the next number, closed at the start of today.
  auto closed = Get(port, "/vendormgmt/batch/close", {User("b1a")});
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.body, R"({"error":0,"data":{"closed_count":1,"vendor":[{"vendor_login":"b1a",)"
                         R"("vendor_number":"B1","batch_number":4}]}})");
  EXPECT_EQ(Lines("SELECT CONCAT(batchnum, ' ', TIME(batchclosed)) FROM vendorbalance "
                  "WHERE vendornumber = ? AND login = 'b1a'",
                  "B1"),
            "4 00:00:00;");
  // A "PrePaid" member closes the group row.
  auto prepaid = Get(port, "/vendormgmt/batch/close", {User("b2a")});
  EXPECT_EQ(prepaid.body, R"({"error":0,"data":{"closed_count":1,"vendor":[{"vendor_login":"b2a",)"
                          R"("vendor_number":"B2","batch_number":6}]}})");
  // The answer above names the caller b2a, while the stored change is on the "*" row. The balance
  // of 10.00 is unaffected by the close.
  EXPECT_EQ(Balances("B2"), "* 10.00 6 1;");
  // The group's administrator closes a member's batch.
  auto by_admin = Get(port, "/vendormgmt/batch/close?portal=ven_p&user=b1a", {User("b1adm")});
  EXPECT_NE(by_admin.body.find(R"("batch_number":5)"), std::string::npos) << by_admin.body;

  struct Case {
    std::string target;
    std::string login;
    int status;
    std::string body;
  };
  // Reading a batch needs the portal, but closing without parameters is valid and means the
  // caller's own batch. For another user's batch the caller must be an administrator of that
  // group: vclerk and b2a are both turned away. A missing balance row and a caller without a
  // vendor group are answered with 500, unlike the 400 for bad parameters.
  const Case refusals[] = {
      {"/vendormgmt/batch/get", "b1a", 400,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {"/vendormgmt/batch/close?portal=ven_p&user=b1a", "vclerk", 401,
       R"({"error":101,"error_message":"user vclerk not authorized to use this method"})"},
      {"/vendormgmt/batch/close?portal=ven_p&user=b1a", "b2a", 401,
       R"({"error":101,"error_message":"user b2a not authorized to use this method"})"},
      {"/vendormgmt/batch/close?portal=ven_p&user=ghost", "b1adm", 400,
       R"({"error":201,"error_message":"invalid portal, or user login given"})"},
      {"/vendormgmt/batch/close?portal=nope&user=b1a", "b1adm", 400,
       R"({"error":201,"error_message":"invalid portal given"})"},
      // A close that changes no row is no close.
      {"/vendormgmt/batch/close", "b1c", 500,
       R"({"error":300,"error_message":"failed updating closing current batch: no vendor )"
       R"(balance row to close"})"},
      {"/vendormgmt/batch/get?portal=ven_p", "vclerk", 500,
       R"({"error":300,"error_message":"failed looking up vendor information for user: failed )"
       R"(to fetch vendor information: sql: no rows in result set"})"},
  };
  for (const auto& c : refusals) {
    auto res = Get(port, c.target, {User(c.login)});
    EXPECT_EQ(res.status, c.status) << c.target << " " << c.login;
    EXPECT_EQ(res.body, c.body) << c.target << " " << c.login;
  }
  // Batch 5 is the number left by the administrator's close, so none of the refused calls moved
  // it. The balance is still 40.00, since a close does not settle what is owed.
  EXPECT_EQ(Balances("B1"), "b1a 40.00 5 1;b1adm 0.00 0 0;");
}

// Starts from batch 0 and closes twice at once. If both calls read 0 before either wrote, both
// would answer 1 and one close would be lost.
TEST_F(VendorMgmtE2E, TwoClosesAtOnceGiveTwoNumbers) {
  Group("B4", "Credit", "NULL", false, {{"b4a", "1"}});
  Tokens({"b4a"});
  std::string first, second;
  std::thread a([&] { first = Get(svc_->port(), "/vendormgmt/batch/close", {User("b4a")}).body; });
  std::thread b([&] { second = Get(svc_->port(), "/vendormgmt/batch/close", {User("b4a")}).body; });
  a.join();
  b.join();
  // The order in which the calls finish is open, so the numbers 1 and 2 may come back either way
  // round.
  const std::string one = R"("batch_number":1)", two = R"("batch_number":2)";
  EXPECT_TRUE((first.find(one) != std::string::npos && second.find(two) != std::string::npos) ||
              (first.find(two) != std::string::npos && second.find(one) != std::string::npos))
      << first << " " << second;
  EXPECT_EQ(Balances("B4"), "b4a 1.00 2 1;");
}

// Sets up one cashier who is due for a close and others who each miss one condition, then runs the
// close for the whole portal. Times are given relative to the database's current date, so the
// outcome does not depend on the day of the run.
TEST_F(VendorMgmtE2E, PortalRunClosesTheDueBatches) {
  auto& db = TestDb::Get();
  // Each cashier's sales, balance and last close, relative to now.
  struct Seller {
    std::string login;
    std::vector<std::string> sales;  // SQL times of sales of 5.00
    std::string balance;
    std::string closed;  // SQL time or NULL
    bool due;
  };
  // This is noon of yesterday: twelve hours before the midnight that starts today.
  const std::string yday = "CURDATE() - INTERVAL 12 HOUR";
  const std::string long_ago = "CURDATE() - INTERVAL 3 DAY";
  // r_yday sold yesterday, has a balance and was last closed three days ago, so it is due. The
  // others differ in one point: r_recent sold again an hour ago, r_zero has no balance,
  // r_closed_yday was closed at 01:00 yesterday, r_never has no close time at all, and the sale of
  // r_old_sale was at noon the day before yesterday.
  const Seller sellers[] = {
      {"r_yday", {yday}, "10", long_ago, true},
      {"r_recent", {yday, "NOW() - INTERVAL 1 HOUR"}, "10", long_ago, false},
      {"r_zero", {yday}, "0", long_ago, false},
      {"r_closed_yday", {yday}, "10", "CURDATE() - INTERVAL 23 HOUR", false},
      {"r_never", {yday}, "10", "NULL", false},
      {"r_old_sale", {"CURDATE() - INTERVAL 36 HOUR"}, "10", long_ago, false},
  };
  std::vector<Cashier> cashiers;
  // Takes the logins and balances from the table above, so a seller added there gets a user and a
  // balance row too.
  for (const auto& s : sellers) cashiers.push_back({s.login, s.balance});
  Group("B5", "Credit", "NULL", false, cashiers);
  for (const auto& s : sellers) {
    // Group() leaves the close time unset, so it is filled in here. The value is spliced in
    // unquoted because it is an SQL expression or NULL.
    db.MustExec("UPDATE vendorbalance SET batchclosed = " + s.closed + " WHERE login = '" +
                s.login + "'");
    for (const auto& t : s.sales) {
      db.MustExec(
          "INSERT INTO transactions (portal, login, type, amount, created) VALUES "
          "('ven_p', '" +
          s.login + "', 'cash', 5, " + t + ")");
    }
  }
  // A login that sold in this portal but whose due row is in another portal.
  db.MustExec(
      "INSERT INTO transactions (portal, login, type, amount, created) VALUES "
      "('ven_p', 'r_elsewhere', 'cash', 5, " +
      yday +
      ");"
      "INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber, "
      "batchclosed) VALUES ('ven_q', 'r_elsewhere', 10, 0, 'Q1', " +
      long_ago + ")");

  const int port = svc_->port();
  // vclerk belongs to no vendor group and still may run this, since the run concerns the portal
  // and not a group. The exact match on the answer means that any other row due in ven_p would
  // make the test fail.
  auto run = Get(port, "/vendormgmt/batch-close?portal=ven_p", {User("vclerk")});
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ(run.body, R"({"error":0,"data":{"closed_count":1,"vendor":[{"vendor_login":"r_yday",)"
                      R"("vendor_number":"B5","batch_number":1}]}})");
  // Picks up each row with a batch number above 0, whatever its portal or group, so the result
  // also shows that the run touched nothing else. It holds only while the table has no other
  // numbered batch.
  EXPECT_EQ(Lines("SELECT CONCAT(login, ' ', batchnum) FROM vendorbalance WHERE batchnum > 0 "
                  "OR vendornumber = ? ORDER BY login",
                  "Q1"),
            "r_elsewhere 0;r_yday 1;");
  // Nothing is due any more.
  auto again = Get(port, "/vendormgmt/batch-close?portal=ven_p", {User("vclerk")});
  EXPECT_EQ(again.body, R"({"error":0,"data":{"vendor":[]}})");

  struct Case {
    std::string method, target, login;
    int status;
    std::string body;
  };
  // The HEAD case expects no text because an answer to HEAD carries no body. qclerk is refused for
  // naming a portal that is not its own.
  const Case refusals[] = {
      {"POST", "/vendormgmt/batch-close?portal=ven_p", "vclerk", 405,
       "Method POST is not allowod\n"},
      {"HEAD", "/vendormgmt/batch-close?portal=ven_p", "vclerk", 405, ""},
      {"GET", "/vendormgmt/batch-close", "vclerk", 400,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {"GET", "/vendormgmt/batch-close?portal=ven_p", "qclerk", 401,
       R"({"error":101,"error_message":"user qclerk not authorized to use this method"})"},
  };
  for (const auto& c : refusals) {
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    req.headers = {User(c.login)};
    auto res = Send(port, req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
}

// Returns money to one group of each mode and checks that the booking runs opposite to a payment:
// the debt of a "Credit" group grows, the funds of a "PrePaid" group shrink. Unlike a payment, a
// return neither closes a batch nor moves its number.
TEST_F(VendorMgmtE2E, ReturnsChargeTheGroupBack) {
  Group("T1", "Credit", "NULL", false,
        {{"t1a", "10", true, "Cashier", 2},
         {"t1b", "20", true, "Cashier", 2},
         {"t1c", "30", true, "Cashier", 2}});
  Group("T2", "PrePaid", "NULL", false, {{"t2a", ""}, {"*", "500", true, "", 4}});
  const int port = svc_->port();
  // Amounts here are whole cents, so 100000 is $1,000.00. fee_perc is a fraction, so 0.025 adds
  // $25.00.
  auto credit = Post(port, "/vendormgmt/payment/return",
                     R"({"portal":"ven_p","vendor_number":"T1","comment":"c",)"
                     R"("amount":{"amount":100000,"currency":"USD"},"fee_perc":0.025})",
                     {User("vclerk")});
  EXPECT_EQ(credit.status, 200);
  EXPECT_EQ(credit.body, R"({"error":0})");
  // 1,025.00 over three users; batches and close times as they were.
  EXPECT_EQ(Balances("T1"), "t1a 351.67 2 0;t1b 361.67 2 0;t1c 371.66 2 0;");
  // The total of 1,025.00 splits into 341.67, 341.67 and 341.66, and the rows store it as negative
  // amounts. The same figures are added to the balances: 10 plus 341.67 is 351.67.
  EXPECT_EQ(Payments("T1"),
            "t1a 2 -341.67 return vclerk c ;t1b 2 -341.67 return vclerk c ;"
            "t1c 2 -341.66 return vclerk c ;");
  const std::string legs = Legs("T1");
  // The share of 341.67 shows up as 333.34 returned and 8.33 fee. Each part has two legs with 1020
  // on the credit side and 1200 on the debit side, the reverse of an accepted payment.
  EXPECT_NE(legs.find("t1a|vclerk|vendorreceipt|R:T1-t1a:2|1020|0.00|333.34|$333.34 RETURNED from "
                      "t1a by vclerk;"
                      "t1a|vclerk|vendorreceipt|R:T1-t1a:2|1200|333.34|0.00|$333.34 RETURNED from "
                      "t1a by vclerk;"
                      "t1a|vclerk|vendorreceipt|R:T1-t1a:2|1200|8.33|0.00|$8.33 fee charged to "
                      "t1a by vclerk;"
                      "t1a|vclerk|vendorreceipt|R:T1-t1a:2|1020|0.00|8.33|$8.33 fee charged to "
                      "t1a by vclerk;"),
            std::string::npos)
      << legs;
  // 1,000.00 over three gives 333.34 once and 333.33 twice, so the last user's part is a cent
  // smaller.
  EXPECT_NE(legs.find("R:T1-t1c:2|1020|0.00|333.33|$333.33 RETURNED"), std::string::npos) << legs;

  // With fixed_fee set, the 25 is a sum of $25.00 and not a rate. Together with the $100.00
  // returned it takes 125.00 off the 500.
  auto prepaid =
      Post(port, "/vendormgmt/payment/return",
           R"({"portal":"ven_p","vendor_number":"T2","comment":"c",)"
           R"("amount":{"amount":10000,"currency":"USD"},"fee_perc":25,"fixed_fee":true})",
           {User("vclerk")});
  EXPECT_EQ(prepaid.body, R"({"error":0})");
  EXPECT_EQ(Balances("T2"), "* 375.00 4 0;");
  EXPECT_EQ(Payments("T2"), "* 4 -125.00 return vclerk c ;");
  // The group row is booked once under "*", on the accounts 1021 and 1300, and the transaction
  // text carries no login.
  EXPECT_EQ(Legs("T2"),
            "*|vclerk|vendorreceipt|R:T2:4|1021|0.00|100.00|$100.00 RETURNED from T2 by vclerk;"
            "*|vclerk|vendorreceipt|R:T2:4|1300|100.00|0.00|$100.00 RETURNED from T2 by vclerk;"
            "*|vclerk|vendorreceipt|R:T2:4|1300|25.00|0.00|$25.00 fee charged to T2 by vclerk;"
            "*|vclerk|vendorreceipt|R:T2:4|1021|0.00|25.00|$25.00 fee charged to T2 by vclerk;");
}

// Sends a payment of 30 and a return of 50.00 for the same cashier at once. Either may go first,
// since 100 less 30 plus 50 is 120 in both orders. A lost update would leave 70 or 150.
TEST_F(VendorMgmtE2E, AReturnRacingAPaymentKeepsBoth) {
  Group("T3", "Credit", "NULL", false, {{"t3a", "100"}});
  HttpResult paid, returned;
  std::thread payer([&] {
    paid = Receive("T3", R"({"vendor_number":"T3","comment":"c","payments":{"t3a":30}})");
  });
  std::thread returner([&] {
    returned = Post(svc_->port(), "/vendormgmt/payment/return",
                    R"({"portal":"ven_p","vendor_number":"T3","comment":"c",)"
                    R"("amount":{"amount":5000,"currency":"USD"}})",
                    {User("vclerk")});
  });
  payer.join();
  returner.join();
  EXPECT_EQ(paid.status, 200) << paid.body;
  EXPECT_EQ(returned.status, 200) << returned.body;
  EXPECT_EQ(Lines("SELECT vendorbalance FROM vendorbalance WHERE vendornumber = ?", "T3"),
            "120.00;");
}

// Checks that each refused return gives its own message and writes nothing. T4 has one user with a
// balance row and one without, and T5 has no users.
TEST_F(VendorMgmtE2E, ReturnRefusals) {
  Group("T4", "Credit", "NULL", false, {{"t4a", "10"}, {"t4b", ""}});
  Group("T5", "Credit", "NULL", false, {});
  const std::string bad_body =
      R"({"error":201,"error_message":"failed to parse JSON from request body, possibly invalid )"
      R"(JSON"})";
  const std::string fail =
      R"({"error":300,"error_message":"failed to process vendor payment return: )";
  // A JSON fragment for $5.00 without outer braces, to be placed inside a body.
  const std::string usd = R"("amount":{"amount":500,"currency":"USD"})";
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // A missing amount and a bare number are both unreadable bodies, because the amount has to be an
  // object with a currency. An amount of 0 is read correctly and refused later. For T5 there is
  // nobody to split the sum over.
  const Case cases[] = {
      {R"({"portal":"ven_p","vendor_number":"T4"})", 400, bad_body},
      {R"({"portal":"ven_p","vendor_number":"T4","amount":5})", 400, bad_body},
      {"not json", 400, bad_body},
      {R"({"portal":"ven_p","vendor_number":"T4","amount":{"amount":0,"currency":"USD"}})", 400,
       fail + R"(returned amount must be greater than 0"})"},
      {R"({"portal":"ven_p","vendor_number":"NOPE",)" + usd + "}", 400,
       fail + R"(failed to get vendor information: failed to fetch vendor information: sql: no )"
              R"(rows in result set"})"},
      {R"({"portal":"ven_p","vendor_number":"T5",)" + usd + "}", 400,
       fail + R"(failed to allocate returned amount across vendor users: split must be higher )"
              R"(than zero"})"},
      // A user without a balance row fails the return; the other user keeps its balance.
      {R"({"portal":"ven_p","vendor_number":"T4",)" + usd + "}", 400,
       fail + R"(failed to get current balance for user t4b: sql: no rows in result set"})"},
      {R"({"portal":"ven_q","vendor_number":"T4",)" + usd + "}", 401,
       R"({"error":101,"error_message":"user vclerk not authorized to use this method"})"},
  };
  for (const auto& c : cases) {
    auto res = Post(svc_->port(), "/vendormgmt/payment/return", c.body, {User("vclerk")});
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.answer) << c.body;
  }
  // t4a could have been charged before t4b failed; its unchanged 10.00 shows that the return is
  // booked for all users or for none.
  EXPECT_EQ(Balances("T4"), "t4a 10.00 0 0;");
  EXPECT_EQ(Payments("T4") + Legs("T4"), "");
}

// "login limit;" of the group's users, by login.
std::string Limits(const std::string& number) {
  // COALESCE is needed because CONCAT with a NULL gives NULL, which would hide the login of a user
  // without a limit. The loop repeats that of Lines(), which is a protected member of the fixture
  // and out of reach for a free function.
  auto rows = TestDb::Get().pool().Query(
      "SELECT CONCAT(login, ' ', COALESCE(vendorlimit, 'NULL')) FROM systemusers "
      "WHERE portal = 'ven_p' AND vendornumber = ? ORDER BY login",
      {number});
  std::string out;
  if (!rows) return "<" + rows.error().message() + ">";
  for (const auto& r : *rows) {
    std::string line;
    if (!r.Scan(line)) return "<scan>";
    out += line + ";";
  }
  return out;
}

std::string ModeBody(const std::string& number, const std::string& mode,
                     const std::string& figures) {
  // figures is a list of entries made by Usd(), joined with commas by the caller. An entry can be
  // left out, which the refusal cases use.
  return R"({"portal":"ven_p","vendor_number":")" + number + R"(","new_vend_mode":")" + mode +
         R"(","Balance":{)" + figures + "}}";
}

std::string Usd(const std::string& key, long long amount) {
  // The amount is in cents: Usd("new", 100000) stands for $1,000.00.
  return "\"" + key + R"(":{"amount":)" + std::to_string(amount) + R"(,"currency":"USD"})";
}

// Converts one group to "PrePaid" and two to "PostPaid" and follows the money through limits,
// balances, payment rows and the log in the table life. The group row "*" and the members' rows
// replace each other, depending on the direction.
TEST_F(VendorMgmtE2E, VendModeConversions) {
  auto& db = TestDb::Get();
  Group("M1", "Credit", "NULL", false, {{"m1a", "120"}, {"m1b", "80"}});
  Group("M2", "PrePaid", "NULL", false, {{"m2a", ""}, {"m2b", ""}, {"m2c", ""}, {"*", "250"}});
  Group("M3", "PrePaid", "NULL", false, {{"m3a", ""}, {"m3b", ""}, {"*", "-90"}});
  // The limits give the log texts an old value to show. The payment rows are planted so that the
  // later checks for an empty result prove a removal; without them those checks would pass in any
  // case.
  db.MustExec(
      "UPDATE systemusers SET vendorlimit = 500 WHERE login = 'm1a';"
      "UPDATE systemusers SET vendorlimit = 300 WHERE login = 'm1b';"
      "INSERT INTO vendorpayments (portal, vendornumber, vendorlogin, amount, batch, type) VALUES "
      "('ven_p', 'M1', 'm1a', 5, 0, 'payment'), ('ven_p', 'M2', '*', 5, 0, 'payment')");
  const int port = svc_->port();
  const std::string ok = R"({"error":0})";

  // The members owe 120 and 80, which is the 200.00 sent as outstanding. The group starts with the
  // new 1,000.00 less that debt, so 800.00.
  auto prepaid =
      Post(port, "/vendormgmt/change-vend-mode",
           ModeBody("M1", "PrePaid",
                    Usd("current", 0) + "," + Usd("new", 100000) + "," + Usd("outstanding", 20000)),
           {User("vclerk")});
  EXPECT_EQ(prepaid.body, ok);
  EXPECT_EQ(Limits("M1"), "m1a 0.00;m1b 0.00;");
  // The rows of m1a and m1b are gone and one "*" row holds the funds.
  EXPECT_EQ(Balances("M1"), "* 800.00 0 0;");
  EXPECT_EQ(Payments("M1"), "");
  EXPECT_EQ(
      Lines("SELECT CONCAT(vendmode, ' ', vendorlimit) FROM vendors WHERE vendornumber = ?", "M1"),
      "PrePaid 0.00;");
  // The rows are found by a prefix match on the group number in lower case, so the logins of M1
  // have to begin with "m1".
  EXPECT_EQ(Lines("SELECT CONCAT(account, '|', login, '|', lifeevent, '|', description) FROM life "
                  "WHERE portal = 'ven_p' AND account LIKE CONCAT(LOWER(?), '%') ORDER BY account",
                  "M1"),
            "m1a|vclerk|vend-mode-change|Vendor Group vending mode changed to PrePaid. Old "
            "vending limit: $500.00, new vending limit: 0.00;"
            "m1b|vclerk|vend-mode-change|Vendor Group vending mode changed to PrePaid. Old "
            "vending limit: $300.00, new vending limit: 0.00;");

  // The request says "PostPaid", but the group is stored as "Credit", which the query on vendors
  // below expects.
  auto postpaid = Post(port, "/vendormgmt/change-vend-mode",
                       ModeBody("M2", "PostPaid", Usd("current", 25000) + "," + Usd("new", 100000)),
                       {User("vclerk")});
  EXPECT_EQ(postpaid.body, ok);
  EXPECT_EQ(Limits("M2"), "m2a 333.34;m2b 333.33;m2c 333.33;");
  // The 250.00 of funds turns into credit for the members: a negative balance means that they are
  // owed money. It is split like the limits, with the odd cent on the first.
  EXPECT_EQ(Balances("M2"), "m2a -83.34 0 0;m2b -83.33 0 0;m2c -83.33 0 0;");
  EXPECT_EQ(Payments("M2"), "");
  EXPECT_EQ(
      Lines("SELECT CONCAT(vendmode, ' ', vendorlimit) FROM vendors WHERE vendornumber = ?", "M2"),
      "Credit 1000.00;");
  // The expected texts print amounts above zero with a dollar sign and a limit of zero as plain
  // 0.00.
  EXPECT_NE(Lines("SELECT description FROM life WHERE account = ?", "m2a")
                .find("changed to PostPaid. Old vending limit: 0.00, new vending limit: $333.34"),
            std::string::npos);

  // A group that owed: each member owes his share ("balance" in lower case too).
  auto owed = Post(port, "/vendormgmt/change-vend-mode",
                   R"({"portal":"ven_p","vendor_number":"M3","new_vend_mode":"PostPaid",)"
                   R"("balance":{)" +
                       Usd("current", -9000) + "," + Usd("new", 0) + "}}",
                   {User("vclerk")});
  EXPECT_EQ(owed.body, ok);
  // Funds of -90.00 are a debt, so the sign turns round and each of the two members owes 45.00.
  EXPECT_EQ(Balances("M3"), "m3a 45.00 0 0;m3b 45.00 0 0;");
}

// Checks that a refused change leaves mode and balances as they were. M5 consists of a "*" row and
// no users, which gives the case with nobody to split the limit over.
TEST_F(VendorMgmtE2E, VendModeRefusals) {
  Group("M4", "Credit", "NULL", false, {{"m4a", "10"}});
  Group("M5", "PrePaid", "NULL", false, {{"*", "10"}});
  const std::string fail =
      R"({"error":300,"error_message":"failed to process vending mode change request: )";
  const std::string bad_body =
      R"({"error":201,"error_message":"failed to parse JSON from request body, possibly invalid )"
      R"(JSON"})";
  const std::string figures = Usd("current", 0) + "," + Usd("new", 1000);
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // "PostPaid" for M4 is refused because it means the stored mode "Credit". The literal "Credit"
  // is answered with success instead, and the checks after the loop show that it changed nothing.
  // Both figures are required, in one currency, and the new one may not be negative.
  const Case cases[] = {
      {ModeBody("M4", "PostPaid", figures), 400,
       fail + R"(vendor group is already in vend mode Credit"})"},
      {ModeBody("M5", "PrePaid", figures), 400,
       fail + R"(vendor group is already in vend mode PrePaid"})"},
      {ModeBody("M4", "PrePaid", Usd("current", 0)), 400, bad_body},
      {ModeBody("M4", "PrePaid", Usd("new", 0)), 400, bad_body},
      {ModeBody("M4", "PrePaid", Usd("current", 0) + R"(,"new":{"amount":5,"currency":"EUR"})"),
       400, fail + R"(currencies don't match"})"},
      {ModeBody("M4", "PrePaid", Usd("current", 0) + "," + Usd("new", -5)), 400,
       fail + R"(new amount can not be negative"})"},
      {ModeBody("M5", "PostPaid", figures), 400,
       fail + R"(failed to calculate new vending limits for vendor users: split must be higher )"
              R"(than zero"})"},
      {R"({"portal":"ven_q","vendor_number":"M4","new_vend_mode":"PrePaid","Balance":{)" + figures +
           "}}",
       401, R"({"error":101,"error_message":"user vclerk not authorized to use this method"})"},
      {ModeBody("M4", "Credit", figures), 200, R"({"error":0})"},
  };
  for (const auto& c : cases) {
    auto res = Post(svc_->port(), "/vendormgmt/change-vend-mode", c.body, {User("vclerk")});
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.answer) << c.body;
  }
  EXPECT_EQ(Balances("M4"), "m4a 10.00 0 0;");
  // The "*" row still being there shows that the failed split did not remove the group's funds.
  EXPECT_EQ(Balances("M5"), "* 10.00 0 0;");
  EXPECT_EQ(Lines("SELECT vendmode FROM vendors WHERE vendornumber = ?", "M4"), "Credit;");
}

}  // namespace
