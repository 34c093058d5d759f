#include "database/wallet.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "core/json_writer.h"
#include "database/customers.h"
#include "database/database.h"
#include "database/portals.h"
#include "database/transactions.h"

namespace database {
namespace {

constexpr std::string_view kWalletOfCustomer =
    "SELECT portal, wallet, balance, lastmod FROM wallet WHERE portal = ? AND wallet = ? LIMIT 1";
// The same as last committed (also inside a transaction whose snapshot is older).
constexpr std::string_view kWalletOfCustomerLatest =
    "SELECT portal, wallet, balance, lastmod FROM wallet WHERE portal = ? AND wallet = ? LIMIT 1 "
    "LOCK IN SHARE MODE";
constexpr std::string_view kLockWallet =
    "SELECT portal, wallet, balance, lastmod FROM wallet WHERE portal = ? AND wallet = ? "
    "ORDER BY uniq FOR UPDATE";
constexpr const char* kWalletsOfHead =
    "SELECT ks.i, COUNT(*) OVER (PARTITION BY ks.i), w.portal, w.wallet, w.balance, "
    "w.lastmod FROM ";
// One half of ForEachAccountMeterWallet: the customers found by one key
// column, their meters and the current wallets the meters' kinds read.
#define VANTU_ACCOUNT_METER_WALLETS(half, column)                                           \
  "SELECT " half ", ks.i, c.uniq, c." column                                                \
  ", m.uniq, m.serialnumber, m.amiwallet, m.units, w.uniq, w.portal, w.wallet, w.balance, " \
  "w.lastmod, u.uniq, u.portal, u.account, u.units, u.balance, u.lastmod FROM "
#define VANTU_ACCOUNT_METER_WALLETS_JOINS(column)                                                 \
  " JOIN customers c ON c.portal = ? AND c." column                                               \
  " = ks.k0 LEFT JOIN meters m ON m.portal = "                                                    \
  "c.portal AND m.account = c.account LEFT JOIN wallet w ON m.amiwallet = 'currency' AND "        \
  "w.portal = c.portal AND w.wallet = c.account LEFT JOIN unitwallet u ON m.amiwallet = 'units' " \
  "AND u.portal = c.portal AND u.account = c.account AND u.units = m.units"
// The keys as one parameter: a JSON array of [index, key] pairs.
#define VANTU_KEY_LIST                                                              \
  "JSON_TABLE(?, '$[*]' COLUMNS (i BIGINT UNSIGNED PATH '$[0]' ERROR ON ERROR, k0 " \
  "VARCHAR(64) PATH '$[1]' ERROR ON ERROR)) AS ks"
constexpr std::string_view kAccountMeterWallets =
    VANTU_ACCOUNT_METER_WALLETS("0", "account") VANTU_KEY_LIST VANTU_ACCOUNT_METER_WALLETS_JOINS(
        "account") " UNION ALL " VANTU_ACCOUNT_METER_WALLETS("1", "contract")
        VANTU_KEY_LIST VANTU_ACCOUNT_METER_WALLETS_JOINS("contract");
// The longest key the list takes (in bytes): an account or contract holds
// at most 64 characters.
constexpr size_t kLongestKey = 64;
#undef VANTU_KEY_LIST
#undef VANTU_ACCOUNT_METER_WALLETS
#undef VANTU_ACCOUNT_METER_WALLETS_JOINS
constexpr std::string_view kInsertWallet =
    "INSERT INTO wallet (portal, wallet, balance, lastMod) VALUES (?, ?, ?, ?)";
constexpr std::string_view kUpdateWallet =
    "UPDATE wallet SET balance = ?, lastmod = NOW() WHERE portal = ? AND wallet = ?";
// The locking reads go by the wallet's key: a scan of the whole table (which
// the server may pick when a portal has few wallets) would lock every
// wallet's rows and make writers of different wallets wait on each other.
constexpr std::string_view kLockWallets =
    "SELECT COUNT(uniq) FROM wallet FORCE INDEX (wallet_portal_wallet) "
    "WHERE portal = ? AND wallet = ? FOR UPDATE";
constexpr std::string_view kSumMovements =
    "SELECT SUM(amount) FROM walltrans FORCE INDEX (walltrans_portal_wallet_created) "
    "WHERE portal = ? AND wallet = ? LOCK IN SHARE MODE";
constexpr std::string_view kSetBalance =
    "UPDATE wallet SET balance = ?, lastmod = lastmod WHERE portal = ? AND wallet = ?";
// The wallet made, or, when another node's maker was first (a wallet has one
// row: a unique key), that one locked as it is.
constexpr std::string_view kInsertSynced =
    "INSERT INTO wallet (portal, wallet, balance) VALUES (?, ?, ?) "
    "ON DUPLICATE KEY UPDATE balance = balance";
// The same for a resync: the balance is the sum either way.
constexpr std::string_view kInsertSum =
    "INSERT INTO wallet (portal, wallet, balance) VALUES (?, ?, ?) "
    "ON DUPLICATE KEY UPDATE balance = VALUES(balance)";
constexpr std::string_view kSumUntil =
    "SELECT portal, wallet, SUM(amount) FROM walltrans WHERE portal = ? AND wallet = ? AND "
    "created <= ? GROUP BY wallet";
constexpr std::string_view kPositive =
    "SELECT wallet, balance, lastmod FROM wallet WHERE portal = ? AND balance > 0 ORDER BY wallet";
constexpr std::string_view kInsertWallTrans =
    "INSERT INTO walltrans (portal, wallet, target, login, created, type, ccnum, source, status, "
    "`transaction`, authcode, amount, description, lastmod) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kWallTransOfTransaction =
    "SELECT portal, wallet, target, login, created, type, ccnum, source, status, `transaction`, "
    "authcode, amount, description, lastmod FROM walltrans WHERE `transaction` = ?";

// Bulk forms: a batch of accounts per statement at most.
constexpr size_t kAccountsPerStatement = 500;
constexpr size_t kMovementsPerInsert = 1000;
// The wallets of a batch of accounts, locked in the order of the accounts.
// The keys lead and each is looked up by the wallet's key, whatever the
// table's statistics say (a new, small table invites a scan, which would lock
// every wallet examined and make writers of different wallets deadlock).
constexpr const char* kLockWalletsOfHead = "SELECT ks.i FROM ";
constexpr const char* kLockWalletsOfTail =
    " STRAIGHT_JOIN wallet w FORCE INDEX (wallet_portal_wallet) ON w.portal = ? AND "
    "w.wallet = ks.k0 ORDER BY ks.i FOR UPDATE";
// The customers of a batch of accounts, locked in the order of the accounts
// (see LockMakers).
constexpr const char* kLockCustomersOfTail =
    " STRAIGHT_JOIN customers c FORCE INDEX (customers_portal_account) ON c.portal = ? AND "
    "c.account = ks.k0 ORDER BY ks.i FOR UPDATE";
constexpr std::string_view kLockCustomerOf =
    "SELECT uniq FROM customers FORCE INDEX (customers_portal_account) "
    "WHERE portal = ? AND account = ? FOR UPDATE";
// Every wallet of a batch of accounts set to the sum of its movements (a
// wallet without any is left as it is). As for the locks, the keys lead and
// the movements and the wallets are each read by their key.
constexpr const char* kSyncWalletsHead =
    "UPDATE (SELECT ks.k0 AS wallet, (SELECT SUM(m.amount) FROM walltrans m FORCE INDEX "
    "(walltrans_portal_wallet_created) WHERE m.portal = ? AND m.wallet = ks.k0) AS total FROM ";
constexpr const char* kSyncWalletsTail =
    ") t STRAIGHT_JOIN wallet w FORCE INDEX (wallet_portal_wallet) ON w.portal = ? AND "
    "w.wallet = t.wallet SET w.balance = t.total, w.lastmod = w.lastmod WHERE t.total IS NOT NULL";

// The sums of the movements of a batch of accounts' wallets: a row per
// wallet that has movements, each read by the wallet's key.
constexpr const char* kSumsOfHead = "SELECT ks.i, SUM(m.amount) FROM ";
constexpr const char* kSumsOfTail =
    " STRAIGHT_JOIN walltrans m FORCE INDEX (walltrans_portal_wallet_created) ON m.portal = ? AND "
    "m.wallet = ks.k0 GROUP BY ks.i LOCK IN SHARE MODE";

db::Decimal DecimalOf(const currency::Money& m) { return db::Decimal{m.DecimalText()}; }

// A decimal column read as text (NULL as empty) into an amount; empty is 0.
core::Result<currency::Money> MoneyOf(std::string_view text, std::string_view code) {
  if (text.empty()) return currency::Money(0, code);
  return currency::ParseDecimal(text, code);
}

// Two writers that both found no wallet would both make one. Under
// repeatable read the locking read that found none holds the gap where the
// row would go, and the second maker waits (or meets a deadlock and runs
// again); under read committed it holds nothing. So a writer about to make a
// wallet first locks the account's customer rows, then reads the wallet
// again (a locking read sees what another maker committed meanwhile): makers
// of one wallet on one server follow each other whatever their isolation.
// Row locks do not reach the other nodes of a Galera cluster: there the
// unique key on portal and wallet (schema/102_wallet_unique.sql) makes two
// nodes' makers of one wallet conflict, and the insert takes a row that
// another node's maker committed meanwhile as the one to lock.
core::Result<int64_t> CountAfterLockingMakers(db::Tx& tx, std::string_view portal,
                                              std::string_view account) {
  if (auto locked = tx.Query(kLockCustomerOf, {portal, account}); !locked) {
    return core::Fail(locked.error());
  }
  auto row = tx.QueryRow(kLockWallets, {portal, account});
  if (!row) return core::Fail(row.error());
  int64_t count = 0;
  if (auto st = row->Scan(count); !st) return core::Fail(st.error());
  return count;
}

// The statements of a resync, run on an open transaction.
core::Status SyncOn(db::Tx& tx, std::string_view portal, std::string_view account,
                    std::string_view sum_error) {
  auto count_row = tx.QueryRow(kLockWallets, {portal, account});
  if (!count_row)
    return core::Fail(core::Wrap(count_row.error(), "failed to sync currency wallets"));
  int64_t count = 0;
  if (auto st = count_row->Scan(count); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to sync currency wallets"));
  }
  auto sum_row = tx.QueryRow(kSumMovements, {portal, account});
  if (!sum_row) return core::Fail(core::Wrap(sum_row.error(), sum_error));
  std::string sum;  // NULL (no movement) fails the conversion
  if (auto st = sum_row->Scan(sum); !st) return core::Fail(core::Wrap(st.error(), sum_error));
  if (count == 0) {
    auto again = CountAfterLockingMakers(tx, portal, account);
    if (!again) return core::Fail(core::Wrap(again.error(), "failed to sync currency wallets"));
    count = *again;
  }
  if (count != 0) return RunQuery(tx, kSetBalance, {db::Decimal{sum}, portal, account});
  return RunQuery(tx, kInsertSum, {portal, account, db::Decimal{sum}});
}

}  // namespace

core::Result<Wallet> GetCurrencyWalletOfCustomer(Database& h, const Customer& c) {
  auto portal = GetPortal(h, c.Portal);
  if (!portal) return core::Fail(portal.error());
  const std::string& code = portal->Currency.MnyTxt;
  auto row = h.QueryRow(kWalletOfCustomer, {c.Portal, c.Account});
  if (!row) {
    if (!row.error().Is(core::ErrorKind::kNoRows)) return core::Fail(row.error());
    Wallet w;
    w.Portal = c.Portal;
    w.Wallet = c.Account;
    w.Balance = currency::Money(0, code);
    w.LastMod = std::chrono::system_clock::now();
    auto made = CreateNewCurrencyWallet(h, w);
    if (made) return w;
    // Another maker was first (a wallet has one row): its wallet is the one.
    if (!db::IsDuplicateKey(made.error())) return core::Fail(made.error());
    row = h.QueryRow(kWalletOfCustomerLatest, {c.Portal, c.Account});
    if (!row) return core::Fail(row.error());
  }
  Wallet w;
  std::string balance;
  if (auto st = row->Scan(w.Portal, w.Wallet, db::OrZero(balance), db::OrZero(w.LastMod)); !st) {
    return core::Fail(st.error());
  }
  auto m = MoneyOf(balance, code);
  if (!m) return core::Fail(m.error());
  w.Balance = *m;
  return w;
}

core::Result<Wallet> LockCurrencyWallet(db::Tx& tx, std::string_view portal,
                                        std::string_view account) {
  // The locking read first: a plain read before it would fix the
  // transaction's snapshot before the lock is granted.
  auto rows = tx.Query(kLockWallet, {portal, account});
  if (!rows) return core::Fail(rows.error());
  auto p = GetPortal(tx, portal);
  if (!p) return core::Fail(p.error());
  if (rows->empty()) return core::Fail(core::NoRows());
  Wallet w;
  std::string balance;
  if (auto st = rows->front().Scan(w.Portal, w.Wallet, db::OrZero(balance), db::OrZero(w.LastMod));
      !st) {
    return core::Fail(st.error());
  }
  auto m = MoneyOf(balance, p->Currency.MnyTxt);
  if (!m) return core::Fail(m.error());
  w.Balance = *m;
  return w;
}

core::Result<std::vector<std::optional<Wallet>>> GetCurrencyWalletsOf(
    Database& h, std::string_view portal, const std::vector<std::string>& accounts) {
  std::vector<std::optional<Wallet>> out(accounts.size());
  if (accounts.empty()) return out;
  auto p = GetPortal(h, portal);
  if (!p) return core::Fail(p.error());
  const std::string& code = p->Currency.MnyTxt;
  std::string sql =
      kWalletsOfHead + JsonKeyTable(1) + " JOIN wallet w ON w.portal = ? AND w.wallet = ks.k0";
  db::Params params;
  params.reserve(2 * accounts.size());
  for (size_t i = 0; i < accounts.size(); ++i) AddKeyRow(params, i, {accounts[i]});
  params = db::Params{JsonRows(params, 2, h.pool().zone()), portal};
  auto rows = h.Query(sql, params);
  if (!rows) return core::Fail(rows.error());
  for (const auto& row : *rows) {
    uint64_t i = 0;
    int64_t count = 0;
    Wallet w;
    std::string balance;
    if (auto st =
            row.Scan(i, count, w.Portal, w.Wallet, db::OrZero(balance), db::OrZero(w.LastMod));
        !st) {
      return core::Fail(st.error());
    }
    if (i >= accounts.size() || count != 1) continue;
    auto m = MoneyOf(balance, code);
    if (!m) return core::Fail(m.error());
    w.Balance = *m;
    out[i] = std::move(w);
  }
  return out;
}

core::Status ForEachAccountMeterWallet(
    Database& h, std::string_view portal, std::string_view code, std::span<const std::string> keys,
    const std::function<core::Status(const AccountMeterWallet&)>& each) {
  std::string json = "[";
  json.reserve(keys.size() * 16 + 2);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].size() > kLongestKey) continue;  // left to the caller's slower way
    if (json.size() > 1) json += ',';
    json += '[';
    json += std::to_string(i);
    json += ',';
    AppendJsonText(json, keys[i]);
    json += ']';
  }
  json += ']';
  if (json.size() == 2) return {};
  const db::Params params{json, portal, std::move(json), portal};
  // The cells are read in place: every column's type is known, NULL (no
  // meter, no wallet) reads as the zero value.
  using Type = db::Cell::Type;
  auto text = [](const db::Row& row, size_t k) {
    const db::Cell& c = row.cell(k);
    return c.type == Type::kText ? c.text : std::string_view();
  };
  auto time = [](const db::Row& row, size_t k) {
    const db::Cell& c = row.cell(k);
    return c.type == Type::kTime ? c.time : core::kZeroTime;
  };
  bool passed = false;  // each failed: its failure goes back unchanged
  AccountMeterWallet r;
  auto st = h.QueryEach(kAccountMeterWallets, params, [&](const db::Row& row) -> core::Status {
    if (row.size() != 19 || row.IsNull(1) || row.IsNull(2)) {
      return core::Fail(core::ErrorKind::kInternal, "unexpected row of accounts and wallets");
    }
    r = AccountMeterWallet();
    r.ByContract = row.cell(0).i != 0;
    r.Key = static_cast<size_t>(row.cell(1).u);
    if (r.Key >= keys.size()) {
      return core::Fail(core::ErrorKind::kInternal, "unexpected row of accounts and wallets");
    }
    r.CustomerUniq = row.cell(2).i;
    r.Matched = text(row, 3);
    r.HasMeter = !row.IsNull(4);
    r.Serial = text(row, 5);
    r.AMIWallet = text(row, 6);
    r.Units = text(row, 7);
    if (!row.IsNull(8)) {
      auto m = MoneyOf(text(row, 11), code);
      if (!m) return core::Fail(m.error());
      r.HasCurrency = true;
      r.CurrencyBalance = std::move(*m);
      r.CurrencyPortal = text(row, 9);
      r.CurrencyWallet = text(row, 10);
      r.CurrencyLastMod = time(row, 12);
    }
    if (!row.IsNull(13)) {
      r.HasUnitWallet = true;
      r.UnitUniq = row.cell(13).i;
      r.UnitPortal = text(row, 14);
      r.UnitAccount = text(row, 15);
      r.UnitUnits = text(row, 16);
      r.UnitBalance = row.cell(17).type == Type::kDouble ? row.cell(17).d : 0;
      r.UnitLastMod = time(row, 18);
    }
    auto done = each(r);
    if (!done) passed = true;
    return done;
  });
  if (!st && !passed) return core::Fail(st.error());
  return st;
}

