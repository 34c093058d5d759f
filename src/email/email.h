// E-mail: queueing an e-mail for a portal, the address checks, and the
// delivery of a portal's waiting e-mails over its SMTP server.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "clog/clog.h"
#include "config/config.h"
#include "core/context.h"
#include "core/result.h"
#include "core/time.h"
#include "database/claims.h"
#include "database/database.h"
#include "database/email.h"

namespace email {

// Checks the texts and queues the e-mail ("SEND") for the portal's delivery
// task. Refused before anything is stored:
//   "<name> must not contain line breaks" for a to, subject or touser
//   (account) holding a line end (CR, LF, VT, FF, NEL, U+2028, U+2029):
//   they become header lines; "<name> must not contain control characters"
//   for one holding another control character (NUL, C0 but tab, DEL, C1);
//   "invalid email address" when the address holds nowhere a match of
//   ".{2,}@.{2,}\..{2,}" (unanchored; "." is anything but a line feed), or
//   is no address by validation::ValidateEmail (the validate route's check).
// Other errors: those of database::InsertEmail.
[[nodiscard]] core::Result<database::Email> InsertEmail(
    database::Database& h, std::string_view portal, std::string_view login,
    std::string_view account, std::string_view address, std::string_view subject,
    std::string_view message);

// Why a text cannot be a header value: "line breaks" for a line end (CR,
// LF, VT, FF, NEL, U+2028, U+2029), else "control characters" for another
// control character (NUL and the rest of C0 but tab, DEL, C1); empty when it
// can be one. The text is read as UTF-8 characters: a byte of a multi-byte
// character (0x85 of "х", D1 85) is no control character of its own.
std::string_view HeaderFault(std::string_view text);

// The whole-address check of validation::ValidateEmail; a refused address is
// logged ("email address did not validate") on the context's logger.
bool ValidateEmailAddress(const core::Context& ctx, std::string_view address);

// Time limits of one SMTP delivery: the TCP connection, and the whole
// exchange from the connection to the last reply.
struct SmtpLimits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds exchange{60000};
  // A stop request ends a delivery early (within about 100 ms), as a
  // failure; once the message's text went out, its answer is still awaited
  // for a few seconds.
  std::stop_token stop;
  // Called after the server's go-ahead for the message's text and before
  // the text is sent; its failure ends the delivery before the text.
  std::function<core::Status()> before_text;
  // Set when the text went out and no answer came (the server may hold it).
  bool* text_in_doubt = nullptr;
  // The name given in EHLO (coms.ehlo_name); empty: EhloName(cfg.Server).
  std::string ehlo_name;
};

// The name this host gives in EHLO when none is set: its fully qualified
// name (the host name, or its canonical name when that has no dot); on a
// host without one, the address literal of the local address that reaches
// server ("[192.0.2.1]", "[IPv6:2001:db8::1]").
std::string EhloName(const std::string& server);

// Whether a failed delivery is worth another attempt later: a 4xx refusal,
// or a server that could not be reached or broke the exchange off (kind
// kUnavailable). A 5xx refusal, or a message this server cannot take, is
// not.
bool Temporary(const core::Error& err);

// How long to wait after the n-th failed attempt (1 for the first) when it
// failed temporarily: the n-th entry of cfg.RetrySpacing, the last repeating
// (60, 300, 900, 3600 seconds when it is empty).
std::chrono::seconds RetrySpacing(const config::EmailConfig& cfg, int64_t failed);

// The Date and Message-ID of one message ("<unique@domain>"). A queued
// e-mail keeps the one of its first attempt on every later attempt
// (database::HoldEmailStamp).
using Stamp = database::EmailStamp;

// Now (whole seconds), and a new unique id on the domain of cfg.FromAddr
// ("localhost" when that is no host name).
Stamp NewStamp(const config::EmailConfig& cfg);

