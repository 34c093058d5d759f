// The adjustment notice: what a customer is told after a wallet adjustment.
#include <string>
#include <string_view>

#include "adjust/wallet_adj.h"
#include "clog/clog.h"
#include "core/context.h"
#include "database/systemusers.h"
#include "notify/queue.h"
#include "notify/tokens.h"
#include "wallet/balance.h"

namespace adjust {
namespace {

constexpr std::string_view kUnitTemplate = "smsunitwalladj";
constexpr std::string_view kCurrencyTemplate = "smscurrwalladj";
constexpr std::string_view kPushTitle = "Account wallet balance adjusted";

}  // namespace

// Settle calls this once per row to be told. A currency batch passes its open transaction, so
// queued notices commit or roll back with the rows; a unit batch passes the pool after its commit.
core::Status NotifyCust(const core::Context& ctx, db::Database& h, const AdjustedAccount& acc) {
  const auto& log = clog::From(ctx);
  const database::Customer& c = acc.Customer;
  // Inside a transaction a failure of the database's (which ends it) must
  // reach the caller: what follows would no longer be part of it.
  auto lost = [&h](const core::Error& e) { return h.InTx() && db::IsDatabaseCause(e); };

  std::string_view tpl;
  notify::Tokens t;
  t.Portal = c.Portal;
  if (acc.KWH != 0) {
    tpl = kUnitTemplate;
    t.Account = c.Account;
    // Signed as AmountOf left it: a debit whose cell reads "5" arrives here as -5.
    t.Units = acc.KWH;
    t.Unit = acc.Meter.Units;
  }
  // Tested second, so a currency amount wins over the unit template when both are set.
  if (acc.Curr) {
    tpl = kCurrencyTemplate;
    t.Account = c.Account;
    t.Amount = acc.Curr->Display();
  }

  // A failed read that did not cost the transaction is only logged, and the notice goes on without
  // balance figures.
  auto balance = wallet::GetCurrentBalanceByMeter(ctx, h, c, acc.Meter);
  if (!balance) {
    if (lost(balance.error())) return core::Fail(balance.error());
    log.Error("failed to get current wallet balance for account",
              {clog::Raw("account", c.LogObject()), clog::Raw("meter", acc.Meter.LogObject()),
               clog::Err(balance.error())});
  }
  // The meter's wallet kind, not the kind of adjustment, picks the balance shown; any other value
  // leaves these tokens unset.
  if (acc.Meter.AMIWallet == "currency") {
    if (balance && balance->CurrWall) t.CurrencyAmt = balance->CurrWall->Display();
  } else if (acc.Meter.AMIWallet == "units") {
    if (balance) {
      t.UnitAmt = balance->UnitWall;
      t.EstCurrencyAmt = balance->EstAmt;
    }
  }

  auto msg = notify::FormatTokens(ctx, h, tpl, t);
  if (!msg) {
    if (lost(msg.error())) return core::Fail(msg.error());
    log.Error("failed to format wallet adjustment notice",
              {clog::Raw("message", t.LogObject()), clog::Err(msg.error())});
    // Success on purpose: a failure returned here would stop Settle and undo a whole currency
    // batch over one text.
    return {};
  }
  log.LogLazy(clog::Level::kDebug, "message to send to customer", [&] {
    return std::vector<clog::Field>{
        clog::Raw("msg", msg->LogObject()), clog::Raw("cust", c.LogObject()),
        clog::Raw("user", ctx.user ? ctx.user->LogObject() : std::string("{}"))};
  });

  return notify::QueueNotice(ctx, h, c, *msg, kPushTitle);
}

}  // namespace adjust
