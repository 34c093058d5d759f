/*
 * Finds the wallet balance behind a meter and writes it as JSON or log text. GetWalletBal looks up
 * the customer and the meter, then BalanceOf picks the currency or the unit wallet by the meter's
 * AMIWallet and fills a WalletBalance through FromWallet or FromUnitWallet. An optional end time
 * switches both kinds to their "UntilDate" reads. Listing a portal's positive currency wallets is
 * a separate path, offered as a whole list or row by row through a callback.
 */
#include "wallet/balance.h"

#include <utility>

#include "clog/clog.h"
#include "config/config.h"
#include "core/context.h"
#include "database/customers.h"
#include "database/meters.h"
#include "database/unitwallet.h"
#include "database/wallet.h"
#include "transaction/rates.h"
#include "wallet/meter_balance.h"

namespace wallet {
namespace {

constexpr std::string_view kEstimateFlag = "estimate-kwh-value";

// The money estimate of a unit balance, as display text when not zero. A
// failed estimate is a warning, unless the database failed the read: no
// estimate then stands in for the one it could not give.
core::Result<std::string> Estimate(const core::Context& ctx, db::Database& h,
                                   const database::Customer& c, const std::string& wallet_log,
                                   double units) {
  const auto& log = clog::From(ctx);
  // The return value carries a status and a value side by side, so after a failure that the
  // database did not cause the code goes on with the value that came along.
  auto value = utility::GetCurrencyValueForUnits(ctx, h, c, units);
  if (!value.status) {
    log.Warn("failed to estimate currency value of unit wallet",
             {clog::Raw("wallet", wallet_log), clog::Err(value.status.error())});
    if (db::IsDatabaseCause(value.status.error())) {
      return core::Fail(
          core::Wrap(value.status.error(), "failed to estimate currency value of unit wallet"));
    }
  }
  log.Debug("GetCurrencyValueForUnits returned", {clog::Str("value", value.value.Display())});
  // Zero becomes empty text, which WriteJson takes as "no estimate" and leaves out.
  return value.value.IsZero() ? std::string() : value.value.Display();
}

}  // namespace

// A context without a configuration counts as estimates off, so the pointer is tested before it is
// used.
bool EstimatesOn(const core::Context& ctx, std::string_view portal) {
  return ctx.config && config::InLogicArray(*ctx.config, portal, kEstimateFlag);
}

WalletBalance FromWallet(const core::Context& ctx, const database::Wallet& w) {
  // The level is tested first so that the wallet's log text is not built when debug logging is
  // off.
  if (const auto& log = clog::From(ctx); log.Enabled(clog::Level::kDebug)) {
    log.Debug("GetCurrencyWalletOfCustomer return", {clog::Raw("wallet", w.LogObject())});
  }
  WalletBalance out;
  out.CurrWall = w.Balance;
  return out;
}

// Fills the unit side of the result and, where the portal has estimates on, a money estimate. The
// call fails just when Estimate does, that is on a database failure; other estimate failures leave
// the balance usable.
core::Result<WalletBalance> FromUnitWallet(const core::Context& ctx, db::Database& h,
                                           const database::Customer& c,
                                           const database::UnitWallet& w, bool as_of) {
  if (const auto& log = clog::From(ctx); log.Enabled(clog::Level::kDebug)) {
    log.Debug("GetUnitWalletOfCustomer returned", {clog::Raw("wallet", w.LogObject())});
  }
  WalletBalance out;
  // Only a dated balance is rounded, and the estimate below still uses the full figure: 12.3456
  // units as of a date are shown as 12.35, but valued as 12.3456.
  out.UnitWall = as_of ? utility::RoundTo(w.Balance, 2) : w.Balance;
  out.Units = w.Units;
  if (EstimatesOn(ctx, c.Portal)) {
    auto estimate = Estimate(ctx, h, c, w.LogObject(), w.Balance);
    if (!estimate) return core::Fail(estimate.error());
    out.EstAmt = std::move(*estimate);
  }
  return out;
}

// Common path of the current and the dated balance: no end means the wallet as it is now. An
// AMIWallet that is neither "currency" nor "units" is not an error and gives an empty balance,
// which WriteJson writes as an empty object.
core::Result<WalletBalance> BalanceOf(const core::Context& ctx, db::Database& h,
                                      const database::Customer& c, const database::Meter& m,
                                      std::optional<core::TimePoint> end) {
  const auto& log = clog::From(ctx);
  WalletBalance out;
  if (m.AMIWallet == "currency") {
    auto w = end ? database::GetCurrencyWalletOfCustomerUntilDate(h, c, *end)
                 : database::GetCurrencyWalletOfCustomer(h, c);
    if (!w) {
      log.Error("failed to get customer currency wallet",
                {clog::Raw("customer", c.LogObject()), clog::Err(w.error())});
      return core::Fail(core::Wrap(w.error(), end ? "failed to get currency wallet for customer"
                                                  : "failed to get currency wallet information"));
    }
    return FromWallet(ctx, *w);
  }
  if (m.AMIWallet == "units") {
    // The dated read takes the whole meter, the current one just its unit name.
    auto w = end ? database::GetUnitWalletOfCustomerUntilDate(h, c, m, *end)
                 : database::GetUnitWalletOfCustomer(h, c, m.Units);
    if (!w) {
      log.Error("failed to get customer unit wallet",
                {clog::Raw("customer", c.LogObject()), clog::Err(w.error())});
      if (end) {
        // Built by hand instead of with Wrap: the cause's message follows directly after the
        // words, and its kind is kept so that callers can still tell the errors apart.
        return core::Fail(core::Error(
            w.error().kind(), "failed to get unit wallet for customer " + w.error().message()));
      }
      return core::Fail(core::Wrap(w.error(), "failed to get unit wallet information"));
    }
    return FromUnitWallet(ctx, h, c, *w, end.has_value());
  }
  return out;
}

// Turns the zero time, which stands for "no date given", into an empty optional, the form
// BalanceOf expects for a current balance.
std::optional<core::TimePoint> EndOf(core::TimePoint end) {
  if (core::IsZeroTime(end)) return std::nullopt;
  return end;
}

// Empty parts are left out. A unit wallet at 0 therefore shows its units without a unit_balance
// key, while a currency wallet is written whenever it is set, even at zero.
void WalletBalance::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  if (CurrWall) {
    w.Key("currency_balance");
    CurrWall->WriteJson(w);
  }
  if (UnitWall != 0) w.Field("unit_balance", UnitWall);
  if (!Units.empty()) w.Field("units", Units);
  if (!EstAmt.empty()) w.Field("est_amt", EstAmt);
  w.EndObject();
}