// The message text: To, From (display name and address), Subject, Date
// (RFC 5322, UTC) and Message-ID header lines, a blank line and the body,
// its last line ended by CR LF when the body ends without a line end (so a
// body read back equals the text, but for that added line end). Plain 7-bit
// texts with lines of at most 998 bytes go as they are (a display name with
// characters other than those of atoms and blanks in quotes). Otherwise the
// message is MIME text/plain in UTF-8: a subject or display name with
// non-ASCII bytes (or too long for its line) as encoded words on folded
// lines; a body with non-ASCII bytes, NUL or a longer line in
// quoted-printable, which is 7-bit with short lines whatever the server
// offers.
std::string MessageText(const config::EmailConfig& cfg, std::string_view to,
                        std::string_view subject, std::string_view body, const Stamp& stamp);

// The DATA payload of a message text: a dot that begins a line doubled,
// every line end (CR LF, a lone LF, a lone CR) sent as CR LF, ended by the
// line ".".
std::string DotStuff(std::string_view text);

// One SMTP delivery on a connection of its own: EHLO with the host's name
// (limits.ehlo_name), STARTTLS when offered (the certificate verified
// against cfg.Server), AUTH PLAIN (required; credentials only over TLS or to
// "localhost", "127.0.0.1" or "::1"), MAIL FROM, RCPT TO, DATA with
// MessageText, QUIT. MAIL FROM carries SMTPUTF8 only when an address of the
// envelope is not ASCII (a server that does not offer it refuses such a
// message), and BODY=8BITMIME only when the message holds 8-bit bytes and
// the server offers it: a message with ASCII addresses is 7-bit and goes
// without either. Any refusal, failure or time limit is the error (see
// Temporary); its text never holds the password. After a refusal (of the
// login, the sender, the recipient or the message) the session still ends
// with QUIT. The message carries stamp's Date and Message-ID, the same on
// every attempt at one e-mail. A sender or recipient with CR or LF, or a
// header value (recipient, sender name and address, subject, message id)
// that HeaderFault refuses, fails before any connection.
[[nodiscard]] core::Status SendEmail(const config::EmailConfig& cfg, std::string_view to,
                                     std::string_view subject, std::string_view body,
                                     const Stamp& stamp, const SmtpLimits& limits = {});

// One delivery cycle of a portal: picks its due e-mails up, sends them one
// by one and stores each outcome (SENT; or ERRORWITHRETRY / ERROR with the
// retry count raised, ERROR once it exceeds cfg.RetryCount). An e-mail that
// failed temporarily waits RetrySpacing before its next attempt; one
// refused for good (5xx) is tried again in the next cycle.
// Errors: "failed to get list of queued emails needing sent: %w",
// "<n> errors sending emails". After a stop request the e-mails not yet
// sent get back the status they were picked with, for the next start.
//
// Several instances: the pick-up claims the rows for this claim (also rows
// of a claim whose lease ended); before each e-mail the claim is renewed
// and the message's Date and Message-ID fixed (those of its first attempt,
// stored then), and an e-mail whose claim another instance has taken over is
// left to it; one whose stamp cannot be stored is not sent in this cycle.
// The row records that the text went out before the text is sent, so an
// e-mail of a claim taken over after that point is recorded as sent, never
// sent twice; so is one whose answer a stop cut off.
//
// A failure of the database's (db::IsDatabaseCause) ends the cycle where it
// is met, with an error that says so: no e-mail counts as failed for it, and
// the e-mails not tried whose text never went out are handed back to the
// queue (database::HandBack), or, the database still away, at the start of
// the portal's first cycle after it answers, whenever that is
// (database::KeepHandBack). An e-mail whose going-out mark was tried and
// whose text was held back goes back the same way with its mark cleared,
// also when another instance took it over after the lease and recorded it
// as sent on the mark: it is sent once.
[[nodiscard]] core::Status SendPendingEmails(db::Pool& h, const clog::Logger& log,
                                             const config::EmailConfig& cfg,
                                             std::string_view portal, const database::Claim& claim,
                                             const SmtpLimits& limits = {});

}  // namespace email