core::Status CreateNewCurrencyWallet(Database& h, const Wallet& w) {
  return RunQuery(h, kInsertWallet, {w.Portal, w.Wallet, DecimalOf(w.Balance), w.LastMod});
}

core::Status UpdateCurrencyWallet(Database& h, const Wallet& w) {
  auto res = h.Exec(kUpdateWallet, {DecimalOf(w.Balance), w.Portal, w.Wallet});
  if (!res) return core::Fail(res.error());
  if (res->rows_affected == 0) {
    // A balance equal to the stored one still stamps lastmod, so no match is no row.
    return core::Fail(core::NoRows());
  }
  return {};
}

core::Status SyncCurrencyWallet(Database& h, std::string_view portal, std::string_view account) {
  if (h.InTx()) {
    return SyncOn(static_cast<db::Tx&>(h), portal, account, "failed to sync currency wallets");
  }
  auto done = database::InTx(h.pool(), [&](db::Tx& tx) {
    return SyncOn(tx, portal, account, "pfaile to sync currency wallets");
  });
  if (!done) return core::Fail(done.error().error);
  return {};
}

core::Status LockCurrencyWalletRows(db::Tx& tx, std::string_view portal, std::string_view account,
                                    bool create) {
  auto row = tx.QueryRow(kLockWallets, {portal, account});
  if (!row) return core::Fail(core::Wrap(row.error(), "failed to lock currency wallet"));
  int64_t count = 0;
  if (auto st = row->Scan(count); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to lock currency wallet"));
  }
  if (count > 0 || !create) return {};
  auto again = CountAfterLockingMakers(tx, portal, account);
  if (!again) return core::Fail(core::Wrap(again.error(), "failed to lock currency wallet"));
  if (*again > 0) return {};
  // A writer that meets no wallet makes it now, so the next writer waits on
  // this row rather than on the movements; the resync after the movement
  // sets its balance.
  if (auto st = RunQuery(tx, kInsertSynced, {portal, account, db::Decimal{"0"}}); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to lock currency wallet"));
  }
  return {};
}

