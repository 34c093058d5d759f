// Wallet balances over HTTP: "/wallet/get-all-wallet-balances", the wallet
// views under "/customers/", "/meters/avg-usage" and the daily unit-wallet
// resync of the force_portal portal at start-up.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;

using Header = std::pair<std::string, std::string>;

// A failed query or scan comes back as text in angle brackets, so the caller's comparison fails
// and shows the message. The wait in SetUpTestSuite relies on this too: such text is not "1", so
// it asks again.
std::string Value(const std::string& sql) {
  auto row = TestDb::Get().pool().QueryRow(sql);
  if (!row) return "<" + row.error().message() + ">";
  std::string v;
  if (!row->Scan(db::OrZero(v))) return "<scan>";
  return v;
}

// One seeded database and one running service are shared by the whole suite.
// WalletValuesLimitAndSortedMeters adds an account of its own; a test that changed W1, W2 or W3
// would break the exact bodies expected elsewhere.
class WalletE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, "e2e_w");
    SeedPortal(db, "e2e_w2");
    SeedPortal(db, "e2e_wempty");
    SeedUser(db, "e2e_w", "walt", "pw", "walt-token");
    SeedUser(db, "e2e_w2", "wendy", "pw", "wendy-token");
    // Duplicate unit-wallet rows, as a database from before the one-row key holds them.
    db.MustExec("DROP INDEX IF EXISTS unitwallet_wallet_unique ON unitwallet");
    // W1 has one currency and one units meter, W2 a zero balance, and WNOM no meter at all. The
    // unit ledger of W1 sums to 80 - 3 * 10 = 50 kWh, which neither cached row (1 and 2) matches,
    // so a 50 cannot come from the seeded cache. The cash row of 30 days ago is there to fall
    // outside the window of AverageUsage.
    db.MustExec(
        "INSERT INTO customers (portal, account, contract, name) VALUES "
        "('e2e_w', 'W1', 'WK1', 'a'), ('e2e_w', 'W2', NULL, 'b'), ('e2e_w', 'W3', NULL, 'c'), "
        "('e2e_w', 'WNOM', NULL, 'd');"
        "INSERT INTO meters (portal, account, serialnumber, amiwallet, units) VALUES "
        "('e2e_w', 'W1', 'WS-CUR', 'currency', 'kWh'), ('e2e_w', 'W1', 'WS-UNI', 'units', 'kWh'), "
        "('e2e_w', 'W2', 'WS-2', 'currency', 'kWh'), ('e2e_w', 'W3', 'WS-3', 'currency', 'kWh');"
        "INSERT INTO wallet (portal, wallet, balance) VALUES ('e2e_w', 'W1', 100.00), "
        "('e2e_w', 'W2', 0), ('e2e_w', 'W3', 2.5), ('e2e_w2', 'X', 9);"
        // Three days of use, 10 kWh each, a stale cached balance the resync corrects to 50.
        "INSERT INTO unitwalltrans (portal, account, type, amount, units, created) VALUES "
        "('e2e_w', 'W1', 'ADJ', 80, 'kWh', NOW() - INTERVAL 20 DAY), "
        "('e2e_w', 'W1', 'USE', -10, 'kWh', NOW() - INTERVAL 1 DAY), "
        "('e2e_w', 'W1', 'USE', -10, 'kWh', NOW() - INTERVAL 2 DAY), "
        "('e2e_w', 'W1', 'USE', -10, 'kWh', NOW() - INTERVAL 3 DAY);"
        "INSERT INTO unitwallet (portal, account, units, balance) VALUES ('e2e_w', 'W1', 'kWh', "
        "1), "
        "('e2e_w', 'W1', 'kWh', 2);"
        "INSERT INTO transactions (portal, account, type, services, created) VALUES "
        "('e2e_w', 'W1', 'cash', 12.00, NOW() - INTERVAL 1 DAY), "
        "('e2e_w', 'W1', 'cash', 12.68, NOW() - INTERVAL 2 DAY), "
        "('e2e_w', 'W1', 'cash', 50.00, NOW() - INTERVAL 30 DAY)");
    opts_.extra_toml = "force_portal = \"e2e_w\"\n";
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params(), opts_)) << svc_->Stderr();
    // The daily resync runs at start: wait for its pass.
    for (int i = 0;
         i < 1200 && Value("SELECT COUNT(*) FROM unitwallet WHERE portal = 'e2e_w'") != "1"; ++i) {
      // At most 1200 rounds of 50 ms, about 60 seconds plus the time of the queries. Running out
      // of rounds reports nothing here; DailyResyncReplacedTheDuplicateUnitWallets then shows what
      // the table holds.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static Header System() { return {"Authorization", "token system:" + opts_.system_user_token}; }
  // Works only for users seeded with the token "<login>-token", as walt and wendy are: "walt"
  // gives "token walt:walt-token".
  static Header User(const std::string& login) {
    return {"Authorization", "token " + login + ":" + login + "-token"};
  }

  struct Case {
    std::string target;
    Header auth;
    int status;
    std::string body;
  };
  // Bodies are compared byte for byte, so key order and number format count as part of the answer.
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the printed
  // target tells which case it was.
  static void Check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto res = Get(svc_->port(), c.target, {c.auth});
      EXPECT_EQ(res.status, c.status) << c.target;
      EXPECT_EQ(res.body, c.body) << c.target;
    }
  }

  static Service* svc_;
  static ServiceOptions opts_;
};
Service* WalletE2E::svc_ = nullptr;
ServiceOptions WalletE2E::opts_;

