/*
 * Holds the SQL for tariffs, their rate plans, fixed and kVA charges and the meters and locations
 * that name them, with the functions that run it and the JSON and log forms of the records. Public
 * functions pick a statement and a failure text and mostly pass them to a shared reader, which
 * scans rows by position, so column lists and Scan calls must change together. The ForUpdate
 * variants take a db::Tx and lock the rows they read until that transaction ends. Writes of
 * several statements open no transaction here; the caller supplies one where they must succeed or
 * fail together.
 */
#include "database/tariff.h"

#include <string>
#include <utility>

namespace database {
namespace {

// The current-plan condition of the catalogue lists: a plan of any tier that
// started at or before now and ends at or after now (the database's clock).
constexpr const char* kCurrentTariffNames =
    "SELECT DISTINCT tariff FROM rateplan WHERE portal = ? AND startdate <= NOW() AND enddate >= "
    "NOW()";

// The portal is bound twice, once for the tariff rows and once for the subquery. A tariff without
// a running plan does not appear in the list.
const std::string kSqlCurrentTariffs =
    std::string(
        "SELECT uniq, tariff, description, muni, tariffgroup FROM tariff WHERE portal = ? "
        "AND tariff IN (") +
    kCurrentTariffNames + ") ORDER BY muni, tariff";

// Binds portal, muni, portal. The text may occur anywhere in muni, and a % or _ inside it acts as
// a wildcard. Rows with a NULL muni never match the LIKE.
const std::string kSqlTariffsByMuni =
    std::string(
        "SELECT uniq, tariff, description, muni, tariffgroup FROM tariff WHERE portal = ? "
        "AND muni LIKE CONCAT('%', ?, '%') AND tariff IN (") +
    kCurrentTariffNames + ") ORDER BY muni, tariff";

// Binds portal, the search pattern twice, the muni pattern, then the portal again. Both patterns
// are used as given, so the caller adds any wildcards. A tariff with a NULL muni passes the muni
// filter, but can match the search only by its name.
const std::string kSqlSearchTariffs =
    std::string(
        "SELECT uniq, tariff, description, muni, tariffgroup FROM tariff WHERE portal = ? "
        "AND (muni LIKE ? OR tariff LIKE ?) AND (muni LIKE ? OR muni IS NULL) "
        "AND tariff IN (") +
    kCurrentTariffNames + ") ORDER BY muni, tariff";

constexpr const char* kSqlGetTariff =
    "SELECT uniq, tariff, description, muni, tariffgroup FROM tariff WHERE portal = ? AND tariff = "
    "? LIMIT 1";

// Appends the lock to the plain statement, so both reads keep the same columns and binds and can
// share ReadTariff.
const std::string kSqlGetTariffForUpdate = std::string(kSqlGetTariff) + " FOR UPDATE";

// Counts only meters that are vendable and have a real account; an empty account and the word
// 'unassigned' both mean none.
constexpr const char* kSqlCountMeters =
    "SELECT COUNT(*) FROM meters WHERE portal = ? AND tariff = ? AND vendable = 1 AND account "
    "<> 'unassigned' AND account <> ''";

// Has the same conditions as kSqlCountMeters and must keep them, or the locked and unlocked counts
// would disagree. It returns the rows themselves, which the caller counts.
const std::string kSqlCountMetersForUpdate =
    "SELECT uniq FROM meters WHERE portal = ? AND tariff = ? AND vendable = 1 AND account "
    "<> 'unassigned' AND account <> '' FOR UPDATE";

// Has no vendable or account condition, so it can return more meters than the count statements
// report.
constexpr const char* kSqlMetersOnTariff =
    "SELECT serialnumber, id FROM meters WHERE portal = ? AND tariff = ?";

// The fixed order by uniq makes transactions that run this statement for the same tariff take the
// meter rows in the same sequence.
constexpr const char* kSqlMetersOnTariffForUpdate =
    "SELECT uniq, portal, locid, account, serialnumber FROM meters WHERE portal = ? AND tariff = ? "
    "ORDER BY uniq FOR UPDATE";
constexpr const char* kSqlSetMeterTariff =
    "UPDATE meters SET tariff = ?, lastmod = NOW() WHERE uniq = ?";
constexpr const char* kSqlLocationForTariff =
    "SELECT uniq FROM locations WHERE portal = ? AND locid = ? LIMIT 1 FOR UPDATE";
constexpr const char* kSqlSetLocationTariff =
    "UPDATE locations SET tariff = ?, lastmod = NOW() WHERE uniq = ?";

// Each statement binds portal and then tariff, which is what lets DeleteTariff run them in one
// loop; an added statement must do the same. The last two keep the locations and meters and only
// point them at 'unassigned'.
constexpr const char* kSqlDeleteTariff[] = {
    "DELETE FROM rateplan WHERE portal = ? AND tariff = ?",
    "DELETE FROM tariff WHERE portal = ? AND tariff = ?",
    "DELETE FROM tarifffixed WHERE portal = ? AND tariff = ?",
    "DELETE FROM kvafixed WHERE portal = ? AND tariff = ?",
    "UPDATE locations SET tariff = 'unassigned' WHERE portal = ? AND tariff = ?",
    "UPDATE meters SET tariff = 'unassigned' WHERE portal = ? AND tariff = ?",
};

// The order here is the order of the Scan calls in ReadPlans and ReadPlanByID. A macro lets the
// literals join at compile time, and it is undefined again after the last statement that needs it.
#define RATEPLAN_COLUMNS                                                                          \
  "uniq, service, tier, rate, startdate, enddate, lastmod, usagebasestart, rateplandesc, units, " \
  "taxable, coa, arcoa"

// Both ends are inclusive. Together with the next two statements this sorts plans by the
// database's clock: one that starts or ends exactly now is current, neither future nor historical.
// A plan with a NULL date can fall outside all three, as a comparison with NULL is not true.
constexpr const char* kSqlCurrentPlans = "SELECT " RATEPLAN_COLUMNS
                                         " FROM rateplan WHERE portal = ? AND tariff = ? AND "
                                         "startdate <= NOW() AND enddate >= NOW()";
// The plan that starts soonest comes first.
constexpr const char* kSqlFuturePlans = "SELECT " RATEPLAN_COLUMNS
                                        " FROM rateplan WHERE portal = ? AND tariff = ? AND "
                                        "startdate > NOW() ORDER BY startdate";
// The plan that ended longest ago comes first.
constexpr const char* kSqlHistoricalPlans = "SELECT " RATEPLAN_COLUMNS
                                            " FROM rateplan WHERE portal = ? AND tariff = ? AND "
                                            "enddate < NOW() ORDER BY enddate";
// Compares for equality, so the bound time must match the stored start exactly; a plan that is
// merely running at that time is not returned.
constexpr const char* kSqlPlansByStart = "SELECT " RATEPLAN_COLUMNS
                                         " FROM rateplan WHERE portal = ? AND tariff = ? AND "
                                         "startdate = ? ORDER BY enddate";
constexpr const char* kSqlPlanByID =
    "SELECT " RATEPLAN_COLUMNS " FROM rateplan WHERE uniq = ? AND portal = ? AND tariff = ?";
// The same rows locked until the end of the caller's transaction.
const std::string kSqlCurrentPlansForUpdate = std::string(kSqlCurrentPlans) + " FOR UPDATE";
const std::string kSqlFuturePlansForUpdate = std::string(kSqlFuturePlans) + " FOR UPDATE";
const std::string kSqlPlanByIDForUpdate = std::string(kSqlPlanByID) + " FOR UPDATE";
#undef RATEPLAN_COLUMNS

// Portal and tariff are matched besides the id, so an id that belongs to another tariff deletes
// nothing.
constexpr const char* kSqlDeletePlan =
    "DELETE FROM rateplan WHERE uniq = ? AND portal = ? AND tariff = ?";
// The date condition is part of the delete itself, so a plan that has started by the time the
// statement runs stays in place.
constexpr const char* kSqlDeleteFuturePlan =
    "DELETE FROM rateplan WHERE uniq = ? AND startdate > NOW()";

// The fuel-charge plans of a portal that have started, ended ones included.
constexpr const char* kSqlAdjustFuelCharge =
    "UPDATE rateplan SET rate = rate + ? WHERE portal = ? AND tier = 'A' AND startdate < NOW()";
// Has the same conditions and bind order as kSqlAdjustFuelCharge, so ChangeFuelCharge can choose
// between the two without changing its parameters.
constexpr const char* kSqlSetFuelCharge =
    "UPDATE rateplan SET rate = ? WHERE portal = ? AND tier = 'A' AND startdate < NOW()";

// Unlike the two updates above, this leaves out plans that have ended. With no matching plan, AVG
// still returns one row, holding NULL.
constexpr const char* kSqlFuelAvg =
    "SELECT AVG(rate) FROM rateplan WHERE portal = ? AND tier = 'A' AND startdate < NOW() AND "
    "enddate > NOW()";

// Thirteen values are bound for fourteen columns, as lastmod is taken from the database's clock.
constexpr const char* kSqlInsertPlan =
    "INSERT INTO rateplan (portal, tariff, service, tier, rate, startdate, enddate, lastmod, "
    "usagebasestart, rateplandesc, units, taxable, coa, arcoa) VALUES (?, ?, ?, ?, ?, ?, ?, NOW(), "
    "?, ?, ?, ?, ?, ?)";

// The id is bound last and alone selects the row. Portal and tariff are not among the columns set,
// so a plan cannot move to another tariff this way.
constexpr const char* kSqlUpdatePlan =
    "UPDATE rateplan SET service = ?, tier = ?, rate = ?, startdate = ?, enddate = ?, lastmod = "
    "NOW(), usagebasestart = ?, rateplandesc = ?, units = ?, taxable = ?, coa = ?, arcoa = ? WHERE "
    "uniq = ?";

constexpr const char* kSqlHasFixed = "SELECT uniq FROM tarifffixed WHERE tariff = ? LIMIT 1";

// Rows stored under portal '*' apply to whichever portal asks and are returned along with its own.
constexpr const char* kSqlGetFixed =
    "SELECT uniq, description, amount, comment, taxable, coa, arcoa FROM tarifffixed WHERE "
    "(portal = ? OR portal = '*') AND tariff = ? ORDER BY uniq";

constexpr const char* kSqlInsertFixed =
    "INSERT INTO tarifffixed (portal, tariff, description, amount, comment, taxable, coa, arcoa) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// The account codes coa and arcoa are not written, so changes to them in the record do not reach
// the row.
constexpr const char* kSqlUpdateFixed =
    "UPDATE tarifffixed SET description = ?, amount = ?, comment = ?, taxable = ? WHERE uniq = ?";

// Selects the portal as its second column, which kSqlGetFixed lacks. ReadFixed must be told which
// of the two shapes it is reading.
const std::string kSqlGetFixedForUpdate =
    "SELECT uniq, portal, description, amount, comment, taxable, coa, arcoa FROM tarifffixed "
    "WHERE (portal = ? OR portal = '*') AND tariff = ? ORDER BY uniq FOR UPDATE";

// Yields 19 columns in the order that ReadKva scans them.
constexpr const char* kSqlGetKva =
    "SELECT uniq, voltage, phases, stspowermax, kvademandrating, currentperphase, l1desc, "
    "l1amount, l1coa, l1arcoa, l2desc, l2amount, l2coa, l2arcoa, l3desc, l3amount, l3coa, "
    "l3arcoa, lastmod FROM kvafixed WHERE (portal = ? OR portal = '*') AND tariff = ?";

// The same 19 columns with portal added as the twentieth, at index 19. Keeping it last lets
// ReadKva use one Scan for both statements.
const std::string kSqlGetKvaForUpdate =
    "SELECT uniq, voltage, phases, stspowermax, kvademandrating, currentperphase, l1desc, "
    "l1amount, l1coa, l1arcoa, l2desc, l2amount, l2coa, l2arcoa, l3desc, l3amount, l3coa, "
    "l3arcoa, lastmod, portal FROM kvafixed WHERE (portal = ? OR portal = '*') AND tariff = ? "
    "FOR UPDATE";

// lastmod is a bound value here, whereas the rate plan insert and the kVA update take NOW().
constexpr const char* kSqlInsertKva =
    "INSERT INTO kvafixed (portal, tariff, voltage, phases, stspowermax, kvademandrating, "
    "currentperphase, l1desc, l1amount, l1coa, l1arcoa, l2desc, l2amount, l2coa, l2arcoa, l3desc, "
    "l3amount, l3coa, l3arcoa, lastmod) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?)";

// Sets the description and amount of the three levies but not their account codes.
constexpr const char* kSqlUpdateKva =
    "UPDATE kvafixed SET voltage = ?, phases = ?, stspowermax = ?, kvademandrating = ?, "
    "currentperphase = ?, l1desc = ?, l1amount = ?, l2desc = ?, l2amount = ?, l3desc = ?, "
    "l3amount = ?, lastmod = NOW() WHERE uniq = ?";

// Reads catalogue rows; nullable texts read as empty unless strict.
core::Result<Tariffs> ReadTariffs(Database& h, std::string_view sql, const db::Params& params,
                                  std::string_view portal, std::string_view query_fail,
                                  bool skip_null_rows) {
  auto rows = h.Query(sql, params);
  if (!rows) return core::Fail(core::Wrap(rows.error(), query_fail));
  Tariffs list;
  for (const auto& row : *rows) {
    Tariff t;
    t.Portal = std::string(portal);
    if (skip_null_rows) {
      // In this mode a row that does not scan, such as one with a NULL description, is dropped
      // without an error and the rest of the list is still returned. In the other mode NULL texts
      // become empty and a failed scan ends the whole read.
      if (!row.Scan(t.Uniq, t.Tariff, t.Desc, t.Muni, t.TariffGroup)) continue;
    } else if (auto st = row.Scan(t.Uniq, t.Tariff, db::OrZero(t.Desc), db::OrZero(t.Muni),
                                  db::OrZero(t.TariffGroup));
               !st) {
      return core::Fail(core::Wrap(st.error(), "failed to parse tariff information"));
    }
    list.push_back(std::move(t));
  }
  return list;
}

// The same rows handed to each as they are read, without keeping them.
core::Status EachTariff(Database& h, std::string_view sql, const db::Params& params,
                        std::string_view portal, std::string_view query_fail, bool skip_null_rows,
                        const TariffFn& each) {
  bool from_rows = false;  // the failure came from a row or each, not from the read
  auto st = h.QueryEach(sql, params, [&](const db::Row& row) -> core::Status {
    // Set on entry and cleared on each successful way out, so it stays true just when this
    // callback returned a failure. For example, if two rows pass and the connection then drops, it
    // is false and the error counts as a failure of the read.
    from_rows = true;
    Tariff t;
    t.Portal = std::string(portal);
    if (skip_null_rows) {
      if (!row.Scan(t.Uniq, t.Tariff, t.Desc, t.Muni, t.TariffGroup)) {
        // A skipped row is no failure, so a later read error must still be recognised as one.
        from_rows = false;
        return {};
      }
    } else if (auto scanned = row.Scan(t.Uniq, t.Tariff, db::OrZero(t.Desc), db::OrZero(t.Muni),
                                       db::OrZero(t.TariffGroup));
               !scanned) {
      return core::Fail(core::Wrap(scanned.error(), "failed to parse tariff information"));
    }
    // A failure from the caller's function is passed back without added text, so the caller gets
    // its own error.
    if (auto done = each(t); !done) return done;
    from_rows = false;
    return {};
  });
  // Only a failure of the read gets the query text; one from a row already has its wording.
  if (!st && !from_rows) return core::Fail(core::Wrap(st.error(), query_fail));
  return st;
}

// Reads the rows of any statement built on RATEPLAN_COLUMNS. One row that fails to scan fails the
// whole call, so a caller never works with a partial list.
core::Result<RatePlans> ReadPlans(Database& h, std::string_view sql, const db::Params& params,
                                  std::string_view query_fail) {
  auto rows = h.Query(sql, params);
  if (!rows) return core::Fail(core::Wrap(rows.error(), query_fail));
  RatePlans list;
  for (const auto& row : *rows) {
    RatePlan p;
    // Missing dates and a missing description become zero values; the other columns are scanned
    // without that allowance.
    auto st = row.Scan(p.Uniq, p.Service, p.Tier, p.Rate, db::OrZero(p.StartDate),
                       db::OrZero(p.EndDate), db::OrZero(p.LastMod), p.UsageBaseStart,
                       db::OrZero(p.RatePlanDesc), p.Units, p.Taxable, p.COA, p.ArCOA);
    if (!st) return core::Fail(core::Wrap(st.error(), "failed to parse rate plan information"));
    list.push_back(std::move(p));
  }
  return list;
}

// Writes all three levies, unused ones as empty objects, so a reader can rely on the position of a
// levy in the array.
void WriteLevies(core::JsonWriter& w, const std::array<KvaLevy, 3>& levies) {
  w.BeginArray();
  for (const auto& l : levies) l.WriteJson(w);
  w.EndArray();
}

}  // namespace

// --- JSON and log forms ---

void RatePlan::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  // Fields at their empty value are left out, but rate, the dates and usage_base_start are written
  // regardless, since a rate or start of 0 is a meaningful value.
  if (Uniq != 0) w.Field("id", Uniq);
  if (!Service.empty()) w.Field("service", Service);
  if (!Tier.empty()) w.Field("tier", Tier);
  w.Field("rate", Rate)
      .Field("start_date", StartDate)
      .Field("end_date", EndDate)
      .Field("last_mod", LastMod)
      .Field("usage_base_start", UsageBaseStart);
  if (!RatePlanDesc.empty()) w.Field("rate_plan_desc", RatePlanDesc);
  if (!Units.empty()) w.Field("units", Units);
  if (Taxable) w.Field("taxable", Taxable);
  if (COA != 0) w.Field("coa", COA);
  if (ArCOA != 0) w.Field("ar_coa", ArCOA);
  w.EndObject();
}

