// The outgoing SMS queue: building a message and queuing it. Nothing is sent
// on the caller's thread; the SMS task delivers queued rows later.
#pragma once

#include <string>
#include <string_view>

#include "access/access.h"
#include "core/context.h"
#include "core/json_writer.h"
#include "database/sms.h"

namespace database {
struct SystemUser;
}

namespace sms {

// The answer about one queued or delivered message. Every key is always written.
struct Msg {
  int64_t MsgUniq = 0;
  std::string MsgID;
  std::string Account;
  std::string SerialNumber;
  std::string Action;
  std::string ToNum;
  std::string FromNum;

  // {"msg_uniq","msg_id","account","serial_number","action","to_num","from_num"}
  void WriteJson(core::JsonWriter& w) const;
  std::string LogObject() const;
};

Msg MsgOf(const database::SMS& m);

// Builds a message for phone_number from login (the acting user): the portal
// and account become those of the customer found by the account (or contract)
// within the user's portal, or, with no account, by the phone number among
// the customers that phone_scope allows; an empty serial number takes the
// customer's first meter. Stores nothing. The empty record (Uniq 0, empty
// APIID) when no message id can be made.
database::SMS NewSMS(database::Database& h, std::string_view phone_number, std::string_view account,
                     std::string_view serial_number, std::string_view msg_text,
                     const database::SystemUser& login, const access_rules::Scope& phone_scope);
// The same with the phone lookup scoped to what login may touch.
database::SMS NewSMS(database::Database& h, std::string_view phone_number, std::string_view account,
                     std::string_view serial_number, std::string_view msg_text,
                     const database::SystemUser& login);

// Queues the message as a "SEND" row (an empty FromNum takes the portal's
// `from`). Errors: "failed to queue SMS message: %w" around the insert's; a
// record that NewSMS could not build (no APIID) is refused with
// "failed to queue SMS message: message has no id" and nothing is stored.
[[nodiscard]] core::Result<Msg> SendSMS(const core::Context& ctx, database::Database& h,
                                        std::string_view portal, database::SMS message);

// The digits-only form of num when one of the portal's region codes accepts
// it. Error: "failed to validate given phone number: %w" around the check's.
[[nodiscard]] core::Result<std::string> ValidatePhoneNumber(const core::Context& ctx,
                                                            std::string_view portal,
                                                            std::string_view num);

}  // namespace sms
