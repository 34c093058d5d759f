#include "http/handlers/portal_access.h"

#include <string>

#include "database/systemusers.h"
#include "http/envelope.h"

namespace handlers {

bool callerMayUsePortal(const http::Request& req, std::string_view portal) {
  const auto& user = req.ctx.user;
  if (!user || user->Login.empty()) return false;
  if (user->Login == "system") return true;
  return !user->Portal.empty() && user->Portal == portal;
}

void writeNotAuthorized(http::Request& req, http::Reply& reply) {
  std::string login = req.ctx.user ? req.ctx.user->Login : req.ctx.login;
  http::WriteError(req, reply, 401, http::kCodeNotAuthorized,
                   "user " + login + " not authorized to use this method");
}

}  // namespace handlers