// Writes every field, zero or empty ones included, under keys that partly differ from those of
// WriteJson, so the two forms are not interchangeable.
std::string RatePlan::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("uniq", Uniq)
      .Field("service", Service)
      .Field("tier", Tier)
      .Field("rate", Rate)
      .Field("state date", StartDate)
      .Field("end date", EndDate)
      .Field("last mod", LastMod)
      .Field("usage base start", UsageBaseStart)
      .Field("rate plan desc", RatePlanDesc)
      .Field("units", Units)
      .Field("taxable", Taxable)
      .Field("coa", COA)
      .Field("arrears coa", ArCOA)
      .EndObject();
  return w.Take();
}

// An amount of 0 and a false taxable flag are left out, so a reader has to take a missing key as
// that value.
void TariffFixed::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  if (Uniq != 0) w.Field("id", Uniq);
  if (!Portal.empty()) w.Field("portal", Portal);
  if (!Tariff.empty()) w.Field("tariff", Tariff);
  if (!Desc.empty()) w.Field("desc", Desc);
  if (Amount != 0) w.Field("amount", Amount);
  if (!Comment.empty()) w.Field("comment", Comment);
  if (Taxable) w.Field("taxable", Taxable);
  if (!COA.empty()) w.Field("coa", COA);
  if (!ArCOA.empty()) w.Field("ar_coa", ArCOA);
  w.EndObject();
}

