/*
 * Connects the access rules and the portal table to HTTP answers. Rule refusals all pass through
 * writeRefusal, which fixes status and code, while PortalCheck carries a lookup's result back to
 * the route, which logs and answers it itself.
 */
#include "http/handlers/portal_access.h"

#include <utility>
#include <vector>

#include "database/portals.h"
#include "db/db.h"
#include "http/envelope.h"
#include "systemusers/user.h"

namespace handlers {

const database::SystemUser& callerOf(const http::Request& req) { return systemusers::Get(req.ctx); }

void writeRefusal(http::Request& req, http::Reply& reply, const access_rules::Decision& refused) {
  switch (refused.refusal) {
    // Nothing was refused, so the reply stays untouched for the caller to fill.
    case access_rules::Refusal::kNone:
      return;
    case access_rules::Refusal::kNotAuthorized:
      http::WriteError(req, reply, 401, http::kCodeNotAuthorized, refused.text);
      return;
    case access_rules::Refusal::kBadParam:
      http::WriteError(req, reply, 400, http::kCodeBadParam, refused.text);
      return;
    case access_rules::Refusal::kNotPermitted:
      http::WriteError(req, reply, 400, http::kCodeFailed, refused.text);
      return;
  }
}

void writeNotAuthorized(http::Request& req, http::Reply& reply) {
  writeRefusal(req, reply, access_rules::NotAuthorized(callerOf(req)));
}

bool allowPortal(http::Request& req, http::Reply& reply, std::string_view portal) {
  auto decision = access_rules::UsePortal(callerOf(req), portal);
  // On false the reply is already written, so a route must return without writing another.
  if (decision) return true;
  writeRefusal(req, reply, decision);
  return false;
}

void PortalCheck::LogRefusal(const clog::Logger& log, std::string_view line,
                             clog::Fields fields) const {
  if (known_) return;
  // Without a stored failure the lookup did run and found no row, so the route's own line is the
  // true reason.
  if (!failure_) {
    log.Error(line, fields);
    return;
  }
  log.LogLazy(clog::Level::kError, "failed checking the portal, the database failed", [&] {
    std::vector<clog::Field> all(fields);
    all.push_back(clog::Err(*failure_));
    return all;
  });
}

PortalCheck portalKnown(const Env& env, std::string_view portal) {
  auto known = database::PortalExists(*env.db, portal);
  // Two levels: the result tells whether the query worked, the bool inside it whether the portal
  // has a row. The cause is noted before the error is moved into the check.
  if (!known) {
    // Whatever failed (also a statement the server cut off or an error of
    // its own), the guard answers it as the outage it is: a lock wait or
    // conflict busy, anything else unavailable.
    db::NoteCause(known.error());
    return PortalCheck(std::move(known.error()));
  }
  return PortalCheck(*known);
}

PortalCheck portalExists(const Env& env, const http::Request& req, std::string_view portal) {
  const database::SystemUser& caller = callerOf(req);
  // The shortcut needs a caller with a nonzero PortalUniq and a named portal; an empty name would
  // otherwise match a caller whose Portal is empty too. All other cases go to the database.
  if (caller.PortalUniq != 0 && !portal.empty() && caller.Portal == portal)
    return PortalCheck(true);
  return portalKnown(env, portal);
}

}  // namespace handlers
