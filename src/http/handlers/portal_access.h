// Answers of the access rules: the caller of a request, the refusal of a
// rule as the routes give it, and the tenant check of a named portal.
#pragma once

#include <string_view>

#include "access/access.h"
#include "http/handlers/env.h"
#include "http/request.h"

namespace handlers {

// The caller of the request; an empty record (empty login) when there is none.
const database::SystemUser& callerOf(const http::Request& req);

// Writes the answer of a refused rule: 401, code 101 for a missing right on
// the route; 400, code 201 or 300 with the rule's text.
void writeRefusal(http::Request& req, http::Reply& reply, const access_rules::Decision& refused);

// The answer to a caller who lacks a permission: 401, code 101,
// "user <login> not authorized to use this method".
void writeNotAuthorized(http::Request& req, http::Reply& reply);

// Tenant isolation of a portal that the request names: true when the caller
// may use it, else the refusal is written and false returned.
bool allowPortal(http::Request& req, http::Reply& reply, std::string_view portal);

// IsValidPortal for a portal that the request names: the caller's own portal
// was read with the caller, so it is not read again.
bool portalExists(const Env& env, const http::Request& req, std::string_view portal);

}  // namespace handlers
