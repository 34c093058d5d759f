// Rate plans after a tariff exists: scheduling a plan for a tier, editing the
// current plan, removing an ended plan or all future plans. Each change reads
// the plans it judges inside its own transaction with the rows locked, so a
// change made meanwhile (another edit, the bulk fuel charge) is never
// written back over, and leaves one audit note.
#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "clog/clog.h"
#include "core/json_writer.h"
#include "database/database.h"
#include "tariff/change.h"
#include "tariff/tariff.h"

namespace tariff {
namespace {

using std::chrono::seconds;

// The size is written out and must match the list. If it were larger than the number of entries,
// the rest would be empty views, and validateTier would then accept an empty tier.
constexpr std::array<std::string_view, 13> kTiers = {"1",  "B1", "B2", "B3", "B4", "B5", "B6",
                                                     "B7", "B8", "A",  "L",  "L2", "L3"};

// The request's tier, service and dates, in this order.
core::Status checkPlan(const clog::Logger& log, const RatePlan& req) {
  // The first failing check decides the error, so a request with both a bad tier and bad dates is
  // reported for its tier only.
  if (!validateTier(req)) {
    log.Error("rate plan tier failed validation", {clog::StrCut("tier", req.Tier)});
    return core::Fail(core::ErrorKind::kInvalid, "unsupported tier " + req.Tier + " given");
  }
  if (!validateSrv(req)) {
    log.Error("rate plan service type field validation", {clog::StrCut("service", req.Service)});
    return core::Fail(core::ErrorKind::kInvalid, "unsupported service " + req.Service + " given");
  }
  // Equal dates are refused too: a plan has to end later than it starts.
  if (!(req.EndDate > req.StartDate)) {
    log.Error("rate plan end date is not after start date",
              {clog::Str("start_date", core::FormatRFC3339(req.StartDate)),
               clog::Str("end_date", core::FormatRFC3339(req.EndDate))});
    return core::Fail(core::ErrorKind::kInvalid, "end date is not after start date");
  }
  return {};
}

// Writes the plans back; the caller's transaction is rolled back on failure.
core::Status updateCurrentRatePlan(const core::Context& ctx, db::Tx& tx,
                                   const database::RatePlans& plans) {
  const auto& log = clog::From(ctx);
  // The plans are written with one call, whose result is logged below as the changed count. An
  // error is wrapped and returned, and it is left to the caller to pass it out of its transaction.
  auto changed = database::UpdateTariffRatePlans(tx, plans);
  if (!changed) {
    log.Error("failed to update current rate plans end date",
              {clog::Count("rate_plans_count", plans.size()),
               clog::Raw("rate_plans", clog::LogHead(plans)), clog::Err(changed.error())});
    return core::Fail(core::Wrap(changed.error(), "failed to update rate plan information"));
  }
  log.Info("updated tariff's current rate plans",
           {clog::Count("rate_plans_count", plans.size()),
            clog::Raw("rate_plans", clog::LogHead(plans)), clog::Int("changed", *changed)});
  return {};
}

// The current plans of the tariff, locked.
core::Result<database::RatePlans> lockedCurrentPlans(const clog::Logger& log, db::Tx& tx,
                                                     const database::Tariff& t) {
  // Both callers rely on the lock: they compute new dates from these rows and write them back in
  // the same transaction.
  auto current = database::CurrentRatePlansForUpdate(tx, t);
  if (!current) {
    log.Error("failed fetching current rate plan for tariff",
              {clog::StrCut("tariff", t.Tariff), clog::Err(current.error())});
    return core::Fail(core::Wrap(current.error(), "failed fetching current rate plans for tariff"));
  }
  return current;
}

}  // namespace

// The request form of a plan as one JSON object. It covers the members that come from the caller,
// including the login.
std::string RatePlan::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("id", ID)
      .Field("portal", Portal)
      .Field("login", Login)
      .Field("tariff", Tariff)
      .Field("start_date", StartDate)
      .Field("end_date", EndDate)
      .Field("service", Service)
      .Field("tier", Tier)
      .Field("rate", Rate)
      .Field("usage_base_start", UsageBaseStart)
      .Field("rate_plan_desc", RatePlanDesc)
      .Field("units", Units)
      .Field("taxable", Taxable)
      .Field("coa", COA)
      .Field("ar_coa", ArCOA)
      .EndObject();
  return w.Take();
}

