// One cause, one answer: a request that failed while the database could not
// take it is answered for the database, whatever its route made of the
// failure (503 with Retry-After when it could not be reached or used, or
// its rows were held past every run; 500 when a commit's outcome is
// unknown), never as the caller's fault.
#pragma once

#include "db/db.h"
#include "http/request.h"
#include "http/router.h"

namespace handlers {

// Rewrites a failed answer (status 400 and up) for the trouble the watch
// saw, and logs it; true when it did. Success answers stand.
bool TroubleAnswer(http::Request& req, http::Reply& reply, const db::TroubleWatch& watch);

// Runs a route's handler (with its authentication check) and answers a
// failure met while the database could not be used as such, also one found
// before a streamed answer's first bytes.
http::Handler Guard(http::Handler serve);

}  // namespace handlers
