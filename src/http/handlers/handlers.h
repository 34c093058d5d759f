// Handlers of the route table.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

void rootHandler(const Env& env, http::Request& req, http::Reply& reply);
void healthCheckHandler(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
