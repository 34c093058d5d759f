// The authentication check that wraps every protected route.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// Wraps a protected handler: the caller must authenticate with basic
// credentials or an API token; otherwise 401, code 100, "Invalid credentials".
// On success the caller's record is in req.ctx.user (systemusers::Get).
http::Handler authCheck(const Env& env, http::Handler next);

}  // namespace handlers
