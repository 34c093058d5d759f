// "/tariff/": a portal's tariff catalogue.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// Logs the request and serves the sixteen exact sub-paths of the resource
// (plain 404 for any other path, plain 405 for another method).
void tariffHandlers(const Env& env, http::Request& req, http::Reply& reply);

// POST "/tariff/create": a new tariff with its default plans and charges.
void createTariff(const Env& env, http::Request& req, http::Reply& reply);
// GET "/tariff/all/get?portal=&selectmuni=&searchfor=": the current catalogue.
void tariffListHandler(const Env& env, http::Request& req, http::Reply& reply);
// GET "/tariff/{current,historical,future}/get?portal=&tariff=": one tariff
// with its plans of that period.
void getCurrentTariff(const Env& env, http::Request& req, http::Reply& reply);
void getHistoricalTariff(const Env& env, http::Request& req, http::Reply& reply);
void getFutureTariff(const Env& env, http::Request& req, http::Reply& reply);
// GET "/tariff/all/by-start-date/get?portal=&tariff=&start_date=<RFC 3339>".
void getTariffByStartDate(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
