/*
 * Compares the unit balance that a meter reports with the unit wallet of its account and sends the
 * difference to the meter. ReconcileBalance walks the reported entries, finds each meter row,
 * drops meters of another communication type or outside the caller's portals, fills in a missing
 * portal or account and passes the entry to processBalences. There the customer, a meter of the
 * customer, the wallet and the unbilled usage are read in that order, because each read takes
 * something from the one before it. UnitBalance::Compare gives the delta, and zero sends nothing.
 * No failure is returned to the caller, so the log is the only trace of a skipped entry.
 */
#include "customer/reconcile.h"

#include <cmath>
#include <exception>

#include "access/access.h"
#include "clog/clog.h"
#include "connector/ami/commands.h"
#include "core/context.h"
#include "core/json_writer.h"
#include "database/customers.h"
#include "database/meterreads.h"
#include "database/systemusers.h"
#include "database/unitwallet.h"
#include "meter/ami.h"

namespace customer {
namespace {

// Entries of a reconciliation in its info line at most.
constexpr size_t kLoggedBalances = 10;

// Shared by the log form of one entry and of a list, so both keep the same four keys in the same
// order.
void WriteUnitBalance(core::JsonWriter& w, const UnitBalance& b) {
  w.BeginObject();
  w.Field("portal", b.Portal);
  w.Field("account", b.Account);
  w.Field("serial_number", b.SerialNumber);
  w.Field("balance", b.Balance);
  w.EndObject();
}

// The portals the caller of the context may act on; no caller: none.
access_rules::Scope CallerScope(const core::Context& ctx) {
  // ctx.user is dereferenced on the next line, so the case without a user has to leave here; it
  // gets the scope of an empty user record.
  if (!ctx.user) return access_rules::ScopeOf(database::SystemUser{});
  return access_rules::ScopeOf(*ctx.user);
}

}  // namespace

// Example: -2.0625 times 1000 is -2062.5, which std::round takes away from zero to -2063, giving
// -2.063.
double RoundThousandths(double v) { return std::round(v * 1000) / 1000; }

float UnitBalance::Compare(const UnitBalance& other) const {
  // The difference is taken in float before it is widened for the rounding. 1.0004 less 1.0 is
  // about 0.0004, which rounds to 0, so a gap below half a thousandth counts as no difference.
  const float diff = Balance - other.Balance;
  return static_cast<float>(RoundThousandths(static_cast<double>(diff)));
}

std::string UnitBalance::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  WriteUnitBalance(w, *this);
  return w.Take();
}

std::string UnitBalancesLog(const UnitBalances& list) {
  core::JsonWriter w;
  w.BeginArray();
  for (const auto& b : list) WriteUnitBalance(w, b);
  w.EndArray();
  return w.Take();
}

void ReconcileBalance(const core::Context& ctx, db::Database& h, const UnitBalances& list,
                      std::stop_token stop) {
  const auto& log = clog::From(ctx);
  // The list is the request's file: its size and first entries only.
  log.LogLazy(
      clog::Level::kInfo, "comparing unit wallet balances for the following account/meters", [&] {
        return std::vector<clog::Field>{
            clog::Int("unit_balances_count", static_cast<int64_t>(list.size())),
            clog::Raw("unit_balances", clog::JsonHead(list.size(), kLoggedBalances, [&](size_t i) {
                        return list[i].LogObject();
                      }))};
      });
  // Worked out once before the loop, since the caller is the same for every entry.
  const access_rules::Scope scope = CallerScope(ctx);
  for (size_t i = 0; i < list.size(); ++i) {
    // Checked before entry i starts, so entry i itself counts as left: with 5 entries and a stop
    // seen at i = 2, entries_left is 3.
    if (stop.stop_requested()) {
      log.Warn("unit wallet comparison stopped",
               {clog::Int("entries_left", static_cast<int64_t>(list.size() - i))});
      return;
    }
    // A copy, because the portal and account may be filled in below while the list is const.
    UnitBalance entry = list[i];
    // A fault of one entry never ends the run: it is logged and the next runs.
    try {
      // An empty portal is passed as no portal at all, not as a portal with an empty name.
      auto m = database::GetMeter(
          h, entry.SerialNumber, "",
          entry.Portal.empty() ? std::nullopt : std::optional<std::string_view>(entry.Portal));
      if (!m) {
        log.Error("failed looking up meter information",
                  {clog::StrCut("meter", entry.SerialNumber), clog::Err(m.error())});
        continue;
      }
      if (m->Com != kMeterLevelPrepaidCom) {
        log.Warn("meter com-type does not support meter level pre-paid, skipping",
                 {clog::Raw("meter", m->LogObject())});
        continue;
      }
      // The test uses the portal of the meter row that was found, not the one in the entry, which
      // comes from the request and may be empty.
      if (!scope.Allows(m->Portal)) {
        log.Error(
            "meter is not on a portal of the caller, skipping",
            {clog::Raw("account_balance", entry.LogObject()), clog::StrCut("login", ctx.login)});
        continue;
      }
      // If either field is missing both are replaced, so the portal and the account always come
      // from the same source.
      if (entry.Portal.empty() || entry.Account.empty()) {
        auto links = database::GetAccountLocIDFromMeter(h, entry.SerialNumber);
        if (!links) {
          log.Error("failed lookup up information on meter for unit wallet comparison",
                    {clog::Raw("account_balance", entry.LogObject()), clog::Err(links.error())});
          continue;
        }
        entry.Portal = links->Portal;
        entry.Account = links->Account;
      }
      processBalences(ctx, h, entry, *m);
    } catch (const std::exception& e) {
      log.Error("failed to compare unit wallet balance",
                {clog::Raw("account_balance", entry.LogObject()), clog::Err(e.what())});
    }
  }
}

