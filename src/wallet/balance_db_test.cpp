/*
 * Runs the wallet balance code and the unit price lookup against a test database and compares
 * whole JSON texts and error messages. Each test seeds rows under a portal name of its own (pp,
 * wb1 to wb5) on the database that TestDb::Get hands out, so the tests do not read each other's
 * accounts. A test builds a context, inserts its rows as plain SQL, calls the code and then checks
 * the answer. The bulk tests also use the one-account read as the reference for what a group read
 * must return. Some reads create a missing wallet row, so the order of calls inside a test
 * matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "config/config.h"
#include "core/context.h"
#include "core/executor.h"
#include "database/customers.h"
#include "database/meters.h"
#include "database/unitwallet.h"
#include "database/wallet.h"
#include "support/db_fixture.h"
#include "support/seed.h"
#include "transaction/rates.h"
#include "wallet/balance.h"

namespace wallet {
namespace {

using testsupport::TestDb;

// Sets only the configuration and no runtime, so a bulk call made with this context runs on the
// caller's thread unless the test adds an executor. The flag adds the Logic entry that turns on
// the money estimate of unit wallets.
core::Context Ctx(bool estimates = false) {
  core::Context ctx;
  auto cfg = std::make_shared<config::Config>();
  if (estimates) cfg->Logic.push_back("estimate-kwh-value");
  ctx.config = cfg;
  return ctx;
}

// Takes anything with a WriteJson, here Balance and Data. Comparing the whole text also shows
// which fields were left out, which a field by field check would miss.
std::string Json(const auto& v) {
  core::JsonWriter w;
  v.WriteJson(w);
  return w.Take();
}

// A sale of the account: type, status, substatus, Wh and the ten tier amounts' sum split over two
// tiers.
std::string Sale(const std::string& portal, const std::string& account, const std::string& type,
                 const std::string& status, const std::string& substatus, int wh,
                 const std::string& bt1, const std::string& bt2) {
  // The amounts come in as text and stand in the statement exactly as written. The result has no
  // closing semicolon, so it can be run alone or put last in a longer batch, as the seeding below
  // does.
  return "INSERT INTO transactions (portal, account, type, status, substatus, wh, bt1amt, bt2amt, "
         "currency) VALUES ('" +
         portal + "', '" + account + "', '" + type + "', '" + status + "', '" + substatus + "', " +
         std::to_string(wh) + ", " + bt1 + ", " + bt2 + ", 'USD')";
}

// Inserts the sales of each account, asks for its price per kWh, and then uses the price of p2 to
// turn units into money.
TEST(PricePerUnit, FromTheLastQualifyingPurchase) {
  auto& t = TestDb::Get();
  testsupport::SeedPortal(t, "pp", "USD");
  struct Case {
    const char* account;
    std::vector<std::string> sales;  // in uniq order
    double price;
  };
  // The expected prices fit energy rounded to hundredths of a kWh and a price rounded to four
  // decimals. p1 pays 15.00 for 12.345 kWh: 15 / 12.35 gives 1.2146, where the unrounded energy
  // would give 1.2151. The same rounding turns 4 Wh into 0.00 kWh, hence no price, and 5 Wh into
  // 0.01 kWh, hence 100. For p3 the one qualifying sale is the oldest, so its price of 2 appears
  // only if the four newer rows are passed over.
  const Case cases[] = {
      {"none", {}, 0},
      {"p1", {Sale("pp", "p1", "cash", "OK", "", 12345, "10.00", "5.00")}, 1.2146},
      {"p2", {Sale("pp", "p2", "cash-CC", "OK", "", 2500, "7.00", "5.00")}, 4.8},
      {"p3",
       {Sale("pp", "p3", "wallet", "OK", "", 1000, "2.00", "0"),
        Sale("pp", "p3", "REVERSAL", "REVERSAL", "", 1000, "9.00", "0"),
        Sale("pp", "p3", "cash", "OK", "REVERSED", 1000, "8.00", "0"),
        Sale("pp", "p3", "cash", "OK", "", 0, "7.00", "0"),
        Sale("pp", "p3", "arrears", "OK", "", 1000, "6.00", "0")},
       2},
      {"p4", {Sale("pp", "p4", "cash", "OK", "", 4, "1.00", "0")}, 0},  // below 5 Wh: no price
      {"p5", {Sale("pp", "p5", "cash-DC", "OK", "", 5, "1.00", "0")}, 100},
  };
  const core::Context ctx = Ctx();
  for (const Case& k : cases) {
    for (const auto& sql : k.sales) t.MustExec(sql);
    auto price = utility::GetPricePerUnit(ctx, t.pool(), "pp", k.account);
    ASSERT_TRUE(price) << k.account << ": " << price.error().message();
    // The doubles are compared exactly, without a tolerance, so the price has to come back already
    // rounded.
    EXPECT_EQ(*price, k.price) << k.account;
  }
  // Portal and account are all this customer carries. It relies on the sale of p2 inserted by the
  // loop above: 12.00 for 2.5 kWh, or 4.80 per kWh.
  database::Customer c;
  c.Portal = "pp";
  c.Account = "p2";
  struct Value {
    double units;
    int64_t hundredths;
  } values[] = {{3.25, 1560}, {0, 0}, {-1, -480}};
  // At 4.80 per kWh, 3.25 units are worth 15.60, held as 1560 hundredths. A negative balance keeps
  // its sign, so -1 unit gives -480, and zero units give zero money in the portal's currency
  // rather than an error.
  for (const auto& v : values) {
    auto got = utility::GetCurrencyValueForUnits(ctx, t.pool(), c, v.units);
    ASSERT_TRUE(got.status) << got.status.error().message();
    EXPECT_EQ(got.value, currency::Money(v.hundredths, "USD")) << v.units;
  }
}

// Accounts with a currency meter and a units meter, wallets seeded.
void SeedAccounts(TestDb& t, const std::string& portal) {
  testsupport::SeedPortal(t, portal, "USD");
  // The units of C1 are stored twice on purpose: the unitwallet row serves the current balance,
  // the dated unitwalltrans row the balance as of a time, and both must hold 12.346. The sale at
  // the end gives C1 a price of 4.80 per kWh for estimates. C2 has no wallet row and NOMETER has
  // no meter; the tests count on both. Serial numbers begin with the portal name, so this layout
  // can be seeded for several portals.
  t.MustExec("INSERT INTO customers (portal, account, contract, name) VALUES ('" + portal +
             "', 'C1', 'K1', 'one'), ('" + portal + "', 'C2', NULL, 'two'), ('" + portal +
             "', 'NOMETER', NULL, 'three');"
             "INSERT INTO meters (portal, account, serialnumber, id, amiwallet, units) VALUES "
             "('" +
             portal + "', 'C1', '" + portal + "-CUR', '" + portal +
             "-ID1', 'currency', 'kWh'), "
             "('" +
             portal + "', 'C1', '" + portal +
             "-UNI', '', 'units', 'kWh'), "
             "('" +
             portal + "', 'C2', '" + portal +
             "-OTHER', '', 'none', 'kWh');"
             "INSERT INTO wallet (portal, wallet, balance) VALUES ('" +
             portal +
             "', 'C1', 12.50);"
             "INSERT INTO unitwalltrans (portal, account, type, amount, units, created) VALUES "
             "('" +
             portal +
             "', 'C1', 'ADJ', 12.346, 'kWh', '2021-01-01 00:00:00');"
             "INSERT INTO unitwallet (portal, account, units, balance) VALUES ('" +
             portal + "', 'C1', 'kWh', 12.346);" +
             Sale(portal, "C1", "cash", "OK", "", 2500, "7.00", "5.00"));
}

TEST(WalletBalances, ByMeterCurrentAndAsOf) {
  auto& t = TestDb::Get();
  SeedAccounts(t, "wb1");
  // Estimates are on, so the units meter also shows a money value: 12.346 kWh at 4.80 is 59.2608,
  // shown as $59.26. The balance as of a date reads 12.35 but keeps $59.26, since 12.35 at 4.80
  // would be $59.28; the estimate therefore comes from the unrounded units.
  const core::Context ctx = Ctx(true);
  struct Case {
    const char* account;
    const char* meter;
    const char* end;  // "" for the current balance
    const char* want;
  };
  // The answer carries the stored account and serial number, so asking for K1 and wb1-ID1 returns
  // C1 and wb1-CUR. The meter decides only the kind of wallet, and the account decides whose
  // wallet it is: C2 asked with the currency meter of C1 gets its own zero balance, not the 12.50
  // of C1. A meter of kind none gives an empty object.
  const Case cases[] = {
      {"C1", "wb1-CUR", "",
       R"({"account":"C1","meter":{"wb1-CUR":{"currency_balance":{"amount":1250,"currency":"USD"}}}})"},
      {"K1", "wb1-ID1", "",
       R"({"account":"C1","meter":{"wb1-CUR":{"currency_balance":{"amount":1250,"currency":"USD"}}}})"},
      {"C1", "wb1-UNI", "",
       R"({"account":"C1","meter":{"wb1-UNI":{"unit_balance":12.346,"units":"kWh","est_amt":"$59.26"}}})"},
      {"C1", "wb1-UNI", "2021-06-01T00:00:00Z",
       R"({"account":"C1","meter":{"wb1-UNI":{"unit_balance":12.35,"units":"kWh","est_amt":"$59.26"}}})"},
      {"C1", "wb1-OTHER", "", R"({"account":"C1","meter":{"wb1-OTHER":{}}})"},
      {"C2", "wb1-CUR", "",
       R"({"account":"C2","meter":{"wb1-CUR":{"currency_balance":{"amount":0,"currency":"USD"}}}})"},
  };
  for (const Case& k : cases) {
    const core::TimePoint end = *k.end ? *core::ParseRFC3339(k.end) : core::kZeroTime;
    auto b = GetWalletBal(ctx, t.pool(), "wb1", k.account, k.meter, end);
    ASSERT_TRUE(b) << k.account << " " << k.meter << ": " << b.error().message();
    EXPECT_EQ(Json(*b), k.want) << k.account << " " << k.meter << " " << k.end;
  }
  // This end time lies before the only unit transaction, of 2021-01-01. With no transaction to
  // read, the balance as of a date is an error and not zero.
  auto early = GetWalletBal(ctx, t.pool(), "wb1", "C1", "wb1-UNI",
                            *core::ParseRFC3339("2020-01-01T00:00:00Z"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(),
            "failed to get unit wallet for customer failed to get unit wallet record: sql: no rows "
            "in result set");
  auto nometer = GetWalletBal(ctx, t.pool(), "wb1", "C1", "NO-SUCH", core::kZeroTime);
  ASSERT_FALSE(nometer);
  // rfind with position 0 tests only how the message begins; the rest is the lookup's own text.
  EXPECT_EQ(nometer.error().message().rfind("failed looking up meter information: ", 0), 0u);
}

TEST(WalletBalances, BulkManyAccountsAndOneFailing) {
  auto& t = TestDb::Get();
  SeedAccounts(t, "wb2");
  // With C1 this makes 41 accounts. GetBulkWalletBalances then sets groups of (41 + 5) / 6 = 7
  // names, which gives five groups of seven and one of six, a job for each of the six workers.
  constexpr int kMany = 40;
  std::string sql;
  for (int i = 0; i < kMany; ++i) {
    const std::string a = "M" + std::to_string(i);
    sql += "INSERT INTO customers (portal, account, name) VALUES ('wb2', '" + a +
           "', 'x');"
           "INSERT INTO meters (portal, account, serialnumber, amiwallet) VALUES ('wb2', '" +
           a + "', 'wb2-" + a +
           "', 'currency');"
           "INSERT INTO wallet (portal, wallet, balance) VALUES ('wb2', '" +
           a + "', " + std::to_string(i) + ");";
  }
  t.MustExec(sql);
  // Executor, runtime and context are declared in this order because each later one points to the
  // one before, and destruction runs the other way round.
  core::Executor ex(core::Executor::Options{});
  core::Runtime rt;
  rt.executor = &ex;
  core::Context ctx = Ctx();
  ctx.runtime = &rt;
  for (int pass = 0; pass < 2; ++pass) {  // on the executor's workers, then on the caller alone
    if (pass == 1) ctx.runtime = nullptr;
    // The list is unsorted on purpose, with an empty name and C1 twice: 43 names go in and 41
    // balances must come out.
    std::vector<std::string> names{"", "C1"};
    for (int i = kMany - 1; i >= 0; --i) names.push_back("M" + std::to_string(i));
    names.push_back("C1");
    auto list = GetBulkWalletBalances(ctx, t.pool(), "wb2", names, core::kZeroTime);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), static_cast<size_t>(kMany + 1)) << "repeated and empty names dropped";
    // Results arrive in the order the groups finish, so an account has to be searched for by name
    // and never taken by index.
    auto m7 = std::find_if(list->begin(), list->end(),
                           [](const Balance& b) { return b.Account == "M7"; });
    ASSERT_NE(m7, list->end());
    EXPECT_EQ(
        Json(*m7),
        R"({"account":"M7","meter":{"wb2-M7":{"currency_balance":{"amount":700,"currency":"USD"}}}})");
    auto c1 = std::find_if(list->begin(), list->end(),
                           [](const Balance& b) { return b.Account == "C1"; });
    ASSERT_NE(c1, list->end());
    EXPECT_EQ(c1->Meter.size(), 2u);

    // The call takes its list by value and sorts its own copy, so names can be extended and passed
    // again. NOMETER is a real customer without meters, and its failure alone fails the call
    // although the 41 other accounts can be read. Only one name fails per call, because with two
    // the error returned would depend on which group finished first.
    names.push_back("NOMETER");
    auto failed = GetBulkWalletBalances(ctx, t.pool(), "wb2", names, core::kZeroTime);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "failed fetching list of meters on account NOMETER");
    auto unknown = GetBulkWalletBalances(ctx, t.pool(), "wb2", {"M1", "GHOST"}, core::kZeroTime);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "failed looking up account GHOST on portal wb2");
  }
  // Worker tasks that start only after their call has ended find the stop flag set and return
  // before touching the context, so the executor should be able to stop well within this time.
  EXPECT_TRUE(ex.Stop(core::Executor::Steady::now() + std::chrono::seconds(5)));
}

// Accounts are read in groups; every case a group cannot settle alone gives
// the same answer as the account read on its own.
TEST(WalletBalances, BulkGroupsMatchOneByOne) {
  auto& t = TestDb::Get();
  testsupport::AllowSharedSerials(t);     // S7 and s7
  testsupport::AllowWalletDuplicates(t);  // two wallet rows of A7
  testsupport::SeedPortal(t, "wb4", "USD");
  // A6 has the contract A5, so the name A5 answers to two customers. A2 has no currency wallet and
  // A4 no unit wallet. These gaps are what the group reads must leave open and the bulk call must
  // fill.
  t.MustExec(
      "INSERT INTO customers (portal, account, contract, name) VALUES ('wb4', 'A1', 'K1', 'x'), "
      "('wb4', 'A2', NULL, 'x'), ('wb4', 'A3', NULL, 'x'), ('wb4', 'A4', NULL, 'x'), "
      "('wb4', 'A5', NULL, 'x'), ('wb4', 'A6', 'A5', 'x'), ('wb4', 'A7', NULL, 'x');"
      "INSERT INTO meters (portal, account, serialnumber, amiwallet, units) VALUES "
      "('wb4', 'A1', 'S1', 'currency', 'kWh'), ('wb4', 'A2', 'S2', 'currency', 'kWh'), "
      "('wb4', 'A3', 'S3', 'units', 'kWh'), ('wb4', 'A4', 'S4', 'units', 'kWh'), "
      "('wb4', 'A4', 'S4B', 'currency', 'kWh'), ('wb4', 'A5', 'S5', 'none', 'kWh'), "
      "('wb4', 'A6', 'S6', 'none', 'kWh'), ('wb4', 'A7', 'S7', 'currency', 'kWh'), "
      "('wb4', 'A7', 's7', 'currency', 'kWh');"
      "INSERT INTO wallet (portal, wallet, balance) VALUES ('wb4', 'A1', 5), ('wb4', 'A4', 1), "
      "('wb4', 'A7', 2), ('wb4', 'A7', 3);"
      "INSERT INTO unitwallet (portal, account, units, balance) VALUES ('wb4', 'A3', 'kWh', 12.5)");
  // The expected account is the name as it was asked for, K1 or a6, and not the stored account as
  // in GetWalletBal. The name a6 differs from A6 in its bytes, so SettledBalances leaves it to
  // GroupBalances, which takes the customer the database matched.
  struct Case {
    const char* name;
    const char* json;  // empty: checked below
  } const cases[] = {
      // found by its contract
      {"K1",
       R"({"account":"K1","meter":{"S1":{"currency_balance":{"amount":500,"currency":"USD"}}}})"},
      // no wallet yet: made at zero
      {"A2",
       R"({"account":"A2","meter":{"S2":{"currency_balance":{"amount":0,"currency":"USD"}}}})"},
      {"A3", R"({"account":"A3","meter":{"S3":{"unit_balance":12.5,"units":"kWh"}}})"},
      // a unit wallet made at zero beside a stored currency wallet
      {"A4",
       R"({"account":"A4","meter":{"S4":{"units":"kWh"},"S4B":{"currency_balance":{"amount":100,"currency":"USD"}}}})"},
      // the account of one customer and the contract of another
      {"A5", ""},
      // matched as the database compares names
      {"a6", R"({"account":"a6","meter":{"S6":{}}})"},
      // two wallet rows, and serial numbers the database takes for one
      {"A7", ""},
  };
  // The group reads themselves: what they settle, and what they leave to the one-by-one reads.
  auto customers = database::GetCustomersByKeys(t.pool(), "wb4", {"K1", "A5", "a6", "GHOST", ""});
  ASSERT_TRUE(customers) << customers.error().message();
  // The read returns one slot per key in the order of the keys, with unknown and empty keys
  // included. An empty slot means that the group read did not settle the key, whatever the reason.
  ASSERT_EQ(customers->size(), 5u);
  EXPECT_EQ((*customers)[0] ? (*customers)[0]->Account : "-", "A1");
  EXPECT_FALSE((*customers)[1]) << "two customers answer A5";
  EXPECT_EQ((*customers)[2] ? (*customers)[2]->Account : "-", "A6");
  EXPECT_FALSE((*customers)[3]);
  EXPECT_FALSE((*customers)[4]);
  auto meters = database::GetMetersOfAccounts(t.pool(), "wb4", {"A4", "A7", "A2", "NONE"});
  ASSERT_TRUE(meters) << meters.error().message();
  EXPECT_EQ((*meters)[0] ? (*meters)[0]->size() : 0u, 2u);
  EXPECT_FALSE((*meters)[1]) << "S7 and s7 are one serial number to the database";
  EXPECT_EQ((*meters)[2] ? (*meters)[2]->front().SerialNumber : "-", "S2");
  // An account without meters gives a list that is present but empty, unlike the missing list of
  // A7 above. GroupBalances sends both to the one-by-one read.
  EXPECT_TRUE((*meters)[3] && (*meters)[3]->empty());
  // The slim read: the same meters per account, also of the account whose
  // serial numbers the database takes for one.
  auto keys = database::GetMeterKeysOfAccounts(t.pool(), "wb4", {"A4", "A7", "A2", "NONE"});
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), meters->size());
  ASSERT_TRUE((*keys)[1]);
  EXPECT_EQ((*keys)[1]->size(), 2u);
  for (size_t i = 0; i < keys->size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE((*keys)[i]);
    // The full read gave no list for A7, so there is nothing to compare its slim list with.
    if (!(*meters)[i]) continue;
    std::vector<std::string> slim, whole;
    for (const auto& m : *(*keys)[i])
      slim.push_back(m.LocID + "|" + m.SerialNumber + "|" + m.AMIWallet);
    for (const auto& m : *(*meters)[i]) {
      whole.push_back(m.LocID + "|" + m.SerialNumber + "|" + m.AMIWallet);
    }
    // Both lists are sorted first, so the check is about which meters are returned and not about
    // their order.
    std::sort(slim.begin(), slim.end());
    std::sort(whole.begin(), whole.end());
    EXPECT_EQ(slim, whole);
  }
  auto wallets = database::GetCurrencyWalletsOf(t.pool(), "wb4", {"A1", "A2", "A7"});
  ASSERT_TRUE(wallets) << wallets.error().message();
  EXPECT_EQ((*wallets)[0] ? (*wallets)[0]->Balance.Display() : "-", "$5.00");
  // A2 has no wallet row at this point. This check has to come before the bulk call below, which
  // creates one.
  EXPECT_FALSE((*wallets)[1]);
  EXPECT_FALSE((*wallets)[2]) << "two wallet rows";
  auto units = database::GetUnitWalletsOf(t.pool(), "wb4", {{"A3", "kWh"}, {"A3", "kVAh"}});
  ASSERT_TRUE(units) << units.error().message();
  // The fallback of -1 makes a missing wallet fail the comparison instead of crashing the test.
  EXPECT_EQ((*units)[0] ? (*units)[0]->Balance : -1, 12.5);
  EXPECT_FALSE((*units)[1]);

  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);
  auto list = GetBulkWalletBalances(Ctx(), t.pool(), "wb4", names, core::kZeroTime);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), names.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = std::find_if(list->begin(), list->end(),
                          [&](const Balance& x) { return x.Account == c.name; });
    ASSERT_NE(b, list->end());
    if (*c.json != '\0') {
      EXPECT_EQ(Json(*b), c.json);
      continue;
    }
    // For A5 and A7 the table fixes no answer, so the grouped result is compared with a bulk call
    // for that one name.
    auto alone = GetBulkWalletBalances(Ctx(), t.pool(), "wb4", {c.name}, core::kZeroTime);
    ASSERT_TRUE(alone) << alone.error().message();
    ASSERT_EQ(alone->size(), 1u);
    EXPECT_EQ(Json(*b), Json(alone->front()));
    // Two empty balances would also compare equal, so at least one meter is required.
    EXPECT_FALSE(b->Meter.empty());
  }
  // The count starts at -1, so a query that fails cannot pass for a real count.
  auto count = [&](std::string_view sql) {
    int64_t n = -1;
    auto row = t.pool().QueryRow(sql);
    if (row) (void)row->Scan(n);
    return n;
  };
  // A zero in the answer does not show that a wallet was stored. Exactly one row proves that the
  // bulk call created it and that the later reads did not add a second.
  EXPECT_EQ(count("SELECT COUNT(*) FROM wallet WHERE portal = 'wb4' AND wallet = 'A2'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unitwallet WHERE portal = 'wb4' AND account = 'A4'"), 1);
}

// Every name a group read leaves to the one-by-one reads, and a few it
// settles, give in the bulk call what the per-account step gives for the
// name alone: current and as of a date, with and without estimates.
TEST(WalletBalances, BulkMatchesTheAccountAlone) {
  auto& t = TestDb::Get();
  testsupport::AllowWalletDuplicates(t);  // two wallet rows of A5
  testsupport::SeedPortal(t, "wb5", "USD");
  // The transactions lie on both sides of the date used below. For A1 the currency rows add up to
  // 7.25 in all but only 5 by mid-2021, so a read that ignored the end time would show.
  t.MustExec(
      "INSERT INTO customers (portal, account, contract, name) VALUES ('wb5', 'A1', 'K1', 'x'), "
      "('wb5', 'A2', NULL, 'x'), ('wb5', 'A3', NULL, 'x'), ('wb5', 'A4', 'A3', 'x'), "
      "('wb5', 'A5', NULL, 'x'), ('wb5', 'A6', NULL, 'x'), ('wb5', 'A7', NULL, 'x'), "
      "('wb5', 'A8', NULL, 'x'), ('wb5', 'A9', NULL, 'x'), ('wb5', 'A10', 'K10', 'x'), "
      "('wb5', 'A10', 'K11', 'x');"
      "INSERT INTO meters (portal, account, serialnumber, amiwallet, units) VALUES "
      "('wb5', 'A1', 'T1', 'currency', 'kWh'), ('wb5', 'A1', 'T1U', 'units', 'kWh'), "
      "('wb5', 'A2', 'T2', 'currency', 'kWh'), ('wb5', 'A3', 'T3', 'currency', 'kWh'), "
      "('wb5', 'A4', 'T4', 'units', 'kWh'), ('wb5', 'A5', 'T5', 'currency', 'kWh'), "
      "('wb5', 'A6', 'T6', 'currency', 'kWh'), ('wb5', 'A7', 'T7', 'units', 'kWh'), "
      "('wb5', 'A8', 'T8', 'Currency', 'kWh'), ('wb5', 'A10', 'T10', 'currency', 'kWh');"
      "INSERT INTO wallet (portal, wallet, balance) VALUES ('wb5', 'A1', 7.25), "
      "('wb5', 'A2', 1), ('wb5', 'A3', 2), ('wb5', 'A5', 3), ('wb5', 'A5', 4), "
      "('wb5', 'A8', 9), ('wb5', 'A10', 10);"
      "INSERT INTO walltrans (portal, wallet, type, amount, created) VALUES "
      "('wb5', 'A1', 'FUND', 5, '2021-01-01 00:00:00'), "
      "('wb5', 'A1', 'FUND', 2.25, '2022-01-01 00:00:00'), "
      "('wb5', 'A5', 'FUND', 3, '2021-01-01 00:00:00');"
      "INSERT INTO unitwallet (portal, account, units, balance) VALUES "
      "('wb5', 'A1', 'kWh', 3.456), ('wb5', 'A4', 'kWh', 1.5);"
      "INSERT INTO unitwalltrans (portal, account, type, amount, units, created) VALUES "
      "('wb5', 'A1', 'ADJ', 3.456, 'kWh', '2021-01-01 00:00:00'), "
      "('wb5', 'A4', 'ADJ', 1.5, 'kWh', '2022-01-01 00:00:00');" +
      Sale("wb5", "A1", "cash", "OK", "", 2500, "7.00", "5.00"));
  const std::string spaces(70, ' ');
  struct Case {
    std::string name;
    const char* what;
    bool fails;  // the bulk call fails with the account's error
  } const cases[] = {
      {"A1", "settled by the group read, a currency and a units meter", false},
      {"K1", "found by its contract", false},
      {"a2", "matched as the database compares names", false},
      {"A2 ", "matched with trailing spaces", false},
      {"A1" + spaces, "longer than any account, matched with trailing spaces", false},
      {"A3", "the account of one customer and the contract of another", false},
      {"A5", "two wallet rows", false},
      {"A6", "no wallet yet: made at zero", false},
      {"A7", "no unit wallet yet", false},
      {"A8", "a wallet kind in other letters", false},
      {"A10", "two customers with one account", false},
      {"A9", "no meters", true},
      {"GHOST", "no such account", true},
  };
  const core::TimePoint as_of = *core::ParseRFC3339("2021-06-01T00:00:00Z");
  // The four rounds take different paths. Only current balances go through SettledBalances, and
  // with estimates on it hands accounts with a units meter to GroupBalances. With a date set,
  // GroupBalances reads each balance separately.
  for (const bool estimates : {false, true}) {
    for (const core::TimePoint end : {core::kZeroTime, as_of}) {
      SCOPED_TRACE(std::string(estimates ? "estimates, " : "") +
                   (end == as_of ? "as of a date" : "current"));
      const core::Context ctx = Ctx(estimates);
      std::vector<std::string> names;
      for (const auto& c : cases) {
        // One failed account fails the whole call, so the failing names stay out of the shared
        // list and are tried one at a time further down.
        if (!c.fails) names.push_back(c.name);
      }
      // The bulk call runs before the reads of the single accounts. In the first round it
      // therefore meets A6 and A7 while their wallets are still missing; a single read done
      // earlier would have created them.
      auto list = GetBulkWalletBalances(ctx, t.pool(), "wb5", names, end);
      ASSERT_TRUE(list) << list.error().message();
      // Repeated names are dropped by their bytes, so A1, K1 and A1 with trailing spaces stay
      // three names with three results, although they lead to one customer.
      ASSERT_EQ(list->size(), names.size());
      for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Balance alone = getBalaceInfoForAccount(ctx, t.pool(), "wb5", c.name, end);
        if (c.fails) {
          ASSERT_TRUE(alone.Error);
          // A1 can be read, so the error of this call can come only from the other name, and its
          // text must reach the caller unchanged.
          auto failed = GetBulkWalletBalances(ctx, t.pool(), "wb5", {"A1", c.name}, end);
          ASSERT_FALSE(failed);
          EXPECT_EQ(failed.error().message(), alone.Error->message());
          continue;
        }
        EXPECT_FALSE(alone.Error);
        auto b = std::find_if(list->begin(), list->end(),
                              [&](const Balance& x) { return x.Account == c.name; });
        ASSERT_NE(b, list->end());
        EXPECT_FALSE(b->Meter.empty());
        EXPECT_EQ(Json(*b), Json(alone));
      }
    }
  }
}

TEST(WalletBalances, PositiveWallets) {
  auto& t = TestDb::Get();
  SeedAccounts(t, "wb3");
  // Zero and a negative amount mark the limit: the balance must be strictly above zero for an
  // account to be listed.
  t.MustExec(
      "INSERT INTO wallet (portal, wallet, balance) VALUES ('wb3', 'Z', 0), ('wb3', 'N', -3)");
  auto data = AccountsWithPositveWallets(Ctx(), t.pool(), "wb3");
  ASSERT_TRUE(data) << data.error().message();
  // Here the balance is display text, $12.50, and not the amount in hundredths that the meter
  // balances carry. The Imported count is zero and does not appear.
  EXPECT_EQ(Json(*data), R"({"wallets":[{"account":"C1","balance":"$12.50"}]})");
  // The list must be sorted before repeats are removed, since std::unique drops only equal
  // neighbours: B, A, B becomes A, B, B and then A, B.
  EXPECT_EQ(filterAccountList({"B", "A", "B"}), (std::vector<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace wallet
