// "/meters/": the meter resource. One dispatcher serves the protected subtree
// and the public meter paths that the route table registers by themselves.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// Logs the request, finds its exact path in the sub-path table and, when the
// method matches, calls the path's handler; a wrong method gets the plain 405
// and an unknown path a plain 404 "unknown endpoint requested: \"<path>\"".
void meterHandlers(const Env& env, http::Request& req, http::Reply& reply);

// GET "/meters/get-meter": one meter by serial number (query serialnumber,
// optional portal).
void getMeter(const Env& env, http::Request& req, http::Reply& reply);

// GET "/meters/avg-usage?serialnumber=..": average usage and days to disconnection.
void getMeterUsageInfo(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
