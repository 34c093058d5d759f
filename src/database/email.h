// Table email: the outgoing e-mail queue. The send route inserts a row
// ("SEND"); the delivery task of the row's portal picks the waiting rows up
// ("SENDING") and records the outcome of each attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "core/result.h"
#include "core/time.h"
#include "database/claims.h"
#include "database/database.h"

namespace database {

// The status of a queued e-mail; stored and written as its word.
enum class EmailAction : int {
  SEND = 0,            // waiting for its first attempt
  SENDING = 1,         // picked up by a delivery task
  SENT = 2,            // delivered
  ERROR = 3,           // failed, no retries left
  ERRORWITHRETRY = 4,  // failed, tried again in a later cycle
  INVALID = 5,         // never written
  UNKNOWN = 6,         // the reading of any word not listed
};

std::string_view String(EmailAction a);
// Exact, case-sensitive; "UNKNOWN", the empty text and any other word give UNKNOWN.
EmailAction ParseEmailAction(std::string_view word);
// Decodes a JSON value: a string gives ParseEmailAction of it; any other
// value stores UNKNOWN and fails with the decoding error.
[[nodiscard]] core::Status DecodeEmailAction(std::string_view json, EmailAction& out);

// One queued e-mail, one row of email.
struct Email {
  int64_t Uniq = 0;
  core::TimePoint Created = core::kZeroTime;  // NULL column: the zero time
  std::string Portal;
  EmailAction Status = EmailAction::SEND;
  std::string Login;
  std::string Account;
  std::string Email;
  std::string Subject;
  std::string Body;
  int64_t RetryCount = 0;
  // Picked up while "SENDING" under a lapsed claim whose instance had marked
  // its text as going out: recorded as sent by the pick-up itself (Settled,
  // "SENT") without sending it again.
  bool DataSent = false;
  // Ended by the pick-up itself and not sent: taken over with its text
  // marked as going out (DataSent, "SENT"), or left "SENDING" by an earlier
  // version of the service (no claim's lease end, no mark of a text sent:
  // "ERROR", count raised, since its text may have gone out).
  bool Settled = false;
  // After a temporarily failed attempt: how long until the next one may be
  // made (stored by UpdateEmail as the row's retry_after, by the database's
  // clock); 0: in the next cycle.
  std::chrono::microseconds RetryDelay{0};

  // The answer form: the field names as keys, "Created" in RFC 3339 with up
  // to nine fraction digits in the service's local zone, "Status" as its word.
  void WriteJson(core::JsonWriter& w) const;
  // The object of log lines ("uniq", "created", ..., "email address", "retry count").
  std::string LogObject() const;
};

// Sets Created to now and Status to SEND and inserts the row (retrycount
// keeps its default 0); Uniq becomes the new row's id.
// Error: "failed to queue new email to send: %w".
[[nodiscard]] core::Result<Email> InsertEmail(Database& h, Email e);

// The pick-up of one portal: every "SEND" row of the portal, every
// "ERRORWITHRETRY" row whose retry_after is unset or has passed, and every
// "SENDING" row whose claim's lease has ended, in created order (a NULL
// created first), read under row locks (skipping rows another instance is
// claiming) and marked "SENDING" with the claim's token and lease end, in
// one transaction. The records keep the status they were read with. A
// "SENDING" row whose text was marked as going out is ended "SENT" in the
// same transaction, its lapsed claim's token kept in taken_from (its sender,
// if it knows nothing went out, hands it back: HandBack), and one without a
// lease end (an earlier version's) is ended "ERROR"; both are returned with
// Settled set. Errors: "failed to
// get list of emails to send: %w", "failed to parse email information: %w",
// "failed to update email status: %w".
[[nodiscard]] core::Result<std::vector<Email>> GetQueuedEmails(db::Pool& pool,
                                                               std::string_view portal,
                                                               const Claim& claim);

// Renews the claim of a row for another lease; text_sent also records that
// the e-mail's text is about to go out. False when the row is no longer
// "SENDING" under this claim (another instance took it over).
[[nodiscard]] core::Result<bool> HoldEmailClaim(db::Pool& pool, int64_t uniq, const Claim& claim,
                                                bool text_sent);

// The identity of an e-mail's message: its Date (whole seconds) and its
// Message-ID ("<unique@domain>").
struct EmailStamp {
  core::TimePoint date;
  std::string id;
};

// Before an attempt: renews the claim of a row for another lease, as
// HoldEmailClaim, and fixes the identity of its message in the same
// transaction. A row stamped by an earlier attempt (of this instance or of
// one whose claim was taken over) keeps its stamp; a row without one (its
// first attempt, also a row another component queued) gets fresh, its date
// cut to whole seconds. The stamp the row holds once committed; nullopt when
// the row is no longer "SENDING" under this claim (nothing stored). A
// failure may have stored the stamp or not: the row's next attempt reads
// what is there. Error: "failed to stamp email: %w".
[[nodiscard]] core::Result<std::optional<EmailStamp>> HoldEmailStamp(db::Pool& pool, int64_t uniq,
                                                                     const Claim& claim,
                                                                     const EmailStamp& fresh);

// Stores an outcome: status, retrycount and retry_after (now plus
// e.RetryDelay, NULL when it is 0) of the row e.Uniq. The database error as
// it is.
[[nodiscard]] core::Status UpdateEmail(Database& h, const Email& e);

}  // namespace database
