/*
 * Checks how transaction records are stored, read, listed, totalled and reversed, against one test
 * database that the tests share. Tests that store rows do so under portal names of their own, so
 * the rows of one test stay out of the results of another. Records go in through the insert
 * functions or as raw SQL, and come back as a record compared by its JSON, as raw column text, or
 * both. The raw text matters because a fault shared by the writing and the reading code would
 * cancel out in a round trip. One test swaps the transactions table for a looser copy while it
 * runs, so the tests must not run side by side on the same database.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "database/meters.h"
#include "database/systemusers.h"
#include "database/transactions.h"
#include "support/db_fixture.h"
#include "support/seed.h"

namespace database {
namespace {

using testsupport::TestDb;
using namespace std::chrono_literals;

// Turns a record into one string, so that a single comparison covers whatever WriteJson writes and
// a mismatch prints both records whole.
std::string Json(const Transaction& t) {
  core::JsonWriter w;
  t.WriteJson(w);
  return w.Take();
}

// Runs a query for one text value. A failure comes back as text in angle brackets instead of
// stopping the test, so the caller's comparison fails and shows the database message.
std::string Value(const std::string& sql) {
  auto row = TestDb::Get().pool().QueryRow(sql);
  if (!row) return "<" + row.error().message() + ">";
  std::string v;
  if (!row->Scan(db::OrZero(v))) return "<scan>";
  return v;
}

// The text must be a valid RFC 3339 time, since the parse result is dereferenced without a check.
core::TimePoint At(const char* rfc3339) { return *core::ParseRFC3339(rfc3339); }

// Takes hundredths, not dollars: USD(1234) is 12.34.
currency::Money USD(int64_t hundredths) { return currency::Money(hundredths, "USD"); }

// A record with every field set to a value of its own.
Transaction FullRecord(const std::string& portal) {
  // Distinct values make a swapped pair of columns visible: if two fields traded places in an
  // insert or a select, the comparison would differ. A field added to Transaction needs a value
  // here too, or the round trip tests compare only its default.
  Transaction t;
  t.Portal = portal;
  t.Login = "cashier";
  t.Account = "A1";
  t.LocID = "L1";
  t.SerialNumber = "S1";
  t.Created = At("2021-08-16T10:04:05Z");
  t.Type = "cash";
  t.CreditCard = {"4111", "AUTH", "CCT"};
  t.Transaction = "ref-1";
  t.PayInfo = "pay";
  t.Source = "pos";
  t.Status = "OK";
  t.SubStatus = "";
  t.STSToken = "12345678901234567890";
  t.Tariff = "T1";
  t.SubTariff = "ST1";
  // Differs on purpose from the USD of the amounts below, so the currency text of the row and the
  // currency of its money cannot be mistaken for one another.
  t.Currency = "FREE";
  // The order of this list fixes the amounts that tests expect. Counting from 101 with odd numbers
  // negated, Paid is -1.01, Amount 1.02, Fixed -1.03, Arrears 1.04, and so on to Wallet at 1.16. A
  // field inserted in the middle shifts those after it and breaks the literal values checked
  // below.
  OptMoney* money[] = {
      &t.Paid,     &t.Amount,          &t.Fixed,   &t.Arrears,    &t.Charges,
      &t.Services, &t.KVADemandCharge, &t.Fuel,    &t.VAT,        &t.Cfw,
      &t.Cfng,     &t.Other,           &t.MgmtFee, &t.MgmtFeeTax, &t.VendorAddTransFee,
      &t.Wallet};
  int64_t n = 101;
  for (OptMoney* m : money) {
    *m = USD(n % 2 == 0 ? n : -n);  // odd hundredths negative
    ++n;
  }
  t.Wh = 1500;
  // Tier i gets (i + 1) * 10 and i + 1 hundredths, so the tenth, at index 9, holds 100 and 0.10.
  for (size_t i = 0; i < t.BTs.size(); ++i) {
    t.BTs[i] = BlockTier{static_cast<int64_t>(i + 1) * 10, USD(static_cast<int64_t>(i) + 1)};
  }
  t.Description = "desc";
  t.BatchNum = 7;
  t.LastMod = At("2021-08-17T00:00:00Z");
  t.VendorTrans = -3;
  t.VendorNumber = "V1";
  t.Check = {99, "Ann", "Bank"};
  t.Levy = {database::Levy{USD(1)}, database::Levy{USD(22)}, database::Levy{USD(333)}};
  t.GovNum = "g";
  t.Gnt = "gnt";
  t.TID = "tid";
  t.Units = "kWh";
  return t;
}

TEST(Transactions, InsertAndReadBackEveryField) {
  auto& db = TestDb::Get();
  testsupport::SeedPortal(db, "tx_rt");
  Transaction t = FullRecord("tx_rt");
  auto key = InsertTransaction(db.pool(), t);
  ASSERT_TRUE(key) << key.error().message();
  ASSERT_GT(*key, 0);
  auto back = GetTransaction(db.pool(), *key);
  ASSERT_TRUE(back) << back.error().message();
  // The record was built without a key, so it takes the one the insert returned before the two are
  // compared.
  t.Uniq = *key;
  EXPECT_EQ(Json(*back), Json(t));
  // arrears is the last of the inserted values, not the place of its field.
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', arrears, fixed, levy3, bt10amt, units, currency) FROM "
                  "transactions WHERE uniq = " +
                  std::to_string(*key)),
            "1.04|-1.03|3.33|0.10|kWh|FREE");
}

TEST(Transactions, AbsentMoneyIsWrittenAsZero) {
  auto& db = TestDb::Get();
  testsupport::SeedPortal(db, "tx_zero");
  // Only the portal and the creation time are set; the money fields stay absent, which is a
  // different state from holding zero.
  Transaction t;
  t.Portal = "tx_zero";
  t.Created = At("2021-08-16T10:04:05Z");
  auto key = InsertTransaction(db.pool(), t);
  ASSERT_TRUE(key) << key.error().message();
  // CONCAT_WS leaves out NULL arguments together with their separator. The two bars that end the
  // expected text therefore show that ccnum and govnum were stored as empty strings, not as NULL.
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', paid, amount, wallet, arrears, bt1amt, levy2, "
                  "vendoraddtransfee, ccnum, govnum) FROM transactions WHERE uniq = " +
                  std::to_string(*key)),
            "0.00|0.00|0.00|0.00|0.00|0.00|0.00||");
  auto back = GetTransaction(db.pool(), *key);
  ASSERT_TRUE(back) << back.error().message();
  // Absence does not survive the round trip: a Wallet that was never set reads back as a present
  // zero in USD.
  ASSERT_TRUE(back->Wallet);
  EXPECT_EQ(*back->Wallet, USD(0));
  EXPECT_EQ(back->BTs[9].Amt, USD(0));
}

TEST(Transactions, TheBulkInsertStoresWhatTheSingleInsertStores) {
  auto& db = TestDb::Get();
  testsupport::SeedPortal(db, "tx_bulk");
  std::vector<Transaction> rows;
  rows.push_back(FullRecord("tx_bulk"));
  Transaction bare;  // absent money, zero times, empty texts
  bare.Portal = "tx_bulk";
  bare.Account = "A2";
  rows.push_back(bare);
  // Pushes values to their limits: multi-byte text including a four-byte character, quotes, a
  // backslash and a tab, the 64-bit extremes, and amounts of 999,999,999,999.99 either way, which
  // fill a DECIMAL(14,2). The fraction of .999999 checks that both inserts treat parts of a second
  // alike.
  Transaction extreme = FullRecord("tx_bulk");
  extreme.Account = "A3 \xc3\xa9\xf0\x9f\x98\x80";  // A3 é😀
  extreme.Description = "quote ' \" back \\ tab\t";
  extreme.Paid = USD(99999999999999);
  extreme.Amount = USD(-99999999999999);
  extreme.Wh = std::numeric_limits<int64_t>::min();
  extreme.BTs[9].Wh = std::numeric_limits<int64_t>::max();
  extreme.Created = At("2021-08-16T10:04:05.999999Z");
  rows.push_back(extreme);
  for (int k = 0; k < 1200; ++k) {  // more than one execution
    Transaction t = FullRecord("tx_bulk");
    t.Account = "B" + std::to_string(k);
    rows.push_back(std::move(t));
  }
  std::vector<int64_t> bulk;
  // The lambda can return only a status, so the keys leave it through the vector declared outside.
  auto done = db::InTx(db.pool(), [&](db::Tx& tx) -> core::Status {
    auto keys = InsertTransactions(tx, rows);
    if (!keys) return core::Fail(keys.error());
    bulk = std::move(*keys);
    return {};
  });
  ASSERT_TRUE(done) << done.error().error.message();
  ASSERT_EQ(bulk.size(), rows.size());
  // Checks the three special rows and then a sample, at indexes 0, 1, 2, 3, 400, 797 and 1194 of
  // 1203. This relies on the returned keys being in the order of the rows, also across executions.
  for (size_t i = 0; i < rows.size(); i += (i < 3 ? 1 : 397)) {
    SCOPED_TRACE(rows[i].Account);
    auto single = InsertTransaction(db.pool(), rows[i]);
    ASSERT_TRUE(single) << single.error().message();
    auto a = GetTransaction(db.pool(), *single);
    auto b = GetTransaction(db.pool(), bulk[i]);
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    // The two rows were inserted separately and differ in their key, so the keys are made equal
    // before the JSON is compared.
    b->Uniq = a->Uniq;
    EXPECT_EQ(Json(*b), Json(*a));
    // Compares the stored columns too, since reading can turn different stored values into the
    // same record. A NULL on one side only would drop out of the joined text and show as a
    // difference.
    const std::string cols =
        "SELECT CONCAT_WS('|', account, description, created, lastmod, paid, amount, wh, "
        "bt10wh, arrears) FROM transactions WHERE uniq = ";
    EXPECT_EQ(Value(cols + std::to_string(bulk[i])), Value(cols + std::to_string(*single)));
  }
}

// Rows alike but for their customer, meter and amounts store what records
// of the same values store, whatever the base row holds.
TEST(Transactions, RowsLikeABaseStoreWhatTheirRecordsStore) {
  auto& db = TestDb::Get();
  testsupport::SeedPortal(db, "tx_like");
  const Transaction base = FullRecord("tx_like");
  // Each entry gives account, location, serial number, amount and a count, in that order. The
  // second and third try extreme values, non-ASCII text, the "unassigned" marker and empty keys.
  std::vector<TransactionLike> likes = {
      {"L1", "loc-1", "S-1", 2500, 0},
      {"L2 \xc3\xa9", "unassigned", "unassigned", -99999999999999,
       std::numeric_limits<int64_t>::min()},
      {"L3", "", "", 0, 12345},
  };
  for (int k = 0; k < 1100; ++k) likes.push_back({"B", "loc", "S", k, k});  // two executions
  std::vector<int64_t> keys;
  auto done = db::InTx(db.pool(), [&](db::Tx& tx) -> core::Status {
    auto got = InsertTransactionsLike(tx, base, likes);
    if (!got) return core::Fail(got.error());
    keys = std::move(*got);
    return {};
  });
  ASSERT_TRUE(done) << done.error().error.message();
  ASSERT_EQ(keys.size(), likes.size());
  // Checks indexes 0, 1, 2, 3, 370 and 737 of the 1103 rows.
  for (size_t i = 0; i < likes.size(); i += (i < 3 ? 1 : 367)) {
    SCOPED_TRACE(i);
    // Builds by hand the full record that the like should equal: the base with its three keys
    // replaced, one amount copied to Paid, Amount and Other, and the count copied to the record
    // and its first tier.
    Transaction t = base;
    t.Account = likes[i].Account;
    t.LocID = likes[i].LocID;
    t.SerialNumber = likes[i].SerialNumber;
    t.Paid = t.Amount = t.Other = USD(likes[i].Amount);
    t.Wh = t.BTs[0].Wh = likes[i].Wh;
    auto like = GetTransaction(db.pool(), keys[i]);
    ASSERT_TRUE(like) << like.error().message();
    // Made just now, both times.
    EXPECT_LT(std::chrono::system_clock::now() - like->Created, 1h);
    // The base carries times from 2021, so a recent and equal pair shows that they were not copied
    // from it. The expected record then takes over the stored time, as the test cannot know it
    // beforehand.
    EXPECT_EQ(like->Created, like->LastMod);
    t.Created = t.LastMod = like->Created;
    auto single = InsertTransaction(db.pool(), t);
    ASSERT_TRUE(single) << single.error().message();
    auto record = GetTransaction(db.pool(), *single);
    ASSERT_TRUE(record) << record.error().message();
    like->Uniq = record->Uniq;
    EXPECT_EQ(Json(*like), Json(*record));
    const std::string cols =
        "SELECT CONCAT_WS('|', account, locid, serialnumber, paid, amount, other, wh, bt1wh, "
        "description, created, lastmod) FROM transactions WHERE uniq = ";
    EXPECT_EQ(Value(cols + std::to_string(keys[i])), Value(cols + std::to_string(*single)));
  }
}

TEST(Transactions, NullColumnsReadAsZeroValues) {
  auto& db = TestDb::Get();
  testsupport::SeedPortal(db, "tx_null", "");  // no currency text: USD
  db.MustExec(
      "INSERT INTO transactions (portal, created, lastmod, ccnum, cctrans, payinfo, ststoken, "
      "description, checkname, bankname, govnum, gnt, tid, bt1wh, bt1amt, bt10wh, bt10amt, "
      "batchnum, vendoraddtransfee, checknum, levy, levy2, levy3, amount, currency) VALUES "
      "('tx_null', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 12.34, 'FREE')");
  // The raw insert returns no key, so the highest one is taken as the new row's, which holds only
  // while nothing else inserts. If the query fails, stoll throws on the bracketed text and the
  // test fails.
  const int64_t key = std::stoll(Value("SELECT MAX(uniq) FROM transactions"));
  auto t = GetTransaction(db.pool(), key);
  ASSERT_TRUE(t) << t.error().message();
  auto local = core::LocateZone("Local");
  ASSERT_TRUE(local);
  // A NULL time reads as one second past midnight on 1 January 1970 in the local zone, not in UTC
  // and not as a zero time.
  const core::TimePoint epoch_plus_one = core::FromCivil({1970, 1, 1, 0, 0, 1, 0}, *local);
  EXPECT_EQ(t->Created, epoch_plus_one);
  EXPECT_EQ(t->LastMod, epoch_plus_one);
  // The row's currency column says FREE, yet the amount is in USD: the money takes its currency
  // from the portal, not from the row.
  EXPECT_EQ(t->Amount, currency::Money(1234, "USD"));
  EXPECT_EQ(t->Currency, "FREE");
  EXPECT_EQ(t->BTs[0].Amt, currency::Money(0, "USD"));
  EXPECT_EQ(t->Levy[2].Amt, currency::Money(0, "USD"));
  EXPECT_EQ(t->VendorAddTransFee, currency::Money(0, "USD"));
  EXPECT_EQ(t->BatchNum, 0);
  EXPECT_EQ(t->Check.CheckNum, 0);
  EXPECT_EQ(t->PayInfo + t->STSToken + t->Description + t->GovNum + t->CreditCard.CCNum, "");
}

TEST(Transactions, NullInRequiredColumnFailsTheRead) {
  auto& db = TestDb::Get();
  testsupport::SeedPortal(db, "tx_nullreq");
  // The shared table of another installation may allow NULL where this one does not.
  db.MustExec(
      "CREATE TABLE IF NOT EXISTS transactions_loose LIKE transactions;"
      "ALTER TABLE transactions_loose MODIFY units VARCHAR(16) NULL, MODIFY amount DECIMAL(14,2) "
      "NULL;"
      "INSERT INTO transactions_loose (uniq, portal, units, amount) VALUES (1, 'tx_nullreq', NULL, "
      "0);"
      "INSERT INTO transactions_loose (uniq, portal, units, amount) VALUES (2, 'tx_nullreq', '', "
      "NULL);"
      "RENAME TABLE transactions TO transactions_strict, transactions_loose TO transactions");
  // Both reads run while the loose table stands in, and their results are kept. The tables are
  // swapped back before the first ASSERT, because a failing ASSERT leaves the test at once and
  // later tests would then find the wrong table.
  auto units = GetTransaction(db.pool(), 1);
  auto amount = GetTransaction(db.pool(), 2);
  db.MustExec(
      "RENAME TABLE transactions TO transactions_loose, transactions_strict TO transactions;"
      "DROP TABLE transactions_loose");
  ASSERT_FALSE(units);
  // The index counts the selected columns from zero, so adding or moving a column ahead of units
  // changes this text, and likewise for amount below.
  EXPECT_EQ(units.error().message(),
            "failed to get transaction details: sql: Scan error on column index 70, name "
            "\"units\": converting NULL to string is unsupported");
  ASSERT_FALSE(amount);
  // Only the start of the message is compared, by asking rfind for a match at position 0; the rest
  // may vary.
  EXPECT_EQ(amount.error().message().rfind(
                "failed to get transaction details: sql: Scan error on column index 21, name "
                "\"amount\": converting NULL",
                0),
            0u)
      << amount.error().message();
}

TEST(Transactions, MissingKey) {
  auto t = GetTransaction(TestDb::Get().pool(), 987654321);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "failed to get transaction details: sql: no rows in result set");
}

TEST(Transactions, DateRangeIncludesBothEnds) {
  auto& db = TestDb::Get();
  testsupport::SeedPortal(db, "tx_range");
  testsupport::SeedPortal(db, "tx_range2");
  // The rows 'before' and 'after' lie one second outside the range, and the tx_range2 row lies
  // inside it but under another portal.
  db.MustExec(
      "INSERT INTO transactions (portal, account, created) VALUES "
      "('tx_range', 'before', '2021-08-15 23:59:59'), ('tx_range', 'start', '2021-08-16 00:00:00'),"
      "('tx_range', 'mid', '2021-08-16 12:00:00'), ('tx_range', 'end', '2021-08-16 23:59:59'),"
      "('tx_range', 'after', '2021-08-17 00:00:00'), ('tx_range2', 'other', '2021-08-16 "
      "12:00:00')");
  auto list = GetTransactionsByDateRange(db.pool(), "tx_range", At("2021-08-16T00:00:00Z"),
                                         At("2021-08-16T23:59:59Z"));
  ASSERT_TRUE(list) << list.error().message();
  std::string accounts;
  for (const auto& t : *list) accounts += t.Account + ",";
  EXPECT_EQ(accounts, "start,mid,end,");
  // A range without rows is a success with an empty list, unlike the lookup of a single missing
  // key.
  auto none = GetTransactionsByDateRange(db.pool(), "tx_range", At("2020-01-01T00:00:00Z"),
                                         At("2020-01-02T00:00:00Z"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Transactions, LastTransactionWithToken) {
  auto& db = TestDb::Get();
  testsupport::SeedPortal(db, "tx_tok");
  // The row expected is the newest with a token for exactly this account and meter. The later rows
  // are traps: an empty token, a NULL token, another meter and another account.
  db.MustExec(
      "INSERT INTO transactions (portal, account, serialnumber, ststoken, created) VALUES "
      "('tx_tok', 'A', 'S', '111', '2021-01-01 00:00:00'), ('tx_tok', 'A', 'S', '222', "
      "'2021-01-03 00:00:00'),"
      "('tx_tok', 'A', 'S', '', '2021-01-04 00:00:00'), ('tx_tok', 'A', 'S', NULL, '2021-01-05 "
      "00:00:00'),"
      "('tx_tok', 'A', 'S2', '333', '2021-01-06 00:00:00'), ('tx_tok', 'B', 'S', '444', "
      "'2021-01-07 00:00:00')");
  Meter m;
  m.Account = "A";
  m.SerialNumber = "S";
  auto t = GetLastTransactionWithToken(db.pool(), m);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->STSToken, "222");
  m.SerialNumber = "none";
  auto none = GetLastTransactionWithToken(db.pool(), m);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no previous transaction with STS token for account and meter");
}

TEST(Transactions, BatchTotals) {
  auto& db = TestDb::Get();
  testsupport::SeedPortal(db, "tx_batch", "EUR");
  // Only the first three rows count: 10.05 + 0.10 + 1234.50 = 1244.65, or 124465 hundredths. The
  // types VC, CC and MGMT are left out, as are batch 6 and the other login.
  db.MustExec(
      "INSERT INTO transactions (portal, login, batchnum, type, amount) VALUES "
      "('tx_batch', 'cas', 5, 'cash', 10.05), ('tx_batch', 'cas', 5, 'cash', 0.10),"
      "('tx_batch', 'cas', 5, 'wallet', 1234.5), ('tx_batch', 'cas', 5, 'VC', 100),"
      "('tx_batch', 'cas', 5, 'CC', 100), ('tx_batch', 'cas', 5, 'MGMT', 100),"
      "('tx_batch', 'cas', 6, 'cash', 100), ('tx_batch', 'bob', 5, 'cash', 100)");
  SystemUser u;
  u.Portal = "tx_batch";
  u.Login = "cas";
  auto sum = GetTransactionsForBatch(db.pool(), u, 5);
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(*sum, currency::Money(124465, "EUR"));
  // A batch without rows totals zero in the portal's currency and is not an error.
  auto empty = GetTransactionsForBatch(db.pool(), u, 99);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, currency::Money(0, "EUR"));

  auto by_type = TransactionBatchAmtByType(db.pool(), u, 5);
  ASSERT_TRUE(by_type) << by_type.error().message();
  std::string text;
  // The same exclusions hold per type: cash is 10.05 + 0.10 = 10.15, and the left-out types get no
  // entry, not even a zero one.
  for (const auto& a : *by_type) text += a.Type + "=" + a.Amount + ";";
  EXPECT_EQ(text, "cash=" + currency::Money(1015, "EUR").Display() +
                      ";wallet=" + currency::Money(123450, "EUR").Display() + ";");
  EXPECT_EQ(AmountsOwedByTypeLog({{"cash", "$1.00"}}), R"([{"type":"cash","amount":"$1.00"}])");
}

TEST(Transactions, ReverseMarksTheRowAndBlanksItsToken) {
  auto& db = TestDb::Get();
  // The keys are given explicitly, so they must not clash with rows of other tests. The three rows
  // hold a filled, an empty and a NULL token.
  db.MustExec(
      "INSERT INTO transactions (uniq, portal, ststoken, substatus, lastmod) VALUES "
      "(880001, 'tx_rev', '12345', 'OK', '2021-01-01 00:00:00'),"
      "(880002, 'tx_rev', '', 'OK', '2021-01-01 00:00:00'),"
      "(880003, 'tx_rev', NULL, 'OK', '2021-01-01 00:00:00')");
  for (int64_t key : {880001, 880002, 880003}) {
    ASSERT_TRUE(ReverseTransaction(db.pool(), key)) << key;
  }
  ASSERT_TRUE(ReverseTransaction(db.pool(), 880001));  // again: nothing further changes
  // A filled token is overwritten with zeros, while the other two end up empty; a token still NULL
  // would print as 'NULL'. The old lastmod shows that a reversal does not touch that column.
  EXPECT_EQ(
      Value("SELECT GROUP_CONCAT(CONCAT_WS('/', substatus, IFNULL(ststoken, 'NULL'), lastmod) "
            "ORDER BY uniq SEPARATOR ';') FROM transactions WHERE portal = 'tx_rev'"),
      "REVERSED/00000000000000000000/2021-01-01 00:00:00;REVERSED//2021-01-01 "
      "00:00:00;REVERSED//2021-01-01 00:00:00");
  auto missing = ReverseTransaction(db.pool(), 880099);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to check transacaton for an STS token, sql: no rows in result set");
}

}  // namespace
}  // namespace database
