#include "adjust/file.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>

#include "adjust/wallet_adj.h"
#include "arrears/import.h"
#include "clog/clog.h"
#include "config/config.h"
#include "core/caller_text.h"
#include "core/column_text.h"
#include "core/context.h"
#include "core/money.h"
#include "core/strconv.h"
#include "database/arrears.h"
#include "database/customers.h"
#include "database/database.h"
#include "database/meters.h"
#include "database/portals.h"
#include "database/systemusers.h"
#include "database/transactions.h"
#include "database/wallet.h"
#include "transaction/transaction.h"

namespace adjustment {
namespace {

constexpr std::string_view kArrearsDebitCOA = "1110";

// Characters of an arrear's pay plan (specialarrears.payplan).
constexpr size_t kPayPlanChars = 64;

// A decimal cell; 0 when it is no finite number or its hundredths do not fit.
double NumberOf(std::string_view cell) {
  auto v = core::ParseFloat(cell);
  if (!v || !currency::NewCurrencyChecked(*v, "")) return 0;
  return *v;
}

// The credit account code of a portal's arrears rows: trans_adj_arrears_coa
// of its configuration table, "0" when it has none.
std::string ArrearsCreditCOA(const core::Context& ctx, std::string_view portal) {
  if (!ctx.config) return "0";
  auto p = ctx.config->Portals.find(std::string(portal));
  if (p == ctx.config->Portals.end()) return "0";
  return std::to_string(p->second.TransADJArrearsCOA);
}

}  // namespace

std::string Adjustment::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject();
  w.Field("account", Account);
  w.Field("start_date", StartDate);
  w.Field("amount", Amount);
  w.Field("paid", Paid);
  w.Field("pay_plan", PayPlan);
  w.EndObject();
  return w.Take();
}

std::string AdjustmentsLog(const Adjustments& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += list[i].LogObject();
  }
  out += ']';
  return out;
}

Adjustment RowOf(const core::CsvRecord& record) {
  Adjustment a;
  a.Account = core::CsvCell(record, 0);
  auto start = core::ParseRFC3339(core::CsvCell(record, 1));
  if (start) a.StartDate = *start;
  a.Amount = NumberOf(core::CsvCell(record, 2));
  a.Paid = NumberOf(core::CsvCell(record, 3));
  a.PayPlan = core::CsvCell(record, 4);
  return a;
}

std::vector<core::CsvRecord> formatAdjRow(const Adjustment& a) {
  const currency::Money amount = currency::NewCurrency(std::fabs(a.Amount), "");
  const currency::Money paid = currency::NewCurrency(a.Paid, "");
  return {
      {"account", "startdate", "amount", "paid", "payplan"},
      {a.Account,
       core::IsZeroTime(a.StartDate)
           ? ""
           : core::FormatRFC3339In(std::chrono::floor<std::chrono::seconds>(a.StartDate), nullptr),
       amount.DecimalText(), paid.IsPositive() ? paid.DecimalText() : "", a.PayPlan},
  };
}