core::Status SyncCurrencyWalletTx(db::Tx& tx, std::string_view portal, std::string_view account) {
  return SyncOn(tx, portal, account, "failed to sync currency wallets");
}

core::Result<Wallet> GetCurrencyWalletOfCustomerUntilDate(Database& h, const Customer& c,
                                                          core::TimePoint end) {
  auto portal = GetPortal(h, c.Portal);
  if (!portal) return core::Fail(portal.error());
  const std::string& code = portal->Currency.MnyTxt;
  Wallet w;
  auto row = h.QueryRow(kSumUntil, {c.Portal, c.Account, end});
  if (!row) {
    if (!row.error().Is(core::ErrorKind::kNoRows)) {
      return core::Fail(
          core::Wrap(row.error(), "failed to get currency wallet information for customer"));
    }
    w.Portal = c.Portal;
    w.Wallet = c.Account;
    w.Balance = currency::Money(0, code);
    w.LastMod = std::chrono::system_clock::now();
    return w;
  }
  std::string sum;
  if (auto st = row->Scan(w.Portal, w.Wallet, db::OrZero(sum)); !st) {
    return core::Fail(
        core::Wrap(st.error(), "failed to get currency wallet information for customer"));
  }
  auto m = MoneyOf(sum, code);
  if (!m)
    return core::Fail(
        core::Wrap(m.error(), "failed to get currency wallet information for customer"));
  w.Balance = *m;
  return w;
}

