#include "http/handlers/tariff.h"

#include <string>

#include "core/json_in.h"
#include "core/json_writer.h"
#include "database/portals.h"
#include "http/handlers/helpers.h"
#include "http/handlers/portal_access.h"
#include "tariff/tariff.h"

namespace handlers {
namespace {

// The sub-paths whose handlers belong to the rate-plan and maintenance
// work; until they exist they answer as an unserved operation.
void notYetServed(const Env&, http::Request&, http::Reply& reply) {
  http::WritePlain(reply, 501, "URI or Method not implemented");
}

constexpr SubPath kTariffSubPaths[] = {
    {"/tariff/create", "POST", createTariff},
    {"/tariff/all/get", "GET", tariffListHandler},
    {"/tariff/current/get", "GET", getCurrentTariff},
    {"/tariff/historical/get", "GET", getHistoricalTariff},
    {"/tariff/future/get", "GET", getFutureTariff},
    {"/tariff/all/by-start-date/get", "GET", getTariffByStartDate},
    {"/tariff/future/create", "POST", notYetServed},
    {"/tariff/current/update", "POST", notYetServed},
    {"/tariff/future/delete", "DELETE", notYetServed},
    {"/tariff/historical/delete", "DELETE", notYetServed},
    {"/tariff/fixed/update", "POST", notYetServed},
    {"/tariff/kva-fixed/update", "POST", notYetServed},
    {"/tariff/fuel-charge/all-tariffs-avg", "GET", notYetServed},
    {"/tariff/fuel-charge/update-all-tariffs", "POST", notYetServed},
    {"/tariff/delete-empty", "DELETE", notYetServed},
    {"/tariff/move-meters", "POST", notYetServed},
};

// The portal of a read route: it must exist and be the caller's own (or the
// caller the built-in "system"); false when an answer was written.
bool checkPortal(const Env& env, const clog::Logger& log, http::Request& req, http::Reply& reply,
                 const std::string& portal) {
  if (!database::IsValidPortal(*env.db, portal)) {
    log.Error("invalid portal given", {clog::Str("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return false;
  }
  return allowPortal(req, reply, portal);
}

void writeTariff(http::Request& req, http::Reply& reply, const database::Tariff& t) {
  http::WriteData(req, reply, 200, [&t](core::JsonWriter& w) { t.WriteJson(w); });
}

void getTariffOfPeriod(const Env& env, http::Request& req, http::Reply& reply, int period) {
  const auto& log = getLogger(env, req);
  const std::string portal = req.Query("portal");
  if (!checkPortal(env, log, req, reply, portal)) return;
  const std::string name = req.Query("tariff");
  if (name.empty()) {
    log.Error("no tariff specified");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "tariff is required");
    return;
  }
  auto t = tariff::GetTariff(req.ctx, *env.db, tariff::Tariff{portal, "", name}, period);
  if (!t) {
    log.Error("failed to get tariff information", {clog::Err(t.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed, "failid to get tariff information");
    return;
  }
  writeTariff(req, reply, *t);
}

}  // namespace

void tariffHandlers(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  LogHandling(log, req, req.URL());
  serveSubPath(kTariffSubPaths, req.path, log, env, req, reply);
}

void createTariff(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  tariff::NewTariff body;
  auto decoded = core::DecodeJson(req.body, core::JsonStyle::kStream, "tariff.NewTariff",
                                  [&](core::JsonObject& o) {
                                    o.Field("portal", body.Portal);
                                    o.Field("name", body.Name);
                                    o.Field("desc", body.Desc);
                                    o.Field("muni", body.Muni);
                                    o.Field("rate", body.Rate);
                                    o.Field("units", body.Units);
                                    o.Field("type", body.Type);
                                    o.Field("fuel_charge", body.FuelCharge);
                                    o.Field("levy_1", body.Levy1);
                                    o.Field("levy_2", body.Levy2);
                                    o.Field("levy_3", body.Levy3);
                                    o.Field("taxable", body.Taxable);
                                    o.Field("fixed", body.Fixed);
                                    o.Field("kva_fixed", body.KvaFixed);
                                  });
  if (!decoded) {
    log.Error("failed to read POST body", {clog::Err(decoded.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed, "failed to read POST body");
    return;
  }
  log.Debug("POST body contents", {clog::Raw("body", body.LogObject())});
  if (!checkPortal(env, log, req, reply, body.Portal)) return;
  // A name of white space only would be stored under the empty name, which
  // no tariff route can name again: it counts as missing.
  if (tariff::NormaliseName(body.Name).empty()) {
    log.Error("no tariff name given");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "tariff name is required");
    return;
  }
  if (body.Desc.empty()) {
    log.Error("no tariff description was given");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "tariff description is required");
    return;
  }
  if (body.Units.empty()) {
    log.Error("no tariff units was given");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "tariff units is required");
    return;
  }
  auto created = tariff::CreateNewTariff(req.ctx, *env.db, body);
  if (!created) {
    log.Error("failed to create new tariff", {clog::Err(created.error())});
    http::Response envelope;
    envelope.Error = http::kCodeFailed;
    envelope.ErrorMsg = "failed to create new tariff: " + created.error().message();
    envelope.Data = [](core::JsonWriter& w) { database::Tariff{}.WriteJson(w); };
    http::writeResponse(req, reply, 400, envelope);
    return;
  }
  writeTariff(req, reply, *created);
}

void tariffListHandler(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const std::string portal = req.Query("portal");
  if (!checkPortal(env, log, req, reply, portal)) return;
  const tariff::Tariff form{portal, req.Query("selectmuni"), req.Query("searchfor")};
  auto list = tariff::GetCurrentTariffs(req.ctx, *env.db, form);
  if (!list) {
    log.Error("failed fetching current tariffs for portal",
              {clog::Str("portal", portal), clog::Str("muni", form.Muni),
               clog::Str("search_for", form.SearchFor), clog::Err(list.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed,
                     "failed fetching current tariffs for portal");
    return;
  }
  http::WriteData(req, reply, 200,
                  [&list](core::JsonWriter& w) { database::WriteTariffsJson(w, *list); });
}

void getCurrentTariff(const Env& env, http::Request& req, http::Reply& reply) {
  getTariffOfPeriod(env, req, reply, 0);
}
void getHistoricalTariff(const Env& env, http::Request& req, http::Reply& reply) {
  getTariffOfPeriod(env, req, reply, 1);
}
void getFutureTariff(const Env& env, http::Request& req, http::Reply& reply) {
  getTariffOfPeriod(env, req, reply, 2);
}

void getTariffByStartDate(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const std::string portal = req.Query("portal");
  if (!checkPortal(env, log, req, reply, portal)) return;
  tariff::RatePlan plan;
  plan.Portal = portal;
  plan.Tariff = req.Query("tariff");
  if (plan.Tariff.empty()) {
    log.Error("no tariff specified");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "no tariff specified");
    return;
  }
  const std::string start_text = req.Query("start_date");
  if (start_text.empty()) {
    log.Error("no start date for tariff was specified");
    http::WriteError(req, reply, 400, http::kCodeBadParam,
                     "no start data for tariff was specified");
    return;
  }
  auto start = core::ParseRFC3339(start_text);
  if (!start) {
    log.Error("failed to parse given start date",
              {clog::Str("start_date", start_text), clog::Err(start.error())});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "failed to parse given start date");
    return;
  }
  plan.StartDate = *start;
  auto t = tariff::GetTariffByStartDate(req.ctx, *env.db, plan);
  if (!t) {
    http::WriteError(req, reply, 400, http::kCodeFailed, "failed getting tariff");
    return;
  }
  writeTariff(req, reply, *t);
}

}  // namespace handlers
