// Meter control over HTTP: "/meters/ami-control/" followed by a command, and
// the public and protected meter-control paths that the "/meters/"
// dispatcher hands over.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// POST "/meters/ami-control/" followed by "read", "connect", "disconnect",
// "get-state", or "units" and then "add" or "set": checks the request and
// runs the meter command; answers its counts.
void amiControlHandler(const Env& env, http::Request& req, http::Reply& reply);

// Serves the meter-control paths below "/meters/" (callback, holiday, com
// types, meter listing) when the path is one of them; false otherwise, with
// nothing written.
bool serveMeterControl(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