namespace {

// A money cell (column col of a record) that is no number reads as 0; one
// that is a number no money column holds is refused rather than stored as
// another amount. Error: ParseAmount's "value out of range".
core::Status HeldExactly(const core::CsvRecord& record, size_t col) {
  auto m = currency::ParseAmount(core::CsvCell(record, col), "");
  if (!m && core::IsOutOfRange(m.error())) return core::Fail(m.error());
  return {};
}

// Data rows read from the file's text, checked and written at a time: the
// rows of a file are never all held as cells at once.
constexpr size_t kRowsPerRun = 2000;
constexpr size_t kKeysPerLookup = 500;

// What the check of the file keeps of each data row.
enum RowFlags : uint8_t {
  kFund = 1,     // a positive amount: funds the wallet
  kDebt = 2,     // a negative amount: a new arrear
  kSameKey = 4,  // column 1 is the customer's account number
  kTold = 8,     // the customer takes SMS or push notices
};

// One row of a run that writes something.
struct Applied {
  size_t index = 0;     // in the run
  int64_t cents = 0;    // the signed amount in the portal's currency
  std::string account;  // the customer's account number
  uint32_t round = 0;   // how many earlier applied rows of the run name the same account
  bool told = false;    // the customer takes SMS or push notices
};

// Whether a notice to the customer queues anything: an SMS to a number it
// has, when it takes SMS notices, or a push, when it takes those.
bool TakesNotices(const database::Customer& c) {
  return (c.SMSNotify && (!c.Sms1.empty() || !c.Sms2.empty())) || c.PhoneNotify;
}

// The customer's meter when the bulk read did not give exactly one, as a
// single row's fund finds it: read alone when the bulk read failed or found
// several (or a shared serial number), else none ("unassigned").
core::Result<database::Meter> MeterOf(const core::Context& ctx, db::Tx& tx,
                                      const database::Customer& c, bool read_alone) {
  if (read_alone) {
    auto m = database::GetMeterOfCustomer(tx, c);
    if (m) return m;
    if (db::IsDatabaseCause(m.error())) return core::Fail(m.error());
    clog::From(ctx).Warn("failed to find a meter assigned to the customer",
                         {clog::Raw("customer", c.LogObject()), clog::Err(m.error())});
  } else {
    clog::From(ctx).Warn(
        "failed to find a meter assigned to the customer",
        {clog::Raw("customer", c.LogObject()),
         clog::Err("failed to find meter record for given customer: " + c.Account)});
  }
  database::Meter none;
  none.LocID = "unassigned";
  none.SerialNumber = "unassigned";
  return none;
}

// A failed fund of the file: the row's batch error, as a one-row batch names it.
core::Error FundError(const core::Error& cause) {
  return core::Error(
      cause.kind(), "failed to credit customer currency wallet, " + cause.message() + " on line 2");
}

core::Error ArrearsError(const core::Error& cause) {
  return core::Error(
      cause.kind(),
      "failed to create arrears for account adjustment, error on line 2: " + cause.message());
}

// The amount of a row in the portal's currency (hundredths, halves away from zero).
currency::Money AmountOf(const Adjustment& a, const std::string& code) {
  return currency::NewCurrency(a.Amount, code);
}

// The arrears import's row of a negative row, as its one-row batch carries
// it: amount and paid to the cent.
database::ArrearsImportRow DebtRowOf(const Adjustment& a, int64_t cents, const std::string& code,
                                     std::string account) {
  const currency::Money paid = currency::NewCurrency(a.Paid, "");
  database::ArrearsImportRow row;
  row.Account = std::move(account);
  row.StartDate =
      core::FormatRFC3339In(std::chrono::floor<std::chrono::seconds>(a.StartDate), nullptr);
  row.PayPlan = a.PayPlan;
  row.Amount = currency::Money(-cents, code);
  row.Paid = currency::Money(paid.IsPositive() ? paid.Amount() : 0, code);
  return row;
}

// The balances the run's funds leave in the wallets of accounts (sorted,
// distinct), locked by the caller: from the movements as they stand under
// those locks, each fund of this round or a later one added in file order
// (every account with a fund in a later round has one in this round too,
// unless its first rows were debts). A fund that takes its wallet past what
// the balance column holds is refused with its line, as an amount past the
// column is.
core::Status CheckBalances(const core::Context& ctx, db::Tx& tx, std::string_view portal,
                           const std::vector<std::string>& accounts,
                           const std::vector<Applied>& applied, uint32_t round, size_t from) {
  auto sums = database::CurrencyWalletSums(tx, portal, accounts);
  if (!sums) {
    if (db::IsDatabaseCause(sums.error())) return core::Fail(sums.error());
    clog::From(ctx).Error("failed to credit customer currency wallet", {clog::Err(sums.error())});
    return core::Fail(FundError(sums.error()));
  }
  for (const Applied& r : applied) {
    if (r.round < round || r.cents <= 0) continue;
    auto at = std::lower_bound(accounts.begin(), accounts.end(), r.account);
    if (at == accounts.end() || *at != r.account) continue;
    int64_t& sum = (*sums)[static_cast<size_t>(at - accounts.begin())];
    sum = database::BalanceAfter(sum, r.cents);
    if (database::BalanceHeld(sum)) continue;
    const core::Error beyond = adjust::BalanceBeyondWallet(r.account, sum);
    const size_t line = from + r.index + 2;
    clog::From(ctx).Error("row failed data validation",
                          {clog::Int("row", static_cast<int64_t>(line - 1)), clog::Err(beyond)});
    return core::Fail(core::Wrap(beyond, "error on line " + std::to_string(line)));
  }
  return {};
}

std::vector<Adjustment> RowsOf(const std::vector<core::CsvRecord>& records) {
  std::vector<Adjustment> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(RowOf(r));
  return out;
}

}  // namespace