// Unlike WriteJson, the unit fields are written even when zero or empty, and the currency balance
// is reduced to its display text.
std::string WalletBalance::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject();
  if (CurrWall) w.Field("currency_balance", CurrWall->Display());
  w.Field("unit_balance", UnitWall).Field("units", Units).Field("est_amt", EstAmt).EndObject();
  return w.Take();
}

void Balance::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  if (!Account.empty()) w.Field("account", Account);
  if (!Meter.empty()) {
    w.Key("meter").BeginObject();
    for (const auto& [serial, b] : Meter) {
      w.Key(serial);
      b.WriteJson(w);
    }
    w.EndObject();
  }
  w.EndObject();
}

std::string Balance::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject().Field("account", Account);
  if (Error) w.Field("error", Error->message());
  if (!Meter.empty()) {
    // An account's meters: their count and the first of them.
    w.Field("meter_count", static_cast<int64_t>(Meter.size())).Key("meter").BeginObject();
    size_t listed = 0;
    for (const auto& [serial, b] : Meter) {
      // The count is compared before it is raised, so kListHead meters are written in full before
      // the loop stops; meter_count above still gives the true total.
      if (listed++ == clog::kListHead) break;
      // The inner LogObject is finished JSON, so it goes in raw; as a string field it would be
      // quoted and escaped.
      w.Key(clog::AtMost(serial, clog::kCutText)).Raw(b.LogObject());
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

// An empty list is written as null, not as an empty array, so readers of the output must accept
// both forms.
void WriteBalances(core::JsonWriter& w, const Balances& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& b : list) b.WriteJson(w);
  w.EndArray();
}

// Here an empty list drops the "wallets" key altogether, in contrast to the null of WriteBalances,
// and a zero import count is dropped as well.
void Data::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  if (Imported != 0) w.Field("imported", Imported);
  if (!Wallets.empty()) {
    w.Key("wallets").BeginArray();
    for (const auto& e : Wallets) {
      w.BeginObject();
      if (!e.Account.empty()) w.Field("account", e.Account);
      if (!e.Balance.empty()) w.Field("balance", e.Balance);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

core::Result<WalletBalance> GetCurrentBalanceByMeter(const core::Context& ctx, db::Database& h,
                                                     const database::Customer& c,
                                                     const database::Meter& m) {
  return BalanceOf(ctx, h, c, m, std::nullopt);
}

// Passes end on as it stands. A zero time is treated as a real date here, whereas GetWalletBal
// first sends it through EndOf.
core::Result<WalletBalance> getBalaceByMeterToDate(const core::Context& ctx, db::Database& h,
                                                   const database::Customer& c,
                                                   const database::Meter& m, core::TimePoint end) {
  return BalanceOf(ctx, h, c, m, end);
}

// Gives the balance of one meter of one account, current when end is the zero time. The first
// failed lookup ends the call with an error, so a returned Balance has exactly one meter entry.
core::Result<Balance> GetWalletBal(const core::Context& ctx, db::Database& h,
                                   std::string_view portal, std::string_view account,
                                   std::string_view meter, core::TimePoint end) {
  const auto& log = clog::From(ctx);
  auto c = database::GetCustomer(h, portal, account);
  if (!c) {
    log.Error(
        "failed looking up customer details",
        {clog::StrCut("portal", portal), clog::StrCut("account", account), clog::Err(c.error())});
    return core::Fail(core::Wrap(c.error(), "failed looking up customer information"));
  }
  Balance out;
  out.Account = c->Account;
  auto m = database::GetMeter(h, meter, meter, portal);
  if (!m) {
    log.Error("failed looking up meter details",
              {clog::StrCut("meter", meter), clog::Err(m.error())});
    return core::Fail(core::Wrap(m.error(), "failed looking up meter information"));
  }
  auto b = BalanceOf(ctx, h, *c, *m, EndOf(end));
  if (!b) return core::Fail(b.error());
  // The key is the serial number of the meter found, not the text the caller passed in; the
  // account above is likewise taken from the customer record.
  out.Meter[m->SerialNumber] = *b;
  return out;
}

core::Result<Data> AccountsWithPositveWallets(const core::Context& ctx, db::Database& h,
                                              std::string_view portal) {
  const auto& log = clog::From(ctx);
  log.Info("getting list of accounts with positive wallet balance",
           {clog::StrCut("portal", portal)});
  auto wallets = database::GetPositiveCurrencyWallets(h, portal);
  if (!wallets) {
    log.Error("failed fetching wallet information from the DB", {clog::Err(wallets.error())});
    return core::Fail(core::Wrap(wallets.error(), "failed getting wallet information"));
  }
  Data out;
  out.Wallets.reserve(wallets->size());
  for (const auto& w : *wallets) out.Wallets.push_back({w.Wallet, w.Balance.Display()});
  return out;
}

// Row-by-row form of the list above, which avoids holding all entries in memory. The same entry
// object is refilled for each row, so a callback must copy whatever it wants to keep after it
// returns.
core::Status AccountsWithPositveWalletsEach(
    const core::Context& ctx, db::Database& h, std::string_view portal,
    const std::function<core::Status(const WalletEntry&)>& each) {
  const auto& log = clog::From(ctx);
  log.Info("getting list of accounts with positive wallet balance",
           {clog::StrCut("portal", portal)});
  bool passed = false;  // each failed: its failure goes back unchanged
  WalletEntry entry;
  auto st =
      database::ForEachPositiveCurrencyWallet(h, portal, [&](database::Wallet& w) -> core::Status {
        entry.Account = std::move(w.Wallet);
        entry.Balance = w.Balance.Display();
        auto done = each(entry);
        // Marks the failure as the callback's own. Without the mark it would be logged and wrapped
        // below as a failed database read.
        if (!done) passed = true;
        return done;
      });
  if (!st && !passed) {
    log.Error("failed fetching wallet information from the DB", {clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed getting wallet information"));
  }
  // Reached on success or when the callback failed; in the second case the caller gets back the
  // status its own callback returned.
  return st;
}

}  // namespace wallet
