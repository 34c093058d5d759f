// The adjustment notice: what a customer is told after a wallet adjustment.
#include <string>
#include <string_view>

#include "adjust/wallet_adj.h"
#include "clog/clog.h"
#include "core/context.h"
#include "database/babel.h"
#include "database/systemusers.h"
#include "fcm/message.h"
#include "notify/tokens.h"
#include "sms/sms.h"
#include "wallet/balance.h"

namespace adjust {
namespace {

constexpr std::string_view kUnitTemplate = "smsunitwalladj";
constexpr std::string_view kCurrencyTemplate = "smscurrwalladj";
constexpr std::string_view kPushTitle = "Account wallet balance adjusted";

}  // namespace

core::Status NotifyCust(const core::Context& ctx, db::Database& h, const AdjustedAccount& acc) {
  const auto& log = clog::From(ctx);
  const database::Customer& c = acc.Customer;
  // Inside a transaction a failure that ended it must reach the caller: what
  // follows would no longer be part of it.
  auto lost = [&h](const core::Error& e) { return h.InTx() && db::LosesTransaction(e); };

  std::string_view tpl;
  notify::Tokens t;
  t.Portal = c.Portal;
  if (acc.KWH != 0) {
    tpl = kUnitTemplate;
    t.Account = c.Account;
    t.Units = acc.KWH;
    t.Unit = acc.Meter.Units;
  }
  if (acc.Curr) {
    tpl = kCurrencyTemplate;
    t.Account = c.Account;
    t.Amount = acc.Curr->Display();
  }

  auto balance = wallet::GetCurrentBalanceByMeter(ctx, h, c, acc.Meter);
  if (!balance) {
    if (lost(balance.error())) return core::Fail(balance.error());
    log.Error("failed to get current wallet balance for account",
              {clog::Raw("account", c.LogObject()), clog::Raw("meter", acc.Meter.LogObject()),
               clog::Err(balance.error())});
  }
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
    return {};
  }
  log.LogLazy(clog::Level::kDebug, "message to send to customer", [&] {
    return std::vector<clog::Field>{
        clog::Raw("msg", msg->LogObject()), clog::Raw("cust", c.LogObject()),
        clog::Raw("user", ctx.user ? ctx.user->LogObject() : std::string("{}"))};
  });

  if (c.SMSNotify) {
    // The built-in caller has no portal: its messages belong to the customer's.
    database::SystemUser sender = ctx.user ? *ctx.user : database::SystemUser{};
    if (sender.Portal.empty()) sender.Portal = c.Portal;
    for (const std::string* num : {&c.Sms1, &c.Sms2}) {
      if (num->empty()) continue;
      database::SMS m = sms::NewSMS(h, *num, c.Account, "", msg->SMS, sender);
      auto queued = sms::SendSMS(ctx, h, c.Portal, std::move(m));
      if (!queued) {
        if (lost(queued.error())) return core::Fail(queued.error());
        log.Error("failed sending SMS message",
                  {clog::Raw("message", msg->LogObject()), clog::Err(queued.error())});
      }
    }
  }

  if (c.PhoneNotify) {
    auto title = database::BabelTrans(h, kPushTitle, c.DefaultLang);
    if (!title) {
      if (lost(title.error())) return core::Fail(title.error());
      log.Error("failed to translate FCM title", {clog::Err(title.error())});
    }
    fcm::MsgReq push;
    push.Portal = c.Portal;
    push.Account = c.Account;
    push.Title = title ? *title : std::string();
    push.Body = msg->SMS;
    auto sent = fcm::SendFCM(ctx, h, push);
    if (!sent) {
      if (lost(sent.error())) return core::Fail(sent.error());
      log.Error("failed sending FCM message",
                {clog::Raw("message", push.LogObject()), clog::Err(sent.error())});
    }
  }
  return {};
}

}  // namespace adjust