std::string AdjustmentsLogHead(const core::CsvFile& file) {
  Adjustments head = file.size() < 2 ? Adjustments{}
                                     : RowsOf(file.Read(1, std::min(kLoggedRows, file.size() - 1)));
  for (Adjustment& a : head) {
    a.Account = clog::AtMost(a.Account, kLoggedCell);
    a.PayPlan = clog::AtMost(a.PayPlan, kLoggedCell);
  }
  return AdjustmentsLog(head);
}

void Res::Start(std::shared_ptr<const core::CsvFile> file, std::string currency) {
  file_ = std::move(file);
  currency_ = std::move(currency);
  kinds_.assign(file_ && file_->size() > 1 ? file_->size() - 1 : 0, kNone);
  applied_ = 0;
  ClearArrears();
}

void Res::AddArrear(int64_t id, std::string_view type) {
  ids_.push_back(id);
  size_t t = 0;
  while (t < type_names_.size() && type_names_[t] != type) ++t;
  if (t == type_names_.size()) type_names_.emplace_back(type);
  types_.push_back(static_cast<uint16_t>(std::min<size_t>(t, UINT16_MAX)));
}

void Res::ClearArrears() {
  ids_.clear();
  types_.clear();
  type_names_.clear();
}

void Res::WriteJson(core::JsonWriter& w) const {
  (void)WriteJson(w, [] { return true; });
}

bool Res::WriteJson(core::JsonWriter& w, const std::function<bool()>& flush) const {
  size_t applied = 0;
  for (uint8_t k : kinds_) applied += k != kNone;
  w.BeginObject();
  w.Key("processed");
  if (applied == 0) {
    w.Null();
  } else {
    w.BeginArray();
    for (size_t from = 0; from < kinds_.size(); from += kRowsPerRun) {
      const size_t n = std::min(kRowsPerRun, kinds_.size() - from);
      bool any = false;
      for (size_t i = from; i < from + n && !any; ++i) any = kinds_[i] != kNone;
      if (!any) continue;
      const std::vector<Adjustment> rows = RowsOf(file_->Read(1 + from, n));
      for (size_t k = 0; k < rows.size(); ++k) {
        if (kinds_[from + k] == kNone) continue;
        const currency::Money amount = AmountOf(rows[k], currency_);
        w.String("account " + rows[k].Account +
                 (kinds_[from + k] == kCredited ? " credited " : " new arrears for ") +
                 amount.Display());
        if (!flush()) return false;
      }
    }
    w.EndArray();
  }
  if (!ids_.empty()) {
    w.Key("arrears_data").BeginArray();
    size_t next = 0;  // the arrears row next written
    for (size_t from = 0; from < kinds_.size() && next < ids_.size(); from += kRowsPerRun) {
      const size_t n = std::min(kRowsPerRun, kinds_.size() - from);
      bool any = false;
      for (size_t i = from; i < from + n && !any; ++i) any = kinds_[i] == kArrears;
      if (!any) continue;
      const std::vector<Adjustment> rows = RowsOf(file_->Read(1 + from, n));
      for (size_t k = 0; k < rows.size() && next < ids_.size(); ++k) {
        if (kinds_[from + k] != kArrears) continue;
        const int64_t cents = AmountOf(rows[k], currency_).Amount();
        auto s = arrears::SummaryOf(rows[k].Account, DebtRowOf(rows[k], cents, currency_, ""),
                                    ids_[next], core::kZeroTime);
        s.Type = type_names_[types_[next]];
        ++next;
        s.WriteJson(w);
        if (!flush()) return false;
      }
    }
    w.EndArray();
  }
  w.Key("error");
  if (Error) {
    w.String(core::CallerText(Error->message()));
  } else {
    w.Null();
  }
  w.EndObject();
  return true;
}

