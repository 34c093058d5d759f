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

// POST "/tariff/future/create": schedules a plan for a tier of a tariff.
void createFutureRatePlans(const Env& env, http::Request& req, http::Reply& reply);
// POST "/tariff/current/update": edits a current plan.
void updateCurrentRatePlan(const Env& env, http::Request& req, http::Reply& reply);
// DELETE "/tariff/historical/delete?portal=&tariff=&rateplan=": one ended plan.
void deleteRatePlan(const Env& env, http::Request& req, http::Reply& reply);
// DELETE "/tariff/future/delete?portal=&tariff=": every future plan of a tariff.
void deleteFutureRatePlans(const Env& env, http::Request& req, http::Reply& reply);

// POST "/tariff/fixed/update": edits a fixed charge of a tariff.
void updateFixedCharge(const Env& env, http::Request& req, http::Reply& reply);
// POST "/tariff/kva-fixed/update": edits a kVA charge of a tariff.
void updateKVAFixedCharge(const Env& env, http::Request& req, http::Reply& reply);
// GET "/tariff/fuel-charge/all-tariffs-avg?portal=": the mean current fuel charge.
void getAllTariffFuelChargeAvg(const Env& env, http::Request& req, http::Reply& reply);
// POST "/tariff/fuel-charge/update-all-tariffs": sets or raises every started fuel charge.
void updateAllTariffFuelCharge(const Env& env, http::Request& req, http::Reply& reply);
// DELETE "/tariff/delete-empty": removes a tariff without vendable meters.
void deleteEmptyTariff(const Env& env, http::Request& req, http::Reply& reply);
// POST "/tariff/move-meters": moves a tariff's meters and their locations to another.
void moveMetersToTariff(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
