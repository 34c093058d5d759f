/*
 * Serves the arrears types of one portal as JSON. The entry handler logs the request and passes
 * the bare path to a route table, which leads to the list handler. That handler requires a single
 * known portal the caller may use before it reads the list, and every failure ends the request
 * there.
 */
#include "http/handlers/arrears.h"

#include <string>
#include <vector>

#include "arrears/arrears.h"
#include "database/portals.h"
#include "http/handlers/helpers.h"
#include "http/handlers/portal_access.h"
#include "http/request_log.h"

namespace handlers {
namespace {

constexpr SubPath kArrearsSubPaths[] = {
    {"/arrears/list-types", "GET", listArrearsTypes},
};

}  // namespace

void arrearsHandlers(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  log.LogLazy(clog::Level::kInfo, "handling request for /arrears/", [&req] {
    return http::RequestFields(req, {clog::Str("user", req.ctx.login)},
                               {.user_agent = "user_agent"});
  });
  std::string_view path = req.path;
  // Without a '?', find gives npos and substr keeps the whole path.
  path = path.substr(0, path.find('?'));
  serveSubPath(kArrearsSubPaths, path, log, env, req, reply);
}

void listArrearsTypes(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const std::vector<std::string> portals = req.QueryAll("portal");
  // A repeated parameter is refused like a missing one, so front() below has exactly one value to
  // take.
  if (portals.size() != 1) {
    log.Error("no portal given");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "no portal given");
    return;
  }
  const std::string& portal = portals.front();
  if (const PortalCheck known = portalKnown(env, portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return;
  }
  // No reply is written here on refusal, as allowPortal is handed the reply for that.
  if (!allowPortal(req, reply, portal)) return;
  auto list = arrears::ListArrearsTypes(req.ctx, *env.db, portal);
  if (!list) {
    http::WriteError(req, reply, 400, http::kCodeFailed,
                     "failed fetching list of arrears types: " + list.error().message());
    return;
  }
  // The lambda holds list by reference, so it must run before this function returns.
  answer(log, req, reply, 200, http::Response{http::kCodeOK, "", [&list](core::JsonWriter& w) {
                                                database::WriteArrearsTypes(w, *list);
                                              }});
}

}  // namespace handlers
