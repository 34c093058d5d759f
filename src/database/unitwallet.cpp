/*
 * Keeps the unit wallets and their movements in step: the balance in unitwallet is a stored copy
 * of the summed amounts in unitwalltrans for the same portal, account and units name. The
 * functions that insert movements do not change the balance; it catches up when SyncUnitWallet or
 * SyncUnitWalletsTx recomputes it. Both resyncs lock the wallet rows before they read the
 * movements, the same order that LockUnitWallet gives to writers. The plain reads return the
 * stored balance, except the one up to a date, which sums the movements itself.
 */
#include "database/unitwallet.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "database/customers.h"
#include "database/meters.h"
#include "database/transactions.h"

namespace database {
namespace {

// Movements with the same created time are ordered by uniq, so the cut made by LIMIT does not vary
// between reads of the same rows.
constexpr std::string_view kTransOfCustomer =
    "SELECT uniq, portal, account, target, login, type, `transaction`, amount, units, description, "
    "created, "
    "lastmod FROM unitwalltrans WHERE portal = ? AND account = ? ORDER BY created DESC, uniq DESC "
    "LIMIT ?";
constexpr std::string_view kUnitWalletOfCustomer =
    "SELECT uniq, portal, account, units, balance, lastmod FROM unitwallet "
    "WHERE portal = ? AND account = ? AND units = ? LIMIT 1";
// The head is completed with a key table and a join. The window count repeats on each row how many
// wallets share its key index, so a pair with several rows is recognised without a second query.
constexpr const char* kUnitWalletsOfHead =
    "SELECT ks.i, COUNT(*) OVER (PARTITION BY ks.i), u.uniq, u.portal, u.account, u.units, "
    "u.balance, u.lastmod FROM ";
// One row per portal, account and units (a unique key): a wallet that another
// request created meanwhile is taken as it is, its key given back.
constexpr std::string_view kInsertUnitWallet =
    "INSERT INTO unitwallet (portal, account, units, balance, lastmod) VALUES (?, ?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE uniq = LAST_INSERT_ID(uniq)";
// A locking read sees the newest committed row. Inside a transaction with an older snapshot, a
// plain read could miss the wallet that another request has just created.
constexpr std::string_view kUnitWalletByUniq =
    "SELECT uniq, portal, account, units, balance, lastmod FROM unitwallet WHERE uniq = ? "
    "LOCK IN SHARE MODE";
// Locks the wallet row, creating it (balance 0) when there is none; the
// unique key makes this one step, so two writers cannot both create it.
constexpr std::string_view kLockOrCreateUnitWallet =
    "INSERT INTO unitwallet (portal, account, units, balance) VALUES (?, ?, ?, 0) "
    "ON DUPLICATE KEY UPDATE uniq = uniq";

// COUNT gives a row even when nothing matches, so a missing wallet shows as 0 and not as kNoRows.
constexpr std::string_view kCountLocked =
    "SELECT COUNT(uniq) FROM unitwallet WHERE portal = ? AND account = ? AND units = ? FOR UPDATE";
constexpr std::string_view kDeleteWallets =
    "DELETE FROM unitwallet WHERE portal = ? AND account = ? AND units = ?";
// By the wallet's key: a scan of the whole table would lock the movements of
// every wallet.
constexpr std::string_view kSumUnitMovements =
    "SELECT SUM(amount) FROM unitwalltrans FORCE INDEX (unitwalltrans_portal_units_account) "
    "WHERE portal = ? AND account = ? AND units = ? LOCK IN SHARE MODE";
// Assigning lastmod to itself keeps its value even where the column is set up to renew itself on
// update.
constexpr std::string_view kSetUnitBalance =
    "UPDATE unitwallet SET balance = ?, lastmod = lastmod WHERE portal = ? AND account = ? AND "
    "units = ?";
// If the wallet exists by the time of the insert, it takes the sum instead of raising a duplicate
// key error.
constexpr std::string_view kInsertSyncedUnit =
    "INSERT INTO unitwallet (portal, account, units, balance) VALUES (?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE balance = VALUES(balance), lastmod = lastmod";
// GROUP BY makes a customer without movements give no row at all; a bare SUM would give one row
// holding NULL.
constexpr std::string_view kUnitSumUntil =
    "SELECT portal, account, SUM(amount) FROM unitwalltrans WHERE portal = ? AND account = ? AND "
    "units = ? AND created <= ? GROUP BY account";
// AddNewUnitWalletTranses cuts this text after "VALUES " and repeats the group of ten
// placeholders, so the word must occur once and the column order must match the parameters of both
// insert functions.
constexpr std::string_view kInsertUnitTrans =
    "INSERT INTO unitwalltrans (portal, account, login, created, type, `transaction`, amount, "
    "units, description, lastmod) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kTransOfTransaction =
    "SELECT uniq, portal, account, target, login, created, type, `transaction`, amount, units, "
    "description, lastmod FROM unitwalltrans WHERE `transaction` = ? ORDER BY uniq";
constexpr std::string_view kAccountsWithTrans =
    "SELECT DISTINCT account FROM unitwalltrans WHERE portal = ? AND units = ?";

// The bulk resync: the wallets of a batch of accounts locked in the order of
// the accounts (each looked up by the wallet's key), then the movements of
// the accounts summed under a share lock, each account's read by its key.
constexpr size_t kSyncAccountsPerStatement = 500;
// STRAIGHT_JOIN makes the database read the key table first, so the wallets are looked up in key
// order. An account without a wallet gives no row, one with two wallets gives its index twice.
constexpr const char* kLockUnitWalletsHead = "SELECT ks.i FROM ";
constexpr const char* kLockUnitWalletsTail =
    " STRAIGHT_JOIN unitwallet u FORCE INDEX (unitwallet_wallet_unique) ON u.portal = ? AND "
    "u.account = ks.k0 AND u.units = ? ORDER BY ks.i FOR UPDATE";
// An account without movements gives no row here, which the caller must tell apart from a sum of
// 0.
constexpr const char* kSumUnitMovementsHead = "SELECT ks.i, SUM(m.amount) FROM ";
constexpr const char* kSumUnitMovementsTail =
    " STRAIGHT_JOIN unitwalltrans m FORCE INDEX (unitwalltrans_portal_units_account) ON "
    "m.portal = ? AND m.units = ? AND m.account = ks.k0 GROUP BY ks.i LOCK IN SHARE MODE";

// Locks and counts the wallet rows, sums the movements, then writes the sum. For two wallet rows
// and movements of 5 and -2, both rows are deleted and one row with balance 3 is inserted. The
// lock has to come first: a writer that takes the wallet row before adding its movement then
// either commits before the sum or waits until this transaction ends.
core::Status SyncUnitOn(db::Tx& tx, std::string_view portal, std::string_view account,
                        std::string_view units) {
  auto count_row = tx.QueryRow(kCountLocked, {portal, account, units});
  if (!count_row)
    return core::Fail(core::Wrap(count_row.error(), "failed to sync unit wallet record"));
  int64_t count = 0;
  if (auto st = count_row->Scan(count); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to sync unit wallet record"));
  }
  if (count >= 2) {
    // The rows are locked: the count cannot have changed since.
    if (auto st = RunQuery(tx, kDeleteWallets, {portal, account, units}); !st) return st;
    // With the duplicates gone, the account is handled like one that has no wallet, so the insert
    // at the end runs.
    count = 0;
  }
  auto sum_row = tx.QueryRow(kSumUnitMovements, {portal, account, units});
  if (!sum_row) {
    return core::Fail(core::Wrap(sum_row.error(), "failed to parse unit wallet trans information"));
  }
  double sum = 0;  // NULL (no movement) fails the conversion
  // This can fail after the delete above, so whoever owns the transaction must roll it back on an
  // error; otherwise the deleted wallets would stay gone.
  if (auto st = sum_row->Scan(sum); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to parse unit wallet trans information"));
  }
  if (count == 1) return RunQuery(tx, kSetUnitBalance, {sum, portal, account, units});
  return RunQuery(tx, kInsertSyncedUnit, {portal, account, units, sum});
}

}  // namespace

core::Result<std::vector<UnitWalletTrans>> GetUnitWalletTransOfCustomer(Database& h,
                                                                        const Customer& c,
                                                                        uint64_t limit) {
  auto rows = h.Query(kTransOfCustomer, {c.Portal, c.Account, limit});
  if (!rows) {
    return core::Fail(
        core::Wrap(rows.error(), "failet to get list of unit wallet transactions for customer"));
  }
  std::vector<UnitWalletTrans> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    UnitWalletTrans t;
    auto st =
        row.Scan(t.Uniq, t.Portal, t.Account, t.Target, t.Login, t.Type, t.Transaction, t.Amount,
                 t.Units, db::OrZero(t.Description), db::OrZero(t.Created), db::OrZero(t.LastMod));
    if (!st) return core::Fail(core::Wrap(st.error(), "failed to parse unit wallet transaction"));
    out.push_back(std::move(t));
  }
  return out;
}

