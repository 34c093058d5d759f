/*
 * Answers the catalogue reads: lists of a portal's current tariffs, and one tariff with the plans
 * of a chosen period or start date. The tariff itself is read first, then its plans, charges and
 * meter count are loaded by further queries and stored in the same object. The lists go through
 * completeTariff, which logs a failed part and carries on, whereas the single-tariff reads go
 * through getTariffDetails, which turns the first failed part into the result's error. Nothing
 * here opens a transaction, so the parts come from separate reads made through the handle the
 * caller passes.
 */
#include "clog/clog.h"
#include "tariff/tariff.h"

namespace tariff {
namespace {

// Fills the tariff's fixed charges, kVA charges and meter count; the first
// failure ends it.
core::Status getTariffDetails(const clog::Logger& log, db::Database& h, database::Tariff& t) {
  // Without a fixed charge the read is skipped and t.Fixed stays as it was; the kVA read below has
  // no such check and runs in either case.
  if (database::HasFixedCharge(h, t)) {
    auto fixed = database::GetFixedChargeForTariff(h, t);
    if (!fixed) {
      log.Error("failed to get monthly fixed info for requested tariff",
                {clog::Raw("tariff", TariffLog(t)), clog::Err(fixed.error())});
      return core::Fail(
          core::Wrap(fixed.error(), "failed to get fixed charge information for tariff"));
    }
    t.Fixed = std::move(*fixed);
  }
  auto kva = database::GetKVAFixedForTariff(h, t);
  if (!kva) {
    log.Error("failed to get monthly KVA fixed info for requested tariff",
              {clog::Raw("tariff", TariffLog(t)), clog::Err(kva.error())});
    return core::Fail(core::Wrap(kva.error(), "failed to get KVA fixed information for tariff"));
  }
  t.KVAFixed = std::move(*kva);
  auto count = database::CountMetersOnTariff(h, t);
  if (!count) {
    log.Error("failed to get count of meters currently on tariff",
              {clog::Raw("tariff", TariffLog(t)), clog::Err(count.error())});
    return core::Fail(core::Wrap(count.error(), "failed getting count of meters on tariff"));
  }
  // The parts are stored as they arrive, so a failure leaves t partly filled. Both callers then
  // return the error and drop the tariff.
  t.MeterCount = *count;
  return {};
}

// A listed tariff's current plans, charges and meter count; a part that
// fails is logged and left out.
void completeTariff(const clog::Logger& log, db::Database& h, database::Tariff& t) {
  // Each part is tried on its own: if the plans cannot be read, t.Rate keeps the value it came
  // with, and the charges and the count are still loaded.
  if (auto plans = database::CurrentRatePlansForTariff(h, t); plans) {
    t.Rate = std::move(*plans);
  } else {
    log.Error("failed fetching rate plan information for tariff",
              {clog::Raw("tariff", TariffLog(t)), clog::Err(plans.error())});
  }
  if (database::HasFixedCharge(h, t)) {
    if (auto fixed = database::GetFixedChargeForTariff(h, t); fixed) {
      t.Fixed = std::move(*fixed);
    } else {
      log.Error("failed fetching fixed charge information for tariff",
                {clog::Raw("tariff", TariffLog(t)), clog::Err(fixed.error())});
    }
  }
  if (auto kva = database::GetKVAFixedForTariff(h, t); kva) {
    t.KVAFixed = std::move(*kva);
  } else {
    log.Error("failed fetching KVA fixed charge information for tariff",
              {clog::Raw("tariff", TariffLog(t)), clog::Err(kva.error())});
  }
  // There is no status to return, so a caller learns of a failed count or charge read from the log
  // alone.
  if (auto count = database::CountMetersOnTariff(h, t); count) {
    t.MeterCount = *count;
  } else {
    log.Error("failed getting count of meters on tariff",
              {clog::Raw("tariff", TariffLog(t)), clog::Err(count.error())});
  }
}

}  // namespace

core::Result<database::Tariffs> GetCurrentTariffs(const core::Context& ctx, db::Database& h,
                                                  const Tariff& form) {
  const auto& log = clog::From(ctx);
  log.Debug("Fetching current tariffs and rateplans for portal",
            {clog::StrCut("portal", form.Portal), clog::StrCut("muni", form.Muni),
             clog::StrCut("search_for", form.SearchFor)});
  core::Result<database::Tariffs> list;
  std::string muni = form.Muni;
  // The search text and the muni label are patterns whose wildcards are the
  // feature; they reach the database as bound parameters only.
  if (!form.SearchFor.empty()) {
    // With a search text but no municipality, the pattern % matches any text, so only the portal
    // and the search text narrow the result. The search text takes precedence: the branches below
    // run only when it is empty.
    if (muni.empty()) muni = "%";
    list = database::SearchTariffs(h, form.Portal, muni, form.SearchFor);
  } else if (!muni.empty()) {
    log.Debug("fetching current tariffs for muni", {clog::StrCut("muni", muni)});
    list = database::TariffsByMuni(h, form.Portal, muni);
  } else {
    log.Debug("fetching current tariffs for portal", {clog::StrCut("portal", form.Portal)});
    list = database::CurrentTariffs(h, form.Portal);
  }
  if (!list) {
    log.Error("failed fetching tariff information for portal",
              {clog::StrCut("portal", form.Portal), clog::StrCut("muni", muni),
               clog::StrCut("search_for", form.SearchFor), clog::Err(list.error())});
    return core::Fail(core::Wrap(list.error(), "failed getting tariff information"));
  }
  // A portal's catalogue: its size and first tariffs.
  log.LogLazy(clog::Level::kDebug, "returned tariffs", [&] {
    return std::vector<clog::Field>{clog::Count("tariff_count", list->size()),
                                    clog::Raw("tariff", TariffsLog(*list))};
  });
  // The whole list is in memory before its parts are read, and each tariff costs four or five
  // further database calls: 50 tariffs make 200 to 250, the fifth being the fixed-charge read made
  // when HasFixedCharge is true.
  for (auto& t : *list) completeTariff(log, h, t);
  log.LogLazy(clog::Level::kDebug, "returning to caller", [&] {
    return std::vector<clog::Field>{clog::Count("out_count", list->size()),
                                    clog::Raw("out", TariffsLog(*list))};
  });
  return list;
}

core::Status GetCurrentTariffsEach(
    const core::Context& ctx, db::Database& h, const Tariff& form,
    const std::function<core::Status(const database::Tariff&)>& each) {
  const auto& log = clog::From(ctx);
  log.Debug("Fetching current tariffs and rateplans for portal",
            {clog::StrCut("portal", form.Portal), clog::StrCut("muni", form.Muni),
             clog::StrCut("search_for", form.SearchFor)});
  std::string muni = form.Muni;
  bool from_each = false;  // each failed: its failure goes back unchanged
  // Handed to the listing function, which passes it one tariff at a time. The parts are loaded
  // before each sees the tariff, and a part that fails does not stop the listing, since only the
  // status of each is returned.
  const database::TariffFn complete = [&](database::Tariff& t) -> core::Status {
    completeTariff(log, h, t);
    auto done = each(t);
    // Rewritten on each call, so it tells about the latest tariff only. It is still false if the
    // read fails before the first one.
    from_each = !done;
    return done;
  };
  core::Status st;
  // The search text and the muni label are patterns whose wildcards are the
  // feature; they reach the database as bound parameters only.
  if (!form.SearchFor.empty()) {
    if (muni.empty()) muni = "%";
    st = database::SearchTariffsEach(h, form.Portal, muni, form.SearchFor, complete);
  } else if (!muni.empty()) {
    log.Debug("fetching current tariffs for muni", {clog::StrCut("muni", muni)});
    st = database::TariffsByMuniEach(h, form.Portal, muni, complete);
  } else {
    log.Debug("fetching current tariffs for portal", {clog::StrCut("portal", form.Portal)});
    st = database::CurrentTariffsEach(h, form.Portal, complete);
  }
  // If each refuses the third tariff, from_each is true and its own error is returned below,
  // unlogged and unwrapped. If the read breaks after two accepted tariffs, from_each is false and
  // the error is logged and wrapped here.
  if (!st && !from_each) {
    log.Error("failed fetching tariff information for portal",
              {clog::StrCut("portal", form.Portal), clog::StrCut("muni", muni),
               clog::StrCut("search_for", form.SearchFor), clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed getting tariff information"));
  }
  return st;
}

core::Result<database::Tariff> GetTariff(const core::Context& ctx, db::Database& h,
                                         const Tariff& form, int period) {
  const auto& log = clog::From(ctx);
  log.Debug("Fetching tariffs",
            {clog::StrCut("portal", form.Portal), clog::StrCut("tariff_name", form.SearchFor)});
  auto t = database::GetTariff(h, form.Portal, form.SearchFor);
  if (!t) {
    log.Error("failed to get the requested tariff",
              {clog::StrCut("portal", form.Portal), clog::StrCut("tariff", form.SearchFor),
               clog::Err(t.error())});
    return core::Fail(core::Wrap(t.error(), "failed getting tariff information"));
  }
  // Starts as a successful empty list, so a period such as 3 reaches the default branch and yields
  // the tariff with no plans instead of an error.
  core::Result<database::RatePlans> plans = database::RatePlans{};
  switch (period) {
    case 0:
      plans = database::CurrentRatePlansForTariff(h, *t);
      break;
    case 1:
      plans = database::HistoricalRatePlansForTariff(h, *t);
      break;
    case 2:
      plans = database::FutureRatePlansForTariff(h, *t);
      break;
    default:
      break;
  }
  if (!plans) {
    log.Error("failed to get rate plan info for requested tariff",
              {clog::Raw("tariff", TariffLog(*t)), clog::Err(plans.error())});
    return core::Fail(core::Wrap(plans.error(), "failed getting historical rate plans for tariff"));
  }
  t->Rate = std::move(*plans);
  if (auto st = getTariffDetails(log, h, *t); !st) return core::Fail(st.error());
  log.LogLazy(clog::Level::kDebug, "returning to caller",
              [&t] { return std::vector<clog::Field>{clog::Raw("out", TariffLog(*t))}; });
  return t;
}

core::Result<database::Tariff> GetTariffByStartDate(const core::Context& ctx, db::Database& h,
                                                    const RatePlan& plan) {
  const auto& log = clog::From(ctx);
  log.Debug("Fetching tariffs",
            {clog::StrCut("portal", plan.Portal), clog::StrCut("tariff_name", plan.Tariff),
             clog::Str("start_time", core::FormatRFC3339(plan.StartDate))});
  auto t = database::GetTariff(h, plan.Portal, plan.Tariff);
  if (!t) {
    log.Error("failed to get the requested tariff",
              {clog::StrCut("portal", plan.Portal), clog::StrCut("tariff", plan.Tariff),
               clog::Err(t.error())});
    // The prefix differs from the one GetTariff uses for the same lookup, so code that matches on
    // the text must know both.
    return core::Fail(core::Wrap(t.error(), "failed to get tariff information"));
  }
  // StartDate is an instant and StartOffset plays no part: 02:00+02:00 and 00:00Z on the same day
  // ask for the same plans.
  auto plans = database::GetRatePlansForTariffByStartDate(h, *t, plan.StartDate);
  if (!plans) {
    log.Error(
        "failed to get rate plan info for requested tariff with given start date",
        {clog::Raw("tariff", TariffLog(*t)),
         clog::Str("start_time", core::FormatRFC3339(plan.StartDate)), clog::Err(plans.error())});
    return core::Fail(core::Wrap(plans.error(), "failed to get rate plans for tariff"));
  }
  t->Rate = std::move(*plans);
  // As in GetTariff, a failed charge or count read discards the plans already loaded and fails the
  // whole request.
  if (auto st = getTariffDetails(log, h, *t); !st) return core::Fail(st.error());
  log.LogLazy(clog::Level::kDebug, "returning to caller",
              [&t] { return std::vector<clog::Field>{clog::Raw("out", TariffLog(*t))}; });
  return t;
}

}  // namespace tariff
