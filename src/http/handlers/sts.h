// STS tokens: POST "/sts/<command>" and "/meters/coms/sts/<command>" obtain
// a token for one meter; GET "/meters/get-last-sts-token" answers the
// newest token the money journal holds for a meter.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// POST "/sts/<word>" and "/meters/coms/sts/<word>" (same handling).
void stsCommandHandler(const Env& env, http::Request& req, http::Reply& reply);

// GET "/meters/get-last-sts-token?serialnumber=.." (through the "/meters/" dispatcher).
void getLastSTSToken(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