core::Result<Wallets> GetPositiveCurrencyWallets(Database& h, std::string_view portal) {
  auto p = GetPortal(h, portal);
  if (!p) return core::Fail(p.error());
  auto rows = h.Query(kPositive, {portal});
  if (!rows) {
    return core::Fail(
        core::Wrap(rows.error(), "failed to get list of currency wallets with positive balance"));
  }
  Wallets out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    Wallet w;
    std::string balance;
    if (!row.Scan(w.Wallet, balance, db::OrZero(w.LastMod))) continue;  // skipped, as documented
    auto m = MoneyOf(balance, p->Currency.MnyTxt);
    if (!m) continue;
    w.Balance = *m;
    out.push_back(std::move(w));
  }
  return out;
}

core::Status ForEachPositiveCurrencyWallet(Database& h, std::string_view portal,
                                           const std::function<core::Status(Wallet&)>& each) {
  auto p = GetPortal(h, portal);
  if (!p) return core::Fail(p.error());
  bool passed = false;  // each failed: its failure goes back unchanged
  Wallet w;
  auto st = h.QueryEach(kPositive, {portal}, [&](const db::Row& row) -> core::Status {
    w = Wallet();
    std::string balance;
    if (!row.Scan(w.Wallet, balance, db::OrZero(w.LastMod))) return {};  // skipped, as documented
    auto m = MoneyOf(balance, p->Currency.MnyTxt);
    if (!m) return {};
    w.Balance = *m;
    auto done = each(w);
    if (!done) passed = true;
    return done;
  });
  if (!st && !passed) {
    return core::Fail(
        core::Wrap(st.error(), "failed to get list of currency wallets with positive balance"));
  }
  return st;
}