// An exact, case-sensitive match against kTiers: "B1" passes, "b1" and an empty tier do not.
bool validateTier(const RatePlan& req) {
  return std::find(kTiers.begin(), kTiers.end(), req.Tier) != kTiers.end();
}

bool validateSrv(const RatePlan& req) { return req.Service == "Electricity"; }

// UpdateCurrentRatePlan uses this as the guard before it dereferences its own search for the same
// id. Both must keep comparing Uniq.
bool ratePlanExists(const database::RatePlans& plans, int64_t id) {
  return std::any_of(plans.begin(), plans.end(),
                     [id](const database::RatePlan& p) { return p.Uniq == id; });
}

// Describes how the request differs from the stored plan, one text for each changed member. Tier,
// units and the two account codes are not compared. For UpdateCurrentRatePlan an empty result
// means that nothing is written; for a new plan the result only fills the note.
std::vector<std::string> newRateLifeNotes(const database::RatePlan& stored, const RatePlan& req,
                                          const date::time_zone* stored_zone) {
  const std::string arrow(kArrow);
  std::vector<std::string> out;
  if (stored.Service != req.Service) {
    out.push_back("service: " + stored.Service + arrow + req.Service);
  }
  if (stored.UsageBaseStart != req.UsageBaseStart) {
    out.push_back("start: " + std::to_string(stored.UsageBaseStart) + arrow +
                  std::to_string(req.UsageBaseStart));
  }
  if (stored.Rate != req.Rate) {
    out.push_back("rate: " + SixDecimals(stored.Rate) + arrow + SixDecimals(req.Rate));
  }
  if (stored.Taxable != req.Taxable) {
    out.push_back(std::string("taxable: ") + (stored.Taxable ? "true" : "false") + arrow +
                  (req.Taxable ? "true" : "false"));
  }
  if (stored.RatePlanDesc != req.RatePlanDesc) {
    out.push_back("description: " + stored.RatePlanDesc + arrow + req.RatePlanDesc);
  }
  // The dates are compared as points in time, so the same moment sent with another offset is no
  // change. For display the stored date uses the zone passed in, while the requested one uses the
  // offset that came with the request, so the two sides may show different offsets.
  if (stored.StartDate != req.StartDate) {
    out.push_back("start date: " + StampIn(stored.StartDate, stored_zone) + arrow +
                  StampAt(req.StartDate, req.StartOffset));
  }
  if (stored.EndDate != req.EndDate) {
    out.push_back("end date: " + StampIn(stored.EndDate, stored_zone) + arrow +
                  StampAt(req.EndDate, req.EndOffset));
  }
  return out;
}

// Adds twenty calendar years on the clock of the given offset, which is in seconds. With offset
// 7200, a start of 2024-02-29 22:00 UTC is shifted to 2024-03-01 00:00, becomes 2044-03-01 00:00,
// and is shifted back to 2044-02-29 22:00 UTC. Counting years and not a fixed number of seconds
// keeps the day and time of day across leap years.
core::TimePoint TwentyYearsOn(core::TimePoint start, int offset) {
  // A zero time stands for no date and stays zero, so it is not turned into a date in year 21 or
  // the like.
  if (core::IsZeroTime(start)) return start;
  core::CivilTime c = core::ToCivil(start + seconds(offset), nullptr);
  c.year += 20;
  return core::FromCivil(c, nullptr) - seconds(offset);
}

