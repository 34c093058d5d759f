// Answers of the access rules: the caller of a request, the refusal of a
// rule as the routes give it, and the tenant check of a named portal.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "access/access.h"
#include "clog/clog.h"
#include "core/result.h"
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

// Whether a portal that a request names exists: true when it does. False for
// a portal without a row, and for one that could not be checked because the
// database failed (the route's guard answers that as an outage, never as an
// unknown portal); LogRefusal tells the two apart in the log.
class PortalCheck {
 public:
  explicit PortalCheck(bool known) : known_(known) {}
  explicit PortalCheck(core::Error failure) : failure_(std::move(failure)) {}

  explicit operator bool() const { return known_; }

  // Logs why the portal was not taken (at error level, with fields): the
  // route's own line for a portal without a row; for one the database could
  // not check, "failed checking the portal, the database failed" with the
  // error, since nothing was found wrong with the portal.
  void LogRefusal(const clog::Logger& log, std::string_view line, clog::Fields fields) const;

 private:
  bool known_ = false;
  std::optional<core::Error> failure_;
};

// The portal check of a request: the caller's own portal was read with the
// caller, so it is not read again.
PortalCheck portalExists(const Env& env, const http::Request& req, std::string_view portal);
// The same, always read from the database.
PortalCheck portalKnown(const Env& env, std::string_view portal);

}  // namespace handlers