std::string TariffFixed::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("uniq", Uniq)
      .Field("portal", Portal)
      .Field("tariff", Tariff)
      .Field("desc", Desc)
      .Field("amount", Amount)
      .Field("comment", Comment)
      .Field("taxable", Taxable)
      .Field("coa", COA)
      .Field("ar_coa", ArCOA)
      .EndObject();
  return w.Take();
}

// A levy with nothing set gives {}, which still holds its place in the array written by
// WriteLevies.
void KvaLevy::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  if (!Desc.empty()) w.Field("desc", Desc);
  if (Amount != 0) w.Field("amount", Amount);
  if (!COA.empty()) w.Field("coa", COA);
  if (!ArCOA.empty()) w.Field("ar_coa", ArCOA);
  w.EndObject();
}

std::string KvaLevy::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("desc", Desc)
      .Field("amount", Amount)
      .Field("coa", COA)
      .Field("ar_coa", ArCOA)
      .EndObject();
  return w.Take();
}

void KVAFixed::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  if (Uniq != 0) w.Field("id", Uniq);
  if (!Portal.empty()) w.Field("portal", Portal);
  if (!Tariff.empty()) w.Field("tariff", Tariff);
  if (Voltage != 0) w.Field("voltage", Voltage);
  // Phases is a 16-bit value and is widened to the integer type that the other numeric fields use.
  if (Phases != 0) w.Field("phases", int64_t{Phases});
  if (STSPowerMax != 0) w.Field("sts_power_max", STSPowerMax);
  if (KVADemandRating != 0) w.Field("kva_demand_rating", KVADemandRating);
  if (CurrentPerPhase != 0) w.Field("current_per_phase", CurrentPerPhase);
  // Written even when no levy is set, unlike the optional numbers above it.
  w.Key("levy");
  WriteLevies(w, Levy);
  w.Field("last_mod", LastMod);
  w.EndObject();
}

