/*
 * Works out a meter's average daily use and how many days its balance lasts at that rate.
 * GetMeterUsage fetches the meter, its customer and its balance in that order, as each step needs
 * what came before. The kind of wallet then picks the average: unit wallets add up their use,
 * currency wallets average the services of their transactions. A meter with another kind of wallet
 * gets the Usage as it was constructed, without an error.
 */
#include "meter/usage.h"

#include <cmath>

#include "clog/clog.h"
#include "core/context.h"
#include "database/customers.h"
#include "database/meters.h"
#include "database/portals.h"
#include "wallet/balance.h"

namespace meter {
namespace {

constexpr std::string_view kDailyUse =
    "SELECT SUM(amount) FROM unitwalltrans WHERE account = ? AND type = 'USE' AND units = ? AND "
    "created >= NOW() - INTERVAL ? DAY GROUP BY DAYOFMONTH(created)";
// Transactions without services are left out, so they do not pull the average down. When none
// match, AVG still gives one row, holding NULL, hence the db::OrZero in the scan.
constexpr std::string_view kAvgServices =
    "SELECT AVG(services) FROM transactions WHERE account = ? AND portal = ? AND services > 0 AND "
    "created > NOW() - INTERVAL ? DAY";

core::Result<float> getUnitWalletUsageAvg(db::Database& h, const database::Meter& m) {
  auto fail = [&](const core::Error& e) {
    return core::Fail(core::Wrap(e, "failed to get daily reads for meter " + m.SerialNumber));
  };
  auto rows = h.Query(kDailyUse, {m.Account, m.Units, readDayMin});
  if (!rows) return fail(rows.error());
  float total = 0;
  for (const auto& row : *rows) {
    double day = 0;
    if (auto st = row.Scan(db::OrZero(day)); !st) return fail(st.error());
    // The sign is dropped, so use booked as a negative amount counts the same as a positive one.
    total += static_cast<float>(std::fabs(day));
  }
  // Days without use give no row but still count in the divisor. The factor of 10 keeps one
  // decimal: were readDayMin 30, a total of 100 would give 33.3, rounded to 33, and so 3.3.
  const float scaled = total / static_cast<float>(readDayMin) * 10.0f;
  return static_cast<float>(std::round(static_cast<double>(scaled)) / 10);
}

core::Result<currency::Money> getCurrencyWalletUsageAvg(db::Database& h, const database::Meter& m) {
  auto row = h.QueryRow(kAvgServices, {m.Account, m.Portal, readDayMin});
  double avg = 0;
  core::Status st = row ? row->Scan(db::OrZero(avg)) : core::Status(core::Fail(row.error()));
  if (!st) {
    return core::Fail(
        core::Wrap(st.error(), "failed to get daily reads for meter " + m.SerialNumber));
  }
  auto portal = database::GetPortal(h, m.Portal);
  if (!portal) return core::Fail(core::Wrap(portal.error(), "failed to get portal information"));
  return currency::NewCurrency(avg, portal->Currency.MnyTxt);
}

}  // namespace

void Usage::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Field("avg_usage", AvgUsage).Field("disco_days", DiscoDays).EndObject();
}

std::string Usage::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  WriteJson(w);
  return w.Take();
}

core::Result<Usage> GetMeterUsage(const core::Context& ctx, db::Database& h,
                                  std::string_view serial) {
  const auto& log = clog::From(ctx);
  log.Debug("getting meter average usage information", {clog::StrCut("meter", serial)});
  auto m = database::GetMeter(h, serial, "");
  if (!m) {
    log.Error("failed to fetch meter", {clog::Err(m.error())});
    return core::Fail(core::Wrap(m.error(), "failed to get meter"));
  }
  auto c = database::GetCustomer(h, m->Portal, m->Account);
  if (!c) {
    log.Error("failed to get customer for meter", {clog::Err(c.error())});
    return core::Fail(core::Wrap(c.error(), "failed to get customer"));
  }
  auto bal = wallet::GetCurrentBalanceByMeter(ctx, h, *c, *m);
  if (!bal) {
    log.Error("failed fetching wallet balance information", {clog::Err(bal.error())});
    return core::Fail(core::Wrap(bal.error(), "failed to get currency balance"));
  }
  Usage u;
  if (m->AMIWallet == "units") {
    auto avg = getUnitWalletUsageAvg(h, *m);
    if (!avg) {
      log.Error("failed calculating meters average usage", {clog::Err(avg.error())});
      return core::Fail(avg.error());
    }
    u.AvgUsage = *avg;
    // Without use there is no rate to divide by, so the days stay unset. The cast drops the
    // fraction: 50 units at 3.3 a day are 15 days.
    if (*avg != 0) {
      u.DiscoDays = static_cast<int64_t>(static_cast<float>(bal->UnitWall) / *avg);
    }
  } else if (m->AMIWallet == "currency") {
    auto avg = getCurrencyWalletUsageAvg(h, *m);
    if (!avg) {
      log.Error("failed calculating meters average usage", {clog::Err(avg.error())});
      return core::Fail(avg.error());
    }
    // Amounts are taken as hundredths: 1234 is 12.34, reported as 12.3, while the days below are
    // worked out with the unrounded 12.34.
    const double a = static_cast<double>(avg->Amount()) / 100;
    u.AvgUsage = static_cast<float>(std::round(a * 10) / 10);
    if (avg->Amount() != 0) {
      // A customer without a currency balance counts as having 0, which gives 0 days.
      const double balance = bal->CurrWall ? static_cast<double>(bal->CurrWall->Amount()) / 100 : 0;
      u.DiscoDays = static_cast<int64_t>(balance / a);
    }
  }
  log.LogLazy(clog::Level::kDebug, "meter average usage information", [&] {
    return std::vector<clog::Field>{clog::Raw("wallet_balance", bal->LogObject()),
                                    clog::Raw("usage", u.LogObject())};
  });
  return u;
}

}  // namespace meter