// Reads first and inserts only when there is no row, so the usual call writes nothing. The insert
// may still meet a row created since the read, and then that row is read by its key.
core::Result<UnitWallet> GetUnitWalletOfCustomer(Database& h, const Customer& c,
                                                 std::string_view units) {
  auto row = h.QueryRow(kUnitWalletOfCustomer, {c.Portal, c.Account, units});
  if (!row) {
    // Only a missing row leads to an insert; any other read error is returned, since it does not
    // show that the wallet is absent.
    if (!row.error().Is(core::ErrorKind::kNoRows)) return core::Fail(row.error());
    UnitWallet w;
    w.Portal = c.Portal;
    w.Account = c.Account;
    w.Units = units;
    w.LastMod = std::chrono::system_clock::now();
    auto res = h.Exec(kInsertUnitWallet, {w.Portal, w.Account, w.Units, w.Balance, w.LastMod});
    if (!res) {
      return core::Fail(core::Wrap(res.error(), "failed to create new unit wallet record"));
    }
    // For an existing wallet this is its own key, because the statement passes uniq through
    // LAST_INSERT_ID.
    w.Uniq = static_cast<int64_t>(res->last_insert_id);
    // MySQL counts 1 for an inserted row and 0 for an existing row left unchanged. This holds
    // while the connection does not ask for found rows, which would make the second case count 1
    // as well.
    if (res->rows_affected == 1) return w;
    // Created by another request since the read: its row as it stands.
    row = h.QueryRow(kUnitWalletByUniq, {w.Uniq});
    if (!row) return core::Fail(row.error());
  }
  UnitWallet w;
  if (auto st = row->Scan(w.Uniq, w.Portal, w.Account, w.Units, db::OrZero(w.Balance),
                          db::OrZero(w.LastMod));
      !st) {
    return core::Fail(st.error());
  }
  return w;
}

