#include "database/wallet.h"

#include <chrono>

#include "core/json_writer.h"
#include "database/customers.h"
#include "database/portals.h"
#include "database/transactions.h"

namespace database {
namespace {

constexpr std::string_view kWalletOfCustomer =
    "SELECT portal, wallet, balance, lastmod FROM wallet WHERE portal = ? AND wallet = ? LIMIT 1";
constexpr std::string_view kLockWallet =
    "SELECT portal, wallet, balance, lastmod FROM wallet WHERE portal = ? AND wallet = ? "
    "ORDER BY uniq FOR UPDATE";
constexpr const char* kWalletsOfHead =
    "SELECT ks.i, COUNT(*) OVER (PARTITION BY ks.i), w.portal, w.wallet, w.balance, "
    "w.lastmod FROM ";
constexpr std::string_view kInsertWallet =
    "INSERT INTO wallet (portal, wallet, balance, lastMod) VALUES (?, ?, ?, ?)";
constexpr std::string_view kUpdateWallet =
    "UPDATE wallet SET balance = ?, lastmod = NOW() WHERE portal = ? AND wallet = ?";
constexpr std::string_view kLockWallets =
    "SELECT COUNT(uniq) FROM wallet WHERE portal = ? AND wallet = ? FOR UPDATE";
constexpr std::string_view kSumMovements =
    "SELECT SUM(amount) FROM walltrans WHERE portal = ? AND wallet = ? LOCK IN SHARE MODE";
constexpr std::string_view kSetBalance =
    "UPDATE wallet SET balance = ?, lastmod = lastmod WHERE portal = ? AND wallet = ?";
constexpr std::string_view kInsertSynced =
    "INSERT INTO wallet (portal, wallet, balance) VALUES (?, ?, ?)";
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

db::Decimal DecimalOf(const currency::Money& m) { return db::Decimal{m.DecimalText()}; }

// A decimal column read as text (NULL as empty) into an amount; empty is 0.
core::Result<currency::Money> MoneyOf(const std::string& text, std::string_view code) {
  if (text.empty()) return currency::Money(0, code);
  return currency::ParseDecimal(text, code);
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
  if (count != 0) return RunQuery(tx, kSetBalance, {db::Decimal{sum}, portal, account});
  return RunQuery(tx, kInsertSynced, {portal, account, db::Decimal{sum}});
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
    if (auto st = CreateNewCurrencyWallet(h, w); !st) return core::Fail(st.error());
    return w;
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
  std::string sql = kWalletsOfHead + KeyTable(accounts.size(), 1) +
                    " JOIN wallet w ON w.portal = ? AND w.wallet = ks.k0";
  db::Params params;
  params.reserve(2 * accounts.size() + 1);
  for (size_t i = 0; i < accounts.size(); ++i) AddKeyRow(params, i, {accounts[i]});
  params.emplace_back(portal);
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
  core::JsonWriter w;
  w.BeginObject()
      .Field("portal", Portal)
      .Field("wallet", this->Wallet)
      .Field("balance", Balance.Display())
      .Field("last mod", LastMod)
      .EndObject();
  return w.Take();
}

std::string WallTran::LogObject() const {
  core::JsonWriter w;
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
