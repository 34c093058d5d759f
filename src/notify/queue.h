// Queuing a formatted notice for a customer by SMS and push.
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "db/db.h"
#include "notify/tokens.h"

namespace database {
struct Customer;
}

namespace notify {

// Queues the SMS text of msg to Sms1 and then Sms2 when the customer takes
// SMS notices, and as a push titled push_title (translated into the
// customer's language; empty when that fails) when the customer takes push
// notices. The SMS rows are made for the caller of ctx; a caller without a
// portal (the built-in "system") sends them as the customer's portal, login
// kept. Every failure is logged ("failed sending SMS message", "failed to
// translate FCM title", "failed sending FCM message") and the rest goes on;
// the result fails only when h is a transaction that a failure ended
// (deadlock, lock wait timeout, lost connection).
[[nodiscard]] core::Status QueueNotice(const core::Context& ctx, db::Database& h,
                                       const database::Customer& c, const Msg& msg,
                                       std::string_view push_title);

}  // namespace notify