// Sends the pairs as a key table whose index leads each result row back to its place in the list,
// so the order in which the database returns the rows does not matter.
core::Result<std::vector<std::optional<UnitWallet>>> GetUnitWalletsOf(
    Database& h, std::string_view portal,
    const std::vector<std::pair<std::string, std::string>>& wallets) {
  std::vector<std::optional<UnitWallet>> out(wallets.size());
  if (wallets.empty()) return out;
  std::string sql = kUnitWalletsOfHead + KeyTable(wallets.size(), 2) +
                    " JOIN unitwallet u ON u.portal = ? AND u.account = ks.k0 AND u.units = ks.k1";
  db::Params params;
  // Each pair takes three parameters, its index and two keys, and the portal follows once: two
  // pairs make seven. The portal must come last because its placeholder stands after the key
  // table.
  params.reserve(3 * wallets.size() + 1);
  for (size_t i = 0; i < wallets.size(); ++i) {
    AddKeyRow(params, i, {wallets[i].first, wallets[i].second});
  }
  params.emplace_back(portal);
  auto rows = h.Query(sql, params);
  if (!rows) return core::Fail(rows.error());
  for (const auto& row : *rows) {
    uint64_t i = 0;
    int64_t count = 0;
    UnitWallet w;
    if (auto st = row.Scan(i, count, w.Uniq, w.Portal, w.Account, w.Units, db::OrZero(w.Balance),
                           db::OrZero(w.LastMod));
        !st) {
      return core::Fail(st.error());
    }
    // A pair with two wallets arrives as two rows with count 2, and both are passed over, so its
    // entry stays empty. The range test keeps an unexpected index from writing outside the list.
    if (i < wallets.size() && count == 1) out[i] = std::move(w);
  }
  return out;
}

