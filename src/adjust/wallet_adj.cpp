#include "adjust/wallet_adj.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "arrears/import.h"
#include "clog/clog.h"
#include "core/column_text.h"
#include "core/context.h"
#include "core/quote.h"
#include "core/strconv.h"
#include "database/database.h"
#include "database/portals.h"
#include "database/transactions.h"
#include "database/unitwallet.h"
#include "database/wallet.h"
#include "transaction/transaction.h"

namespace adjust {
namespace {

constexpr std::string_view kUnassigned = "unassigned";
constexpr std::string_view kRecordingFailed = "failed recording unit wallet adjustments";
// A batch the database could not take (a node cut off, a row held by
// another past every run of the batch): nothing is stored, the caller may
// send it again, and the text names the wallets being written.
constexpr std::string_view kCurrencyUnavailable = "failed recording currency wallet adjustments";
constexpr std::string_view kUnitUnavailable = kRecordingFailed;
// Watt-hours at or beyond this magnitude do not fit in 64 bits.
constexpr double kWhLimit = 9223372036854775808.0;

// What a kind writes: the transaction type, the currency movement type and
// the word of the movement's description.
struct KindWords {
  std::string_view trans_type;
  std::string_view movement;
  std::string_view word;
};

KindWords WordsOf(AdjType t) {
  switch (t) {
    case AdjType::kDebit:
      return {"DEBIT", "SPEND", "DEBITED"};
    case AdjType::kFree:
      return {"FREE", "FUND", "CREDITED"};
    case AdjType::kFund:
      break;
  }
  return {"CREDIT", "FUND", "CREDITED"};
}

// The values one row's transactions row and movement are written from.
struct transFields {
  const database::Portal* portal = nullptr;
  std::string_view login;
  AdjType transType = AdjType::kFund;
  const database::Customer* cust = nullptr;
  const database::Meter* meter = nullptr;
  int64_t wh = 0;       // unit rows: signed watt-hours; currency rows 0
  currency::Money amt;  // currency rows: the signed amount; unit rows zero
};

core::Error NotANumber(std::string_view cell, std::string_view why) {
  return core::Error(core::ErrorKind::kInvalid,
                     "strconv.ParseFloat: parsing " + core::Quote(cell) + ": " + std::string(why));
}

// The amount cell as a finite number.
core::Result<double> ReadNumber(std::string_view cell) {
  auto v = core::ParseFloat(cell);
  if (!v) return core::Fail(v.error());
  if (!std::isfinite(*v)) return core::Fail(NotANumber(cell, "invalid syntax"));
  return *v;
}

// A unit row's kWh; also refused when its watt-hours do not fit.
core::Result<double> KwhOf(std::string_view cell) {
  auto v = ReadNumber(cell);
  if (!v) return core::Fail(v.error());
  if (!(std::fabs(*v * 1000) < kWhLimit)) return core::Fail(NotANumber(cell, "value out of range"));
  return *v;
}

core::Result<database::Customer> fetchCustDetails(const core::Context& ctx, db::Database& h,
                                                  const database::Portal& p,
                                                  std::string_view account) {
  auto c = database::GetCustomer(h, p.Portal, account);
  if (!c) {
    clog::From(ctx).Error("failed to find customer with requested account number",
                          {clog::StrCut("portal", p.Portal), clog::StrCut("account", account)});
  }
  return c;
}

// The customer's first meter, or a record at "unassigned" when there is
// none. Fails only when the lookup failed for a cause of the database's,
// which ends the transaction it ran in: a meter it could not read is no
// meter it lacks.
core::Result<database::Meter> fetchMeterDetails(const core::Context& ctx, db::Database& h,
                                                const database::Customer& c) {
  auto m = database::GetMeterOfCustomer(h, c);
  if (m) return m;
  if (h.InTx() && db::IsDatabaseCause(m.error())) return core::Fail(m.error());
  clog::From(ctx).Warn("failed to find a meter assigned to the customer",
                       {clog::Raw("customer", c.LogObject()), clog::Err(m.error())});
  database::Meter none;
  none.LocID = kUnassigned;
  none.SerialNumber = kUnassigned;
  return none;
}

// What the transactions rows of a batch have in common: all but the
// customer, the meter, the amount and the watt-hours.
database::Transaction BaseTransaction(const database::Portal& p, std::string_view login,
                                      AdjType type) {
  const std::string& code = p.Currency.MnyTxt;
  const bool free = type == AdjType::kFree;
  database::Transaction t = transaction::NewTransaction(p.Portal, login, "", "", "", code);
  t.Type = WordsOf(type).trans_type;
  t.Currency = free ? "FREE" : code;
  t.Status = "APPROVED";
  t.SubStatus = free ? "FREE" : "";
  t.CreditCard.AuthCode = "0";
  t.Units = kAdjUnits;
  return t;
}

// The transactions row of one data row.
database::Transaction MakeTransaction(const transFields& f) {
  database::Transaction t = BaseTransaction(*f.portal, f.login, f.transType);
  t.Account = f.cust->Account;
  t.LocID = f.meter->LocID;
  t.SerialNumber = f.meter->SerialNumber;
  t.Paid = f.amt;
  t.Amount = f.amt;
  t.Other = f.amt;
  t.Wh = f.wh;
  t.BTs[0].Wh = f.wh;
  return t;
}

core::Result<int64_t> createNewTransaction(const core::Context& ctx, db::Database& h,
                                           const transFields& f) {
  const database::Transaction t = MakeTransaction(f);
  auto key = database::InsertTransaction(h, t);
  if (!key) {
    clog::From(ctx).Error("failed to insert new transaction record",
                          {clog::StrCut("portal", f.portal->Portal),
                           clog::Raw("transaction", t.LogObject()), clog::Err(key.error())});
    return core::Fail(core::Wrap(key.error(), "failed to add new transaction record"));
  }
  return *key;
}

// The description of a row's currency movement.
std::string MovementText(std::string_view login, AdjType type, const currency::Money& amt,
                         std::string_view account) {
  return std::string(login) + " " + std::string(WordsOf(type).word) + " " + amt.Display() +
         " into wallet " + std::string(account);
}

// The currency movement of one data row.
database::WallTran MakeCurrWallTrans(const transFields& f, int64_t key) {
  const KindWords words = WordsOf(f.transType);
  database::WallTran t = transaction::NewCurrencyWallTrans(
      f.portal->Portal, f.cust->Account, f.login, words.movement, f.portal->Currency.MnyTxt);
  t.Amount = f.amt;
  t.Transaction = key;
  t.Desc = MovementText(f.login, f.transType, f.amt, f.cust->Account);
  return t;
}

core::Status createCurrWallTrans(const core::Context& ctx, db::Database& h, const transFields& f,
                                 int64_t key) {
  const database::WallTran t = MakeCurrWallTrans(f, key);
  if (auto st = database::InsertNewWallTrans(h, t); !st) {
    clog::From(ctx).Error("failed adding new currency wallet transaction record",
                          {clog::StrCut("portal", f.portal->Portal),
                           clog::Raw("walltrans", t.LogObject()), clog::Err(st.error())});
    return core::Fail(
        core::Wrap(st.error(), "failed adding new currency wallet transaction record"));
  }
  return {};
}

// The unit movement of one data row.
database::UnitWalletTrans MakeUnitWallTrans(const core::Context& ctx, const transFields& f,
                                            int64_t key) {
  database::UnitWalletTrans t;
  t.Portal = f.portal->Portal;
  t.Account = f.cust->Account;
  t.Login = f.login;
  t.Type = "ADJ";
  t.Units = kAdjUnits;
  t.Created = ctx.Now();
  t.Transaction = std::to_string(key);
  t.Amount = static_cast<double>(f.wh) / 1000;
  return t;
}

core::Status createUnitWallTrans(const core::Context& ctx, db::Database& h, const transFields& f,
                                 int64_t key) {
  database::UnitWalletTrans t = MakeUnitWallTrans(ctx, f, key);
  if (auto st = database::AddNewUnitWalletTrans(h, t); !st) {
    clog::From(ctx).Error("failed adding new unit wallet trans record",
                          {clog::StrCut("portal", f.portal->Portal),
                           clog::Raw("walltrans", t.LogObject()), clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed adding new unit wallet transaction record"));
  }
  return {};
}

// The failure of one data row: its line in the file (the header is line 1).
struct RowFailure {
  size_t line = 0;
  core::Error error;
};

// One data row checked and read: its record's index and what it writes.
struct CheckedRow {
  size_t n = 0;
  AdjustedAccount acc;
  int64_t wh = 0;
};

transFields FieldsOf(const Adjustment& adj, const database::Portal& p, const CheckedRow& r) {
  transFields f;
  f.portal = &p;
  f.login = adj.Login;
  f.transType = adj.Type;
  f.cust = &r.acc.Customer;
  f.meter = &r.acc.Meter;
  f.wh = r.wh;
  f.amt = r.acc.Curr ? *r.acc.Curr : currency::Money(0, p.Currency.MnyTxt);
  return f;
}

// Writes the checked rows one after the other: the wallet locked, the
// transactions row, the movement. Stops at the first row that fails.
std::expected<void, RowFailure> WriteOneByOne(const core::Context& ctx, db::Tx& tx,
                                              const Adjustment& adj, const database::Portal& p,
                                              bool units, const std::vector<CheckedRow>& rows) {
  const auto& log = clog::From(ctx);
  for (const CheckedRow& r : rows) {
    auto fail = [&r](core::Error e) { return std::unexpected(RowFailure{r.n + 1, std::move(e)}); };
    const transFields f = FieldsOf(adj, p, r);
    // The wallet first, then its movement: every writer of a wallet takes
    // the wallet row before it writes a movement, so two never wait on each other.
    auto locked =
        units ? database::LockUnitWallet(tx, p.Portal, r.acc.Customer.Account, kAdjUnits)
              : database::LockCurrencyWalletRows(tx, p.Portal, r.acc.Customer.Account, true);
    if (!locked) {
      log.Error("failed to lock the customers wallet",
                {clog::StrCut("portal", p.Portal), clog::StrCut("account", r.acc.Customer.Account),
                 clog::Err(locked.error())});
      return fail(locked.error());
    }
    if (!units) {
      // The balance this row leaves, from the wallet's movements as they
      // stand under the lock just taken (the batch's earlier rows included).
      const std::string account[] = {r.acc.Customer.Account};
      auto sums = database::CurrencyWalletSums(tx, p.Portal, account);
      if (!sums) return fail(sums.error());
      const int64_t after = database::BalanceAfter(sums->front(), f.amt.Amount());
      if (!database::BalanceHeld(after)) {
        const core::Error beyond = BalanceBeyondWallet(r.acc.Customer.Account, after);
        log.Error("row failed data validation",
                  {clog::Int("row", static_cast<int64_t>(r.n)), clog::Err(beyond)});
        return fail(beyond);
      }
    }
    auto key = createNewTransaction(ctx, tx, f);
    if (!key) return fail(key.error());
    auto moved =
        units ? createUnitWallTrans(ctx, tx, f, *key) : createCurrWallTrans(ctx, tx, f, *key);
    if (!moved) return fail(moved.error());
  }
  return {};
}

// Writes the checked rows in bulk: the wallets locked (or made) in account
// order, the transactions rows and the movements with multi-row statements.
core::Status WriteInBulk(const core::Context& ctx, db::Tx& tx, const Adjustment& adj,
                         const database::Portal& p, bool units,
                         const std::vector<CheckedRow>& rows) {
  std::vector<std::string> accounts;
  accounts.reserve(rows.size());
  for (const CheckedRow& r : rows) accounts.push_back(r.acc.Customer.Account);
  std::sort(accounts.begin(), accounts.end());
  accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
  if (units) {
    for (const std::string& a : accounts) {
      if (auto st = database::LockUnitWallet(tx, p.Portal, a, kAdjUnits); !st) return st;
    }
  } else {
    if (auto st = database::LockOrCreateCurrencyWallets(tx, p.Portal, accounts); !st) return st;
    // The balance each row leaves, from the wallets' movements as they stand
    // under the locks just taken: a row past what a wallet holds fails the
    // bulk write, and the rows written one by one name it.
    auto sums = database::CurrencyWalletSums(tx, p.Portal, accounts);
    if (!sums) return core::Fail(sums.error());
    for (const CheckedRow& r : rows) {
      const std::string& a = r.acc.Customer.Account;
      const size_t k = static_cast<size_t>(std::lower_bound(accounts.begin(), accounts.end(), a) -
                                           accounts.begin());
      int64_t& sum = (*sums)[k];
      sum = database::BalanceAfter(sum, r.acc.Curr ? r.acc.Curr->Amount() : 0);
      if (!database::BalanceHeld(sum)) return core::Fail(BalanceBeyondWallet(a, sum));
    }
  }
  // Straight from the rows into the bulk insert, as MakeTransaction makes them.
  std::vector<database::TransactionLike> list(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const AdjustedAccount& acc = rows[i].acc;
    list[i] = {acc.Customer.Account, acc.Meter.LocID, acc.Meter.SerialNumber,
               acc.Curr ? acc.Curr->Amount() : 0, rows[i].wh};
  }
  auto keys = database::InsertTransactionsLike(tx, BaseTransaction(p, adj.Login, adj.Type), list);
  if (!keys) return core::Fail(keys.error());
  if (units) {
    std::vector<database::UnitWalletTrans> moves;
    moves.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      moves.push_back(MakeUnitWallTrans(ctx, FieldsOf(adj, p, rows[i]), (*keys)[i]));
    }
    return database::AddNewUnitWalletTranses(tx, moves);
  }
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  std::vector<database::WallTranLike> moves(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const AdjustedAccount& acc = rows[i].acc;
    const currency::Money amt = acc.Curr ? *acc.Curr : currency::Money(0, p.Currency.MnyTxt);
    texts.push_back(MovementText(adj.Login, adj.Type, amt, acc.Customer.Account));
    moves[i] = {acc.Customer.Account, (*keys)[i], amt.Amount(), texts.back()};
  }
  return database::InsertNewWallTransesLike(
      tx,
      transaction::NewCurrencyWallTrans(p.Portal, "", adj.Login, WordsOf(adj.Type).movement,
                                        p.Currency.MnyTxt),
      moves);
}

// Data rows read and written at a time: their customers and meters are read
// for them in bulk.
constexpr size_t kRowsPerChunk = 1000;
constexpr std::string_view kChunkSavepoint = "SAVEPOINT wallet_adj_chunk";
constexpr std::string_view kChunkRollback = "ROLLBACK TO SAVEPOINT wallet_adj_chunk";

// Whether the notice of a row queues anything or has an effect: an SMS to a
// number the customer has when it takes SMS notices, a push when it takes
// those; a units meter's balance read may make its wallet, so that one
// always runs.
bool NoticeHasEffect(const AdjustedAccount& acc) {
  const database::Customer& c = acc.Customer;
  return (c.SMSNotify && (!c.Sms1.empty() || !c.Sms2.empty())) || c.PhoneNotify ||
         acc.Meter.AMIWallet == "units";
}

// What the resync and the notices need to know of a written row, a byte per
// record of the file: its cell is its customer's account, and its notice
// has an effect. The rest is read again from the file and the database.
enum RowFlag : uint8_t { kSameKey = 1, kNotice = 2 };

// The amount of a row: kWh for a unit batch (signed as written), money for a
// currency batch; a cell that is no number is 0, with a warning when warn.
void AmountOf(const core::Context& ctx, std::string_view cell, bool units, bool debit,
              const std::string& code, bool warn, AdjustedAccount& acc, int64_t& wh) {
  if (units) {
    auto kwh = KwhOf(cell);
    if (!kwh && warn) {
      clog::From(ctx).Warn("the value in the amount field could not be parsed",
                           {clog::Err(kwh.error())});
    }
    double v = kwh ? *kwh : 0;
    if (debit) v = -v;
    acc.KWH = v;
    wh = static_cast<int64_t>(v * 1000);
    return;
  }
  auto m = currency::ParseAmount(cell, code);
  if (!m && warn) {
    clog::From(ctx).Warn("the value in the amount field could not be parsed",
                         {clog::Err(m.error())});
  }
  currency::Money amt = m ? *m : currency::Money(0, code);
  if (debit && amt.IsPositive()) amt = currency::Money(-amt.Amount(), code);
  acc.Curr = amt;
}

// What refuses a data row before anything is read for it: a blank account
// or amount, an account that no customer can have and the database cannot
// read (not UTF-8, longer than the column), or an amount that is a number no
// wallet can hold (read as 0 it would be stored as another amount). An
// amount that is no number at all reads as 0 (AmountOf).
std::optional<core::Error> RowFault(const core::CsvRecord& r, bool units, const std::string& code) {
  const std::string& account = core::CsvCell(r, 0);
  const std::string& amount = core::CsvCell(r, 2);
  if (account.empty()) {
    return core::Error(core::ErrorKind::kInvalid, "account column can not be blank");
  }
  if (amount.empty()) {
    return core::Error(core::ErrorKind::kInvalid, "amount column can not be blank");
  }
  if (auto st = core::CheckColumnText("account column", account, database::kAccountChars); !st) {
    return st.error();
  }
  std::optional<core::Error> unread;
  if (units) {
    if (auto kwh = KwhOf(amount); !kwh) unread = kwh.error();
  } else if (auto m = currency::ParseAmount(amount, code); !m) {
    unread = m.error();
  }
  if (unread && core::IsOutOfRange(*unread)) return unread;
  return std::nullopt;
}

// Writes every data row of the batch through tx, a run of rows read from the
// file at a time, keeping a byte per row for the resync and the notices
// (flags, indexed by record). Stops at the first row that fails, in file
// order: the rows before it are written (a write that fails names its own
// row) before its own failure is returned.
std::expected<void, RowFailure> WriteRows(const core::Context& ctx, db::Tx& tx,
                                          const Adjustment& adj, const database::Portal& p,
                                          bool units, std::vector<uint8_t>& flags) {
  const auto& log = clog::From(ctx);
  const std::string& code = p.Currency.MnyTxt;
  const bool debit = adj.Type == AdjType::kDebit;
  const size_t records = adj.File ? adj.File->size() : 0;
  flags.assign(records, 0);
  for (size_t from = 1; from < records; from += kRowsPerChunk) {
    const size_t end = std::min(records, from + kRowsPerChunk);
    const std::vector<core::CsvRecord> run = adj.File->Read(from, end - from);
    std::optional<RowFailure> refused;
    // The cells, up to the first blank one.
    size_t stop = end;
    std::vector<std::string> keys;
    keys.reserve(end - from);
    for (size_t n = from; n < end; ++n) {
      const core::CsvRecord& r = run[n - from];
      if (auto fault = RowFault(r, units, code)) {
        log.Error("row failed data validation",
                  {clog::Int("row", static_cast<int64_t>(n)), clog::Err(*fault)});
        refused = RowFailure{n + 1, std::move(*fault)};
        stop = n;
        break;
      }
      keys.push_back(core::CsvCell(r, 0));
    }
    // The amounts and the customers, up to the first that is not found.
    auto found = database::GetCustomersByKeys(tx, p.Portal, keys);
    if (!found && db::IsDatabaseCause(found.error())) {
      return std::unexpected(RowFailure{from + 1, found.error()});
    }
    keys.clear();
    std::vector<CheckedRow> rows;
    rows.reserve(stop - from);
    for (size_t n = from; n < stop; ++n) {
      const core::CsvRecord& r = run[n - from];
      CheckedRow row;
      row.n = n;
      AmountOf(ctx, core::CsvCell(r, 2), units, debit, code, true, row.acc, row.wh);
      const size_t i = n - from;
      if (found && (*found)[i]) {
        row.acc.Customer = std::move(*(*found)[i]);
      } else {
        auto c = fetchCustDetails(ctx, tx, p, core::CsvCell(r, 0));
        if (!c) {
          refused = RowFailure{n + 1, c.error()};
          break;
        }
        row.acc.Customer = std::move(*c);
      }
      rows.push_back(std::move(row));
    }
    // The meters: the customer's only meter as read in bulk, else as the
    // single lookup finds it.
    std::vector<std::string> accounts;
    accounts.reserve(rows.size());
    for (const CheckedRow& r : rows) accounts.push_back(r.acc.Customer.Account);
    auto meters = database::GetMetersOfAccounts(tx, p.Portal, accounts);
    if (!meters && db::IsDatabaseCause(meters.error())) {
      return std::unexpected(RowFailure{from + 1, meters.error()});
    }
    accounts.clear();
    for (size_t i = 0; i < rows.size(); ++i) {
      if (meters && (*meters)[i] && (*meters)[i]->size() == 1) {
        rows[i].acc.Meter = std::move((*meters)[i]->front());
        continue;
      }
      auto m = fetchMeterDetails(ctx, tx, rows[i].acc.Customer);
      if (!m) return std::unexpected(RowFailure{rows[i].n + 1, m.error()});
      rows[i].acc.Meter = std::move(*m);
    }
    // The rows before the first refused one: in bulk, and when that fails
    // one by one, so that the failing row is named.
    if (!rows.empty()) {
      core::Status bulk = tx.Exec(kChunkSavepoint)
                              ? WriteInBulk(ctx, tx, adj, p, units, rows)
                              : core::Status(core::Fail("failed to set a savepoint"));
      if (!bulk) {
        if (db::IsDatabaseCause(bulk.error())) {
          return std::unexpected(RowFailure{from + 1, bulk.error()});
        }
        if (auto st = tx.Exec(kChunkRollback); !st) {
          return std::unexpected(RowFailure{from + 1, st.error()});
        }
        if (auto one = WriteOneByOne(ctx, tx, adj, p, units, rows); !one) return one;
      }
    }
    for (const CheckedRow& r : rows) {
      uint8_t f = 0;
      if (r.acc.Customer.Account == core::CsvCell(run[r.n - from], 0)) f |= kSameKey;
      if (NoticeHasEffect(r.acc)) f |= kNotice;
      flags[r.n] = f;
    }
    if (refused) return std::unexpected(std::move(*refused));
  }
  return {};
}

// Brings a run's wallets up to date: the accounts, distinct, in the order
// they first appear, and the line of the run's first row.
using SyncFn =
    std::function<core::Status(const std::vector<std::string>& accounts, size_t first_line)>;

// After every row is written, the rows again a run at a time: the run's
// wallets resynced (unless sync is empty), then, when tell, the notices of
// its rows that have an effect, in file order. Each notice sees its wallet
// as it stands after the whole batch, as every row was written before. The
// customers and meters are read again, only for the rows that need them. h
// is the transaction the rows were written in, or the pool once they are
// committed; the result fails only when that transaction was lost.
core::Status Settle(const core::Context& ctx, db::Database& h, const Adjustment& adj,
                    const database::Portal& p, bool units, const std::vector<uint8_t>& flags,
                    const SyncFn& sync, bool tell) {
  const auto& log = clog::From(ctx);
  const bool debit = adj.Type == AdjType::kDebit;
  auto lost = [&h](const core::Error& e) { return h.InTx() && db::IsDatabaseCause(e); };
  for (size_t from = 1; from < flags.size(); from += kRowsPerChunk) {
    const size_t end = std::min(flags.size(), from + kRowsPerChunk);
    const std::vector<core::CsvRecord> run = adj.File->Read(from, end - from);
    // The customers of the rows told, and of those whose cell is not their
    // account (a contract number).
    std::vector<std::optional<database::Customer>> customers(run.size());
    {
      std::vector<size_t> at;
      std::vector<std::string> keys;
      for (size_t i = 0; i < run.size(); ++i) {
        const uint8_t f = flags[from + i];
        const bool told = tell && (f & kNotice);
        const bool resynced_by_contract = sync && !(f & kSameKey);
        if (!told && !resynced_by_contract) continue;
        at.push_back(i);
        keys.push_back(core::CsvCell(run[i], 0));
      }
      if (!keys.empty()) {
        auto found = database::GetCustomersByKeys(h, p.Portal, keys);
        if (!found && lost(found.error())) return core::Fail(found.error());
        for (size_t k = 0; k < at.size(); ++k) {
          if (found && (*found)[k]) {
            customers[at[k]] = std::move(*(*found)[k]);
            continue;
          }
          auto c = database::GetCustomer(h, p.Portal, keys[k]);
          if (!c) {
            if (lost(c.error())) return core::Fail(c.error());
            log.Error("failed to find customer with requested account number",
                      {clog::StrCut("portal", p.Portal), clog::StrCut("account", keys[k])});
            continue;
          }
          customers[at[k]] = std::move(*c);
        }
      }
    }
    if (sync) {
      std::vector<std::string> wallets;
      std::unordered_set<std::string_view> seen;
      for (size_t i = 0; i < run.size(); ++i) {
        const std::string* account = nullptr;
        if (flags[from + i] & kSameKey) {
          account = &core::CsvCell(run[i], 0);
        } else if (customers[i]) {
          account = &customers[i]->Account;
        }
        if (account && seen.insert(*account).second) wallets.push_back(*account);
      }
      if (auto st = sync(wallets, from + 1); !st) return st;
    }
    if (!tell) continue;
    std::vector<size_t> told;
    std::vector<std::string> accounts;
    for (size_t i = 0; i < run.size(); ++i) {
      if (!(flags[from + i] & kNotice) || !customers[i]) continue;
      told.push_back(i);
      accounts.push_back(customers[i]->Account);
    }
    if (told.empty()) continue;
    auto meters = database::GetMetersOfAccounts(h, p.Portal, accounts);
    if (!meters && lost(meters.error())) return core::Fail(meters.error());
    accounts.clear();
    for (size_t k = 0; k < told.size(); ++k) {
      AdjustedAccount acc;
      acc.Customer = std::move(*customers[told[k]]);
      if (meters && (*meters)[k] && (*meters)[k]->size() == 1) {
        acc.Meter = std::move((*meters)[k]->front());
      } else if (auto m = database::GetMeterOfCustomer(h, acc.Customer); m) {
        acc.Meter = std::move(*m);
      } else {
        if (lost(m.error())) return core::Fail(m.error());
        acc.Meter.LocID = kUnassigned;
        acc.Meter.SerialNumber = kUnassigned;
      }
      int64_t wh = 0;
      AmountOf(ctx, core::CsvCell(run[told[k]], 2), units, debit, p.Currency.MnyTxt, false, acc,
               wh);
      if (auto st = NotifyCust(ctx, h, acc); !st) return st;
    }
  }
  return {};
}

core::CsvRecord HeaderOf(const Adjustment& adj) {
  if (!adj.File || adj.File->empty()) return {};
  return adj.File->Read(0, 1).front();
}

wallet::Data Imported(const Adjustment& adj) {
  wallet::Data d;
  const size_t records = adj.File ? adj.File->size() : 0;
  d.Imported = records == 0 ? 0 : static_cast<int64_t>(records - 1);
  return d;
}

// The batch's records for a debug line: their count and the first of them.
std::vector<clog::Field> RecordsLog(const Adjustment& adj) {
  return {clog::Count("records_count", adj.File ? adj.File->size() : 0),
          clog::Raw("records", adj.File ? core::CsvRecordsJson(*adj.File) : std::string("null"))};
}

}  // namespace

core::Error BalanceBeyondWallet(std::string_view account, int64_t hundredths) {
  return core::Error(core::ErrorKind::kInvalid,
                     "the balance of wallet " + core::Quote(account) + " would be " +
                         currency::Money(hundredths, "").DecimalText() +
                         ", more than a wallet holds: value out of range");
}

core::Result<wallet::Data> UnitWalletAdj(const core::Context& ctx, db::Pool& pool,
                                         const Adjustment& adj) {
  const auto& log = clog::From(ctx);
  log.LogLazy(clog::Level::kDebug, "unit wallet balance adjustments to process",
              [&] { return RecordsLog(adj); });
  if (auto st = arrears::VerifyFileHeader(HeaderOf(adj)); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to verify file header"));
  }
  auto p = database::GetPortal(pool, adj.Portal);
  if (!p) return core::Fail(core::Wrap(p.error(), "failed to get portal information"));

  std::vector<uint8_t> flags;
  size_t failed_line = 0;
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    auto rows = WriteRows(ctx, tx, adj, *p, true, flags);
    if (!rows) {
      failed_line = rows.error().line;
      return core::Fail(std::move(rows.error().error));
    }
    // Each adjusted wallet brought up to date (once a run, whatever the
    // number of its rows) in the same transaction: the balances commit with
    // the movements, so no stop of the process between the two can leave a
    // wallet unequal to its movements.
    return Settle(
        ctx, tx, adj, *p, true, flags,
        [&](const std::vector<std::string>& wallets, size_t) -> core::Status {
          // The run's wallets together; those the bulk resync leaves (or
          // all, when it fails) each on its own.
          std::vector<std::string> sorted = wallets;
          std::sort(sorted.begin(), sorted.end());
          auto left = database::SyncUnitWalletsTx(tx, p->Portal, sorted, kAdjUnits);
          if (!left) {
            if (db::IsDatabaseCause(left.error())) return core::Fail(left.error());
            log.Warn("failed to sync the unit wallets of a run together",
                     {clog::StrCut("portal", p->Portal), clog::Err(left.error())});
          }
          for (const std::string& a : left ? *left : sorted) {
            if (auto st = database::SyncUnitWallet(tx, p->Portal, a, kAdjUnits); !st) {
              if (db::IsDatabaseCause(st.error())) return st;
              log.Error("failed to sync unit wallet for account",
                        {clog::StrCut("portal", p->Portal), clog::StrCut("account", a),
                         clog::Err(st.error())});
            }
          }
          return {};
        },
        false);
  });
  if (!done) {
    const core::Error& err = done.error().error;
    if (done.error().step != db::TxStep::kBegin && err.Is(core::ErrorKind::kUnavailable)) {
      log.Error("the database could not take the batch", {clog::Err(err)});
      return core::Fail(core::Wrap(err, kUnitUnavailable));
    }
    switch (done.error().step) {
      case db::TxStep::kBegin:
        return core::Fail(core::Wrap(err, "failed to adjust unit wallet"));
      case db::TxStep::kWork:
        if (!done.error().rollback) {
          log.Error("failed rolling back transaction",
                    {clog::Err(done.error().rollback.error()), clog::Str("cause", err.message())});
          return core::Fail(std::string(kRecordingFailed));
        }
        if (db::IsDatabaseCause(err)) {
          log.Error("the database ended the transaction", {clog::Err(err)});
          return core::Fail(std::string(kRecordingFailed));
        }
        return core::Fail(core::Wrap(err, "error on line " + std::to_string(failed_line)));
      case db::TxStep::kCommit:
        log.Error("failed committing on the transaction", {clog::Err(err)});
        return core::Fail(std::string(kRecordingFailed));
    }
  }

