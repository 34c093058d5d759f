// A portal's tariff catalogue: creation of a tariff with its default plans
// and charges, and the catalogue views that the "/tariff/" read routes answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/time.h"
#include "database/tariff.h"
#include "db/db.h"

namespace date {
class time_zone;
}

namespace tariff {

// A tariff for a log line: its own fields, and its rate plans and fixed
// charges (which grow with every change scheduled) as counts and first
// entries.
std::string TariffLog(const database::Tariff& t);
// A list of tariffs for a log line: the first clog::kListHead in TariffLog's form.
std::string TariffsLog(const database::Tariffs& list);

// The body of a creation request.
struct NewTariff {
  std::string Portal;
  std::string Name;  // as typed; see NormaliseName
  std::string Desc;
  std::string Muni;
  double Rate = 0;
  std::string Units;
  int8_t Type = 0;  // 0 time-of-use, 1 flat, n >= 2 n blocks, negative none
  bool FuelCharge = false;
  bool Levy1 = false;
  bool Levy2 = false;
  bool Levy3 = false;
  bool Taxable = false;
  int8_t Fixed = 0;
  int8_t KvaFixed = 0;

  std::string LogObject() const;
};

// The search form of the catalogue views.
struct Tariff {
  std::string Portal;
  std::string Muni;
  std::string SearchFor;
};

// A rate-plan request: the body of the scheduling and editing routes (the
// start-date view fills Portal, Tariff and StartDate only). A date keeps the
// offset it was sent with (seconds east of UTC): the change list prints it
// there and the default end is counted there.
struct RatePlan {
  int64_t ID = 0;
  std::string Portal;
  std::string Login;
  std::string Tariff;
  core::TimePoint StartDate = core::kZeroTime;
  int StartOffset = 0;
  core::TimePoint EndDate = core::kZeroTime;
  int EndOffset = 0;
  std::string Service;
  std::string Tier;
  double Rate = 0;
  int64_t UsageBaseStart = 0;
  std::string RatePlanDesc;
  std::string Units;
  bool Taxable = false;
  int64_t COA = 0;
  int64_t ArCOA = 0;