Res ProcessAdjustment(const core::Context& ctx, db::Pool& pool, const database::SystemUser& caller,
                      std::string_view portal, std::shared_ptr<const core::CsvFile> file) {
  const auto& log = clog::From(ctx);
  log.LogLazy(clog::Level::kDebug, "transaction adjustments to be processed", [&] {
    return std::vector<clog::Field>{
        clog::StrCut("portal", portal),
        clog::Int("adjustment_rows", static_cast<int64_t>(file->size() > 0 ? file->size() - 1 : 0)),
        clog::Raw("adjustments", AdjustmentsLogHead(*file))};
  });
  Res res;
  auto p = database::GetPortal(pool, portal);
  if (!p) {
    res.Error = core::Wrap(p.error(), "failed to get portal information");
    return res;
  }
  const std::string& code = p->Currency.MnyTxt;
  const size_t total = file->size() < 2 ? 0 : file->size() - 1;

  // Everything that can refuse a row is looked at before the transaction
  // begins, in file order, run by run: the customer (in bulk, on the pool),
  // then the amount, then what the arrears import checks of a negative row.
  // So an invalid file is refused with nothing written, and the transaction
  // only writes. Of each row only a few flags are kept.
  std::vector<uint8_t> flags(total, 0);
  // A row refused for its own cells: "error on line %d: %w" with its line.
  auto refuse = [&](size_t row, const core::Error& cause) {
    log.Error("row failed data validation",
              {clog::Int("row", static_cast<int64_t>(row + 1)), clog::Err(cause)});
    res.Error = core::Wrap(cause, "error on line " + std::to_string(row + 2));
    return res;
  };
  for (size_t from = 0; from < total; from += kRowsPerRun) {
    const std::vector<core::CsvRecord> records = file->Read(1 + from, kRowsPerRun);
    const std::vector<Adjustment> list = RowsOf(records);
    for (size_t sub = 0; sub < list.size(); sub += kKeysPerLookup) {
      size_t end = std::min(list.size(), sub + kKeysPerLookup);
      std::vector<std::string> keys;
      keys.reserve(end - sub);
      // The keys up to the first that no customer can have: the database
      // cannot read it, and the rows before it are looked at first.
      std::optional<core::Error> unkeyed;
      for (size_t i = sub; i < end; ++i) {
        if (auto st =
                core::CheckColumnText("account column", list[i].Account, database::kAccountChars);
            !st) {
          unkeyed = st.error();
          end = i + 1;
          break;
        }
        keys.push_back(list[i].Account);
      }
      // The whole record only for the debug log line below; else what the
      // check reads of it.
      auto found = log.Enabled(clog::Level::kDebug)
                       ? database::GetCustomersByKeys(pool, portal, keys)
                       : database::GetCustomerNoticeKeysByKeys(pool, portal, keys);
      for (size_t i = sub; i < end; ++i) {
        const Adjustment& a = list[i];
        if (unkeyed && i + 1 == end) return refuse(from + i, *unkeyed);
        core::Result<database::Customer> c = core::Fail(core::NoRows());
        if (found && (*found)[i - sub]) {
          c = std::move(*(*found)[i - sub]);
        } else {
          c = database::GetCustomer(pool, portal, a.Account);
        }
        if (!c) {
          log.Error("failed to find matching customer record",
                    {clog::StrCut("portal", portal), clog::StrCut("account", a.Account),
                     clog::Err(c.error())});
          res.Error =
              core::Wrap(c.error(), "failed to find matching customer with account additional");
          return res;
        }
        log.LogLazy(clog::Level::kDebug, "customer record", [&] {
          return std::vector<clog::Field>{clog::Raw("customer", c->LogObject())};
        });
        if (auto st = HeldExactly(records[i], 2); !st) return refuse(from + i, st.error());
        const currency::Money amount = AmountOf(a, code);
        log.LogLazy(clog::Level::kDebug, "adjustment amount before and after conversion", [&] {
          return std::vector<clog::Field>{clog::Num("before", a.Amount),
                                          clog::Str("after (Display)", amount.Display()),
                                          clog::Int("after (pennies)", amount.Amount())};
        });
        if (amount.IsZero()) continue;
        if (amount.IsNegative() && core::IsZeroTime(a.StartDate)) {
          // The arrears import refuses a row without a start date.
          const core::Error blank(core::ErrorKind::kInvalid, "startdate column can not be blank");
          log.Error("row failed data validation", {clog::Int("row", 1), clog::Err(blank)});
          log.Error("failed to create arrears for account adjustment",
                    {clog::StrCut("customer", a.Account), clog::Err(blank)});
          res.Error = ArrearsError(blank);
          return res;
        }
        if (amount.IsNegative()) {
          // What an arrear keeps of its row besides the amount.
          if (auto st = HeldExactly(records[i], 3); !st) return refuse(from + i, st.error());
          if (auto st = core::CheckColumnText("payplan column", a.PayPlan, kPayPlanChars); !st) {
            return refuse(from + i, st.error());
          }
        }
        flags[from + i] = static_cast<uint8_t>((amount.IsPositive() ? kFund : kDebt) |
                                               (c->Account == a.Account ? kSameKey : 0) |
                                               (TakesNotices(*c) ? kTold : 0));
      }
    }
  }

  const std::string credit_coa = ArrearsCreditCOA(ctx, p->Portal);
  // Read committed: the customers locked for the file's arrears and new
  // wallets are locked as rows, without the gaps beside them that repeatable
  // read would hold to the end of the file, which would stop every insert of
  // a new customer of the portal after its last account (a customers import)
  // for as long as the file runs. Every writer of an account's arrears or
  // wallet locks the customer's row or the wallet first, so what is read
  // under those locks is exact without gap locks.
  auto done = database::InTx(pool, db::Isolation::kReadCommitted, [&](db::Tx& tx) -> core::Status {
    res.Start(file, code);  // a unit of work that may run again
    const std::string type = database::ArrearsTypeLookup(tx, p->Portal, credit_coa);
    // The customers of some rows of a run, in bulk (each the single lookup
    // when the bulk one gives none); fails as the check would have.
    auto customers_of = [&](const std::vector<std::string>& keys,
                            std::vector<database::Customer>& out) -> core::Status {
      out.clear();
      out.reserve(keys.size());
      for (size_t sub = 0; sub < keys.size(); sub += kKeysPerLookup) {
        const size_t end = std::min(keys.size(), sub + kKeysPerLookup);
        std::vector<std::string> batch(keys.begin() + static_cast<std::ptrdiff_t>(sub),
                                       keys.begin() + static_cast<std::ptrdiff_t>(end));
        auto found = database::GetCustomersByKeys(tx, p->Portal, batch);
        if (!found && db::IsDatabaseCause(found.error())) return core::Fail(found.error());
        for (size_t i = sub; i < end; ++i) {
          if (found && (*found)[i - sub]) {
            out.push_back(std::move(*(*found)[i - sub]));
            continue;
          }
          auto c = database::GetCustomer(tx, p->Portal, keys[i]);
          if (!c) {
            if (db::IsDatabaseCause(c.error())) return core::Fail(c.error());
            return core::Fail(
                core::Wrap(c.error(), "failed to find matching customer with account additional"));
          }
          out.push_back(std::move(*c));
        }
      }
      return {};
    };

    for (size_t from = 0; from < total; from += kRowsPerRun) {
      const std::vector<Adjustment> list = RowsOf(file->Read(1 + from, kRowsPerRun));
      // The run's applied rows with their account numbers (looked up again
      // only where the file gave a contract number).
      std::vector<Applied> applied;
      {
        std::vector<std::string> keys;
        std::vector<size_t> at;
        for (size_t i = 0; i < list.size(); ++i) {
          const uint8_t f = flags[from + i];
          if (!(f & (kFund | kDebt))) continue;
          Applied r;
          r.index = i;
          r.cents = AmountOf(list[i], code).Amount();
          r.told = f & kTold;
          if (f & kSameKey) {
            r.account = list[i].Account;
          } else {
            keys.push_back(list[i].Account);
            at.push_back(applied.size());
          }
          applied.push_back(std::move(r));
        }
        std::vector<database::Customer> found;
        if (auto st = customers_of(keys, found); !st) return st;
        for (size_t k = 0; k < at.size(); ++k) applied[at[k]].account = found[k].Account;
      }
      // Rows go in rounds: round r holds the r-th row of each account, so
      // each notice sees its account as it stands after its own row, as when
      // the rows are settled one after the other. Most runs are one round.
      uint32_t max_round = 0;
      {
        std::unordered_map<std::string, uint32_t> rounds;
        for (Applied& r : applied) {
          r.round = rounds[r.account]++;
          max_round = std::max(max_round, r.round);
        }
      }
      std::vector<int64_t> run_ids(list.size(), 0);
      std::vector<std::string> run_types(list.size());
      for (uint32_t round = 0; round <= max_round && !applied.empty(); ++round) {
        std::vector<const Applied*> funds;
        std::vector<const Applied*> debt_rows;
        arrears::PreparedImport debts;
        debts.currency = code;
        debts.type = type;
        for (const Applied& r : applied) {
          if (r.round != round) continue;
          if (r.cents > 0) {
            funds.push_back(&r);
            continue;
          }
          const Adjustment& a = list[r.index];
          debts.cells.push_back(a.Account);
          debts.rows.push_back(DebtRowOf(a, r.cents, code, r.account));
          debt_rows.push_back(&r);
        }

        // Debts: the arrears import's rows in bulk (the customers locked in
        // account order), each with its notice, in file order.
        if (!debts.rows.empty()) {
          size_t failed = 0;
          auto written =
              arrears::WritePreparedRows(ctx, tx, p->Portal, caller.Login, kArrearsDebitCOA,
                                         credit_coa, debts, ctx.Now(), failed);
          if (!written) {
            if (db::IsDatabaseCause(written.error())) return core::Fail(written.error());
            log.Error("failed to create arrears for account adjustment",
                      {clog::StrCut("customer", debts.cells[failed]), clog::Err(written.error())});
            return core::Fail(ArrearsError(written.error()));
          }
          debts = arrears::PreparedImport{};
          for (size_t k = 0; k < debt_rows.size(); ++k) {
            auto& s = (*written)[k];
            // A notice that would queue nothing only reads: it is left out.
            if (debt_rows[k]->told) {
              const std::vector<arrears::CustomersWithArrearsSummery> one{s};
              if (auto st = arrears::notifyCustOfArrears(ctx, tx, p->Portal, one); !st) return st;
            }
            run_ids[debt_rows[k]->index] = s.ID;
            run_types[debt_rows[k]->index] = std::move(s.Type);
          }
        }
        if (funds.empty()) continue;

        // Funds: the wallets locked (or made) in account order, then their
        // transactions and movements, one resync per wallet and the
        // notices, in file order.
        std::vector<std::string> accounts;
        accounts.reserve(funds.size());
        for (const Applied* r : funds) accounts.push_back(r->account);
        {
          std::vector<std::string> sorted = accounts;
          std::sort(sorted.begin(), sorted.end());
          sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
          if (auto st = database::LockOrCreateCurrencyWallets(tx, p->Portal, sorted); !st) {
            if (db::IsDatabaseCause(st.error())) return st;
            log.Error("failed to credit customer currency wallet", {clog::Err(st.error())});
            return core::Fail(FundError(st.error()));
          }
          if (auto st = CheckBalances(ctx, tx, p->Portal, sorted, applied, round, from); !st) {
            return st;
          }
        }
        // What links each customer to its meter, read in bulk; the whole
        // meter record only where a notice reads it.
        auto meters = database::GetMeterKeysOfAccounts(tx, p->Portal, accounts);
        if (!meters && db::IsDatabaseCause(meters.error())) return core::Fail(meters.error());
        auto one_meter = [&](size_t i) {
          return meters && (*meters)[i] && (*meters)[i]->size() == 1;
        };
        // The whole customer record only where it is read: for a notice, or
        // to find or report the meter when the customer has not exactly one
        // (record_of: its place in records, or none).
        constexpr size_t kNone = SIZE_MAX;
        std::vector<database::Customer> records;
        std::vector<size_t> record_of(funds.size(), kNone);
        {
          std::vector<std::string> keys;
          for (size_t i = 0; i < funds.size(); ++i) {
            const bool units = one_meter(i) && (*meters)[i]->front().AMIWallet == "units";
            if (funds[i]->told || !one_meter(i) || units) {
              record_of[i] = keys.size();
              keys.push_back(list[funds[i]->index].Account);
            }
          }
          if (auto st = customers_of(keys, records); !st) {
            if (db::IsDatabaseCause(st.error())) return st;
            return core::Fail(FundError(st.error()));
          }
        }
        // Each row's meter: the only one as read in bulk, else as the single
        // lookup finds it (kept whole: its notice reads it).
        std::vector<database::Meter> alone;
        std::vector<size_t> alone_of(funds.size(), kNone);
        {
          size_t n = 0;
          for (size_t i = 0; i < funds.size(); ++i) n += one_meter(i) ? 0 : 1;
          alone.reserve(n);  // the rows below point into it
        }
        std::vector<database::TransactionLike> rows(funds.size());
        std::vector<bool> noticed(funds.size(), false);
        for (size_t i = 0; i < funds.size(); ++i) {
          std::string_view wallet;
          if (one_meter(i)) {
            const database::MeterKeys& m = (*meters)[i]->front();
            rows[i].LocID = m.LocID;
            rows[i].SerialNumber = m.SerialNumber;
            wallet = m.AMIWallet;
          } else {
            auto m = MeterOf(ctx, tx, records[record_of[i]],
                             !meters || !(*meters)[i] || !(*meters)[i]->empty());
            if (!m) return core::Fail(m.error());
            alone_of[i] = alone.size();
            alone.push_back(std::move(*m));
            rows[i].LocID = alone.back().LocID;
            rows[i].SerialNumber = alone.back().SerialNumber;
            wallet = alone.back().AMIWallet;
          }
          rows[i].Account = funds[i]->account;
          rows[i].Amount = funds[i]->cents;
          // A notice that would queue nothing only reads (a units meter's
          // balance read may make its wallet, so that one always runs).
          noticed[i] =
              (record_of[i] != kNone && TakesNotices(records[record_of[i]])) || wallet == "units";
        }
        database::Transaction base =
            transaction::NewTransaction(p->Portal, caller.Login, "", "", "", code);
        base.Type = "CREDIT";
        base.Currency = code;
        base.Status = "APPROVED";
        base.CreditCard.AuthCode = "0";
        base.Units = adjust::kAdjUnits;
        auto keys = database::InsertTransactionsLike(tx, base, rows);
        if (!keys) {
          if (db::IsDatabaseCause(keys.error())) return core::Fail(keys.error());
          log.Error("failed to insert new transaction record",
                    {clog::StrCut("portal", p->Portal), clog::Err(keys.error())});
          return core::Fail(
              FundError(core::Wrap(keys.error(), "failed to add new transaction record")));
        }
        {
          std::vector<std::string> descs;
          descs.reserve(funds.size());
          std::vector<database::WallTranLike> moves(funds.size());
          for (size_t i = 0; i < funds.size(); ++i) {
            descs.push_back(caller.Login + " CREDITED " +
                            currency::Money(funds[i]->cents, code).Display() + " into wallet " +
                            funds[i]->account);
            moves[i] = {funds[i]->account, (*keys)[i], funds[i]->cents, descs.back()};
          }
          const database::WallTran move =
              transaction::NewCurrencyWallTrans(p->Portal, "", caller.Login, "FUND", code);
          if (auto st = database::InsertNewWallTransesLike(tx, move, moves); !st) {
            if (db::IsDatabaseCause(st.error())) return st;
            log.Error("failed adding new currency wallet transaction record",
                      {clog::StrCut("portal", p->Portal), clog::Err(st.error())});
            return core::Fail(FundError(
                core::Wrap(st.error(), "failed adding new currency wallet transaction record")));
          }
        }
        std::sort(accounts.begin(), accounts.end());
        accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
        if (auto st = database::SyncCurrencyWalletsTx(tx, p->Portal, accounts); !st) {
          if (db::IsDatabaseCause(st.error())) return st;
          log.Error("failed to sync currency wallet for account",
                    {clog::StrCut("portal", p->Portal), clog::Err(st.error())});
          // A balance the column cannot hold (a movement written beside the
          // file's own, which were checked) fails the file: never rows kept
          // with a balance that is not their sum.
          if (db::IsOutOfRangeValue(st.error())) {
            return core::Fail(core::ErrorKind::kInvalid,
                              "error on line " + std::to_string(from + funds.front()->index + 2) +
                                  ": a wallet of the rows would hold more than a wallet holds: "
                                  "value out of range");
          }
        }
        // The notices, in file order, with the whole meter records of their
        // customers read in bulk.
        std::vector<std::string> told;
        for (size_t i = 0; i < funds.size(); ++i) {
          if (noticed[i] && alone_of[i] == kNone) told.push_back(funds[i]->account);
        }
        auto whole = database::GetMetersOfAccounts(tx, p->Portal, told);
        if (!whole && db::IsDatabaseCause(whole.error())) return core::Fail(whole.error());
        size_t next = 0;
        for (size_t i = 0; i < funds.size(); ++i) {
          if (!noticed[i]) continue;
          adjust::AdjustedAccount acc{
              std::move(records[record_of[i]]), {}, 0, currency::Money(funds[i]->cents, code)};
          if (alone_of[i] != kNone) {
            acc.Meter = std::move(alone[alone_of[i]]);
          } else {
            const size_t k = next++;
            if (whole && (*whole)[k] && (*whole)[k]->size() == 1) {
              acc.Meter = std::move((*whole)[k]->front());
            } else {
              auto m =
                  MeterOf(ctx, tx, acc.Customer, !whole || !(*whole)[k] || !(*whole)[k]->empty());
              if (!m) return core::Fail(m.error());
              acc.Meter = std::move(*m);
            }
          }
          if (auto st = adjust::NotifyCust(ctx, tx, acc); !st) return st;
        }
      }
      // The run's outcome in file order.
      for (const Applied& r : applied) {
        if (r.cents > 0) {
          res.SetKind(from + r.index, Res::kCredited);
        } else {
          res.SetKind(from + r.index, Res::kArrears);
          res.AddArrear(run_ids[r.index], run_types[r.index]);
        }
      }
    }
    return {};
  });
  if (!done) {
    res = Res{};
    const core::Error& err = done.error().error;
    switch (done.error().step) {
      case db::TxStep::kBegin:
        log.Error("failed to start database transaction", {clog::Err(err)});
        res.Error = core::Wrap(err, "failed to process adjustment data");
        break;
      case db::TxStep::kWork:
        if (!done.error().rollback) {
          log.Error("failed rolling back transaction", {clog::Err(done.error().rollback.error())});
        }
        res.Error = err;
        break;
      case db::TxStep::kCommit:
        log.Error("failed committing the transaction", {clog::Err(err)});
        res.Error = core::Wrap(err, "failed to commit adjustment data");
        break;
    }
    return res;
  }
  return res;
}

}  // namespace adjustment
