/*
 * Answers a GET with the supported units read from the database, as a JSON array; the request is
 * logged before its method is checked, so refused calls show up in the log too.
 */
#include "http/handlers/units.h"

#include "db/db.h"
#include "http/handlers/helpers.h"
#include "http/request_log.h"
#include "units/units.h"

namespace handlers {
void unitListHandler(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  log.LogLazy(clog::Level::kInfo, "handling request for /units/list", [&req] {
    return http::RequestFields(req, {clog::Str("user", req.ctx.login)},
                               {.uri = {}, .user_agent = "UserString"});
  });
  if (req.method != "GET") {
    log.Error("method not allowed", {clog::StrCut("method", req.method)});
    http::WritePlain(reply, 405, "Method " + req.method + " is not allowed");
    return;
  }
  auto list = units::ListUnits(req.ctx, *env.db);
  if (!list) {
    answer(log, req, reply, 500,
           http::Response{http::kCodeFailed, "failed getting list of supported units", nullptr});
    return;
  }
  // The writer holds list by reference, so it has to run before this handler returns; it must not
  // be kept for a body produced later.
  answer(log, req, reply, 200, http::Response{http::kCodeOK, "", [&list](core::JsonWriter& w) {
                                                database::WriteUnitArrayJson(w, *list);
                                              }});
}

}  // namespace handlers
