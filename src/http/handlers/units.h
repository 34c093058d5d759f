// "/units/list": the supported unit names.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// GET only (405 "Method %s is not allowed" otherwise); data is the list of
// units, null when there is none; a failed read answers 500, code 300.
void unitListHandler(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
