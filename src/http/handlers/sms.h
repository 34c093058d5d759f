// "/messaging/sms/": queue a text message and check a phone number.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// GET "/messaging/sms/send" and GET "/messaging/sms/validate"; any other
// sub-path 404, another method 405 (plain text).
void smsHandlers(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