core::Result<database::RatePlans> CreateNewRatePlan(const core::Context& ctx, db::Pool& pool,
                                                    const RatePlan& req) {
  const auto& log = clog::From(ctx);
  log.Info("creating new rate plan for tariff", {clog::Raw("rate_plan", req.LogObject())});
  // The name is a pattern on purpose: a tariff may be named by its municipality.
  auto found = database::SearchTariffs(pool, req.Portal, "%", req.Tariff);
  if (!found) {
    log.Error("failed finding tariff in system",
              {clog::StrCut("tariff", req.Tariff), clog::Err(found.error())});
    return core::Fail(core::Wrap(found.error(), "failed getting tariff information"));
  }
  // No match and several matches are both refused with kNoRows. Because the name is searched as a
  // pattern, a broad one can hit more than one tariff, and none of them is then chosen.
  if (found->size() != 1) {
    log.Error(
        "multiple tariffs returned, no exact match",
        {clog::StrCut("searched_tariff", req.Tariff), clog::Count("tariffs_count", found->size()),
         clog::Raw("tariffs", TariffsLog(*found))});
    return core::Fail(core::ErrorKind::kNoRows, "failed finding tariff");
  }
  // Copied out of the search result. The plan is checked only after this, so an unknown tariff is
  // reported before an invalid plan.
  const database::Tariff t = found->front();
  if (auto st = checkPlan(log, req); !st) return core::Fail(st.error());

  database::RatePlans inserted;
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    auto current = lockedCurrentPlans(log, tx, t);
    if (!current) return core::Fail(current.error());
    database::RatePlan old;  // the empty plan when the tier has no current plan
    // Ends the tier's current plan one second before the new one starts: a start of 2025-07-01
    // 00:00:00 gives an end of 2025-06-30 23:59:59, leaving neither gap nor overlap. The plan is
    // copied to old before its end date is overwritten, so the note can show the date that was
    // stored.
    for (auto& p : *current) {
      if (p.Tier != req.Tier) continue;
      old = p;
      p.EndDate = req.StartDate - seconds(1);
    }
    // The whole list is written back, so plans of other tiers are included with their values
    // unchanged. They were read under lock in this transaction, so no newer values are lost.
    if (auto st = updateCurrentRatePlan(ctx, tx, *current); !st) return st;

    // Only the terms of the plan are set here. The tariff it belongs to is passed to the insert
    // separately, together with the current time.
    database::RatePlan plan;
    plan.Service = req.Service;
    plan.Tier = req.Tier;
    plan.Rate = req.Rate;
    plan.StartDate = req.StartDate;
    plan.EndDate = req.EndDate;
    plan.UsageBaseStart = req.UsageBaseStart;
    plan.RatePlanDesc = req.RatePlanDesc;
    plan.Units = req.Units;
    plan.Taxable = req.Taxable;
    plan.COA = req.COA;
    plan.ArCOA = req.ArCOA;
    // Compared with the plan being replaced. When the tier has none, old is empty and the note
    // lists the request's values against blanks and zeros.
    const std::string changes = Join(newRateLifeNotes(old, req, pool.zone()));
    auto added = database::InsertNewTariffRatePlans(tx, t, {plan}, ctx.Now());
    if (!added) {
      log.Error("failed to create future rate plan for tariff",
                {clog::StrCut("tariff", t.Tariff), clog::Raw("rate_plan", plan.LogObject()),
                 clog::Err(added.error())});
      return core::Fail(core::Wrap(added.error(), "failed adding new rate plans to tariff"));
    }
    // Moved out of the lambda so that the inserted plans survive the transaction. They are
    // returned only if it succeeds.
    inserted = std::move(*added);
    return RecordNote(
        ctx, tx,
        TariffNote(ctx, t.Portal, CallerLogin(ctx), t.Tariff, t.Tariff,
                   t.Tariff + " new rate scheduled for tier " + req.Tier + ": " + changes));
  });
  if (!done) {
    return core::Fail(TxError(
        log, done.error(),
        {"failed to start new Database transaction", "failed adding new rate plans to tariff",
         "failed committing the transaction", ""}));
  }
  return inserted;
}