// Shares the statement of GetUnitWalletOfCustomer but passes kNoRows on, so a caller can tell a
// missing wallet from a balance of 0.
core::Result<double> FindUnitWalletBalance(Database& h, std::string_view portal,
                                           std::string_view account, std::string_view units) {
  auto row = h.QueryRow(kUnitWalletOfCustomer, {portal, account, units});
  if (!row) return core::Fail(row.error());
  UnitWallet w;
  if (auto st = row->Scan(w.Uniq, w.Portal, w.Account, w.Units, db::OrZero(w.Balance),
                          db::OrZero(w.LastMod));
      !st) {
    return core::Fail(st.error());
  }
  return w.Balance;
}

core::Status CreateNewUnitWallet(Database& h, UnitWallet& w) {
  auto res = h.Exec(kInsertUnitWallet, {w.Portal, w.Account, w.Units, w.Balance, w.LastMod});
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to create new unit wallet record"));
  // When the wallet existed already, w keeps the caller's balance and lastmod, which may differ
  // from the stored ones.
  w.Uniq = static_cast<int64_t>(res->last_insert_id);
  return {};
}

// The update of uniq to itself changes nothing, but it makes the insert take an exclusive lock on
// a row that already exists. The lock lasts until tx ends, so the movements must be written in the
// same transaction.
core::Status LockUnitWallet(db::Tx& tx, std::string_view portal, std::string_view account,
                            std::string_view units) {
  auto res = tx.Exec(kLockOrCreateUnitWallet, {portal, account, units});
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to lock unit wallet record"));
  return {};
}

core::Status SyncUnitWallet(Database& h, std::string_view portal, std::string_view account,
                            std::string_view units) {
  // Inside a transaction the work joins it, and the caller decides on commit or rollback. The cast
  // relies on InTx() being true only when h really is a db::Tx.
  if (h.InTx()) return SyncUnitOn(static_cast<db::Tx&>(h), portal, account, units);
  auto done =
      database::InTx(h.pool(), [&](db::Tx& tx) { return SyncUnitOn(tx, portal, account, units); });
  if (!done) return core::Fail(done.error().error);
  return {};
}