  // Committed: each row's customer is told (a notice that would queue
  // nothing only reads: it is left out).
  static_cast<void>(Settle(ctx, pool, adj, *p, true, flags, {}, true));
  return Imported(adj);
}

core::Result<wallet::Data> CurrencyWalletAdjTx(const core::Context& ctx, db::Tx& tx,
                                               const Adjustment& adj) {
  const auto& log = clog::From(ctx);
  log.LogLazy(clog::Level::kDebug, "currency wallet balance adjustments to process",
              [&] { return RecordsLog(adj); });
  if (auto st = arrears::VerifyFileHeader(HeaderOf(adj)); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to parse file header"));
  }
  auto p = database::GetPortal(tx, adj.Portal);
  if (!p) return core::Fail(core::Wrap(p.error(), "failed to get portal information"));

  std::vector<uint8_t> flags;
  if (auto rows = WriteRows(ctx, tx, adj, *p, false, flags); !rows) {
    const core::Error& err = rows.error().error;
    return core::Fail(
        core::Error(err.kind(), err.message() + " on line " + std::to_string(rows.error().line)));
  }
  // Inside the transaction: the balances and the queued notices commit with
  // the rows. The rows are all written, so each notice sees its wallet as it
  // stands after the batch, as a resync per row would.
  auto settled = Settle(
      ctx, tx, adj, *p, false, flags,
      [&](const std::vector<std::string>& accounts, size_t first_line) {
        std::vector<std::string> wallets = accounts;
        std::sort(wallets.begin(), wallets.end());
        if (auto st = database::SyncCurrencyWalletsTx(tx, p->Portal, wallets); !st) {
          if (db::IsDatabaseCause(st.error())) return core::Status(core::Fail(st.error()));
          log.Error("failed to sync currency wallet for account",
                    {clog::StrCut("portal", p->Portal), clog::Err(st.error())});
          // A balance the column cannot hold (a movement written beside the
          // batch's own, which were checked) fails the batch: never rows
          // kept with a balance that is not their sum.
          if (db::IsOutOfRangeValue(st.error())) {
            return core::Status(core::Fail(core::ErrorKind::kInvalid,
                                           "a wallet of the rows would hold more than a wallet "
                                           "holds: value out of range on line " +
                                               std::to_string(first_line)));
          }
        }
        return core::Status{};
      },
      true);
  if (!settled) return core::Fail(settled.error());
  return Imported(adj);
}