core::Result<database::RatePlan> UpdateCurrentRatePlan(const core::Context& ctx, db::Pool& pool,
                                                       const RatePlan& req) {
  const auto& log = clog::From(ctx);
  log.Info("updating rate plan for tariff", {clog::Raw("rate_plan", req.LogObject())});
  // Checked before any database access, unlike in CreateNewRatePlan, where the tariff is looked up
  // first.
  if (auto st = checkPlan(log, req); !st) return core::Fail(st.error());
  auto t = database::GetTariff(pool, req.Portal, req.Tariff);
  if (!t) {
    log.Error("failed finding tariff in system",
              {clog::StrCut("tariff", req.Tariff), clog::Err(t.error())});
    return core::Fail(core::Wrap(t.error(), "failed getting tariff information"));
  }

  // Declared outside the lambda because the merged plan is the result of the call. The function
  // returns it only after the transaction has succeeded.
  database::RatePlan merged;
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    auto current = lockedCurrentPlans(log, tx, *t);
    if (!current) return core::Fail(current.error());
    // Only current plans are searched, so the id of an ended or a future plan ends here with
    // kNoRows. The check also makes the dereference below valid, since the search is then sure to
    // find a plan.
    if (!ratePlanExists(*current, req.ID)) {
      log.Error("rate plan does not exist");
      return core::Fail(core::ErrorKind::kNoRows, "rate plan does not exist");
    }
    merged = *std::find_if(current->begin(), current->end(),
                           [&](const database::RatePlan& p) { return p.Uniq == req.ID; });
    // Has to come before the assignments below: afterwards merged would equal the request and no
    // difference would be found.
    const auto changes = newRateLifeNotes(merged, req, pool.zone());
    // Copies the same seven members that newRateLifeNotes compares. The remaining ones, such as
    // tier, units and the account codes, keep their stored values. A member added to one of the
    // two places belongs in the other as well, or it is noted without being stored or stored
    // without being noted.
    merged.Service = req.Service;
    merged.Rate = req.Rate;
    merged.StartDate = req.StartDate;
    merged.EndDate = req.EndDate;
    merged.UsageBaseStart = req.UsageBaseStart;
    merged.RatePlanDesc = req.RatePlanDesc;
    merged.Taxable = req.Taxable;

    auto future = database::FutureRatePlansForUpdate(tx, *t);
    if (!future) {
      log.Error("failed to fetch any future rate plan information for tariff",
                {clog::Err(future.error())});
      return core::Fail(core::Wrap(future.error(), "failed to fetch future rate plan information"));
    }
    // Future plans of the tier are moved to start one second after the new end: an end of
    // 2025-06-30 23:59:59 gives a start of 2025-07-01 00:00:00. This changes the list in memory
    // only, and other tiers keep their dates.
    for (auto& p : *future) {
      if (p.Tier == req.Tier) p.StartDate = req.EndDate + seconds(1);
    }
    // When the request changes nothing, neither the plan nor the future plans are written and no
    // note is recorded. The call still succeeds and returns the plan as stored.
    if (changes.empty()) return {};
    // The future plans are written before the current one, in the same transaction, so a failure
    // of either leaves both as they were.
    if (!future->empty()) {
      if (auto r = database::UpdateTariffRatePlans(tx, *future); !r) {
        log.Error("failed to adjust start date for future rate plans", {clog::Err(r.error())});
        return core::Fail(
            core::Wrap(r.error(), "failed to update start date for future rate plans"));
      }
    }
    if (auto r = database::UpdateTariffRatePlans(tx, {merged}); !r) {
      log.Error("failed to update current rate plan",
                {clog::Raw("rate_plan", merged.LogObject()), clog::Err(r.error())});
      return core::Fail(core::Wrap(r.error(), "failed to update rate plan information"));
    }
    return RecordNote(ctx, tx,
                      TariffNote(ctx, t->Portal, CallerLogin(ctx), t->Tariff, t->Tariff,
                                 t->Tariff + " updated current rate for tier " + req.Tier + ": " +
                                     Join(changes)));
  });
  if (!done) {
    return core::Fail(
        TxError(log, done.error(),
                {"failed to start new Database transaction", "failed updating rate plans to tariff",
                 "failed committing the transaction", ""}));
  }
  return merged;
}

