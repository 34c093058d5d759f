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
  core::JsonWriter w;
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

void Res::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  w.Key("processed");
  if (Processed) {
    w.BeginArray();
    for (const auto& line : *Processed) w.String(line);
    w.EndArray();
  } else {
    w.Null();
  }
  if (!ArrearsData.empty()) {
    w.Key("arrears_data").BeginArray();
    for (const auto& s : ArrearsData) s.WriteJson(w);
    w.EndArray();
  }
  w.Key("error");
  if (Error) {
    w.String(core::CallerText(Error->message()));
  } else {
    w.Null();
  }
  w.EndObject();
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

// One row of the file that writes something, with what was found for it
// before the transaction.
struct Applied {
  size_t index = 0;     // in the file's list
  int64_t cents = 0;    // the signed amount in the portal's currency
  std::string account;  // the customer's account number
  uint32_t round = 0;   // how many earlier applied rows name the same account
  bool told = false;    // the customer takes SMS or push notices
};

// Whether a notice to the customer queues anything: an SMS to a number it
// has, when it takes SMS notices, or a push, when it takes those.
bool TakesNotices(const database::Customer& c) {
  return (c.SMSNotify && (!c.Sms1.empty() || !c.Sms2.empty())) || c.PhoneNotify;
}

// Funded rows written at a time: their customers and meters are read for
// them, so that a large file never holds every customer's record at once.
constexpr size_t kFundsPerChunk = 1000;

