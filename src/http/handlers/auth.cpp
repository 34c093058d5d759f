#include "http/handlers/auth.h"

namespace handlers {

http::Handler authCheck(const Env& env, http::Handler next) {
  (void)next;
  // Until the system-user store exists nobody can authenticate.
  return [&env](http::Request& req, http::Reply& reply) {
    getLogger(env, req);
    http::WriteError(req, reply, 401, http::kCodeAuthFailed, "Invalid credentials");
  };
}

}  // namespace handlers