core::Status DeleteRatePlan(const core::Context& ctx, db::Pool& pool, std::string_view portal,
                            std::string_view name, int64_t id) {
  const auto& log = clog::From(ctx);
  log.Info("deleting rate plan from tariff",
           {clog::StrCut("portal", portal), clog::StrCut("tariff", name), clog::Int("id", id)});
  // Holds just the portal and the name, without a lookup of the tariff. These two and the id are
  // what the read and the delete below have to work with.
  database::Tariff t;
  t.Portal = std::string(portal);
  t.Tariff = std::string(name);
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    auto plan = database::GetRatePlanByIDForUpdate(tx, t, id);
    if (!plan) {
      log.Error("failed to get rate plan matching that ID", {clog::Err(plan.error())});
      return core::Fail(core::Wrap(plan.error(), "failed to get rate plan matching the given ID"));
    }
    // Only a plan that has ended may go. One ending exactly now counts as ended, and one ending a
    // second later is refused with kInvalid.
    if (plan->EndDate > ctx.Now()) {
      log.Error("attempt to remove current or future rate plan");
      return core::Fail(core::ErrorKind::kInvalid, "can not remove current or future rate plans");
    }
    if (auto r = database::DeleteRatePlanOfTariff(tx, t, id); !r) {
      log.Error("failed to delete rate plan", {clog::Err(r.error())});
      return core::Fail(core::Wrap(r.error(), "failed to delete rate plan information"));
    }
    // The note gives the dates as days in the database pool's zone, so the day shown may differ
    // from the UTC day. The tier, rate and dates come from the row read before the delete, as it
    // is the only copy left.
    const auto zone = pool.zone();
    return RecordNote(
        ctx, tx,
        TariffNote(ctx, portal, CallerLogin(ctx), name, name,
                   std::string(name) + " historical tier " + plan->Tier + " for " +
                       SixDecimals(plan->Rate) + " start date " + DayIn(plan->StartDate, zone) +
                       " end date " + DayIn(plan->EndDate, zone) + " removed"));
  });
  if (!done) {
    return core::Fail(TxError(
        log, done.error(),
        {"failed to start new Database transaction", "failed to delete rate plan information",
         "failed committing the transaction", ""}));
  }
  return {};
}

core::Status DeleteFutureRatePlans(const core::Context& ctx, db::Pool& pool,
                                   std::string_view portal, std::string_view name) {
  const auto& log = clog::From(ctx);
  log.Info("deleting future rate plans for tariff",
           {clog::StrCut("portal", portal), clog::StrCut("tariff", name)});
  // The tariff is read on the pool first, so an unknown name fails before the transaction starts.
  // The plans themselves are read and locked inside it.
  auto t = database::GetTariff(pool, portal, name);
  if (!t) {
    log.Error("failed to get tariff information", {clog::Err(t.error())});
    return core::Fail(core::Wrap(t.error(), "failed to get tariff information"));
  }
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    auto future = database::FutureRatePlansForUpdate(tx, *t);
    if (!future) {
      log.Error("failed to lookup future rates for tariff", {clog::Err(future.error())});
      return core::Fail(core::Wrap(future.error(), "failed to lookup future rates for tariff"));
    }
    // Having no future plans is a success and leaves no note. The early return also guarantees
    // that the front of the list, used in the note below, exists.
    if (future->empty()) return {};
    // Deletes by the ids that were just locked, so exactly the plans in the list are removed. One
    // failure returns at once and undoes the deletes already made.
    for (const auto& p : *future) {
      if (auto r = database::DeleteFutureRatePlan(tx, p.Uniq); !r) {
        log.Error("failed to delete future rate plan",
                  {clog::Raw("rate_plan", p.LogObject()), clog::Err(r.error())});
        return core::Fail(core::Wrap(r.error(), "failed to delete future rate"));
      }
    }
    // One note covers all the removed plans. It names the start day of the first plan in the list
    // only, shown in the pool's zone.
    return RecordNote(ctx, tx,
                      TariffNote(ctx, t->Portal, CallerLogin(ctx), t->Tariff, t->Tariff,
                                 t->Tariff + " future rates scheduled for " +
                                     DayIn(future->front().StartDate, pool.zone()) + " removed"));
  });
  if (!done) {
    return core::Fail(
        TxError(log, done.error(),
                {"failed to start new Database transaction", "failed to delete future rates",
                 "failed committing the transaction", ""}));
  }
  return {};
}

}  // namespace tariff