std::string KVAFixed::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("uniq", Uniq)
      .Field("portal", Portal)
      .Field("tariff", Tariff)
      .Field("voltage", Voltage)
      .Field("phases", int64_t{Phases})
      .Field("sts_power_max", STSPowerMax)
      .Field("kva_demand_rating", KVADemandRating)
      .Field("current_per_phase", CurrentPerPhase);
  for (size_t i = 0; i < Levy.size(); ++i) {
    // LogObject already returns finished JSON, so it goes in raw; as a plain string value it would
    // be quoted and escaped. The keys run from levy_0 to levy_2.
    w.Key("levy_" + std::to_string(i)).Raw(Levy[i].LogObject());
  }
  w.Field("last_mod", LastMod).EndObject();
  return w.Take();
}

void Tariff::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  if (Uniq != 0) w.Field("id", Uniq);
  if (!Portal.empty()) w.Field("portal", Portal);
  // The member has the same name as its class, and this-> makes plain that the member is meant.
  if (!this->Tariff.empty()) w.Field("tariff", this->Tariff);
  if (!Desc.empty()) w.Field("desc", Desc);
  if (!Muni.empty()) w.Field("muni", Muni);
  if (!TariffGroup.empty()) w.Field("tariff_group", TariffGroup);
  w.Key("rate");
  // No plans gives "rate": null, while empty fixed and kVA lists leave out their keys altogether.
  // Clients may depend on the difference.
  if (Rate.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : Rate) p.WriteJson(w);
    w.EndArray();
  }
  if (!Fixed.empty()) {
    w.Key("fixed").BeginArray();
    for (const auto& f : Fixed) f.WriteJson(w);
    w.EndArray();
  }
  if (!this->KVAFixed.empty()) {
    w.Key("kva_fixed").BeginArray();
    for (const auto& k : this->KVAFixed) k.WriteJson(w);
    w.EndArray();
  }
  w.Field("meter_count", MeterCount).EndObject();
}

