// "/transactions/": the money journal resource.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// Logs the request and serves the exact sub-paths of the resource: the
// method is checked first (plain 405), then the permission word of the path
// (401, code 300, "not authorized to do this"); any other path under the
// prefix gets the plain 404 "404 page not found".
void transactionHandlers(const Env& env, http::Request& req, http::Reply& reply);

// GET "/transactions/dump?portal=..&end_date=<RFC 3339>": the portal's
// sales, arrears payments and reversals of the 24 hours ending at end_date.
void dumpTransactonDetails(const Env& env, http::Request& req, http::Reply& reply);

// POST "/transactions/reverse" with {"portal","id","life_note"}: reverses
// the transaction of that uniq with everything that hangs on it, in one
// database transaction. Any caller may use it, in its own portal.
void transactionReversal(const Env& env, http::Request& req, http::Reply& reply);

// POST "/transactions/adjust?portal=.." with an adjustment file as body
// ("account", "startdate", "amount", "paid", "payplan"; the header is not
// checked but needs five cells): each row with a positive amount funds the
// customer's currency wallet, a negative one raises an arrear, zero is
// skipped; the whole file in one transaction. Needs "bulkadj".
void transactionAdj(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