core::Status InsertNewWallTrans(Database& h, const WallTran& t) {
  auto res = h.Exec(kInsertWallTrans,
                    {t.Portal, t.Wallet, t.Target, t.Login, t.Created, t.Type, t.CCNum, t.Source,
                     t.Status, t.Transaction, t.AuthCode, DecimalOf(t.Amount), t.Desc, t.LastMod});
  if (!res) return core::Fail(res.error());
  return {};
}

namespace {

// The bound values of one movement row of kInsertWallTrans, in its order.
db::BulkRows WallTransRows() {
  using T = db::BulkRows::Type;
  return db::BulkRows({T::kText, T::kText, T::kText, T::kText, T::kTime, T::kText, T::kText,
                       T::kText, T::kText, T::kInt, T::kText, T::kText, T::kText, T::kTime});
}

}  // namespace

core::Status InsertNewWallTranses(db::Tx& tx, std::span<const WallTran> list) {
  // The single movement's insert, run in bulk over many.
  db::BulkRows b = WallTransRows();
  for (size_t from = 0; from < list.size(); from += kMovementsPerInsert) {
    const size_t n = std::min(kMovementsPerInsert, list.size() - from);
    b.Clear();
    for (size_t i = 0; i < n; ++i) {
      const WallTran& t = list[from + i];
      b.Text(t.Portal).Text(t.Wallet).Text(t.Target).Text(t.Login).Time(t.Created).Text(t.Type);
      b.Text(t.CCNum).Text(t.Source).Text(t.Status).Int(t.Transaction).Text(t.AuthCode);
      b.Text(t.Amount.DecimalText()).Text(t.Desc).Time(t.LastMod);
    }
    auto res = tx.ExecBulk(kInsertWallTrans, b);
    if (!res) return core::Fail(res.error());
  }
  return {};
}

