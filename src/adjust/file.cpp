#include "adjust/file.h"

#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "adjust/wallet_adj.h"
#include "arrears/import.h"
#include "clog/clog.h"
#include "config/config.h"
#include "core/caller_text.h"
#include "core/context.h"
#include "core/money.h"
#include "core/strconv.h"
#include "database/customers.h"
#include "database/database.h"
#include "database/portals.h"
#include "database/systemusers.h"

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

// The error of a failed row: the context, ", " and the cause.
core::Error RowError(std::string_view context, const core::Error& cause) {
  return core::Error(cause.kind(), std::string(context) + ", " + cause.message());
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

  std::vector<std::string> processed;
  std::vector<arrears::CustomersWithArrearsSummery> summaries;
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    for (const Adjustment& a : list) {
      auto c = database::GetCustomer(pool, portal, a.Account);
      if (!c) {
        log.Error(
            "failed to find matching customer record",
            {clog::Str("portal", portal), clog::Str("account", a.Account), clog::Err(c.error())});
        return core::Fail(
            core::Wrap(c.error(), "failed to find matching customer with account additional"));
      }
      log.LogLazy(clog::Level::kDebug, "customer record",
                  [&] { return std::vector<clog::Field>{clog::Raw("customer", c->LogObject())}; });
      const currency::Money amount = currency::NewCurrency(a.Amount, code);
      log.LogLazy(clog::Level::kDebug, "adjustment amount before and after conversion", [&] {
        return std::vector<clog::Field>{clog::Num("before", a.Amount),
                                        clog::Str("after (Display)", amount.Display()),
                                        clog::Int("after (pennies)", amount.Amount())};
      });
      if (amount.IsPositive()) {
        adjust::Adjustment batch{p->Portal, caller.Login, adjust::AdjType::kFund, formatAdjRow(a)};
        auto funded = adjust::CurrencyWalletAdjTx(ctx, tx, batch);
        if (!funded) {
          log.Error("failed to credit customer currency wallet",
                    {clog::Raw("customer", c->LogObject()), clog::Err(funded.error())});
          return core::Fail(RowError("failed to credit customer currency wallet", funded.error()));
        }
        processed.push_back("account " + a.Account + " credited " + amount.Display());
      } else if (amount.IsNegative()) {
        arrears::ImportData created;
        auto st =
            arrears::ImportTx(ctx, tx, p->Portal, caller.Login, kArrearsDebitCOA,
                              ArrearsCreditCOA(ctx, p->Portal), false, formatAdjRow(a), created);
        if (!st) {
          log.Error("failed to create arrears for account adjustment",
                    {clog::Str("customer", a.Account), clog::Err(st.error())});
          return core::Fail(
              RowError("failed to create arrears for account adjustment", st.error()));
        }
        processed.push_back("account " + a.Account + " new arrears for " + amount.Display());
        for (auto& s : created.Customers) summaries.push_back(std::move(s));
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
  res.ArrearsData = std::move(summaries);
  return res;
}

}  // namespace adjustment
