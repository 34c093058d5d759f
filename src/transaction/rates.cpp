/*
 * Derives what an account last paid per kWh and turns a quantity of units into money at that
 * price. GetCurrencyValueForUnits takes the currency from the portal, then asks GetPricePerUnit,
 * which finds the latest qualifying purchase, loads its row and divides its tier amounts by its
 * energy. Nothing is kept between calls, so each one reads the database again.
 */
#include "transaction/rates.h"

#include <cmath>

#include "clog/clog.h"
#include "core/context.h"
#include "database/customers.h"
#include "database/portals.h"
#include "database/transactions.h"

namespace utility {
namespace {

// Counter-rows written by a reversal drop out through their type and their negated wh. A row with
// a NULL status or substatus drops out too, since <> on NULL is not true.
constexpr std::string_view kLastPurchase =
    "SELECT MAX(uniq) FROM transactions WHERE portal = ? AND account = ? AND "
    "(type LIKE 'cash%' OR type = 'wallet') AND status <> 'REVERSAL' AND substatus <> 'REVERSED' "
    "AND wh > 0";

}  // namespace

// Scales up, rounds to a whole number and scales back: 3.33333 with 4 decimals becomes 33333 and
// then 3.3333.
double RoundTo(double x, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

core::Result<double> GetPricePerUnit(const core::Context& ctx, db::Database& h,
                                     std::string_view portal, std::string_view account) {
  const auto& log = clog::From(ctx);
  log.Debug("calculating unit cost for kWh for account",
            {clog::StrCut("portal", portal), clog::StrCut("account", account)});
  auto row = h.QueryRow(kLastPurchase, {portal, account});
  std::optional<int64_t> uniq;
  core::Status scanned = row ? row->Scan(uniq) : core::Status(core::Fail(row.error()));
  if (!scanned) {
    log.Error("failed to fetch ID of last transaction for account", {clog::Err(scanned.error())});
    return core::Fail(core::Wrap(scanned.error(), "failed to get trancation information"));
  }
  // MAX without GROUP BY yields one row even when nothing matches, holding NULL, so an empty uniq
  // means no purchase, not a failed query.
  if (!uniq) return 0.0;
  log.Debug("most recent transaction found", {clog::Int("uniq", *uniq)});
  auto t = database::GetTransaction(h, *uniq);
  if (!t) {
    log.Error("failed to fetch customer transaction", {clog::Err(t.error())});
    return core::Fail(core::Wrap(t.error(), "failed to get trancation information"));
  }
  log.LogLazy(clog::Level::kDebug, "trancation details",
              [&t] { return std::vector<clog::Field>{clog::Raw("transaction", t->LogObject())}; });
  // The tier amounts carry the portal's currency as the row is read; the
  // total is counted in that same currency so the sum is always defined.
  int64_t services = 0;
  // Starting from the row's own currency gives the total a code even when no tier has an amount.
  std::string code = t->Currency;
  for (const auto& bt : t->BTs) {
    if (!bt.Amt) continue;
    services += bt.Amt->Amount();
    code = bt.Amt->Currency();
  }
  const currency::Money total(services, code);
  log.Debug("amount paid towards services", {clog::Str("services", total.Display())});
  const double kwh = RoundTo(static_cast<double>(t->Wh) / 1000.0, 2);
  log.Debug("purchased kWh", {clog::Num("kWh", kwh)});
  if (kwh == 0) return 0.0;  // below 5 Wh: no price rather than a division by zero
  // Amounts count hundredths, hence the 100: services of 1000 over 3000 Wh is 10.00 / 3.00,
  // returned as 3.3333.
  const double price = static_cast<double>(services) / 100.0 / kwh;
  log.Debug("calculated price/unit", {clog::Str("applied_to_services", total.Display()),
                                      clog::Num("purchased_kWh", kwh), clog::Num("price", price)});
  return RoundTo(price, 4);
}

ValueResult GetCurrencyValueForUnits(const core::Context& ctx, db::Database& h,
                                     const database::Customer& c, double units) {
  const auto& log = clog::From(ctx);
  log.Debug("calculating currency value for Units", {clog::Num("units", units)});
  auto portal = database::GetPortal(h, c.Portal);
  if (!portal) {
    log.Error("failed to lookup portal information", {clog::Err(portal.error())});
    return {currency::Money(0, ""),
            core::Fail(core::Wrap(portal.error(), "failed to lookup portal information"))};
  }
  const std::string& code = portal->Currency.MnyTxt;
  if (units == 0) return {currency::Money(0, code), {}};
  auto price = GetPricePerUnit(ctx, h, c.Portal, c.Account);
  if (!price) {
    log.Error("failed to get price/Unit", {clog::Err(price.error())});
    return {currency::Money(0, code), core::Fail(price.error())};
  }
  // The price is already rounded here, so 3 units at 3.3333 make 9.9999, which becomes 10.00. A
  // price of 0 values any quantity at 0 without an error.
  return {currency::NewCurrency(units * *price, code), {}};
}

}  // namespace utility