void processBalences(const core::Context& ctx, db::Database& h, const UnitBalance& entry,
                     const database::Meter& meter) {
  const auto& log = clog::From(ctx);
  log.LogLazy(clog::Level::kDebug, "currently processing record", [&entry] {
    return std::vector<clog::Field>{clog::Raw("unit_balance", entry.LogObject())};
  });
  auto c = database::GetCustomer(h, entry.Portal, entry.Account);
  if (!c) {
    log.Error("failed to lookup customer account", {clog::Err(c.error())});
    return;
  }
  // Credit goes only to a meter that the account found carries.
  if (meter.Portal != c->Portal || meter.Account != c->Account) {
    log.Error("meter is not on the given customer account, skipping",
              {clog::Raw("unit_balance", entry.LogObject()), clog::StrCut("portal", c->Portal),
               clog::StrCut("account", c->Account), clog::StrCut("meter_portal", meter.Portal),
               clog::StrCut("meter_account", meter.Account)});
    return;
  }
  // This lookup goes by customer, so the meter need not be the one of the entry. Only its Units
  // value is used, as an argument of the wallet lookup.
  auto first = database::GetMeterOfCustomer(h, *c);
  if (!first) {
    log.Error("falide to lookup meter of customer", {clog::Err(first.error())});
    return;
  }
  auto wallet = database::GetUnitWalletOfCustomer(h, *c, first->Units);
  if (!wallet) {
    log.Error("failed to lookup account unit wallet details", {clog::Err(wallet.error())});
    return;
  }
  // A usage that cannot be read is no usage of 0: the entry is skipped.
  auto unbilled = database::GetUnbilledUsage(h, entry.SerialNumber, wallet->Account);
  if (!unbilled) {
    log.Error("failed to fetch any unbilled usage on meter",
              {clog::StrCut("meter", entry.SerialNumber), clog::Err(unbilled.error())});
    return;
  }
  const double usage = *unbilled;
  UnitBalance account_side;
  account_side.Portal = wallet->Portal;
  account_side.Account = wallet->Account;
  account_side.SerialNumber = entry.SerialNumber;
  // The account side is the wallet less the usage not billed yet, rounded in double before it is
  // narrowed to float. Example: a wallet of 50 with 7.5 unbilled gives 42.5; a meter reporting 40
  // then has a delta of 2.5, and one reporting 45 a delta of -2.5.
  account_side.Balance = static_cast<float>(RoundThousandths(wallet->Balance - usage));
  const float delta = account_side.Compare(entry);
  log.LogLazy(clog::Level::kDebug, "meter has a delta from account balance", [&] {
    return std::vector<clog::Field>{clog::Raw("vantu", account_side.LogObject()),
                                    clog::Raw("meter", entry.LogObject()),
                                    clog::Raw("delta", core::JsonWriter::FormatFloat(delta))};
  });
  // Comparing a float with 0 is exact enough here because Compare has already rounded to
  // thousandths. Without this exit a meter that agrees with its account would still be sent a
  // command.
  if (delta == 0) return;
  ami::Req req;
  // The command goes out under the portal of the wallet row, not the text of the entry.
  req.Portal = wallet->Portal;
  req.Action = ami::AMIcmd(ami::kAddUnits);
  req.SerialNumbers = {entry.SerialNumber};
  req.Units = delta;
  // The answer's counts are not read; a command that could not be recorded
  // sent nothing and is only logged.
  auto sent = meter::SendUnits(ctx, h.pool(), access_rules::kSystemLogin, req);
  if (!sent) {
    log.Error("failed to send the unit difference to the meter",
              {clog::Raw("unit_balance", entry.LogObject()), clog::Err(sent.error())});
  }
}

}  // namespace customer
