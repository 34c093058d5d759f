// The number check that the gateways share: ToNum becomes its digits alone,
// then the portal's region codes are tried in order.
#pragma once

#include "config/config.h"
#include "core/context.h"
#include "database/sms.h"
#include "validation/phone.h"

namespace sms {

// How a gateway logs its check: the debug text before each region and the
// level of a parse failure (the failure line names the number "to_num").
inline constexpr validation::RegionCheckLog kCheckNumberError{
    "trying to validate phone number for region", clog::Level::kError, "to_num"};
inline constexpr validation::RegionCheckLog kCheckNumberWarn{
    "trying to validate phone number for region", clog::Level::kWarn, "to_num"};
inline constexpr validation::RegionCheckLog kCheckNumebrWarn{
    "trying to validate phone numebr for region", clog::Level::kWarn, "to_num"};

// Rewrites message.ToNum into its digits (validation::DigitsOnly) at once,
// then answers whether one of cfg.RegionCode makes it a valid number.
bool CheckNumber(const core::Context& ctx, database::SMS& message, const config::SMSConfig& cfg,
                 const validation::RegionCheckLog& how);

}  // namespace sms
