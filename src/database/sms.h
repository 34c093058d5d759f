// Table sms: the outgoing text-message queue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/time.h"
#include "database/claims.h"
#include "database/database.h"

namespace database {

// The status of a queued message, stored as its word.
enum class SMSAction : int {
  kSend = 0,
  kIn = 1,
  kSending = 2,
  kSent = 3,
  kError = 4,
  kErrorWithRetry = 5,
  kInvalid = 6,
  kUnknown = 7,
};

// "SEND", "IN", "SENDING", "SENT", "ERROR", "ERRORWITHRETRY", "INVALID", "UNKNOWN".
std::string_view String(SMSAction a);
// The status whose word equals text exactly; "UNKNOWN" for any other text.
SMSAction ParseSMSAction(std::string_view text);

// One message, one row of sms. Uniq 0 means "no message".
struct SMS {
  int64_t Uniq = 0;
  std::string Portal;
  std::string Account;
  std::string SerialNumber;
  SMSAction Action = SMSAction::kSend;
  std::string APIID;
  std::string FromNum;
  std::string ToNum;
  core::TimePoint Created = core::kZeroTime;
  std::string MomsGID;
  std::string Text;
  std::string Reply;
  std::string Transaction;
  std::string Login;
  std::string Coupon;
  std::string Type;
  core::TimePoint LastMod = core::kZeroTime;
  int8_t ErrorCount = 0;

  // Every field, in field order, under the keys "uniq", "portal", "account",
  // "serial number", "action" (the word), "api id", ... "error count".
  std::string LogObject() const;
};

// Inserts the 13 columns of a queued message and sets m.Uniq.
// Error: "failed to add new SMS record: %w".
[[nodiscard]] core::Status InsertSMS(Database& h, SMS& m);

// One due row of the portal ("SEND", or "ERRORWITHRETRY" whose lastmod lies
// more than retry minutes before now), or the empty record (Uniq 0) when none
// is due. The portal column is not read (Portal stays empty); a NULL created
// or lastmod reads as now. Error: "failed to get queued SMS messages: %w".
[[nodiscard]] core::Result<SMS> GetQueuedMessages(Database& h, std::string_view portal,
                                                  int8_t retry);
// The same with the time taken as now given.
[[nodiscard]] core::Result<SMS> GetQueuedMessagesAt(Database& h, std::string_view portal,
                                                    int8_t retry, core::TimePoint now);

// Sets the status of the row of m.Uniq. Error: "failed to update SMS action: %w".
[[nodiscard]] core::Status UpdateMessageAction(Database& h, const SMS& m, SMSAction action);

// The pick-up: one due row (GetQueuedMessages) or one row still "SENDING"
// whose claim's lease has ended, claimed for this instance: marked "SENDING"
// with the claim's token and lease end, in one transaction that skips rows
// other instances are claiming, so a row goes to one claim only. The record
// returned keeps the status the row had before. A failed mark gives its error.
[[nodiscard]] core::Result<SMS> GetQueuedMessageForSending(db::Pool& pool, std::string_view portal,
                                                           int8_t retry, const Claim& claim);

// Writes the outcome of an attempt: action, apiid, momsgid, error_count and
// lastmod of the row of m.Uniq. The database error is returned unwrapped.
[[nodiscard]] core::Status UpdateSMSRecord(Database& h, const SMS& m);

}  // namespace database