core::Status InsertNewWallTransesLike(db::Tx& tx, const WallTran& base,
                                      std::span<const WallTranLike> list) {
  db::BulkRows b = WallTransRows();
  for (size_t from = 0; from < list.size(); from += kMovementsPerInsert) {
    const size_t n = std::min(kMovementsPerInsert, list.size() - from);
    b.Clear();
    for (size_t i = 0; i < n; ++i) {
      const WallTranLike& t = list[from + i];
      b.Text(base.Portal).Text(t.Wallet).Text(base.Target).Text(base.Login);
      b.Time(std::chrono::system_clock::now()).Text(base.Type).Text(base.CCNum).Text(base.Source);
      b.Text(base.Status).Int(t.Transaction).Text(base.AuthCode);
      b.Text(currency::Money(t.Amount, "").DecimalText()).Text(t.Desc).Time(base.LastMod);
    }
    auto res = tx.ExecBulk(kInsertWallTrans, b);
    if (!res) return core::Fail(res.error());
  }
  return {};
}

core::Status LockOrCreateCurrencyWallets(db::Tx& tx, std::string_view portal,
                                         std::span<const std::string> accounts) {
  db::Params p;
  // Locks the wallets of some accounts; has[i]: account i has one.
  auto lock = [&](std::span<const std::string> some, const char* tail,
                  std::vector<bool>& has) -> core::Status {
    p.clear();
    for (size_t i = 0; i < some.size(); ++i) AddKeyRow(p, i, {some[i]});
    p = db::Params{JsonRows(p, 2, tx.pool().zone()), portal};
    auto rows = tx.Query(kLockWalletsOfHead + JsonKeyTable(1) + tail, p);
    if (!rows) return core::Fail(rows.error());
    has.assign(some.size(), false);
    for (const auto& row : *rows) {
      uint64_t i = 0;
      if (auto st = row.Scan(i); !st) return core::Fail(st.error());
      if (i < some.size()) has[i] = true;
    }
    return {};
  };
  std::vector<bool> has;
  std::vector<std::string> missing;
  using T = db::BulkRows::Type;
  db::BulkRows created({T::kText, T::kText, T::kText});
  for (size_t from = 0; from < accounts.size(); from += kAccountsPerStatement) {
    const size_t n = std::min(kAccountsPerStatement, accounts.size() - from);
    if (auto st = lock(accounts.subspan(from, n), kLockWalletsOfTail, has); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to sync currency wallets"));
    }
    missing.clear();
    for (size_t i = 0; i < n; ++i) {
      if (!has[i]) missing.push_back(accounts[from + i]);
    }
    if (missing.empty()) continue;
    // The makers of these wallets follow each other (CountAfterLockingMakers).
    if (auto st = lock(missing, kLockCustomersOfTail, has); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to sync currency wallets"));
    }
    if (auto st = lock(missing, kLockWalletsOfTail, has); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to sync currency wallets"));
    }
    created.Clear();
    for (size_t i = 0; i < missing.size(); ++i) {
      if (!has[i]) created.Text(portal).Text(missing[i]).Text("0");
    }
    if (created.size() == 0) continue;
    if (auto res = tx.ExecBulk(kInsertSynced, created); !res) {
      return core::Fail(core::Wrap(res.error(), "failed to run query"));
    }
  }
  return {};
}

