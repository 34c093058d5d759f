#include "http/handlers/portal_access.h"

#include <string>

#include "database/systemusers.h"
#include "http/envelope.h"

namespace handlers {

bool callerIsSystem(const http::Request& req) {
  const auto& user = req.ctx.user;
  // The built-in login has no portal; a stored user may also be named "system".
  return user && user->Login == "system" && user->Portal.empty();
}

bool callerMayUsePortal(const http::Request& req, std::string_view portal) {
  const auto& user = req.ctx.user;
  if (!user || user->Login.empty()) return false;
  if (callerIsSystem(req)) return true;
  return !user->Portal.empty() && user->Portal == portal;
}

void writeNotAuthorized(http::Request& req, http::Reply& reply) {
  std::string login = req.ctx.user ? req.ctx.user->Login : req.ctx.login;
  http::WriteError(req, reply, 401, http::kCodeNotAuthorized,
                   "user " + login + " not authorized to use this method");
}

}  // namespace handlers