  std::string LogObject() const;
};

// Blanks (space, tab, line feed, form feed, carriage return) removed
// anywhere, the rest in Unicode upper case: " res low 1 " -> "RESLOW1".
std::string NormaliseName(std::string_view name);

// The widths in characters of the columns a new tariff writes its texts to
// (schema/050_tariff.sql): the name, description and municipality of
// `tariff`, the units of `rateplan`.
inline constexpr size_t kNameWidth = 64;
inline constexpr size_t kDescWidth = 255;
inline constexpr size_t kMuniWidth = 128;
inline constexpr size_t kUnitsWidth = 16;

// The refusal of the first text of the request that its column cannot hold
// (the name as normalised), such as "tariff name is longer than 64
// characters"; empty when every text fits.
std::string TooLongText(const NewTariff& req);

// The service of a plan's units: kl Water, btu Energy, kva/kwh/kvar Electricity.
std::string ServiceOfUnits(std::string_view units);

// The validity of a new default plan made at now: today 00:00:00 to today
// 23:59:59 twenty years on (a missing day rolls into the next month), in zone.
std::pair<core::TimePoint, core::TimePoint> DefaultPlanDates(core::TimePoint now,
                                                             const date::time_zone* zone);

// Creates the tariff with its default plans, fixed and kVA charges in one
// transaction on the pool. Errors: "tariff %s already exists", "failed to
// start DB transaction: %w", "failed to add new tariff: %w", "failed to
// insert tariff rate plan(s): %w", "failed to insert tariff fixed charge(s):
// %w", "failed to insert tariff kVa fixed charge(s): %w", the commit's error.
[[nodiscard]] core::Result<database::Tariff> CreateNewTariff(const core::Context& ctx,
                                                             db::Pool& pool, const NewTariff& req);

// The catalogue: current tariffs with their current plans, charges and meter
// count. Error: "failed getting tariff information: %w".
[[nodiscard]] core::Result<database::Tariffs> GetCurrentTariffs(const core::Context& ctx,
                                                                db::Database& h,
                                                                const Tariff& form);
// The same tariffs handed over one at a time as they are read, each with its
// parts, without keeping them. Errors as GetCurrentTariffs's; a failure of
// each is passed back as it is.
[[nodiscard]] core::Status GetCurrentTariffsEach(
    const core::Context& ctx, db::Database& h, const Tariff& form,
    const std::function<core::Status(const database::Tariff&)>& each);

// One tariff (form.SearchFor) with its plans of a period: 0 current,
// 1 historical, 2 future, any other none.
[[nodiscard]] core::Result<database::Tariff> GetTariff(const core::Context& ctx, db::Database& h,
                                                       const Tariff& form, int period);

// One tariff with the plans that start exactly at plan.StartDate.
[[nodiscard]] core::Result<database::Tariff> GetTariffByStartDate(const core::Context& ctx,
                                                                  db::Database& h,
                                                                  const RatePlan& plan);

// --- rate plans: scheduling, editing, removal ---

// The tiers that may be scheduled or edited, compared exactly: "1", "B1" to
// "B8", "A", "L", "L2", "L3".
bool validateTier(const RatePlan& req);
// The one service that may be scheduled or edited: "Electricity".
bool validateSrv(const RatePlan& req);
// True when a plan of the list has that id.
bool ratePlanExists(const database::RatePlans& plans, int64_t id);

// What a request changes of a stored plan, in this order: service, usage base
// start, rate, taxable, description, start date, end date, each as
// "<item>: <stored> &rarr; <requested>". Stored dates print in stored_zone
// (the database's), requested ones in the offset they were sent with.
std::vector<std::string> newRateLifeNotes(const database::RatePlan& stored, const RatePlan& req,
                                          const date::time_zone* stored_zone);

// The same wall-clock time twenty calendar years on, in the given offset (a
// day that the year lacks rolls into the next month: 29 February -> 1 March).
core::TimePoint TwentyYearsOn(core::TimePoint start, int offset);

// Schedules the request's plan for the one current tariff of the portal whose
// name or municipality matches req.Tariff (a pattern): the current plans of
// the tier end one second before its start. One transaction on the pool, the
// current plans locked while they are judged and rewritten. Errors: "failed
// getting tariff information: %w", "failed finding tariff", "unsupported tier
// %s given", "unsupported service %s given", "end date is not after start
// date", "failed fetching current rate plans for tariff: %w", "failed adding
// new rate plans to tariff: %w", "failed to update rate plan information: %w",
// a lost transaction's error, the commit's error.
[[nodiscard]] core::Result<database::RatePlans> CreateNewRatePlan(const core::Context& ctx,
                                                                  db::Pool& pool,
                                                                  const RatePlan& req);

// Edits the current plan req.ID of the tariff; the future plans of the
// request's tier then start one second after its new end. Nothing is written
// when nothing differs. One transaction, the current and future plans
// locked. Errors: the checks of CreateNewRatePlan, "failed getting tariff
// information: %w", "rate plan does not exist", "failed to fetch future rate
// plan information: %w", "failed updating rate plans to tariff: %w", "failed
// to update start date for future rate plans: %w", "failed to update rate
// plan information: %w", a lost transaction's error, the commit's error.
[[nodiscard]] core::Result<database::RatePlan> UpdateCurrentRatePlan(const core::Context& ctx,
                                                                     db::Pool& pool,
                                                                     const RatePlan& req);

// Removes one plan of the tariff that has ended. Errors: "failed to get rate
// plan matching the given ID: %w", "can not remove current or future rate
// plans", "failed to delete rate plan information: %w", a lost transaction's
// error, the commit's error.
[[nodiscard]] core::Status DeleteRatePlan(const core::Context& ctx, db::Pool& pool,
                                          std::string_view portal, std::string_view name,
                                          int64_t id);

// Removes every future plan of the tariff (none: nothing done). Errors:
// "failed to get tariff information: %w", "failed to lookup future rates for
// tariff: %w", "failed to delete future rates: %w", "failed to delete future
// rate: %w", a lost transaction's error, the commit's error.
[[nodiscard]] core::Status DeleteFutureRatePlans(const core::Context& ctx, db::Pool& pool,
                                                 std::string_view portal, std::string_view name);

// --- charges, fuel charge, maintenance ---

// True when a charge of the list has that id.
bool fixedChargeExists(const database::FixedCharges& list, int64_t id);
bool kvaFixedChargeExists(const database::KVAFixedCharges& list, int64_t id);

// Edits the tariff's fixed charge req.Uniq (description, amount, comment,
// taxable) when any of them differs, with a note of the changes; the charge
// is read and written in one transaction, locked. A charge of portal "*"
// (every portal's) may be edited by the built-in "system" caller only
// (kPermission otherwise). Returns the request. Errors: GetTariff's, the
// charges read's, "fixed charge does not exist", "failed updating tariff fixed
// charge: %w", "failed to update the fixed charge for the tariff: %w", a lost
// transaction's error, the commit's error.
[[nodiscard]] core::Result<database::TariffFixed> UpdateFixedCharge(
    const core::Context& ctx, db::Pool& pool, const database::TariffFixed& req);

// The same for a kVA charge (the electrical values and the levies'
// descriptions and amounts). Errors as UpdateFixedCharge with "kVa fixed
// charge does not exist" and "failed updating tariff KVA fixed charge: %w".
[[nodiscard]] core::Result<database::KVAFixed> UpdateKVAFixed(const core::Context& ctx,
                                                              db::Pool& pool,
                                                              const database::KVAFixed& req);

// The input of the bulk fuel-charge change.
struct FuelChargeAdj {
  std::string Portal;
  std::string Tariff;  // not used: every tariff of the portal changes
  double Adj = 0;

