/*
 * Strips the number in place before testing it, so the message keeps the bare digits even when it
 * is refused.
 */
#include "sms/number_check.h"

#include "clog/clog.h"

namespace sms {

bool CheckNumber(const core::Context& ctx, database::SMS& message, const config::SMSConfig& cfg,
                 const validation::RegionCheckLog& how) {
  message.ToNum = validation::DigitsOnly(message.ToNum);
  return validation::ValidForRegions(clog::From(ctx), message.ToNum, cfg.RegionCode, how);
}

}  // namespace sms
