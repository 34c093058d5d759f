/*
 * Hands one formatted text to the SMS and push senders, as the customer's settings ask. The
 * channels are independent: a failure in one is logged and the next is still tried, unless it cost
 * the caller its open transaction, which ends the work at once.
 */
#include "notify/queue.h"

#include <string>
#include <utility>

#include "clog/clog.h"
#include "database/babel.h"
#include "database/customers.h"
#include "database/systemusers.h"
#include "fcm/message.h"
#include "sms/sms.h"

namespace notify {

core::Status QueueNotice(const core::Context& ctx, db::Database& h, const database::Customer& c,
                         const Msg& msg, std::string_view push_title) {
  const auto& log = clog::From(ctx);
  // Such an error has to reach the caller, who would otherwise carry on as if the earlier writes
  // of the transaction still stood. Outside a transaction this is false for every error.
  auto lost = [&h](const core::Error& e) { return h.InTx() && db::LosesTransaction(e); };
  if (c.SMSNotify) {
    // Works on a copy, so filling in the portal leaves the user in ctx unchanged.
    database::SystemUser sender = ctx.user ? *ctx.user : database::SystemUser{};
    if (sender.Portal.empty()) sender.Portal = c.Portal;
    for (const std::string* num : {&c.Sms1, &c.Sms2}) {
      if (num->empty()) continue;
      database::SMS m = sms::NewSMS(h, *num, c.Account, "", msg.SMS, sender);
      auto queued = sms::SendSMS(ctx, h, c.Portal, std::move(m));
      if (!queued) {
        if (lost(queued.error())) return core::Fail(queued.error());
        log.Error("failed sending SMS message",
                  {clog::Raw("message", msg.LogObject()), clog::Err(queued.error())});
      }
    }
  }
  if (c.PhoneNotify) {
    auto title = database::BabelTrans(h, push_title, c.DefaultLang);
    if (!title) {
      if (lost(title.error())) return core::Fail(title.error());
      log.Error("failed to translate FCM title", {clog::Err(title.error())});
    }
    fcm::MsgReq push;
    push.Portal = c.Portal;
    push.Account = c.Account;
    push.Title = title ? *title : std::string();
    push.Body = msg.SMS;
    auto sent = fcm::SendFCM(ctx, h, push);
    if (!sent) {
      if (lost(sent.error())) return core::Fail(sent.error());
      log.Error("failed sending FCM message",
                {clog::Raw("message", push.LogObject()), clog::Err(sent.error())});
    }
  }
  return {};
}

}  // namespace notify
