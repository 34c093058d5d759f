/*
 * Builds outgoing messages, queues them and gives callers a short view of them. NewSMS fills a
 * message from database lookups without storing it, and SendSMS stores it. The id links the two:
 * NewSMS returns a blank message when it gets no id, and SendSMS refuses a message whose APIID is
 * empty. A failed customer or meter lookup does not stop NewSMS; the message then keeps the values
 * it had so far.
 */
#include "sms/sms.h"

#include <chrono>

#include "clog/clog.h"
#include "config/config.h"
#include "core/uuid.h"
#include "database/customers.h"
#include "database/meters.h"
#include "database/systemusers.h"
#include "validation/phone.h"

namespace sms {
namespace {

constexpr std::string_view kUnassigned = "unassigned";

}  // namespace

void Msg::WriteJson(core::JsonWriter& w) const {
  w.BeginObject()
      .Field("msg_uniq", MsgUniq)
      .Field("msg_id", MsgID)
      .Field("account", Account)
      .Field("serial_number", SerialNumber)
      .Field("action", Action)
      .Field("to_num", ToNum)
      .Field("from_num", FromNum)
      .EndObject();
}

std::string Msg::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  WriteJson(w);
  return w.Take();
}

Msg MsgOf(const database::SMS& m) {
  // The values are positional and several are strings, so a swapped pair would still compile; keep
  // them in the order of Msg's fields.
  return Msg{m.Uniq,  m.APIID,  m.Account, m.SerialNumber, std::string(database::String(m.Action)),
             m.ToNum, m.FromNum};
}

database::SMS NewSMS(database::Database& h, std::string_view phone_number, std::string_view account,
                     std::string_view serial_number, std::string_view msg_text,
                     const database::SystemUser& login, const access_rules::Scope& phone_scope) {
  std::string portal = login.Portal;
  std::string acct = account.empty() ? std::string(kUnassigned) : std::string(account);

  core::Result<database::Customer> customer = core::Fail(core::ErrorKind::kNoRows, "");
  // An empty account and the literal "unassigned" both lead here and search by phone, inside the
  // scope's portal when it has one. A named account is looked up in the login's portal instead,
  // and phone_scope plays no part.
  if (acct == kUnassigned) {
    customer = phone_scope.portal
                   ? database::GetCustomerByPhoneInPortal(h, *phone_scope.portal, phone_number)
                   : database::GetCustomerByPhone(h, phone_number);
  } else {
    customer = database::GetCustomer(h, portal, acct);
  }
  std::string serial(serial_number);
  // Without a customer the login's portal stays, and an account given as empty is stored as
  // "unassigned".
  if (customer) {
    portal = customer->Portal;
    acct = customer->Account;
    // A serial number from the caller wins over the customer's meter; if the meter lookup fails
    // too, it stays empty.
    if (serial.empty()) {
      auto meter = database::GetMeterOfCustomer(h, *customer);
      if (meter) serial = meter->SerialNumber;
    }
  }

  database::SMS m;
  m.APIID = core::NewUUID();
  if (m.APIID.empty()) return database::SMS{};
  m.Portal = std::move(portal);
  m.Account = std::move(acct);
  m.SerialNumber = std::move(serial);
  m.Action = database::SMSAction::kSend;
  m.ToNum = std::string(phone_number);
  m.Created = std::chrono::system_clock::now();
  m.Reply = std::string(msg_text);
  m.Login = login.Login;
  m.Type = "notify";
  return m;
}

database::SMS NewSMS(database::Database& h, std::string_view phone_number, std::string_view account,
                     std::string_view serial_number, std::string_view msg_text,
                     const database::SystemUser& login) {
  return NewSMS(h, phone_number, account, serial_number, msg_text, login,
                access_rules::ScopeOf(login));
}

core::Result<Msg> SendSMS(const core::Context& ctx, database::Database& h, std::string_view portal,
                          database::SMS message) {
  const clog::Logger& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("SMS to send", {clog::Raw("message", message.LogObject())});
  }
  if (message.APIID.empty()) {
    return core::Fail(core::ErrorKind::kInvalid, "failed to queue SMS message: message has no id");
  }
  const config::Config& cfg = config::FromContext(ctx);
  // A sender already on the message wins; the default comes from the settings of the portal
  // argument, not of message.Portal.
  if (message.FromNum.empty()) {
    auto it = cfg.Coms.SMS.find(std::string(portal));
    if (it != cfg.Coms.SMS.end() && !it->second.From.empty()) message.FromNum = it->second.From;
  }
  if (auto st = database::InsertSMS(h, message); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to queue SMS message"));
  }
  // Built after InsertSMS, which fills in Uniq, so that the Msg carries the number of the new row.
  return MsgOf(message);
}

core::Result<std::string> ValidatePhoneNumber(const core::Context& ctx, std::string_view portal,
                                              std::string_view num) {
  auto digits = validation::ValidatePhoneNum(ctx, portal, num);
  if (!digits) {
    clog::From(ctx).Error("failed to validate the given phone number",
                          {clog::StrCut("number", num), clog::Err(digits.error())});
    return core::Fail(core::Wrap(digits.error(), "failed to validate given phone number"));
  }
  return digits;
}

}  // namespace sms