// Rate and fixed are arrays here even when empty, where WriteJson writes null or nothing. The kVA
// charges are not part of this form.
std::string Tariff::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("uniq", Uniq)
      .Field("portal", Portal)
      .Field("tariff", this->Tariff)
      .Field("desc", Desc)
      .Field("muni", Muni)
      .Field("tariff group", TariffGroup);
  w.Key("rate").BeginArray();
  for (const auto& p : Rate) w.Raw(p.LogObject());
  w.EndArray();
  w.Key("fixed").BeginArray();
  for (const auto& f : Fixed) w.Raw(f.LogObject());
  w.EndArray();
  w.Field("meter_count", MeterCount).EndObject();
  return w.Take();
}

// An empty list is written as null and not as [], so clients must accept both null and an array.
void WriteTariffsJson(core::JsonWriter& w, const Tariffs& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& t : list) t.WriteJson(w);
  w.EndArray();
}

// --- tariff reads ---

core::Result<Tariffs> CurrentTariffs(Database& h, std::string_view portal) {
  // NULL descriptions, munis and groups come back as empty strings, so a tariff is not lost from
  // the list for lacking them.
  return ReadTariffs(h, kSqlCurrentTariffs, {portal, portal}, portal,
                     "failed to get list of current tariffs", false);
}

// Skips rows that do not scan, so a current tariff with a NULL description or group is missing
// here although CurrentTariffs returns it.
core::Result<Tariffs> TariffsByMuni(Database& h, std::string_view portal, std::string_view muni) {
  return ReadTariffs(h, kSqlTariffsByMuni, {portal, muni, portal}, portal,
                     "failed to get list of all tariffs", true);
}

// Gives the rows of CurrentTariffs one at a time; a failure returned by each ends the call and
// becomes its result.
core::Status CurrentTariffsEach(Database& h, std::string_view portal, const TariffFn& each) {
  return EachTariff(h, kSqlCurrentTariffs, {portal, portal}, portal,
                    "failed to get list of current tariffs", false, each);
}

core::Status TariffsByMuniEach(Database& h, std::string_view portal, std::string_view muni,
                               const TariffFn& each) {
  // Uses the same skipping as TariffsByMuni, so both forms yield the same tariffs.
  return EachTariff(h, kSqlTariffsByMuni, {portal, muni, portal}, portal,
                    "failed to get list of all tariffs", true, each);
}

// The bind order differs from the argument order: the search text is bound twice and comes before
// the muni pattern.
core::Status SearchTariffsEach(Database& h, std::string_view portal, std::string_view muni_pattern,
                               std::string_view search, const TariffFn& each) {
  return EachTariff(h, kSqlSearchTariffs, {portal, search, search, muni_pattern, portal}, portal,
                    "failed to search for tariff", false, each);
}

core::Result<Tariffs> SearchTariffs(Database& h, std::string_view portal,
                                    std::string_view muni_pattern, std::string_view search) {
  return ReadTariffs(h, kSqlSearchTariffs, {portal, search, search, muni_pattern, portal}, portal,
                     "failed to search for tariff", false);
}

namespace {

// Shared by the plain and the locking read. A tariff that does not exist keeps the kNoRows kind
// under its own message, so callers can tell it from a failed query, which is wrapped instead.
core::Result<Tariff> ReadTariff(Database& h, std::string_view sql, std::string_view portal,
                                std::string_view name) {
  auto row = h.QueryRow(sql, {portal, name});
  if (!row) {
    if (row.error().Is(core::ErrorKind::kNoRows)) {
      return core::Fail(core::ErrorKind::kNoRows, "no tariff found");
    }
    return core::Fail(core::Wrap(row.error(), "failed to get tariff information"));
  }
  Tariff t;
  t.Portal = std::string(portal);
  if (auto st = row->Scan(t.Uniq, t.Tariff, t.Desc, t.Muni, t.TariffGroup); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to get tariff information"));
  }
  return t;
}

}  // namespace

core::Result<Tariff> GetTariff(Database& h, std::string_view portal, std::string_view name) {
  return ReadTariff(h, kSqlGetTariff, portal, name);
}

// Holds the tariff row for the rest of the transaction, so that checks made on it still hold when
// the caller writes.
core::Result<Tariff> GetTariffForUpdate(db::Tx& tx, std::string_view portal,
                                        std::string_view name) {
  return ReadTariff(tx, kSqlGetTariffForUpdate, portal, name);
}

// --- meters on a tariff ---

core::Result<int64_t> CountMetersOnTariff(Database& h, const Tariff& t) {
  // COUNT(*) yields a row even when nothing matches, so zero meters is an ordinary result and a
  // missing row is an error.
  auto row = h.QueryRow(kSqlCountMeters, {t.Portal, t.Tariff});
  int64_t n = 0;
  if (row) {
    if (auto st = row->Scan(n); st)
      return n;
    else
      return core::Fail(core::Wrap(st.error(), "failed to get count of meters on tariff"));
  }
  return core::Fail(core::Wrap(row.error(), "failed to get count of meters on tariff"));
}

// Lists the meters first and then calls GetMeter for each, so a tariff with 50 meters costs one
// query and 50 lookups. The first lookup that fails discards the list.
core::Result<std::vector<Meter>> GetMetersOnTariff(Database& h, const Tariff& t) {
  auto rows = h.Query(kSqlMetersOnTariff, {t.Portal, t.Tariff});
  if (!rows) return core::Fail(rows.error());
  std::vector<Meter> list;
  for (const auto& row : *rows) {
    std::string serial, id;
    if (auto st = row.Scan(serial, id); !st) return core::Fail(st.error());
    auto m = GetMeter(h, serial, id, t.Portal);
    if (!m) return core::Fail(core::Wrap(m.error(), "failed to get meter details"));
    list.push_back(std::move(*m));
  }
  return list;
}