// The customer's first meter, as a single row's fund finds it.
core::Result<database::Meter> MeterOf(const core::Context& ctx, db::Tx& tx,
                                      const database::Customer& c,
                                      const std::optional<std::vector<database::Meter>>& known) {
  if (known && known->size() == 1) return known->front();
  if (!known || known->size() > 1) {
    auto m = database::GetMeterOfCustomer(tx, c);
    if (m) return m;
    if (db::LosesTransaction(m.error())) return core::Fail(m.error());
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

}  // namespace

Res ProcessAdjustment(const core::Context& ctx, db::Pool& pool, const database::SystemUser& caller,
                      std::string_view portal, const Adjustments& list) {
  const auto& log = clog::From(ctx);
  log.LogLazy(clog::Level::kDebug, "transaction adjustments to be processed", [&] {
    return std::vector<clog::Field>{clog::Str("portal", portal),
                                    clog::Raw("adjustments", AdjustmentsLog(list))};
  });
  Res res;
  auto p = database::GetPortal(pool, portal);
  if (!p) {
    res.Error = core::Wrap(p.error(), "failed to get portal information");
    return res;
  }
  const std::string& code = p->Currency.MnyTxt;

  // Everything that can refuse a row is looked at before the transaction
  // begins, in file order: the customer (in bulk, on the pool), then the
  // amount, then what the arrears import checks of a negative row. So an
  // invalid file is refused with nothing written, and the transaction only
  // writes.
  std::vector<Applied> applied;
  std::vector<std::string> processed;
  std::unordered_map<std::string, size_t> rounds;
  size_t max_round = 0;
  constexpr size_t kKeysPerLookup = 500;
  for (size_t from = 0; from < list.size(); from += kKeysPerLookup) {
    const size_t end = std::min(list.size(), from + kKeysPerLookup);
    std::vector<std::string> keys;
    keys.reserve(end - from);
    for (size_t i = from; i < end; ++i) keys.push_back(list[i].Account);
    auto found = database::GetCustomersByKeys(pool, portal, keys);
    for (size_t i = from; i < end; ++i) {
      const Adjustment& a = list[i];
      core::Result<database::Customer> c = core::Fail(core::NoRows());
      if (found && (*found)[i - from]) {
        c = std::move(*(*found)[i - from]);
      } else {
        c = database::GetCustomer(pool, portal, a.Account);
      }
      if (!c) {
        log.Error(
            "failed to find matching customer record",
            {clog::Str("portal", portal), clog::Str("account", a.Account), clog::Err(c.error())});
        res.Error =
            core::Wrap(c.error(), "failed to find matching customer with account additional");
        return res;
      }
      log.LogLazy(clog::Level::kDebug, "customer record",
                  [&] { return std::vector<clog::Field>{clog::Raw("customer", c->LogObject())}; });
      const currency::Money amount = currency::NewCurrency(a.Amount, code);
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
                  {clog::Str("customer", a.Account), clog::Err(blank)});
        res.Error = ArrearsError(blank);
        return res;
      }
      const size_t round = rounds[c->Account]++;
      max_round = std::max(max_round, round);
      processed.push_back("account " + a.Account +
                          (amount.IsPositive() ? " credited " : " new arrears for ") +
                          amount.Display());
      applied.push_back(
          Applied{i, amount.Amount(), c->Account, static_cast<uint32_t>(round), TakesNotices(*c)});
    }
  }
  rounds.clear();

  const std::string credit_coa = ArrearsCreditCOA(ctx, p->Portal);
  std::vector<arrears::CustomersWithArrearsSummery> summaries;
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    summaries.clear();  // a unit of work that may run again
    const std::string type = database::ArrearsTypeLookup(tx, p->Portal, credit_coa);
    // Rows go in rounds: round r holds the r-th row of each account, so each
    // notice sees its account as it stands after its own row, as when the
    // rows are settled one after the other. Most files are one round.
    for (size_t round = 0; round <= max_round && !applied.empty(); ++round) {
      std::vector<const Applied*> funds;
      arrears::PreparedImport debts;
      debts.currency = code;
      debts.type = type;
      for (const Applied& r : applied) {
        if (r.round != round) continue;
        if (r.cents > 0) {
          funds.push_back(&r);
          continue;
        }
        // The row as its one-row batch carries it: amount and paid to the cent.
        const Adjustment& a = list[r.index];
        const currency::Money paid = currency::NewCurrency(a.Paid, "");
        database::ArrearsImportRow row;
        row.Account = r.account;
        row.StartDate =
            core::FormatRFC3339In(std::chrono::floor<std::chrono::seconds>(a.StartDate), nullptr);
        row.PayPlan = a.PayPlan;
        row.Amount = currency::Money(-r.cents, code);
        row.Paid = currency::Money(paid.IsPositive() ? paid.Amount() : 0, code);
        debts.cells.push_back(a.Account);
        debts.rows.push_back(std::move(row));
      }

      // Debts: the arrears import's rows in bulk (the customers locked in
      // account order), each with its notice, in file order.
      if (!debts.rows.empty()) {
        size_t failed = 0;
        auto written = arrears::WritePreparedRows(ctx, tx, p->Portal, caller.Login,
                                                  kArrearsDebitCOA, credit_coa, debts, failed);
        if (!written) {
          if (db::LosesTransaction(written.error())) return core::Fail(written.error());
          log.Error("failed to create arrears for account adjustment",
                    {clog::Str("customer", debts.cells[failed]), clog::Err(written.error())});
          return core::Fail(ArrearsError(written.error()));
        }
        debts = arrears::PreparedImport{};
        size_t k = 0;
        for (const Applied& r : applied) {
          if (r.round != round || r.cents > 0) continue;
          auto& s = (*written)[k++];
          // A notice that would queue nothing only reads: it is left out.
          if (r.told) {
            const std::vector<arrears::CustomersWithArrearsSummery> one{s};
            if (auto st = arrears::notifyCustOfArrears(ctx, tx, p->Portal, one); !st) return st;
          }
          summaries.push_back(std::move(s));
        }
      }
      if (funds.empty()) continue;

      // Funds: the wallets locked (or made) in account order, then per chunk
      // of rows their transactions and movements, one resync per wallet and
      // the notices, in file order.
      {
        std::vector<std::string> accounts;
        accounts.reserve(funds.size());
        for (const Applied* r : funds) accounts.push_back(r->account);
        std::sort(accounts.begin(), accounts.end());
        accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
        if (auto st = database::LockOrCreateCurrencyWallets(tx, p->Portal, accounts); !st) {
          if (db::LosesTransaction(st.error())) return st;
          log.Error("failed to credit customer currency wallet", {clog::Err(st.error())});
          return core::Fail(FundError(st.error()));
        }
      }
      for (size_t from = 0; from < funds.size(); from += kFundsPerChunk) {
        const size_t n = std::min(kFundsPerChunk, funds.size() - from);
        std::vector<std::string> accounts;
        std::vector<std::string> cells;  // as written: they find the customer found before
        accounts.reserve(n);
        cells.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          accounts.push_back(funds[from + i]->account);
          cells.push_back(list[funds[from + i]->index].Account);
        }
        auto customers = database::GetCustomersByKeys(tx, p->Portal, cells);
        if (!customers && db::LosesTransaction(customers.error())) {
          return core::Fail(customers.error());
        }
        auto meters = database::GetMetersOfAccounts(tx, p->Portal, accounts);
        if (!meters && db::LosesTransaction(meters.error())) return core::Fail(meters.error());
        std::vector<database::Transaction> rows;
        std::vector<adjust::AdjustedAccount> funded;
        rows.reserve(n);
        funded.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          const Applied& r = *funds[from + i];
          const currency::Money amount(r.cents, code);
          core::Result<database::Customer> c = core::Fail(core::NoRows());
          if (customers && (*customers)[i]) {
            c = std::move(*(*customers)[i]);
          } else {
            c = database::GetCustomer(tx, p->Portal, cells[i]);
          }
          if (!c) {
            if (db::LosesTransaction(c.error())) return core::Fail(c.error());
            return core::Fail(FundError(c.error()));
          }
          const std::optional<std::vector<database::Meter>> none;
          auto m = MeterOf(ctx, tx, *c, meters ? (*meters)[i] : none);
          if (!m) return core::Fail(m.error());
          database::Transaction t = transaction::NewTransaction(p->Portal, caller.Login, c->Account,
                                                                m->LocID, m->SerialNumber, code);
          t.Type = "CREDIT";
          t.Currency = code;
          t.Status = "APPROVED";
          t.CreditCard.AuthCode = "0";
          t.Paid = amount;
          t.Amount = amount;
          t.Other = amount;
          t.Units = adjust::kAdjUnits;
          rows.push_back(std::move(t));
          funded.push_back(adjust::AdjustedAccount{std::move(*c), std::move(*m), 0, amount});
        }
        auto keys = database::InsertTransactions(tx, rows);
        if (!keys) {
          if (db::LosesTransaction(keys.error())) return core::Fail(keys.error());
          log.Error("failed to insert new transaction record",
                    {clog::Str("portal", p->Portal), clog::Err(keys.error())});
          return core::Fail(
              FundError(core::Wrap(keys.error(), "failed to add new transaction record")));
        }
        std::vector<database::WallTran> moves;
        moves.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          const adjust::AdjustedAccount& acc = funded[i];
          database::WallTran t = transaction::NewCurrencyWallTrans(p->Portal, acc.Customer.Account,
                                                                   caller.Login, "FUND", code);
          t.Amount = *acc.Curr;
          t.Transaction = (*keys)[i];
          t.Desc = caller.Login + " CREDITED " + acc.Curr->Display() + " into wallet " +
                   acc.Customer.Account;
          moves.push_back(std::move(t));
        }
        if (auto st = database::InsertNewWallTranses(tx, moves); !st) {
          if (db::LosesTransaction(st.error())) return st;
          log.Error("failed adding new currency wallet transaction record",
                    {clog::Str("portal", p->Portal), clog::Err(st.error())});
          return core::Fail(FundError(
              core::Wrap(st.error(), "failed adding new currency wallet transaction record")));
        }
        std::sort(accounts.begin(), accounts.end());
        if (auto st = database::SyncCurrencyWalletsTx(tx, p->Portal, accounts); !st) {
          if (db::LosesTransaction(st.error())) return st;
          log.Error("failed to sync currency wallet for account",
                    {clog::Str("portal", p->Portal), clog::Err(st.error())});
        }
        for (const adjust::AdjustedAccount& acc : funded) {
          // A notice that would queue nothing only reads (a units meter's
          // balance read may make its wallet, so that one always runs).
          if (!TakesNotices(acc.Customer) && acc.Meter.AMIWallet != "units") continue;
          if (auto st = adjust::NotifyCust(ctx, tx, acc); !st) return st;
        }
      }
    }
    return {};
  });
  if (!done) {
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
  if (!processed.empty()) res.Processed = std::move(processed);
  // The summaries in file order: rounds may have put them out of it.
  if (max_round > 0) {
    std::vector<size_t> order;
    for (size_t round = 0; round <= max_round; ++round) {
      for (size_t i = 0; i < applied.size(); ++i) {
        if (applied[i].round == round && applied[i].cents < 0) order.push_back(i);
      }
    }
    std::vector<std::pair<size_t, size_t>> by_file;
    for (size_t k = 0; k < order.size(); ++k) by_file.emplace_back(order[k], k);
    std::sort(by_file.begin(), by_file.end());
    std::vector<arrears::CustomersWithArrearsSummery> sorted;
    sorted.reserve(summaries.size());
    for (const auto& [file_index, k] : by_file) sorted.push_back(std::move(summaries[k]));
    summaries = std::move(sorted);
  }
  res.ArrearsData = std::move(summaries);
  return res;
}

}  // namespace adjustment
