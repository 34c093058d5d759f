#include "email/email.h"

namespace email {

core::Status SendPendingEmails(database::Database& h, const clog::Logger& log,
                               const config::EmailConfig& cfg, std::string_view portal,
                               const SmtpLimits& limits) {
  log.Debug("getting pending emails for portal", {clog::Str("portal", portal)});
  auto queued = database::GetQueuedEmails(h, portal);
  if (!queued) {
    return core::Fail(
        core::Wrap(queued.error(), "failed to get list of queued emails needing sent"));
  }
  log.Debug("pending emails retrieved for portal",
            {clog::Str("portal", portal),
             clog::Int("pending email count", static_cast<int64_t>(queued->size()))});
  const std::string cfg_log = config::LogObject(cfg);
  int64_t errors = 0;
  for (auto& e : *queued) {
    if (limits.stop.stop_requested()) {
      (void)database::UpdateEmail(h, e);  // waiting again, as it was picked
      continue;
    }
    log.Info("sending email", {clog::Raw("email", e.LogObject()), clog::Raw("emailCfg", cfg_log)});
    auto sent = SendEmail(cfg, e.Email, e.Subject, e.Body, limits);
    if (sent) {
      e.Status = database::EmailAction::SENT;
    } else {
      ++e.RetryCount;
      const bool give_up = e.RetryCount > cfg.RetryCount;
      e.Status = give_up ? database::EmailAction::ERROR : database::EmailAction::ERRORWITHRETRY;
      log.Error(give_up ? "giving up on sending email" : "error sending email",
                {clog::Raw("email", e.LogObject()), clog::Raw("emailCfg", cfg_log),
                 clog::Err(sent.error())});
      ++errors;
    }
    // A failed store leaves the row "SENDING"; it is not picked again.
    (void)database::UpdateEmail(h, e);
  }
  if (errors > 0) {
    return core::Fail(core::ErrorKind::kUnavailable,
                      std::to_string(errors) + " errors sending emails");
  }
  return {};
}

}  // namespace email