// Counts by fetching the matching rows, which also locks them; the number equals what
// CountMetersOnTariff gives for the same data.
core::Result<int64_t> CountMetersOnTariffForUpdate(db::Tx& tx, const Tariff& t) {
  auto rows = tx.Query(kSqlCountMetersForUpdate, {t.Portal, t.Tariff});
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to get count of meters on tariff"));
  return static_cast<int64_t>(rows->size());
}

// Returns the meters in order of uniq. A NULL location or account becomes an empty string, so
// callers test for empty to find a meter without one.
core::Result<std::vector<MeterOnTariff>> MetersOnTariffForUpdate(db::Tx& tx, const Tariff& t) {
  auto rows = tx.Query(kSqlMetersOnTariffForUpdate, {t.Portal, t.Tariff});
  if (!rows) return core::Fail(rows.error());
  std::vector<MeterOnTariff> list;
  for (const auto& row : *rows) {
    MeterOnTariff m;
    auto st =
        row.Scan(m.Uniq, m.Portal, db::OrZero(m.LocID), db::OrZero(m.Account), m.SerialNumber);
    if (!st) return core::Fail(st.error());
    list.push_back(std::move(m));
  }
  return list;
}

core::Status SetMeterTariff(Database& h, int64_t uniq, std::string_view tariff) {
  auto r = h.Exec(kSqlSetMeterTariff, {tariff, uniq});
  if (!r) return core::Fail(r.error());
  // Updating no row is an error here, reported as kNoRows, so a meter that vanished does not pass
  // for a changed one.
  if (r->rows_affected == 0) return core::Fail(core::ErrorKind::kNoRows, "meter is gone");
  return {};
}

// Locks the location and returns the uniq that SetLocationTariff needs. A locid without a row is
// an error.
core::Result<int64_t> LocationForTariffForUpdate(db::Tx& tx, std::string_view portal,
                                                 std::string_view locid) {
  auto row = tx.QueryRow(kSqlLocationForTariff, {portal, locid});
  if (!row) return core::Fail(core::Wrap(row.error(), "failed to lookup location information"));
  int64_t uniq = 0;
  if (auto st = row->Scan(uniq); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to lookup location information"));
  }
  return uniq;
}

// Does not look at the number of rows changed, so unlike SetMeterTariff it succeeds when the uniq
// matches nothing.
core::Status SetLocationTariff(Database& h, int64_t uniq, std::string_view tariff) {
  auto r = h.Exec(kSqlSetLocationTariff, {tariff, uniq});
  if (!r) return core::Fail(r.error());
  return {};
}

// Stops at the first statement that fails and does not undo those before it, so the caller should
// pass a transaction when all or nothing is wanted. Statements that match no row are not an error.
core::Status DeleteTariff(Database& h, const Tariff& t) {
  for (const char* sql : kSqlDeleteTariff) {
    if (auto r = h.Exec(sql, {t.Portal, t.Tariff}); !r) {
      return core::Fail(core::Wrap(r.error(), "failed to remove tariff from system"));
    }
  }
  return {};
}

// --- rate plans ---

core::Result<RatePlans> CurrentRatePlansForTariff(Database& h, const Tariff& t) {
  // May return several plans, since a tariff can have more than one running at once; the statement
  // gives them no order.
  return ReadPlans(h, kSqlCurrentPlans, {t.Portal, t.Tariff},
                   "failed to get list of rate plan for tariff");
}

// Returns what CurrentRatePlansForTariff returns, with the rows locked so that they cannot change
// before the caller's own update.
core::Result<RatePlans> CurrentRatePlansForUpdate(db::Tx& tx, const Tariff& t) {
  return ReadPlans(tx, kSqlCurrentPlansForUpdate, {t.Portal, t.Tariff},
                   "failed to get list of rate plan for tariff");
}

// The order by start date is kept in the locking form, so the first element is the next plan to
// take effect.
core::Result<RatePlans> FutureRatePlansForUpdate(db::Tx& tx, const Tariff& t) {
  return ReadPlans(tx, kSqlFuturePlansForUpdate, {t.Portal, t.Tariff},
                   "failed to get list of future rate plan information for tariff");
}

core::Result<RatePlans> FutureRatePlansForTariff(Database& h, const Tariff& t) {
  return ReadPlans(h, kSqlFuturePlans, {t.Portal, t.Tariff},
                   "failed to get list of future rate plan information for tariff");
}

core::Result<RatePlans> HistoricalRatePlansForTariff(Database& h, const Tariff& t) {
  return ReadPlans(h, kSqlHistoricalPlans, {t.Portal, t.Tariff},
                   "failed to get list of historical rate plan information for tariff");
}

// An empty list is a normal result and means that no plan of this tariff starts at exactly that
// time.
core::Result<RatePlans> GetRatePlansForTariffByStartDate(Database& h, const Tariff& t,
                                                         core::TimePoint start) {
  return ReadPlans(h, kSqlPlansByStart, {t.Portal, t.Tariff, start},
                   "failed to get rate plan information for tariff");
}

namespace {

// The id is bound first, before portal and tariff, matching kSqlPlanByID. A plan of another tariff
// is reported like one that does not exist, with the row error wrapped as "query failed".
core::Result<RatePlan> ReadPlanByID(Database& h, std::string_view sql, const Tariff& t,
                                    int64_t id) {
  auto row = h.QueryRow(sql, {id, t.Portal, t.Tariff});
  if (!row) return core::Fail(core::Wrap(row.error(), "query failed"));
  RatePlan p;
  // Repeats the scan of ReadPlans; a change to the column list has to be made in both places.
  auto st = row->Scan(p.Uniq, p.Service, p.Tier, p.Rate, db::OrZero(p.StartDate),
                      db::OrZero(p.EndDate), db::OrZero(p.LastMod), p.UsageBaseStart,
                      db::OrZero(p.RatePlanDesc), p.Units, p.Taxable, p.COA, p.ArCOA);
  if (!st) return core::Fail(core::Wrap(st.error(), "query failed"));
  return p;
}

}  // namespace

