// "/systemuser/": profiles, permissions, API tokens and passwords of system users.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// Dispatches on the exact path: GET "/systemuser/get", "/systemuser/perms/get"
// (older name "/systemuser/get-perms"), "/systemuser/token/get",
// "/systemuser/token/generate" (older name "/systemuser/generate-token");
// POST "/systemuser/create", "/systemuser/update", "/systemuser/password/update",
// "/systemuser/perms/update". Any other path: plain-text 404.
void systemUserHandlers(const Env& env, http::Request& req, http::Reply& reply);

void getUserInfo(const Env& env, http::Request& req, http::Reply& reply);
void createSystemUser(const Env& env, http::Request& req, http::Reply& reply);
void updateUserInfo(const Env& env, http::Request& req, http::Reply& reply);
void getUserPermsList(const Env& env, http::Request& req, http::Reply& reply);
void updateUserPerms(const Env& env, http::Request& req, http::Reply& reply);
void getUserAPIToken(const Env& env, http::Request& req, http::Reply& reply);
void generateAuthToken(const Env& env, http::Request& req, http::Reply& reply);
void updateUserPass(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