const std::string kNotAuthorized =
    R"({"error":101,"error_message":"user wendy not authorized to use this method"})";
const std::string kInvalidPortal = R"({"error":201,"error_message":"invalid portal given"})";

// Joining the count and the balance in one string checks both at once: the untouched seed rows
// would read "2 2".
TEST_F(WalletE2E, DailyResyncReplacedTheDuplicateUnitWallets) {
  EXPECT_EQ(
      Value("SELECT CONCAT(COUNT(*), ' ', MAX(balance)) FROM unitwallet WHERE portal = 'e2e_w'"),
      "1 50");
}

TEST_F(WalletE2E, PositiveWallets) {
  // W2 with its zero balance and X of the other portal must both be missing. Amounts are formatted
  // text here, while the get-value views give whole cents.
  const std::string list =
      R"({"error":0,"data":{"wallets":[{"account":"W1","balance":"$100.00"},{"account":"W3","balance":"$2.50"}]}})";
  Check({
      {"/wallet/get-all-wallet-balances?portal=e2e_w", System(), 200, list},
      {"/wallet/get-all-wallet-balances?portal=e2e_w", User("walt"), 200, list},
      {"/wallet/get-all-wallet-balances?portal=e2e_wempty", System(), 200,
       R"({"error":0,"data":{}})"},
      {"/wallet/get-all-wallet-balances", System(), 400, kInvalidPortal},
      {"/wallet/get-all-wallet-balances?portal=e2e_w", User("wendy"), 401, kNotAuthorized},
      {"/customers/get-accounts-with-positive-wallets?portal=e2e_w", User("walt"), 200, list},
      {"/customers/get-accounts-with-positive-wallets?portal=nowhere", System(), 400,
       kInvalidPortal},
      {"/customers/get-accounts-with-positive-wallets?portal=e2e_w", User("wendy"), 401,
       kNotAuthorized},
  });
  // The same target and credentials succeed with GET above, so the 405 is down to the method.
  auto post = Post(svc_->port(), "/wallet/get-all-wallet-balances?portal=e2e_w", "", {System()});
  EXPECT_EQ(post.status, 405);
}