core::Status SyncCurrencyWalletsTx(db::Tx& tx, std::string_view portal,
                                   std::span<const std::string> accounts) {
  db::Params p;
  for (size_t from = 0; from < accounts.size(); from += kAccountsPerStatement) {
    const size_t n = std::min(kAccountsPerStatement, accounts.size() - from);
    p.clear();
    for (size_t i = 0; i < n; ++i) AddKeyRow(p, i, {accounts[from + i]});
    std::string json = JsonRows(p, 2, tx.pool().zone());
    p = db::Params{portal, std::move(json), portal};
    const std::string sql = kSyncWalletsHead + JsonKeyTable(1) + kSyncWalletsTail;
    if (auto st = RunQuery(tx, sql, p); !st) return st;
  }
  return {};
}

core::Result<std::vector<int64_t>> CurrencyWalletSums(db::Tx& tx, std::string_view portal,
                                                      std::span<const std::string> accounts) {
  std::vector<int64_t> out(accounts.size(), 0);
  db::Params p;
  for (size_t from = 0; from < accounts.size(); from += kAccountsPerStatement) {
    const size_t n = std::min(kAccountsPerStatement, accounts.size() - from);
    p.clear();
    for (size_t i = 0; i < n; ++i) AddKeyRow(p, i, {accounts[from + i]});
    p = db::Params{JsonRows(p, 2, tx.pool().zone()), portal};
    auto rows = tx.Query(kSumsOfHead + JsonKeyTable(1) + kSumsOfTail, p);
    if (!rows) return core::Fail(rows.error());
    for (const auto& row : *rows) {
      uint64_t i = 0;
      std::string sum;
      if (auto st = row.Scan(i, db::OrZero(sum)); !st) return core::Fail(st.error());
      if (i >= n) continue;
      auto m = MoneyOf(sum, "");
      if (m) {
        out[from + i] = m->Amount();
      } else {
        // Past 64 bits of hundredths: far past what any balance holds.
        out[from + i] = sum.starts_with('-') ? INT64_MIN : INT64_MAX;
      }
    }
  }
  return out;
}

