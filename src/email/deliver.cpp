#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "database/kept_hand_backs.h"
#include "email/email.h"

namespace email {
namespace {

// Stores an e-mail's outcome through the transaction helper, so that a
// deadlock with another instance's pick-up is run again instead of leaving
// the row "SENDING" until its claim's lease ends.
core::Status Store(db::Pool& h, const database::Email& e) {
  auto done = database::InTx(h, [&e](db::Database& tx) { return database::UpdateEmail(tx, e); });
  if (!done) return core::Fail(done.error().error);
  return {};
}

// Ends a cycle that met a database failure (cause, at what) before the
// e-mails of rest were tried: those not ended by the pick-up go back to the
// queue at once, for this or another instance, or, the database still away,
// at the start of one of the portal's next cycles once it answers
// (database::KeepHandBack). first_unsent: the first of rest had its
// going-out mark tried (it may be stored) and sent nothing. The error says
// all of it, for the one line the cycle's caller logs.
core::Error StoppedByTheDatabase(db::Pool& h, std::string_view portal, const database::Claim& claim,
                                 std::span<const database::Email> rest, const core::Error& cause,
                                 std::string_view at, bool first_unsent = false) {
  std::vector<database::Picked> rows;
  for (const auto& e : rest) {
    if (e.Settled) continue;
    rows.push_back(
        {e.Uniq, std::string(database::String(e.Status)), first_unsent && &e == rest.data()});
  }
  std::string what = "email cycle ended by a database failure (" + std::string(at) + "); ";
  auto back = database::HandBack(h, database::Queue::kEmail, claim.by, rows);
  if (back) {
    what += std::to_string(rows.size()) + " emails not tried handed back to the queue";
  } else {
    what += std::to_string(rows.size()) +
            " emails not tried keep their claims until the database answers again (handing "
            "them back failed: " +
            clog::AtMost(back.error().message(), clog::kCutError) + ")";
    database::KeepHandBack(h, database::Queue::kEmail, portal, claim.by, std::move(rows));
  }
  return core::Wrap(cause, what);
}

}  // namespace

bool Temporary(const core::Error& err) { return err.kind() == core::ErrorKind::kUnavailable; }

std::chrono::seconds RetrySpacing(const config::EmailConfig& cfg, int64_t failed) {
  static constexpr int64_t kDefault[] = {60, 300, 900, 3600};
  const std::span<const int64_t> spacing =
      cfg.RetrySpacing.empty() ? std::span<const int64_t>(kDefault) : cfg.RetrySpacing;
  const auto at = static_cast<size_t>(
      std::clamp<int64_t>(failed - 1, 0, static_cast<int64_t>(spacing.size()) - 1));
  return std::chrono::seconds(spacing[at]);
}

core::Status SendPendingEmails(db::Pool& h, const clog::Logger& log, const config::EmailConfig& cfg,
                               std::string_view portal, const database::Claim& claim,
                               const SmtpLimits& limits) {
  // E-mails an earlier cycle could not hand back while the database was away.
  if (auto back = database::HandBackKept(h, database::Queue::kEmail, portal); back && *back > 0) {
    log.Info("emails not tried before a database failure handed back",
             {clog::StrCut("portal", portal), clog::Int("handed back", *back)});
  }
  log.Debug("getting pending emails for portal", {clog::StrCut("portal", portal)});
  auto queued = database::GetQueuedEmails(h, portal, claim);
  if (!queued) {
    return core::Fail(
        core::Wrap(queued.error(), "failed to get list of queued emails needing sent"));
  }
  log.Debug("pending emails retrieved for portal",
            {clog::StrCut("portal", portal),
             clog::Int("pending email count", static_cast<int64_t>(queued->size()))});
  const std::string cfg_log = config::LogObject(cfg);
  int64_t errors = 0;
  const std::span<const database::Email> all(*queued);
  for (size_t i = 0; i < queued->size(); ++i) {
    database::Email& e = (*queued)[i];
    if (e.Settled && e.DataSent) {
      // Its text was marked as going out under a claim that lapsed before
      // its sender stored the outcome (the sender stopped, or is alive but
      // was slower than the lease): as a rule the server has it, so the
      // pick-up recorded it as sent. A sender that knows nothing went out
      // hands it back (database::HandBack).
      log.Warn("email sent before its claim lapsed, recorded as sent",
               {clog::Raw("email", e.LogObject())});
      continue;
    }
    if (e.Settled) {
      log.Warn("email left sending by an earlier sender, given up without sending it again",
               {clog::Raw("email", e.LogObject())});
      continue;
    }
    if (limits.stop.stop_requested()) {
      (void)Store(h, e);  // waiting again, as it was picked
      continue;
    }
    // A claim held for another lease before each e-mail, so that a long
    // cycle never outlives its claim; one that another instance took over
    // is its now. The same transaction fixes the message's Date and
    // Message-ID at its first attempt: a message sent again (its answer was
    // lost, or its claim taken over) is the same message, which readers
    // fold into one.
    auto stamped = database::HoldEmailStamp(h, e.Uniq, claim, NewStamp(cfg));
    if (!stamped) {
      // Never sent without the stamp it will keep.
      if (db::IsDatabaseCause(stamped.error())) {
        return core::Fail(StoppedByTheDatabase(h, portal, claim, all.subspan(i), stamped.error(),
                                               "storing an email's stamp"));
      }
      // The row keeps its claim and is tried again once the claim's lease ends.
      log.Error("email stamp not stored, not sent in this cycle",
                {clog::Raw("email", e.LogObject()), clog::Err(stamped.error())});
      continue;
    }
    if (!*stamped) {
      log.Warn("email not sent: its claim was taken over, left to its new holder",
               {clog::Raw("email", e.LogObject())});
      continue;
    }
    const Stamp stamp = std::move(**stamped);
    log.Info("sending email", {clog::Raw("email", e.LogObject()), clog::Raw("emailCfg", cfg_log),
                               clog::StrCut("message id", stamp.id)});
    // Why the text was held back before it went out: the claim taken over,
    // or the mark that it goes out not recorded (hold_failure).
    bool claim_lost = false;
    std::optional<core::Error> hold_failure;
    bool in_doubt = false;
    SmtpLimits each = limits;
    each.text_in_doubt = &in_doubt;
    each.before_text = [&h, &claim, &e, &claim_lost, &hold_failure]() -> core::Status {
      auto held = database::HoldEmailClaim(h, e.Uniq, claim, true);
      if (held && *held) return {};
      if (!held) {
        hold_failure = held.error();
        return core::Fail(held.error());
      }
      claim_lost = true;
      return core::Fail(core::ErrorKind::kConflict, "its claim was taken over");
    };
    auto sent = SendEmail(cfg, e.Email, e.Subject, e.Body, stamp, each);
    if (!sent && claim_lost) {
      // Nothing went out; the row belongs to another claim.
      log.Warn("email not sent: its claim was taken over, left to its new holder",
               {clog::Raw("email", e.LogObject())});
      continue;
    }
    if (!sent && hold_failure) {
      // Nothing went out, though the mark may have been stored: it is
      // cleared as the row goes back.
      if (db::IsDatabaseCause(*hold_failure)) {
        return core::Fail(StoppedByTheDatabase(h, portal, claim, all.subspan(i), *hold_failure,
                                               "recording that an email goes out", true));
      }
      log.Error(
          "email not sent: failed to record that it goes out",
          {clog::Raw("email", e.LogObject()), clog::Err(*hold_failure),
           clog::StrCut("outcome", database::HandBackOne(
                                       h, database::Queue::kEmail, portal, claim.by,
                                       {e.Uniq, std::string(database::String(e.Status)), true}))});
      continue;
    }
    if (!sent && in_doubt && limits.stop.stop_requested()) {
      // The stop cut off the answer to a text that went out: the row keeps
      // its claim and its mark, and is recorded as sent once taken over.
      log.Warn("email sent but its answer was cut off by the stop",
               {clog::Raw("email", e.LogObject()), clog::Err(sent.error())});
      continue;
    }
    if (!sent && limits.stop.stop_requested()) {
      // Cut off by the stop before the server had the message: not a failed
      // attempt; waiting again, as it was picked.
      (void)Store(h, e);
      continue;
    }
    if (sent) {
      e.Status = database::EmailAction::SENT;
    } else {
      ++e.RetryCount;
      const bool give_up = e.RetryCount > cfg.RetryCount;
      e.Status = give_up ? database::EmailAction::ERROR : database::EmailAction::ERRORWITHRETRY;
      // A temporary refusal (greylisting, a full mailbox, a server that is
      // down) is tried again after a pause that grows with each failure; a
      // permanent one in the next cycle.
      e.RetryDelay = !give_up && Temporary(sent.error()) ? RetrySpacing(cfg, e.RetryCount)
                                                         : std::chrono::seconds(0);
      log.Error(
          give_up ? "giving up on sending email" : "error sending email",
          {clog::Raw("email", e.LogObject()), clog::Raw("emailCfg", cfg_log),
           clog::Err(sent.error()),
           clog::Int("retry after seconds",
                     std::chrono::duration_cast<std::chrono::seconds>(e.RetryDelay).count())});
      ++errors;
    }
    // A failed store leaves the row "SENDING" until its claim's lease ends.
    if (auto st = Store(h, e); !st && db::IsDatabaseCause(st.error())) {
      return core::Fail(StoppedByTheDatabase(h, portal, claim, all.subspan(i + 1), st.error(),
                                             "storing an email's outcome"));
    }
  }
  if (errors > 0) {
    return core::Fail(core::ErrorKind::kUnavailable,
                      std::to_string(errors) + " errors sending emails");
  }
  return {};
}

}  // namespace email