  std::string LogObject() const;
};

// The mean fuel charge of the portal's current fuel-charge plans. Error:
// "failed to get fuel charge average: %w" (also when the portal has none).
[[nodiscard]] core::Result<database::RatePlan> AllTariffFuelChargeAvg(const core::Context& ctx,
                                                                      db::Database& h,
                                                                      std::string_view portal);

// "setprice" sets, "adjprice" raises the rate of every started fuel-charge
// plan of the portal (one statement); any other type changes nothing.
// Error: "failed to run query: %w".
[[nodiscard]] core::Status UpdateFuelChargeForAllTariffs(const core::Context& ctx, db::Database& h,
                                                         const FuelChargeAdj& adj,
                                                         std::string_view adj_type);

// Removes the tariff (form.SearchFor) with its plans and own charges when no
// vendable meter with an account is on it; its meters and locations become
// "unassigned". The count and the removal run in one transaction, the tariff
// and its meters locked. Errors: "failed deleting tariff: %w", "cannot
// delete requested tariff, found %d meter(s) on tariff".
[[nodiscard]] core::Status DeleteEmptyTariff(const core::Context& ctx, db::Pool& pool,
                                             const Tariff& form);

// Puts every meter of the portal's tariff old_name, and each one's location,
// on the tariff new_name, with a note per meter, in one transaction; only
// their tariff (and lastmod) is written. The number of meters moved (0 on
// failure). Errors: "failed to lookup tariff %s: %w", "failed to get list of
// meters on tariff %s: %w", the start's error, "failed to update meter
// tariff: %w", "failed to lookup location information: %w", "failed to update
// location tariff: %w", a lost transaction's error, the commit's error.
[[nodiscard]] core::Result<int64_t> MoveMetersToTariff(const core::Context& ctx, db::Pool& pool,
                                                       std::string_view portal,
                                                       std::string_view old_name,
                                                       std::string_view new_name);

}  // namespace tariff