core::Result<WallTrans> WallTransForTransaction(Database& h, const Transaction& t) {
  auto portal = GetPortal(h, t.Portal);
  if (!portal) return core::Fail(core::Wrap(portal.error(), "could not fetch portal info"));
  auto rows = h.Query(kWallTransOfTransaction, {t.Uniq});
  if (!rows) {
    return core::Fail(core::Wrap(rows.error(), "failed to get wallet transaction information"));
  }
  WallTrans out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    WallTran m;
    std::string amount;
    auto st = row.Scan(m.Portal, m.Wallet, m.Target, m.Login, db::OrZero(m.Created), m.Type,
                       db::OrZero(m.CCNum), m.Source, m.Status, m.Transaction, m.AuthCode,
                       db::OrZero(amount), m.Desc, db::OrZero(m.LastMod));
    if (!st)
      return core::Fail(core::Wrap(st.error(), "failed to parse wallet transaction information"));
    auto a = MoneyOf(amount, portal->Currency.MnyTxt);
    if (!a)
      return core::Fail(core::Wrap(a.error(), "failed to parse wallet transaction information"));
    m.Amount = *a;
    out.push_back(std::move(m));
  }
  return out;
}

std::string Wallet::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("portal", Portal)
      .Field("wallet", this->Wallet)
      .Field("balance", Balance.Display())
      .Field("last mod", LastMod)
      .EndObject();
  return w.Take();
}

std::string WallTran::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("portal", Portal)
      .Field("wallet", Wallet)
      .Field("target", Target)
      .Field("login", Login)
      .Field("created", Created)
      .Field("type", Type)
      .Field("cc num", CCNum)
      .Field("source", Source)
      .Field("transaction", Transaction)
      .Field("authcode", AuthCode)
      .Field("amount", Amount.Display())
      .Field("description", Desc)
      .Field("last mod", LastMod)
      .EndObject();
  return w.Take();
}

}  // namespace database
