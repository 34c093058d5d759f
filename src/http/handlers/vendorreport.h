// "/vendor/report": vendor reports as CSV text.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// GET "/vendor/report?report=..&portal=..&login=..&from_date=..&to_date=..":
// the report for that user as one JSON string of CSV text.
void vendorReportHandler(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
