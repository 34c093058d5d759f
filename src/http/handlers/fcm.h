// "/messaging/fcm/": register a customer's device and queue a push message.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// POST "/messaging/fcm/register" and POST "/messaging/fcm/send"; any other
// path under "/messaging/fcm/" 404, another method 405 (plain text).
void fcmHandlers(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