core::Result<RatePlan> GetRatePlanByID(Database& h, const Tariff& t, int64_t id) {
  return ReadPlanByID(h, kSqlPlanByID, t, id);
}

core::Result<RatePlan> GetRatePlanByIDForUpdate(db::Tx& tx, const Tariff& t, int64_t id) {
  return ReadPlanByID(tx, kSqlPlanByIDForUpdate, t, id);
}

// Returns the number of rows deleted: 1 on success, 0 when the id is unknown or belongs to another
// tariff. The caller has to check for 0, as it is not an error.
core::Result<int64_t> DeleteRatePlanOfTariff(Database& h, const Tariff& t, int64_t id) {
  auto r = h.Exec(kSqlDeletePlan, {id, t.Portal, t.Tariff});
  if (!r) return core::Fail(r.error());
  return static_cast<int64_t>(r->rows_affected);
}

// Returns 0 both for an unknown id and for a plan that has already started.
core::Result<int64_t> DeleteFutureRatePlan(Database& h, int64_t id) {
  auto r = h.Exec(kSqlDeleteFuturePlan, {id});
  if (!r) return core::Fail(r.error());
  return static_cast<int64_t>(r->rows_affected);
}

// With set the amount replaces the rate, otherwise it is added. For a rate of 0.25 and an amount
// of 0.05, set gives 0.05 and the other form 0.30; a negative amount lowers the rate.
core::Status ChangeFuelCharge(Database& h, std::string_view portal, double amount, bool set) {
  return RunQuery(h, set ? kSqlSetFuelCharge : kSqlAdjustFuelCharge, {amount, portal});
}

// Returns a plan in which only Rate is filled in. The other fields keep their defaults, so it is a
// carrier for the average and not a stored plan.
core::Result<RatePlan> AllTariffFuelChargeAvg(Database& h, std::string_view portal) {
  auto row = h.QueryRow(kSqlFuelAvg, {portal});
  if (!row)
    return core::Fail(core::Wrap(row.error(), "failed to add fuel charge average to tariff"));
  RatePlan p;
  if (auto st = row->Scan(p.Rate); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to add fuel charge average to tariff"));
  }
  return p;
}

// Takes the plans by value, completes them with their new ids and returns them. A failure part way
// returns only the error, while the plans inserted before it remain unless the caller's
// transaction is rolled back.
core::Result<RatePlans> InsertNewTariffRatePlans(Database& h, const Tariff& t, RatePlans plans,
                                                 core::TimePoint now) {
  for (auto& p : plans) {
    auto r = h.Exec(kSqlInsertPlan,
                    {t.Portal, t.Tariff, p.Service, p.Tier, p.Rate, p.StartDate, p.EndDate,
                     p.UsageBaseStart, p.RatePlanDesc, p.Units, p.Taxable, p.COA, p.ArCOA});
    if (!r) {
      return core::Fail(core::Wrap(r.error(), "failed to add new rate plan information to tariff"));
    }
    p.Uniq = static_cast<int64_t>(r->last_insert_id);
    // The row itself gets the database's NOW(), so the value returned can differ slightly from the
    // stored one.
    p.LastMod = now;
  }
  return plans;
}

// Returns the sum of affected rows. A plan whose id matches nothing adds 0 and is not an error:
// three plans with one deleted meanwhile give at most 2, which callers can compare with the size
// of the list.
core::Result<int64_t> UpdateTariffRatePlans(Database& h, const RatePlans& plans) {
  int64_t changed = 0;
  for (const auto& p : plans) {
    auto r =
        h.Exec(kSqlUpdatePlan, {p.Service, p.Tier, p.Rate, p.StartDate, p.EndDate, p.UsageBaseStart,
                                p.RatePlanDesc, p.Units, p.Taxable, p.COA, p.ArCOA, p.Uniq});
    if (!r)
      return core::Fail(core::Wrap(r.error(), "failed to update tariff rate plan information"));
    changed += static_cast<int64_t>(r->rows_affected);
  }
  return changed;
}

// --- fixed and kVA charges ---

bool HasFixedCharge(Database& h, const Tariff& t) {
  auto row = h.QueryRow(kSqlHasFixed, {t.Tariff});
  // A failed query and a missing row both answer false, as the return type has no room for an
  // error.
  if (!row) return false;
  int64_t uniq = 0;
  if (!row->Scan(uniq)) return false;
  return uniq > 0;
}

namespace {

// with_portal: the query gives the row's portal last, kept in Portal.
core::Result<FixedCharges> ReadFixed(Database& h, std::string_view sql, const Tariff& t,
                                     bool with_portal) {
  auto rows = h.Query(sql, {t.Portal, t.Tariff});
  if (!rows)
    return core::Fail(core::Wrap(rows.error(), "failed to get fixed charge info for tariff"));
  FixedCharges list;
  for (const auto& row : *rows) {
    TariffFixed f;
    // Starts from the tariff's own portal, which stays in place when the query does not return
    // one. With with_portal the scan overwrites it, so a shared row then shows '*'.
    f.Portal = t.Portal;
    f.Tariff = t.Tariff;
    // The two scans follow the two column lists: the locking statement has portal right after
    // uniq, the plain one has none.
    auto st = with_portal ? row.Scan(f.Uniq, f.Portal, f.Desc, f.Amount, db::OrZero(f.Comment),
                                     f.Taxable, f.COA, f.ArCOA)
                          : row.Scan(f.Uniq, f.Desc, f.Amount, db::OrZero(f.Comment), f.Taxable,
                                     f.COA, f.ArCOA);
    if (!st) {
      return core::Fail(core::Wrap(st.error(), "failed to parse tariff fixed charge information"));
    }
    list.push_back(std::move(f));
  }
  return list;
}

}  // namespace

