// The authentication check that wraps every protected route.
#pragma once

#include <string_view>

#include "http/handlers/env.h"

namespace database {
struct SystemUser;
}

namespace handlers {

// Wraps a protected handler: the caller must authenticate with basic
// credentials ("Basic " + Base64 of login:password) or an API token
// ("token login:token"); otherwise 401, code 100, "Invalid credentials".
// When the credentials cannot be checked at all the caller is not refused:
// a cause of the database's (db::IsDatabaseCause: the user store cannot be
// read) is noted as the database's trouble and answered 503, which the
// route's guard gives the shared text and Retry-After; any other failure
// (a stored row that cannot be read) is answered 500, code 300, "failed
// checking credentials", without asking to send again. On success the
// caller's record is in req.ctx.user (systemusers::Get) and its login in
// req.ctx.login. A request whose caller was checked on its header
// (req.caller_checked) goes on to the handler without a second look-up.
http::Handler authCheck(const Env& env, http::Handler next);

// The check of authCheck alone: true when the caller is allowed (its record
// is then in req.ctx.user); false with the answer in reply.
bool Authenticate(const Env& env, http::Request& req, http::Reply& reply);

// Basic credentials: true when they name an active user with that
// password; the user's record is then in `user`. On false, `failure` holds
// the error of a user store that could not be read (empty message when the
// credentials were merely missing or wrong).
bool checkBasicAuth(const Env& env, const core::Context& ctx, std::string_view login,
                    std::string_view password, database::SystemUser& user, core::Error& failure);

// Whether checking this Authorization value reads the user store: false
// when it holds no credentials, malformed ones or the built-in caller's
// token, which are decided from memory.
bool NeedsLookup(std::string_view header);

// "/auth-test": data {"status":"OK"} for any authenticated caller.
void authTestHandler(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