TEST_F(WalletE2E, WalletValue) {
  // WK1 is the contract of W1, and the answer names the account, not the contract that was asked
  // for. Money is given in cents, so 100.00 reads 10000, while units stay as they are: 50 kWh
  // reads 50.
  const std::string w1 =
      R"({"account":"W1","meter":{"WS-CUR":{"currency_balance":{"amount":10000,"currency":"USD"}}}})";
  // The end date in 2000 lies before all seeded activity and gives 0 although the wallet holds
  // 100.00. A date without a time is refused, not taken as a whole day.
  Check({
      {"/customers/wallet/get-value?portal=e2e_w&account=WK1&serialnumber=WS-CUR", User("walt"),
       200, R"({"error":0,"data":)" + w1 + "}"},
      {"/customers/wallet/get-value?portal=e2e_w&account=W1&serialnumber=WS-UNI", System(), 200,
       R"({"error":0,"data":{"account":"W1","meter":{"WS-UNI":{"unit_balance":50,"units":"kWh"}}}})"},
      {"/customers/wallet/"
       "get-value?portal=e2e_w&account=W1&serialnumber=WS-CUR&end_date=2000-01-01T00:00:00Z",
       System(), 200,
       R"({"error":0,"data":{"account":"W1","meter":{"WS-CUR":{"currency_balance":{"amount":0,"currency":"USD"}}}}})"},
      {"/customers/wallet/"
       "get-value?portal=e2e_w&account=W1&serialnumber=WS-CUR&end_date=2021-01-01",
       System(), 400, R"({"error":201,"error_message":"invalid 'end_date' of 2021-01-01 given"})"},
      {"/customers/wallet/get-value?portal=e2e_w&account=W1&serialnumber=NOPE", System(), 400,
       R"({"error":300,"error_message":"failed to fetch customer's current wallet balance, failed looking up meter information: no meter found with serial number: NOPE or ID: NOPE","data":{}})"},
      {"/customers/wallet/get-value?portal=e2e_w&account=W1&serialnumber=WS-CUR", User("wendy"),
       401, kNotAuthorized},
  });
}

TEST_F(WalletE2E, WalletValues) {
  // One entry plus 200 more makes 201, one over the limit. All of them name W2, so repeats count
  // towards the limit.
  std::string many = "/customers/wallet/get-values?portal=e2e_w&account=W2";
  for (int i = 0; i < 200; ++i) many += "|W2";
  // The list holds W3 twice and an empty entry; the answer has to give each account once and pass
  // over the empty one.
  auto res =
      Get(svc_->port(), "/customers/wallet/get-values?portal=e2e_w&account=W3|W2||W3", {System()});
  EXPECT_EQ(res.status, 200);
  const std::string w2 =
      R"({"account":"W2","meter":{"WS-2":{"currency_balance":{"amount":0,"currency":"USD"}}}})";
  const std::string w3 =
      R"({"account":"W3","meter":{"WS-3":{"currency_balance":{"amount":250,"currency":"USD"}}}})";
  EXPECT_TRUE(res.body == R"({"error":0,"data":[)" + w2 + "," + w3 + "]}" ||
              res.body == R"({"error":0,"data":[)" + w3 + "," + w2 + "]}")
      << res.body;
  // A missing account list is no error and gives null data with 200. WNOM, which has no meters,
  // fails the whole request even though W2 alone could be answered.
  Check({
      {many, System(), 400,
       R"({"error":201,"error_message":"too many accounts given, this endpoint is limited to 200 accounts per request"})"},
      {"/customers/wallet/get-values?portal=e2e_w", System(), 200, R"({"error":0,"data":null})"},
      {"/customers/wallet/get-values?portal=e2e_w&account=W2|WNOM", System(), 400,
       R"({"error":300,"error_message":"failed to fetch wallet balances for requested customers, failed fetching list of meters on account WNOM","data":null})"},
      {"/customers/wallet/get-values?portal=e2e_w&account=W2&end_date=x", System(), 400,
       R"({"error":201,"error_message":"invalid 'end_date' of x given"})"},
      {"/customers/wallet/get-values?portal=e2e_w&account=W2", User("wendy"), 401, kNotAuthorized},
  });
}

// The refusals of the six balance and arrears views, in their order of
// checks: the portal (and the caller's right to it) first, then the required
// parameter, then the count of accounts, then the end date.
TEST_F(WalletE2E, ViewRefusalsInOrder) {
  const std::string views[] = {"get-accounts-with-positive-wallets",
                               "wallet/get-value",
                               "wallet/get-values",
                               "arrears/all-owed-arrears",
                               "arrears/get-arrears/by-type",
                               "arrears/get-arrears/for-customer"};
  std::string many = "W2";
  for (int i = 0; i < 200; ++i) many += "|W2";
  std::vector<Case> cases;
  for (const auto& v : views) {
    // Every other parameter wrong too: the portal is answered first.
    const std::string bad_rest = "account=" + many + "&end_date=2021-01-01";
    cases.push_back({"/customers/" + v + "?" + bad_rest, System(), 400, kInvalidPortal});
    cases.push_back(
        {"/customers/" + v + "?portal=nowhere&" + bad_rest, System(), 400, kInvalidPortal});
    cases.push_back(
        {"/customers/" + v + "?portal=e2e_w&" + bad_rest, User("wendy"), 401, kNotAuthorized});
  }
  const std::string bad_date =
      R"({"error":201,"error_message":"invalid 'end_date' of 2021-01-01 given"})";
  // A blank arrears_coa counts as missing. With 201 accounts and a bad date the count is answered,
  // with one account the date. get-value names the date although serialnumber is missing too. The
  // last case has a fraction and an offset accepted; its plus is sent as %2B because a bare plus
  // in a query is commonly read as a space.
  cases.insert(
      cases.end(),
      {
          {"/customers/arrears/get-arrears/by-type?portal=e2e_w&arrears_coa=", System(), 400,
           R"({"error":201,"error_message":"arrears_coa is a required parameter and can not be blank"})"},
          {"/customers/arrears/get-arrears/for-customer?portal=e2e_w&details=1", System(), 400,
           R"({"error":201,"error_message":"account is a required parameter and can not be blank"})"},
          {"/customers/wallet/get-values?portal=e2e_w&end_date=2021-01-01&account=" + many,
           System(), 400,
           R"({"error":201,"error_message":"too many accounts given, this endpoint is limited to 200 accounts per request"})"},
          {"/customers/wallet/get-values?portal=e2e_w&end_date=2021-01-01&account=W2", System(),
           400, bad_date},
          {"/customers/wallet/get-value?portal=e2e_w&end_date=2021-01-01&account=W2", System(), 400,
           bad_date},
          {"/customers/wallet/get-value?portal=e2e_w&end_date=2021-01-01T10:00:00.5%2B02:00"
           "&account=W2&serialnumber=WS-2",
           System(), 200,
           R"({"error":0,"data":{"account":"W2","meter":{"WS-2":{"currency_balance":{"amount":0,"currency":"USD"}}}}})"},
      });
  Check(cases);
}

// 200 entries are served, and the meters of a balance are written in
// ascending order of their serial numbers whatever the order of the rows.
TEST_F(WalletE2E, WalletValuesLimitAndSortedMeters) {
  // WSORT gets no wallet row, so the lists expected by PositiveWallets stay the same whichever
  // test runs first.
  TestDb::Get().MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('e2e_w', 'WSORT', 's');"
      "INSERT INTO meters (portal, account, serialnumber, amiwallet, units) VALUES "
      "('e2e_w', 'WSORT', 'WZ-9', 'currency', 'kWh'), ('e2e_w', 'WSORT', 'WA-1', 'currency', "
      "'kWh'), ('e2e_w', 'WSORT', 'WM-5', 'units', 'kWh')");
  // 1 + 199 = 200 entries, the largest count still served; as all name the same account, they
  // yield one element.
  std::string two_hundred = "WSORT";
  for (int i = 1; i < 200; ++i) two_hundred += "|WSORT";
  const std::string money = R"({"currency_balance":{"amount":0,"currency":"USD"}})";
  // With no unit wallet behind it, WM-5 shows its units but no unit_balance, whereas the currency
  // meters show an amount of 0.
  Check({{"/customers/wallet/get-values?portal=e2e_w&account=" + two_hundred, System(), 200,
          R"({"error":0,"data":[{"account":"WSORT","meter":{"WA-1":)" + money +
              R"(,"WM-5":{"units":"kWh"},"WZ-9":)" + money + "}}]}"}});
}

