// "/vantucards/": verification and activation of prepaid value cards.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// GET "/vantucards/<mode>?portal=..&option=..&login=..&soldto=..&card=..":
// mode "verify", "activate" or "generate"; needs the permission "vcactivate".
void vantuCardsHandler(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
