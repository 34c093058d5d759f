// A portal's tariff catalogue: creation of a tariff with its default plans
// and charges, and the catalogue views that the "/tariff/" read routes answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/result.h"
#include "core/time.h"
#include "database/tariff.h"
#include "db/db.h"

namespace date {
class time_zone;
}

namespace tariff {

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

// The fields of a rate-plan request that the start-date view reads.
struct RatePlan {
  std::string Portal;
  std::string Tariff;
  core::TimePoint StartDate = core::kZeroTime;
};

// Blanks (space, tab, line feed, form feed, carriage return) removed
// anywhere, the rest in Unicode upper case: " res low 1 " -> "RESLOW1".
std::string NormaliseName(std::string_view name);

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

// One tariff (form.SearchFor) with its plans of a period: 0 current,
// 1 historical, 2 future, any other none.
[[nodiscard]] core::Result<database::Tariff> GetTariff(const core::Context& ctx, db::Database& h,
                                                       const Tariff& form, int period);

// One tariff with the plans that start exactly at plan.StartDate.
[[nodiscard]] core::Result<database::Tariff> GetTariffByStartDate(const core::Context& ctx,
                                                                  db::Database& h,
                                                                  const RatePlan& plan);

}  // namespace tariff