TEST_F(WalletE2E, AverageUsage) {
  // No request names a portal, yet wendy is refused for a meter of e2e_w. The 50.00 paid 30 days
  // ago must stay out: with it the average would be 74.68 / 3 = 24.89. WS-2, with no purchases,
  // gives zeros rather than an error.
  Check({
      // 30 kWh over the 9-day window: 3.3 a day; 50 kWh last 15 days.
      {"/meters/avg-usage?serialnumber=WS-UNI", System(), 200,
       R"({"error":0,"data":{"avg_usage":3.3,"disco_days":15}})"},
      // Purchases of 12.00 and 12.68 in the window: 12.34 each; 100.00 lasts 8.
      {"/meters/avg-usage?serialnumber=WS-CUR", User("walt"), 200,
       R"({"error":0,"data":{"avg_usage":12.3,"disco_days":8}})"},
      {"/meters/avg-usage?serialnumber=WS-2", System(), 200,
       R"({"error":0,"data":{"avg_usage":0,"disco_days":0}})"},
      {"/meters/avg-usage", System(), 400, R"({"error":200,"error_message":"no meter given"})"},
      {"/meters/avg-usage?serialnumber=unassigned", System(), 500,
       R"({"error":300,"error_message":"failed to get customer: no user login provided","data":{"avg_usage":0,"disco_days":0}})"},
      {"/meters/avg-usage?serialnumber=WS-CUR", User("wendy"), 401, kNotAuthorized},
  });
}

}  // namespace
