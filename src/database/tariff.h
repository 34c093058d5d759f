// Tables tariff, rateplan, tarifffixed and kvafixed: a portal's tariff
// catalogue. A tariff is named by (portal, tariff name) everywhere; plans and
// charges refer to it by that pair. Charges of portal "*" belong to every
// portal and are read with the asking portal.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "database/database.h"
#include "database/meters.h"

namespace database {

// One rateplan row without its tariff (the caller knows the tariff).
struct RatePlan {
  int64_t Uniq = 0;
  std::string Service;
  std::string Tier;
  double Rate = 0;
  core::TimePoint StartDate = core::kZeroTime;
  core::TimePoint EndDate = core::kZeroTime;
  core::TimePoint LastMod = core::kZeroTime;
  int64_t UsageBaseStart = 0;
  std::string RatePlanDesc;
  std::string Units;
  bool Taxable = false;
  int64_t COA = 0;
  int64_t ArCOA = 0;

  void WriteJson(core::JsonWriter& w) const;
  std::string LogObject() const;
};
using RatePlans = std::vector<RatePlan>;

// One tarifffixed row: a monthly fixed charge.
struct TariffFixed {
  int64_t Uniq = 0;
  std::string Portal;
  std::string Tariff;
  std::string Desc;
  double Amount = 0;
  std::string Comment;
  bool Taxable = false;
  std::string COA;
  std::string ArCOA;

  void WriteJson(core::JsonWriter& w) const;
  std::string LogObject() const;
};
using FixedCharges = std::vector<TariffFixed>;

// One levy of a kVA charge.
struct KvaLevy {
  std::string Desc;
  double Amount = 0;
  std::string COA;
  std::string ArCOA;

  void WriteJson(core::JsonWriter& w) const;
  std::string LogObject() const;
};

// One kvafixed row: a monthly kVA charge with its three levies.
struct KVAFixed {
  int64_t Uniq = 0;
  std::string Portal;
  std::string Tariff;
  int64_t Voltage = 0;
  int16_t Phases = 0;
  double STSPowerMax = 0;
  double KVADemandRating = 0;
  double CurrentPerPhase = 0;
  std::array<KvaLevy, 3> Levy;
  core::TimePoint LastMod = core::kZeroTime;

  void WriteJson(core::JsonWriter& w) const;
  std::string LogObject() const;
};
using KVAFixedCharges = std::vector<KVAFixed>;

// One tariff row with what the catalogue views attach to it. An empty Rate
// is written as null.
struct Tariff {
  int64_t Uniq = 0;
  std::string Portal;
  std::string Tariff;
  std::string Desc;
  std::string Muni;
  std::string TariffGroup;
  RatePlans Rate;
  FixedCharges Fixed;
  KVAFixedCharges KVAFixed;
  int64_t MeterCount = 0;

  void WriteJson(core::JsonWriter& w) const;
  // Logs the plans and fixed charges, not the kVA charges.
  std::string LogObject() const;
};
using Tariffs = std::vector<Tariff>;

void WriteTariffsJson(core::JsonWriter& w, const Tariffs& list);
std::string TariffsLogArray(const Tariffs& list);

// --- tariff reads ---

// The portal's tariffs with at least one current plan, by muni then name.
// Errors: "failed to get list of current tariffs: %w",
// "failed to parse tariff information: %w".
[[nodiscard]] core::Result<Tariffs> CurrentTariffs(Database& h, std::string_view portal);
// As CurrentTariffs, muni containing the text (a pattern: its wildcards act).
// Rows with a NULL text column are skipped. Error: "failed to get list of all tariffs: %w".
[[nodiscard]] core::Result<Tariffs> TariffsByMuni(Database& h, std::string_view portal,
                                                  std::string_view muni);
// Current tariffs whose muni or name matches search and whose muni matches
// muni_pattern or is NULL (both patterns bound as given). Errors:
// "failed to search for tariff: %w", "failed to parse tariff information: %w".
[[nodiscard]] core::Result<Tariffs> SearchTariffs(Database& h, std::string_view portal,
                                                  std::string_view muni_pattern,
                                                  std::string_view search);
// The tariff row of that portal and name. Errors: "no tariff found",
// "failed to get tariff information: %w".
[[nodiscard]] core::Result<Tariff> GetTariff(Database& h, std::string_view portal,
                                             std::string_view name);

// --- meters on a tariff ---

// Vendable meters of the tariff with an account other than "unassigned" or empty.
// Error: "failed to get count of meters on tariff: %w".
[[nodiscard]] core::Result<int64_t> CountMetersOnTariff(Database& h, const Tariff& t);
// Every meter of the tariff, loaded with GetMeter. h must be the pool.
[[nodiscard]] core::Result<std::vector<Meter>> GetMetersOnTariff(Database& h, const Tariff& t);
// Removes the tariff, its plans and own charges, and unassigns it from the
// portal's locations and meters. Error: "failed to remove tariff from system: %w".
[[nodiscard]] core::Status DeleteTariff(Database& h, const Tariff& t);

// --- rate plans ---

[[nodiscard]] core::Result<RatePlans> CurrentRatePlansForTariff(Database& h, const Tariff& t);
[[nodiscard]] core::Result<RatePlans> FutureRatePlansForTariff(Database& h, const Tariff& t);
[[nodiscard]] core::Result<RatePlans> HistoricalRatePlansForTariff(Database& h, const Tariff& t);
[[nodiscard]] core::Result<RatePlans> GetRatePlansForTariffByStartDate(Database& h, const Tariff& t,
                                                                       core::TimePoint start);
// Error: "query failed: %w".
[[nodiscard]] core::Result<RatePlan> GetRatePlanByID(Database& h, const Tariff& t, int64_t id);
// Mean rate of the portal's fuel-charge plans (tier "A") strictly inside
// their period. Error: "failed to add fuel charge average to tariff: %w"
// (also when no such plan exists).
[[nodiscard]] core::Result<RatePlan> AllTariffFuelChargeAvg(Database& h, std::string_view portal);
// Inserts the plans under the tariff; sets their keys and LastMod.
// Error: "failed to add new rate plan information to tariff: %w".
[[nodiscard]] core::Result<RatePlans> InsertNewTariffRatePlans(Database& h, const Tariff& t,
                                                               RatePlans plans,
                                                               core::TimePoint now);
// Rewrites each plan by its key; the number of changed rows.
// Error: "failed to update tariff rate plan information: %w".
[[nodiscard]] core::Result<int64_t> UpdateTariffRatePlans(Database& h, const RatePlans& plans);

// --- fixed and kVA charges ---

// True when the first tarifffixed row of the tariff's name (any portal) has a key.
bool HasFixedCharge(Database& h, const Tariff& t);
[[nodiscard]] core::Result<FixedCharges> GetFixedChargeForTariff(Database& h, const Tariff& t);
[[nodiscard]] core::Status InsertFixedChargeForTariff(Database& h, const FixedCharges& list);
[[nodiscard]] core::Status UpdateFixedChargeForTariff(Database& h, const TariffFixed& f);
[[nodiscard]] core::Result<KVAFixedCharges> GetKVAFixedForTariff(Database& h, const Tariff& t);
[[nodiscard]] core::Status InsertKvaFixedCharge(Database& h, const KVAFixedCharges& list);
[[nodiscard]] core::Status UpdateKvaFixedCharge(Database& h, const KVAFixed& k);

}  // namespace database
