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
  // Not columns: the token of the claim that picked the row up (empty when
  // not picked up by a claim), and whether the pick-up ended a taken-over
  // row itself instead of handing it out (Action then holds its outcome).
  std::string ClaimedBy;
  bool Settled = false;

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

// momsgid of a taken-over row whose gateway call had been marked as going out
// ("SENT": not sent again), and of a row left "SENDING" by an earlier version
// of the service ("INVALID": given up, not sent again).
inline constexpr std::string_view kSentUnconfirmed =
    "unconfirmed: its sender stopped during the gateway call";
inline constexpr std::string_view kLeftByEarlier =
    "given up: left SENDING by an earlier sender, may have gone out";

// The pick-up: one due row (GetQueuedMessages) or one row still "SENDING"
// whose claim's lease has ended (or that has no lease end: picked up by an
// earlier version), claimed for this instance: marked "SENDING" with the
// claim's token and lease end, in one transaction that skips rows other
// instances are claiming, so a row goes to one claim only. The record
// returned keeps the status the row had before and carries the claim's token.
// A taken-over row whose call may have gone out (marked by MarkSMSGoingOut,
// or left by an earlier version) is not handed out but ended in the same
// transaction, "SENT" or "INVALID" (Settled set); one ended "SENT" on its
// mark keeps the lapsed claim's token in taken_from, so that a sender that
// knows nothing went out can still hand it back (HandBack). A failed mark
// gives its error.
[[nodiscard]] core::Result<SMS> GetQueuedMessageForSending(db::Pool& pool, std::string_view portal,
                                                           int8_t retry, const Claim& claim);

// Records, committed, that the message's request is about to go to the
// gateway under its claim (m.ClaimedBy). False when the claim is no longer
// this one's or its lease has ended: the request must not go out then.
[[nodiscard]] core::Result<bool> MarkSMSGoingOut(db::Pool& pool, const SMS& m);

// Writes the outcome of an attempt: action, apiid, momsgid, error_count and
// lastmod of the row of m.Uniq. The database error is returned unwrapped.
[[nodiscard]] core::Status UpdateSMSRecord(Database& h, const SMS& m);

}  // namespace database
