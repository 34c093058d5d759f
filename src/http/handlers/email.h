// E-mail: GET "/messaging/email/send" queues an e-mail from the caller's
// portal; GET "/messaging/email/validate" checks an address.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// The "/messaging/email/" resource: the two exact sub-paths, else 404.
void emailHandlers(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
