/*
 * Serves tariff administration: reading tariffs, scheduling, editing and deleting rate plans,
 * changing fixed and fuel charges, and moving meters. The table maps an exact path and method to a
 * handler, which reads the query or the JSON body, checks the portal, checks its other parameters
 * and then calls one function of the tariff namespace. For body routes the decoding has to precede
 * the portal check, because the portal is one of the fields. Helpers that return false have
 * written the answer already. Handlers keep nothing between requests; what they share is the
 * database pool in env.
 */
#include "http/handlers/tariff.h"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_in.h"
#include "core/json_writer.h"
#include "core/strconv.h"
#include "database/portals.h"
#include "http/handlers/helpers.h"
#include "http/handlers/portal_access.h"
#include "tariff/tariff.h"

namespace handlers {
namespace {

// Two of the DELETE routes take their parameters from the query, while "/tariff/delete-empty"
// reads a JSON body. The current, historical and future reads end in one common function that
// differs by a period number.
constexpr SubPath kTariffSubPaths[] = {
    {"/tariff/create", "POST", createTariff},
    {"/tariff/all/get", "GET", tariffListHandler},
    {"/tariff/current/get", "GET", getCurrentTariff},
    {"/tariff/historical/get", "GET", getHistoricalTariff},
    {"/tariff/future/get", "GET", getFutureTariff},
    {"/tariff/all/by-start-date/get", "GET", getTariffByStartDate},
    {"/tariff/future/create", "POST", createFutureRatePlans},
    {"/tariff/current/update", "POST", updateCurrentRatePlan},
    {"/tariff/future/delete", "DELETE", deleteFutureRatePlans},
    {"/tariff/historical/delete", "DELETE", deleteRatePlan},
    {"/tariff/fixed/update", "POST", updateFixedCharge},
    {"/tariff/kva-fixed/update", "POST", updateKVAFixedCharge},
    {"/tariff/fuel-charge/all-tariffs-avg", "GET", getAllTariffFuelChargeAvg},
    {"/tariff/fuel-charge/update-all-tariffs", "POST", updateAllTariffFuelCharge},
    {"/tariff/delete-empty", "DELETE", deleteEmptyTariff},
    {"/tariff/move-meters", "POST", moveMetersToTariff},
};

// The portal that a request names: it must exist and be the caller's own (or
// the caller the built-in "system"); false when an answer was written. A
// missing portal is logged with the given field.
bool checkPortal(const Env& env, const clog::Logger& log, http::Request& req, http::Reply& reply,
                 const std::string& portal, clog::Field logged) {
  // Existence comes before permission: an unknown portal is a bad parameter, a known one of
  // somebody else is a refusal by allowPortal.
  if (const PortalCheck known = portalKnown(env, portal); !known) {
    // The field is moved because it is needed for this one log line only.
    known.LogRefusal(log, "invalid portal given", {std::move(logged)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return false;
  }
  return allowPortal(req, reply, portal);
}
bool checkPortal(const Env& env, const clog::Logger& log, http::Request& req, http::Reply& reply,
                 const std::string& portal) {
  // The short form for routes where the portal alone explains a refusal; the rate-plan and charge
  // routes log their whole body instead.
  return checkPortal(env, log, req, reply, portal, clog::StrCut("portal", portal));
}

void writeTariff(http::Request& req, http::Reply& reply, const database::Tariff& t) {
  // The callback holds a reference to the tariff, so the caller's object has to stay alive until
  // WriteData returns.
  http::WriteData(req, reply, 200, [&t](core::JsonWriter& w) { t.WriteJson(w); });
}

// The period goes to tariff::GetTariff as given: 0 for the current tariff, 1 for the historical
// and 2 for the future one, as the three small handlers below pass it.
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
  // The same struct serves as the filter of the list route, so the tariff name travels in
  // SearchFor and the Muni filter stays empty.
  auto t = tariff::GetTariff(req.ctx, *env.db, tariff::Tariff{portal, "", name}, period);
  if (!t) {
    log.Error("failed to get tariff information", {clog::Err(t.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed, "failid to get tariff information");
    return;
  }
  writeTariff(req, reply, *t);
}

// Decodes the body's first JSON value into the fields; on failure logs and
// answers 400/300 "failed to read POST body" and gives false.
bool readBody(const clog::Logger& log, http::Request& req, http::Reply& reply,
              std::string_view type_name, const core::JsonFields& fields) {
  // The fields callback writes straight into the caller's variables, so they count only when this
  // gives true. An unreadable body is answered with kCodeFailed, a readable one with a missing
  // value gets kCodeBadParam from the caller.
  auto decoded = core::DecodeJson(req.body, core::JsonStyle::kStream, type_name, fields);
  if (decoded) return true;
  log.Error("failed to read POST body", {clog::Err(decoded.error())});
  http::WriteError(req, reply, 400, http::kCodeFailed, "failed to read POST body");
  return false;
}

// A date of a rate-plan request: RFC 3339 text, its offset kept.
void dateField(core::JsonObject& o, std::string_view key, core::TimePoint& at, int& offset) {
  o.Custom(key, [&at, &offset](const core::JsonValue& v) -> core::Status {
    // null leaves the date and the offset as they were, so "end_date": null is treated like an end
    // date left out.
    if (v.is_null()) return {};
    // A number such as 20240301 is refused here, which fails the decoding of the whole body.
    if (!v.is_string()) {
      return core::Fail(core::ErrorKind::kInvalid,
                        "Time.UnmarshalJSON: input is not a JSON string");
    }
    // The offset is stored apart because a point in time alone has lost it:
    // "2024-03-01T00:00:00+02:00" is the instant 2024-02-29T22:00:00Z, and only the offset tells
    // that the client meant the first of March.
    auto t = core::ParseRFC3339(v.get<std::string>(), &offset);
    if (!t) return core::Fail(t.error());
    // Assigned only after a successful parse, so bad text does not overwrite the date.
    at = *t;
    return {};
  });
}

// The body of the scheduling and editing routes, checked and completed as
// both need it; false when an answer was written.
bool readRatePlan(const Env& env, const clog::Logger& log, http::Request& req, http::Reply& reply,
                  tariff::RatePlan& body) {
  if (!readBody(log, req, reply, "tariff.RatePlan", [&](core::JsonObject& o) {
        o.Field("id", body.ID);
        o.Field("portal", body.Portal);
        // Accepted in the body but without effect, as the login is replaced at the end.
        o.Field("login", body.Login);
        o.Field("tariff", body.Tariff);
        dateField(o, "start_date", body.StartDate, body.StartOffset);
        dateField(o, "end_date", body.EndDate, body.EndOffset);
        o.Field("service", body.Service);
        o.Field("tier", body.Tier);
        o.Field("rate", body.Rate);
        o.Field("usage_base_start", body.UsageBaseStart);
        o.Field("rate_plan_desc", body.RatePlanDesc);
        o.Field("units", body.Units);
        o.Field("taxable", body.Taxable);
        o.Field("coa", body.COA);
        o.Field("ar_coa", body.ArCOA);
      })) {
    return false;
  }
  log.LogLazy(clog::Level::kDebug, "POST body contents",
              [&body] { return std::vector<clog::Field>{clog::Raw("body", body.LogObject())}; });
  // The whole body goes into the log line of an unknown portal, since the debug line above may be
  // switched off.
  if (!checkPortal(env, log, req, reply, body.Portal, clog::Raw("body", body.LogObject()))) {
    return false;
  }
  if (body.Tariff.empty()) {
    log.Error("no tariff specified", {clog::Raw("body", body.LogObject())});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "no tariff specified");
    return false;
  }
  // The zero time stands for a start date that was left out or null. This has to be settled before
  // the end date, which may be derived from it.
  if (core::IsZeroTime(body.StartDate)) {
    log.Error("no start time specified", {clog::Raw("body", body.LogObject())});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "no start time specified");
    return false;
  }
  // A plan without an end gets one counted from its start. The start's offset goes into the
  // calculation and is then taken over as the end's own, so that both dates are read in the same
  // local time; a given end date keeps the offset it came with.
  if (core::IsZeroTime(body.EndDate)) {
    body.EndDate = tariff::TwentyYearsOn(body.StartDate, body.StartOffset);
    body.EndOffset = body.StartOffset;
  }
  // The plan carries the login of the authenticated caller, so a client cannot enter somebody
  // else's name through the body.
  body.Login = callerOf(req).Login;
  return true;
}

// The edit of one charge: body, portal and tariff checks, the operation and
// its answer (on failure the empty record as data).
template <class Charge, class Edit>
void editCharge(const Env& env, http::Request& req, http::Reply& reply, std::string_view type_name,
                const core::JsonFields& fields, Charge& body, std::string_view fail_log,
                Edit edit) {
  const auto& log = getLogger(env, req);
  // The fields callback and the body parameter must refer to the same object: the callback fills
  // it, and the checks below read it.
  if (!readBody(log, req, reply, type_name, fields)) return;
  log.LogLazy(clog::Level::kDebug, "POST body contents",
              [&body] { return std::vector<clog::Field>{clog::Raw("body", body.LogObject())}; });
  // The portal has to be settled before edit runs, because edit gets only the context, the pool
  // and the body, and not the caller's portal.
  if (!checkPortal(env, log, req, reply, body.Portal, clog::Raw("body", body.LogObject()))) {
    return;
  }
  if (body.Tariff.empty()) {
    log.Error("no tariff specified", {clog::Raw("body", body.LogObject())});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "no tariff specified");
    return;
  }
  // body is passed as a changeable object, so edit may complete it first, as the KVA route does
  // with its levies.
  auto done = edit(req.ctx, *env.db, body);
  if (!done) {
    // A refusal by the operation itself is answered like a missing permission, without its message
    // and without the log line below.
    if (done.error().Is(core::ErrorKind::kPermission)) {
      writeNotAuthorized(req, reply);
      return;
    }
    log.Error(fail_log, {clog::Err(done.error())});
    http::Response envelope;
    envelope.Error = http::kCodeFailed;
    envelope.ErrorMsg = done.error().message();
    // Writes a newly made empty record, not the submitted one, so that the data has the usual
    // shape and a client cannot take the rejected values for stored ones.
    envelope.Data = [](core::JsonWriter& w) { Charge{}.WriteJson(w); };
    http::writeResponse(req, reply, 400, envelope);
    return;
  }
  http::WriteData(req, reply, 200, [&done](core::JsonWriter& w) { done->WriteJson(w); });
}

}  // namespace

void tariffHandlers(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  LogHandling(log, req, req.URL());
  // Only path and method are settled by the table; each handler checks the portal itself, so a new
  // row needs a handler that does the same.
  serveSubPath(kTariffSubPaths, req.path, log, env, req, reply);
}

void createTariff(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  tariff::NewTariff body;
  if (!readBody(log, req, reply, "tariff.NewTariff", [&](core::JsonObject& o) {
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
      })) {
    return;
  }
  log.LogLazy(clog::Level::kDebug, "POST body contents",
              [&body] { return std::vector<clog::Field>{clog::Raw("body", body.LogObject())}; });
  // From here on the checks run from the portal to the single texts and stop at the first failure,
  // so a client with several mistakes hears of them one at a time.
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
  // A text longer than its column would fail the insert with the database's
  // own message: refused here, before anything is written.
  if (const std::string too_long = tariff::TooLongText(body); !too_long.empty()) {
    // The text returned is the message itself and goes to the log and the client alike; an empty
    // result means that all texts fit.
    log.Error(too_long);
    http::WriteError(req, reply, 400, http::kCodeBadParam, too_long);
    return;
  }
  auto created = tariff::CreateNewTariff(req.ctx, *env.db, body);
  if (!created) {
    log.Error("failed to create new tariff", {clog::Err(created.error())});
    // The envelope is built by hand because this failure carries data, an empty tariff, next to
    // its code and message.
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
  // Neither filter is required: a missing one goes on as empty text. The form is copied into both
  // callbacks below.
  const tariff::Tariff form{portal, req.Query("selectmuni"), req.Query("searchfor")};
  // The tariffs go out while they are read.
  streamList(
      req, reply,
      ListForm{[](core::JsonWriter& w) { w.BeginArray(); },
               [](core::JsonWriter& w) { w.EndArray(); }, [](core::JsonWriter& w) { w.Null(); }},
      [ctx = req.ctx, db = env.db, form](const PutItem& put) {
        // Context, pool pointer and form are captured by value, so the reading does not depend on
        // this handler's local variables. The pool itself is not copied and has to outlive the
        // reading.
        return tariff::GetCurrentTariffsEach(ctx, *db, form, [&put](const database::Tariff& t) {
          // t is valid for this one call only, so put has to use the callback before it returns.
          // Its result goes back to GetCurrentTariffsEach for each tariff.
          return put([&t](core::JsonWriter& w) { t.WriteJson(w); });
        });
      },
      400,
      [ctx = req.ctx, form](const core::Error& err) {
        // Takes the logger from the copied context and not from log above, which is a reference
        // belonging to the handler's scope.
        clog::From(ctx).Error("failed fetching current tariffs for portal",
                              {clog::StrCut("portal", form.Portal), clog::StrCut("muni", form.Muni),
                               clog::StrCut("search_for", form.SearchFor), clog::Err(err)});
        return http::Response{http::kCodeFailed, "failed fetching current tariffs for portal",
                              nullptr};
      });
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
  // A rate plan serves as the set of search values here: only portal, tariff and start date are
  // filled in, and the rest keeps its defaults.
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
  // No offset is asked for, since only the instant matters for the search:
  // "2024-03-01T00:00:00+02:00" and "2024-02-29T22:00:00Z" name the same start. A bare date such
  // as "2024-03-01" is not a full RFC 3339 time and is refused.
  auto start = core::ParseRFC3339(start_text);
  if (!start) {
    log.Error("failed to parse given start date",
              {clog::StrCut("start_date", start_text), clog::Err(start.error())});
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

void createFutureRatePlans(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  tariff::RatePlan body;
  // Tariff and start date are present and the end date is filled in once this gives true, so
  // CreateNewRatePlan receives a complete plan.
  if (!readRatePlan(env, log, req, reply, body)) return;
  auto plans = tariff::CreateNewRatePlan(req.ctx, *env.db, body);
  if (!plans) {
    http::WriteError(req, reply, 400, http::kCodeFailed, "failed creating rate plans");
    return;
  }
  // The operation returns a list, so the answer is an array even for a single plan, and [] when
  // the list is empty.
  http::WriteData(req, reply, 200, [&plans](core::JsonWriter& w) {
    w.BeginArray();
    for (const auto& p : *plans) p.WriteJson(w);
    w.EndArray();
  });
}

void updateCurrentRatePlan(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  tariff::RatePlan body;
  // Shares the completion of the scheduling route: an edit without an end date reaches
  // UpdateCurrentRatePlan with the derived one, so that function cannot tell that the client left
  // it out. A client that wants to keep another end has to send it.
  if (!readRatePlan(env, log, req, reply, body)) return;
  auto plan = tariff::UpdateCurrentRatePlan(req.ctx, *env.db, body);
  if (!plan) {
    http::WriteError(req, reply, 400, http::kCodeFailed, "failed updating rate plan");
    return;
  }
  http::WriteData(req, reply, 200, [&plan](core::JsonWriter& w) { plan->WriteJson(w); });
}

void deleteRatePlan(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const std::string portal = req.Query("portal");
  if (!checkPortal(env, log, req, reply, portal)) return;
  // The text is kept next to the number so that the log line can show what failed to parse.
  const std::string id_text = req.Query("rateplan");
  auto id = core::Atoi(id_text);
  if (!id) {
    log.Error("failed to parse rate plan ID",
              {clog::StrCut("rateplan_id", id_text), clog::Err(id.error())});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid rateplan ID given");
    return;
  }
  // The portal just checked goes along with the id, because the id alone says nothing about whose
  // plan it is.
  if (auto st = tariff::DeleteRatePlan(req.ctx, *env.db, portal, req.Query("tariff"), *id); !st) {
    log.Error("failed to delete rateplan", {clog::Err(st.error())});
    // The status is 500 here but 400 for the same kind of failure in deleteFutureRatePlans, which
    // matters to clients that look at the status. Both append the message of the operation.
    http::WriteError(req, reply, 500, http::kCodeFailed,
                     "failed to delete rateplan: " + st.error().message());
    return;
  }
  http::writeResponse(req, reply, 200, http::Response{});
}

void deleteFutureRatePlans(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const std::string portal = req.Query("portal");
  if (!checkPortal(env, log, req, reply, portal)) return;
  // No plan id is taken: the call names a portal and a tariff, not one single plan.
  if (auto st = tariff::DeleteFutureRatePlans(req.ctx, *env.db, portal, req.Query("tariff")); !st) {
    log.Error("failed to delete future rates", {clog::Err(st.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed,
                     "failed to delete future rates: " + st.error().message());
    return;
  }
  http::writeResponse(req, reply, 200, http::Response{});
}

void updateFixedCharge(const Env& env, http::Request& req, http::Reply& reply) {
  // Declared here because two arguments of editCharge refer to it, the field callback that fills
  // it and the body parameter that is checked and stored.
  database::TariffFixed body;
  editCharge(
      env, req, reply, "database.TariffFixed",
      [&](core::JsonObject& o) {
        o.Field("id", body.Uniq);
        o.Field("portal", body.Portal);
        o.Field("tariff", body.Tariff);
        o.Field("desc", body.Desc);
        o.Field("amount", body.Amount);
        o.Field("comment", body.Comment);
        o.Field("taxable", body.Taxable);
        o.Field("coa", body.COA);
        o.Field("ar_coa", body.ArCOA);
      },
      body, "failed to update tariff fixed charge", tariff::UpdateFixedCharge);
}

void updateKVAFixedCharge(const Env& env, http::Request& req, http::Reply& reply) {
  database::KVAFixed body;
  // The request may list more or fewer levies than the record holds, so they are decoded into a
  // vector of their own. With five given, the first three are copied and two are dropped; with one
  // given, the other two places keep their defaults.
  std::vector<database::KvaLevy> levies;
  editCharge(
      env, req, reply, "database.KVAFixed",
      [&](core::JsonObject& o) {
        o.Field("id", body.Uniq);
        o.Field("portal", body.Portal);
        o.Field("tariff", body.Tariff);
        o.Field("voltage", body.Voltage);
        o.Field("phases", body.Phases);
        o.Field("sts_power_max", body.STSPowerMax);
        o.Field("kva_demand_rating", body.KVADemandRating);
        o.Field("current_per_phase", body.CurrentPerPhase);
        // Fills the vector, not body.Levy, so the debug line in editCharge is written before the
        // levies are in the record.
        o.List("levy", "database.KvaLevy", levies,
               [](core::JsonObject& l, database::KvaLevy& levy) {
                 l.Field("desc", levy.Desc);
                 l.Field("amount", levy.Amount);
                 l.Field("coa", levy.COA);
                 l.Field("ar_coa", levy.ArCOA);
               });
        o.Field("last_mod", body.LastMod);
      },
      body, "failed to update tariff KVA fixed charge",
      [&levies](const core::Context& ctx, db::Pool& pool, database::KVAFixed& k) {
        // The first three levies count; missing ones are empty.
        for (size_t i = 0; i < k.Levy.size() && i < levies.size(); ++i) k.Levy[i] = levies[i];
        // Has to follow the copying above, since the levies reach the operation only through k.
        return tariff::UpdateKVAFixed(ctx, pool, k);
      });
}

void getAllTariffFuelChargeAvg(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const std::string portal = req.Query("portal");
  if (!checkPortal(env, log, req, reply, portal)) return;
  // Works on the portal as a whole, so there is no tariff name to read or check.
  auto avg = tariff::AllTariffFuelChargeAvg(req.ctx, *env.db, portal);
  if (!avg) {
    http::WriteError(req, reply, 400, http::kCodeFailed, "failed to fetch fuel charge for tariff");
    return;
  }
  http::WriteData(req, reply, 200, [&avg](core::JsonWriter& w) { avg->WriteJson(w); });
}

void updateAllTariffFuelCharge(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  std::string portal, type;
  // The starting value is needed, as a plain double would otherwise be undefined when the body has
  // no "amt"; such a request goes on with 0.
  double amount = 0;
  if (!readBody(log, req, reply, "handlers.fuelChargeReq", [&](core::JsonObject& o) {
        o.Field("portal", portal);
        o.Field("type", type);
        o.Field("amt", amount);
      })) {
    return;
  }
  log.LogLazy(clog::Level::kDebug, "POST body contents", [&] {
    // These values have no record type with a LogObject of its own, so the log text is put
    // together by hand, and only when debug lines are on.
    core::JsonWriter logged = core::JsonWriter::ForLog();
    logged.BeginObject()
        .Field("portal", portal)
        .Field("type", type)
        .Field("amt", amount)
        .EndObject();
    return std::vector<clog::Field>{clog::Raw("body", logged.Take())};
  });
  if (!checkPortal(env, log, req, reply, portal)) return;
  // The word is handed on to the update as it is, so this is where other words are stopped. The
  // comparison is exact: "SetPrice" is refused.
  if (type != "setprice" && type != "adjprice") {
    log.Error("invalid adjustment type given", {clog::StrCut("type", type)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid adjustemnt type given");
    return;
  }
  // The middle text stays empty because this route names no single tariff.
  const tariff::FuelChargeAdj adj{portal, "", amount};
  if (auto st = tariff::UpdateFuelChargeForAllTariffs(req.ctx, *env.db, adj, type); !st) {
    http::WriteError(req, reply, 400, http::kCodeFailed,
                     "failed updating fuel charge for for tariffs");
    return;
  }
  http::writeResponse(req, reply, 200, http::Response{});
}

void deleteEmptyTariff(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  std::string portal, name;
  // The parameters come in a JSON body although the method is DELETE, so a client that sends them
  // in the query is answered "failed to read POST body".
  if (!readBody(log, req, reply, "handlers.deleteTariffReq", [&](core::JsonObject& o) {
        o.Field("portal", portal);
        o.Field("tariff", name);
      })) {
    return;
  }
  log.LogLazy(clog::Level::kDebug, "POST body contents", [&] {
    core::JsonWriter logged = core::JsonWriter::ForLog();
    logged.BeginObject().Field("portal", portal).Field("tariff", name).EndObject();
    return std::vector<clog::Field>{clog::Raw("body", logged.Take())};
  });
  if (!checkPortal(env, log, req, reply, portal)) return;
  // The name is required here because the deletion is aimed at exactly one tariff.
  if (name.empty()) {
    log.Error("no tariff to delete given");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "no tariff to delete given");
    return;
  }
  // Whether the tariff may go is not tested in this handler; the decision lies with
  // DeleteEmptyTariff, and a refusal by it comes back as the failure below.
  if (auto st = tariff::DeleteEmptyTariff(req.ctx, *env.db, tariff::Tariff{portal, "", name});
      !st) {
    http::WriteError(req, reply, 400, http::kCodeFailed, "failed to delete tariff");
    return;
  }
  http::writeResponse(req, reply, 200, http::Response{});
}

void moveMetersToTariff(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  std::string portal, from, to;
  if (!readBody(log, req, reply, "handlers.moveMetersReq", [&](core::JsonObject& o) {
        o.Field("portal", portal);
        o.Field("from_tariff", from);
        o.Field("to_tariff", to);
      })) {
    return;
  }
  log.LogLazy(clog::Level::kDebug, "POST body contents", [&] {
    core::JsonWriter logged = core::JsonWriter::ForLog();
    logged.BeginObject()
        .Field("portal", portal)
        .Field("from_tariff", from)
        .Field("to_tariff", to)
        .EndObject();
    return std::vector<clog::Field>{clog::Raw("body", logged.Take())};
  });
  if (!checkPortal(env, log, req, reply, portal)) return;
  // Both tariff names are passed on as given, so any demand on them is up to MoveMetersToTariff,
  // whose message reaches the client unchanged.
  auto moved = tariff::MoveMetersToTariff(req.ctx, *env.db, portal, from, to);
  if (!moved) {
    log.Error("failed to move meters to new tariff", {clog::Err(moved.error())});
    http::Response envelope;
    envelope.Error = http::kCodeFailed;
    envelope.ErrorMsg = moved.error().message();
    // Data stays a number on failure. A client should go by the error code and not by the count,
    // as 0 alone does not prove a failure.
    envelope.Data = [](core::JsonWriter& w) { w.Int(0); };
    http::writeResponse(req, reply, 400, envelope);
    return;
  }
  // Copied out so that the callback holds the number itself and no reference to the result.
  const int64_t count = *moved;
  http::WriteData(req, reply, 200, [count](core::JsonWriter& w) { w.Int(count); });
}

}  // namespace handlers