// Works in batches, each locking, summing and then writing its wallets. The locks of earlier
// batches stay held until tx ends, so accounts must be sorted across the whole list and not just
// within a batch. A repeated account would be handled once per occurrence.
core::Result<std::vector<std::string>> SyncUnitWalletsTx(db::Tx& tx, std::string_view portal,
                                                         std::span<const std::string> accounts,
                                                         std::string_view units) {
  std::vector<std::string> left;
  db::Params p;
  using T = db::BulkRows::Type;
  db::BulkRows update({T::kDouble, T::kText, T::kText, T::kText});
  db::BulkRows insert({T::kText, T::kText, T::kText, T::kDouble});
  std::vector<int64_t> rows;
  std::vector<std::optional<double>> sums;
  for (size_t from = 0; from < accounts.size(); from += kSyncAccountsPerStatement) {
    // 1200 accounts run as batches of 500, 500 and 200.
    const size_t n = std::min(kSyncAccountsPerStatement, accounts.size() - from);
    p.clear();
    for (size_t i = 0; i < n; ++i) AddKeyRow(p, i, {accounts[from + i]});
    // The width 2 is the index and the one key that AddKeyRow adds per account. The same text
    // serves the lock and the sum, so index i means the same account in both results.
    const std::string keys = JsonRows(p, 2, tx.pool().zone());
    auto locked = tx.Query(kLockUnitWalletsHead + JsonKeyTable(1) + kLockUnitWalletsTail,
                           {keys, portal, units});
    if (!locked) {
      return core::Fail(core::Wrap(locked.error(), "failed to sync unit wallet record"));
    }
    // Counts wallet rows per account; an account missing from the result keeps 0 and is later
    // inserted.
    rows.assign(n, 0);
    for (const auto& row : *locked) {
      uint64_t i = 0;
      if (auto st = row.Scan(i); !st) return core::Fail(st.error());
      if (i < n) ++rows[i];
    }
    auto summed = tx.Query(kSumUnitMovementsHead + JsonKeyTable(1) + kSumUnitMovementsTail,
                           {keys, portal, units});
    if (!summed) {
      return core::Fail(
          core::Wrap(summed.error(), "failed to parse unit wallet trans information"));
    }
    // An entry stays empty when the account has no movement and also when its sum is NULL.
    sums.assign(n, std::nullopt);
    for (const auto& row : *summed) {
      uint64_t i = 0;
      std::optional<double> sum;
      if (auto st = row.Scan(i, sum); !st) return core::Fail(st.error());
      if (i < n) sums[i] = sum;
    }
    update.Clear();
    insert.Clear();
    for (size_t i = 0; i < n; ++i) {
      const std::string& account = accounts[from + i];
      // These accounts are handed back unwritten. Several wallet rows need the delete that
      // SyncUnitOn does, and without a sum there is no balance to store.
      if (rows[i] >= 2 || !sums[i]) {
        left.push_back(account);  // for the resync of the account alone
      } else if (rows[i] == 1) {
        // The values follow the placeholder order of kSetUnitBalance, with the balance first; the
        // insert below follows kInsertSyncedUnit, with the balance last.
        update.Double(*sums[i]).Text(portal).Text(account).Text(units);
      } else {
        insert.Text(portal).Text(account).Text(units).Double(*sums[i]);
      }
    }
    // A batch may hold only updates, only inserts or neither, so an empty set is not sent.
    if (update.size() > 0) {
      if (auto res = tx.ExecBulk(kSetUnitBalance, update); !res) {
        return core::Fail(core::Wrap(res.error(), "failed to run query"));
      }
    }
    if (insert.size() > 0) {
      if (auto res = tx.ExecBulk(kInsertSyncedUnit, insert); !res) {
        return core::Fail(core::Wrap(res.error(), "failed to run query"));
      }
    }
  }
  return left;
}

// Works from the movements and leaves the stored balance alone, because that balance covers
// movements after end as well. A movement created exactly at end is included.
core::Result<UnitWallet> GetUnitWalletOfCustomerUntilDate(Database& h, const Customer& c,
                                                          const Meter& m, core::TimePoint end) {
  auto row = h.QueryRow(kUnitSumUntil, {c.Portal, c.Account, m.Units, end});
  if (!row) return core::Fail(core::Wrap(row.error(), "failed to get unit wallet record"));
  UnitWallet w;
  w.Units = m.Units;
  if (auto st = row->Scan(w.Portal, w.Account, db::OrZero(w.Balance)); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to get unit wallet record"));
  }
  return w;
}

core::Status AddNewUnitWalletTrans(Database& h, UnitWalletTrans& t) {
  // One clock reading serves both the stored row and t, so the record shows the lastmod that was
  // sent.
  const core::TimePoint now = std::chrono::system_clock::now();
  auto res = h.Exec(kInsertUnitTrans, {t.Portal, t.Account, t.Login, t.Created, t.Type,
                                       t.Transaction, t.Amount, t.Units, t.Description, now});
  t.LastMod = now;
  if (!res) return core::Fail(res.error());
  return {};
}