core::Result<wallet::Data> CurrencyWalletAdj(const core::Context& ctx, db::Pool& pool,
                                             const Adjustment& adj) {
  const auto& log = clog::From(ctx);
  wallet::Data data;
  // Read committed: every writer of a wallet's movements locks the wallet
  // row first, so the resync's sum, read after that lock, is exact without
  // the gap locks of repeatable read, which on a Galera cluster any other
  // node's movement of a neighbouring account would break. The wallets the
  // batch makes are made under the customer's row lock (LockOrCreateCurrencyWallets).
  auto done = database::InTx(pool, db::Isolation::kReadCommitted, [&](db::Tx& tx) -> core::Status {
    auto d = CurrencyWalletAdjTx(ctx, tx, adj);
    if (!d) return core::Fail(std::move(d.error()));
    data = std::move(*d);
    return {};
  });
  if (done) return data;
  const core::Error& err = done.error().error;
  if (done.error().step != db::TxStep::kBegin && err.Is(core::ErrorKind::kUnavailable)) {
    log.Error("the database could not take the batch", {clog::Err(err)});
    return core::Fail(core::Wrap(err, kCurrencyUnavailable));
  }
  switch (done.error().step) {
    case db::TxStep::kBegin:
      return core::Fail(core::Wrap(err, "failed to adjust currency wallet"));
    case db::TxStep::kWork:
      if (!done.error().rollback) {
        log.Error("failed rolling back transaction",
                  {clog::Err(done.error().rollback.error()), clog::Str("cause", err.message())});
        return core::Fail(std::string(kRecordingFailed));
      }
      if (db::IsDatabaseCause(err)) {
        log.Error("the database ended the transaction", {clog::Err(err)});
        return core::Fail(std::string(kRecordingFailed));
      }
      return core::Fail(err);
    case db::TxStep::kCommit:
      log.Error("failed committing the transaction", {clog::Err(err)});
      return core::Fail(std::string(kRecordingFailed));
  }
  return core::Fail(err);
}

}  // namespace adjust
