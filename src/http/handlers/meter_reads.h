// "/meters/reads/...": the meter-read import and the read query, reached
// through the "/meters/" dispatcher.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// POST "/meters/reads/insert?source=&format=CSV|JSON[&portal=&watts=&volts=]":
// parses the whole body, answers 202 {"parsed_reads": n} and imports the
// readings as a job of the background executor.
void insertMeterReads(const Env& env, http::Request& req, http::Reply& reply);

// GET "/meters/reads/get?serialnumber=[&portal=&deviceid=&from=&to=]": the
// meter's stored readings, all of them or those of a date range.
void getMeterReads(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