// 2500 movements go out as inserts of 1000, 1000 and 500, and an empty list runs no statement. A
// failure stops the loop after earlier batches have been sent, so all or nothing holds only when h
// is a transaction that the caller rolls back.
core::Status AddNewUnitWalletTranses(Database& h, std::span<UnitWalletTrans> list) {
  constexpr size_t kPerInsert = 1000;
  // The 7 is the length of "VALUES " with its space: head ends right after it, and group is the
  // single bracket of placeholders that InsertRows receives with the row count.
  std::string head(kInsertUnitTrans.substr(0, kInsertUnitTrans.find("VALUES ") + 7));
  const std::string group(kInsertUnitTrans.substr(kInsertUnitTrans.find("VALUES ") + 7));
  db::Params p;
  for (size_t from = 0; from < list.size(); from += kPerInsert) {
    const size_t n = std::min(kPerInsert, list.size() - from);
    const core::TimePoint now = std::chrono::system_clock::now();
    p.clear();
    p.reserve(n * 10);
    for (size_t i = from; i < from + n; ++i) {
      UnitWalletTrans& t = list[i];
      // Ten values per movement, in the column order of kInsertUnitTrans; a new column must be
      // added here, in the reserve above and in AddNewUnitWalletTrans.
      p.insert(p.end(), {t.Portal, t.Account, t.Login, t.Created, t.Type, t.Transaction, t.Amount,
                         t.Units, t.Description, now});
      t.LastMod = now;
    }
    auto res = InsertRows(h, head, group, n, p);
    if (!res) return core::Fail(res.error());
  }
  return {};
}

core::Result<std::vector<UnitWalletTrans>> UnitWallTransForTransaction(Database& h,
                                                                       const Transaction& t) {
  // The key is sent as text because the column holds text; comparing it with a number would make
  // MySQL convert the column row by row and keep it from using an index on it.
  auto rows = h.Query(kTransOfTransaction, {std::to_string(t.Uniq)});
  if (!rows) {
    return core::Fail(core::Wrap(
        rows.error(), "failed to get list of all unit wallet transaction records for transaction"));
  }
  std::vector<UnitWalletTrans> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    UnitWalletTrans m;
    auto st = row.Scan(m.Uniq, m.Portal, m.Account, m.Target, m.Login, m.Created, m.Type,
                       m.Transaction, m.Amount, m.Units, db::OrZero(m.Description), m.LastMod);
    if (!st) {
      return core::Fail(core::Wrap(st.error(), "failed to parse unit wallet transaction record"));
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> AccountsWithUnitWallTrans(Database& h, std::string_view portal,
                                                   std::string_view units) {
  std::vector<std::string> out;
  auto rows = h.Query(kAccountsWithTrans, {portal, units});
  // The result has no place for an error, so a caller cannot tell a failed query from a units name
  // without movements.
  if (!rows) return out;
  for (const auto& row : *rows) {
    std::string account;
    if (row.Scan(account)) out.push_back(std::move(account));
  }
  return out;
}

std::string UnitWallet::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("uniq", Uniq)
      .Field("portal", Portal)
      .Field("account", Account)
      .Field("balance", Balance)
      .Field("units", Units)
      .EndObject();
  return w.Take();
}

void UnitWalletTrans::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Field("uniq", Uniq);
  OmitEmpty(w, "portal", Portal);
  OmitEmpty(w, "account", Account);
  OmitEmpty(w, "target", Target);
  OmitEmpty(w, "login", Login);
  OmitEmpty(w, "type", Type);
  OmitEmpty(w, "transaction", Transaction);
  // Amount is written without the empty test, so a movement of 0 still shows its amount.
  w.Field("amount", Amount);
  OmitEmpty(w, "units", Units);
  OmitEmpty(w, "description", Description);
  w.Field("created", Created).Field("lastmod", LastMod).EndObject();
}

std::string UnitWalletTrans::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("uniq", Uniq)
      .Field("portal", Portal)
      .Field("account", Account)
      .Field("target", Target)
      .Field("login", Login)
      .Field("type", Type)
      .Field("transaction", Transaction)
      .Field("amount", Amount)
      .Field("units", Units)
      .Field("description", Description)
      .Field("created", Created)
      .Field("lastmod", LastMod)
      .EndObject();
  return w.Take();
}

void WriteUnitWalletTransList(core::JsonWriter& w, const std::vector<UnitWalletTrans>& list) {
  // Returns before the array is opened, since an opened and closed array would give [] instead of
  // null.
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& t : list) t.WriteJson(w);
  w.EndArray();
}

}  // namespace database
