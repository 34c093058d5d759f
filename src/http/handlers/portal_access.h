// Tenant isolation: a caller other than the built-in "system" login acts only
// on its own portal, whether the request names the portal or the row it
// touches belongs to one.
#pragma once

#include <string_view>

#include "http/request.h"

namespace handlers {

// True for the built-in "system" login only (login "system" and no portal),
// not for a stored user of some portal that is named "system".
bool callerIsSystem(const http::Request& req);

// True for the built-in "system" login (any portal) and for a caller of that portal.
bool callerMayUsePortal(const http::Request& req, std::string_view portal);

// The answer to a caller who lacks a permission: 401, code 101,
// "user <login> not authorized to use this method".
void writeNotAuthorized(http::Request& req, http::Reply& reply);

}  // namespace handlers
