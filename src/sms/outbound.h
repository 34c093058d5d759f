// One delivery attempt of a picked-up message through its portal's gateway,
// with the status and retry rules written back into the row.
#pragma once

#include <string_view>

#include "core/context.h"
#include "database/sms.h"
#include "sms/gateway.h"
#include "sms/sms.h"

namespace sms {

// Delivers the message once through the gateway that send_method of the
// portal's coms.sms table names and writes the outcome into its row:
//   no such gateway        "INVALID", momsgid "Unknown Gateway", count unchanged
//   number refused         "INVALID", momsgid "invalid to number", count 4
//   Send failed            count + 1: "ERRORWITHRETRY" below 3, else "INVALID"
//   Send succeeded         "SENT", count unchanged
// A fault (exception) inside the gateway counts as a failed Send. A failed
// row write is logged and the attempt ends; nothing ends the process.
// Returns the Msg of the message after the attempt.
Msg RunOutboundProcessor(const core::Context& ctx, database::Database& h, std::string_view portal,
                         database::SMS message);
// The same with the gateways that factory makes (tests).
Msg RunOutboundProcessor(const core::Context& ctx, database::Database& h, std::string_view portal,
                         database::SMS message, const GatewayFactory& factory);

// Counts a failed attempt ("invalid to number" first sets the count to 3),
// chooses retry ("ERRORWITHRETRY") or give-up ("INVALID" from 3 on) and
// writes the row. Error: "failed to update SMS record: %w".
[[nodiscard]] core::Status handleSMSError(const core::Context& ctx, database::Database& h,
                                          database::SMS& message);

}  // namespace sms
