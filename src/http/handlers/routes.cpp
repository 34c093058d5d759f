#include "http/handlers/handlers.h"

namespace handlers {

void LogHandling(const clog::Logger& log, const http::Request& req, std::string_view what) {
  std::string msg = "handling request for ";
  msg.append(what);
  log.Info(msg, {clog::Str("user", req.ctx.login), clog::Str("method", req.method), clog::Str("URI", req.URL()),
                 clog::Str("IP", req.remote_addr), clog::Str("UserAgent", req.UserAgent())});
}

void routes(Env& env, http::Router& router) {
  auto bind = [&env](void (*fn)(const Env&, http::Request&, http::Reply&)) {
    return [&env, fn](http::Request& req, http::Reply& reply) { fn(env, req, reply); };
  };
  // Public paths. Protected resources are registered behind the
  // authentication check as their handlers are built.
  router.Handle("/health-check", bind(healthCheckHandler));
  router.Handle("/", bind(rootHandler));
}

}  // namespace handlers
