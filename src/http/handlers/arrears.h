// "/arrears/": the arrears types of a portal.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// Logs the request and serves the exact sub-paths: GET "/arrears/list-types";
// another method gets the plain 405, another path the plain 404.
void arrearsHandlers(const Env& env, http::Request& req, http::Reply& reply);

// GET "/arrears/list-types?portal=..": the types of the portal and of every
// portal (null when none).
void listArrearsTypes(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