// Shared '*' rows come back labelled with the tariff's portal, so the result does not show which
// charges are shared.
core::Result<FixedCharges> GetFixedChargeForTariff(Database& h, const Tariff& t) {
  return ReadFixed(h, kSqlGetFixed, t, false);
}

// Keeps the stored portal of each row, which lets the caller tell a charge of its own from a
// shared '*' one before changing it.
core::Result<FixedCharges> GetFixedChargeForUpdate(db::Tx& tx, const Tariff& t) {
  return ReadFixed(tx, kSqlGetFixedForUpdate, t, true);
}

// Portal and tariff are taken from each charge, so the caller must fill them in. The new ids are
// not returned, and an empty list does nothing and succeeds.
core::Status InsertFixedChargeForTariff(Database& h, const FixedCharges& list) {
  for (const auto& f : list) {
    auto r = h.Exec(kSqlInsertFixed,
                    {f.Portal, f.Tariff, f.Desc, f.Amount, f.Comment, f.Taxable, f.COA, f.ArCOA});
    if (!r) return core::Fail(r.error());
  }
  return {};
}

// The row is found by Uniq alone, and an id that matches nothing is not reported.
core::Status UpdateFixedChargeForTariff(Database& h, const TariffFixed& f) {
  auto r = h.Exec(kSqlUpdateFixed, {f.Desc, f.Amount, f.Comment, f.Taxable, f.Uniq});
  if (!r) return core::Fail(r.error());
  return {};
}

namespace {

// with_portal: the query gives the row's portal last, kept in Portal.
core::Result<KVAFixedCharges> ReadKva(Database& h, std::string_view sql, const Tariff& t,
                                      bool with_portal) {
  auto rows = h.Query(sql, {t.Portal, t.Tariff});
  if (!rows) {
    return core::Fail(
        core::Wrap(rows.error(), "failed to get KVA Fixed charge information for tariff"));
  }
  KVAFixedCharges list;
  for (const auto& row : *rows) {
    KVAFixed k;
    k.Portal = t.Portal;
    k.Tariff = t.Tariff;
    // Scanned into a 64-bit variable first, because the Phases field is 16 bits wide, and narrowed
    // once the scan has succeeded.
    int64_t phases = 0;
    auto& l = k.Levy;
    // Cuts the row to the 19 columns that both statements share, so that the Scan below fits
    // either of them.
    const db::Row values = with_portal ? row.Slice(0, 19) : row;
    // All columns but uniq may be NULL and then read as zero or empty. The levies follow in groups
    // of four: description, amount, coa and arcoa.
    auto st = values.Scan(k.Uniq, db::OrZero(k.Voltage), db::OrZero(phases),
                          db::OrZero(k.STSPowerMax), db::OrZero(k.KVADemandRating),
                          db::OrZero(k.CurrentPerPhase), db::OrZero(l[0].Desc),
                          db::OrZero(l[0].Amount), db::OrZero(l[0].COA), db::OrZero(l[0].ArCOA),
                          db::OrZero(l[1].Desc), db::OrZero(l[1].Amount), db::OrZero(l[1].COA),
                          db::OrZero(l[1].ArCOA), db::OrZero(l[2].Desc), db::OrZero(l[2].Amount),
                          db::OrZero(l[2].COA), db::OrZero(l[2].ArCOA), db::OrZero(k.LastMod));
    // Index 19 is the twentieth column, the portal. It is read only after the shared columns
    // scanned well, so the first error is the one reported.
    if (st && with_portal) st = row.ScanOne(19, k.Portal);
    if (!st)
      return core::Fail(core::Wrap(st.error(), "failed to parse KVA Fixed charge information"));
    k.Phases = static_cast<int16_t>(phases);
    list.push_back(std::move(k));
  }
  return list;
}

}  // namespace

core::Result<KVAFixedCharges> GetKVAFixedForTariff(Database& h, const Tariff& t) {
  return ReadKva(h, kSqlGetKva, t, false);
}

// Replaces the tariff's portal with the stored one in each record, so shared '*' rows can be
// recognised before an update.
core::Result<KVAFixedCharges> GetKVAFixedForUpdate(db::Tx& tx, const Tariff& t) {
  return ReadKva(tx, kSqlGetKvaForUpdate, t, true);
}

// Stores LastMod as it stands in each record, so the caller must set it beforehand. The values are
// bound by position in the column order of kSqlInsertKva, and the first failure ends the loop.
core::Status InsertKvaFixedCharge(Database& h, const KVAFixedCharges& list) {
  for (const auto& k : list) {
    const auto& l = k.Levy;
    auto r =
        h.Exec(kSqlInsertKva,
               {k.Portal,          k.Tariff,          k.Voltage,   int64_t{k.Phases}, k.STSPowerMax,
                k.KVADemandRating, k.CurrentPerPhase, l[0].Desc,   l[0].Amount,       l[0].COA,
                l[0].ArCOA,        l[1].Desc,         l[1].Amount, l[1].COA,          l[1].ArCOA,
                l[2].Desc,         l[2].Amount,       l[2].COA,    l[2].ArCOA,        k.LastMod});
    if (!r) return core::Fail(r.error());
  }
  return {};
}

// Writes the ratings and the description and amount of each levy to the row with this Uniq.
// LastMod in the record is ignored, as the statement uses the database's clock.
core::Status UpdateKvaFixedCharge(Database& h, const KVAFixed& k) {
  const auto& l = k.Levy;
  auto r = h.Exec(kSqlUpdateKva, {k.Voltage, int64_t{k.Phases}, k.STSPowerMax, k.KVADemandRating,
                                  k.CurrentPerPhase, l[0].Desc, l[0].Amount, l[1].Desc, l[1].Amount,
                                  l[2].Desc, l[2].Amount, k.Uniq});
  if (!r) return core::Fail(r.error());
  return {};
}

}  // namespace database
