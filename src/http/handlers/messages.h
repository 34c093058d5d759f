// "/messaging/": notice texts formatted without sending them.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// POST "/messaging/format" and POST "/messaging/format/tokens"; any other
// path under "/messaging/" 404, another method 405 (plain text).
void mesasgeHandlers(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
