// Tables tariff, rateplan, tarifffixed and kvafixed: a portal's tariff
// catalogue. A tariff is named by (portal, tariff name) everywhere; plans and
// charges refer to it by that pair. Charges of portal "*" belong to every
// portal and are read with the asking portal.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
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
// The same three reads handing each tariff over as it is read, without
// keeping them (their errors; a failure of each is passed back as it is).
// Each may run other statements, briefly.
using TariffFn = std::function<core::Status(Tariff&)>;
[[nodiscard]] core::Status CurrentTariffsEach(Database& h, std::string_view portal,
                                              const TariffFn& each);
[[nodiscard]] core::Status TariffsByMuniEach(Database& h, std::string_view portal,
                                             std::string_view muni, const TariffFn& each);
[[nodiscard]] core::Status SearchTariffsEach(Database& h, std::string_view portal,
                                             std::string_view muni_pattern, std::string_view search,
                                             const TariffFn& each);
// The tariff row of that portal and name. Errors: "no tariff found",
// "failed to get tariff information: %w".
[[nodiscard]] core::Result<Tariff> GetTariff(Database& h, std::string_view portal,
                                             std::string_view name);
// GetTariff inside a transaction, the row locked (FOR UPDATE) until it ends;
// the same errors.
[[nodiscard]] core::Result<Tariff> GetTariffForUpdate(db::Tx& tx, std::string_view portal,
                                                      std::string_view name);

// --- meters on a tariff ---

// Vendable meters of the tariff with an account other than "unassigned" or empty.
// Error: "failed to get count of meters on tariff: %w".
[[nodiscard]] core::Result<int64_t> CountMetersOnTariff(Database& h, const Tariff& t);
// Every meter of the tariff, loaded with GetMeter by its serial number (its
// device ID looked for among the tariff's portal's meters). h must be the pool.
[[nodiscard]] core::Result<std::vector<Meter>> GetMetersOnTariff(Database& h, const Tariff& t);
// CountMetersOnTariff inside a transaction, the counted meters locked (and,
// through the index, the tariff's place among the portal's meters, so no
// meter is put on the tariff until the transaction ends). Same error.
[[nodiscard]] core::Result<int64_t> CountMetersOnTariffForUpdate(db::Tx& tx, const Tariff& t);

// What a move of meters between tariffs reads of a meter.
struct MeterOnTariff {
  int64_t Uniq = 0;
  std::string Portal;
  std::string LocID;  // NULL reads as empty
  std::string Account;
  std::string SerialNumber;
};
// Every meter of the tariff's portal on the tariff, locked until the
// transaction ends, by key. The statement's error is returned as it is.
[[nodiscard]] core::Result<std::vector<MeterOnTariff>> MetersOnTariffForUpdate(db::Tx& tx,
                                                                               const Tariff& t);
// Sets the meter's tariff (and lastmod) and nothing else. The statement's
// error is returned as it is; a key that no row has is a failure (kNoRows).
[[nodiscard]] core::Status SetMeterTariff(Database& h, int64_t uniq, std::string_view tariff);
// The key of the first location of the portal with that locid, locked.
// Error: "failed to lookup location information: %w" (no row included).
[[nodiscard]] core::Result<int64_t> LocationForTariffForUpdate(db::Tx& tx, std::string_view portal,
                                                               std::string_view locid);
// Sets the location's tariff (and lastmod) and nothing else; the
// statement's error is returned as it is.
[[nodiscard]] core::Status SetLocationTariff(Database& h, int64_t uniq, std::string_view tariff);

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

// The readers above inside a transaction, the rows locked (FOR UPDATE) until
// it ends, so that a change judges and rewrites rows that nobody else changes
// meanwhile. The same errors.
[[nodiscard]] core::Result<RatePlans> CurrentRatePlansForUpdate(db::Tx& tx, const Tariff& t);
[[nodiscard]] core::Result<RatePlans> FutureRatePlansForUpdate(db::Tx& tx, const Tariff& t);
[[nodiscard]] core::Result<RatePlan> GetRatePlanByIDForUpdate(db::Tx& tx, const Tariff& t,
                                                              int64_t id);
// Deletes the tariff's plan with that key; the number of rows deleted. The
// statement's error is returned as it is.
[[nodiscard]] core::Result<int64_t> DeleteRatePlanOfTariff(Database& h, const Tariff& t,
                                                           int64_t id);
// Deletes the plan with that key while it is still future (start after now);
// the number of rows deleted. The statement's error is returned as it is.
[[nodiscard]] core::Result<int64_t> DeleteFutureRatePlan(Database& h, int64_t id);
// One statement on every fuel-charge plan (tier "A") of the portal that has
// started, ended ones included: the rate set to amount (set) or raised by it.
// lastmod stays. Error: "failed to run query: %w".
[[nodiscard]] core::Status ChangeFuelCharge(Database& h, std::string_view portal, double amount,
                                            bool set);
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
// GetFixedChargeForTariff inside a transaction, the rows locked; Portal is
// the row's own portal ("*" for a charge of every portal). Same errors.
[[nodiscard]] core::Result<FixedCharges> GetFixedChargeForUpdate(db::Tx& tx, const Tariff& t);
[[nodiscard]] core::Status InsertFixedChargeForTariff(Database& h, const FixedCharges& list);
[[nodiscard]] core::Status UpdateFixedChargeForTariff(Database& h, const TariffFixed& f);
[[nodiscard]] core::Result<KVAFixedCharges> GetKVAFixedForTariff(Database& h, const Tariff& t);
// GetKVAFixedForTariff inside a transaction, the rows locked; Portal is the
// row's own portal ("*" for a charge of every portal). Same errors.
[[nodiscard]] core::Result<KVAFixedCharges> GetKVAFixedForUpdate(db::Tx& tx, const Tariff& t);
[[nodiscard]] core::Status InsertKvaFixedCharge(Database& h, const KVAFixedCharges& list);
[[nodiscard]] core::Status UpdateKvaFixedCharge(Database& h, const KVAFixed& k);

}  // namespace database
