/*
 * Completes a caller's meter from the registry and fetches its stored readings, collected or one
 * at a time. ReadsMeter must come first, since it settles the serial number and portal the
 * readings are looked up by and checks the scope. GetReads runs both steps, while GetReadsEach
 * expects a meter that is already completed.
 */
#include "meter/read/reads.h"

#include "clog/clog.h"
#include "core/context.h"

namespace meter::read {

core::Result<std::optional<database::Meter>> ReadsMeter(const core::Context& ctx, db::Database& h,
                                                        database::Meter meter, core::TimePoint from,
                                                        core::TimePoint to, const Scope& scope) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    core::JsonWriter f, t;
    f.Time(from);
    t.Time(to);
    log.Debug("meter to fetch reads for",
              {clog::Raw("meter", meter.LogObject()), clog::Raw("from date", f.Take()),
               clog::Raw("to date", t.Take())});
  }
  auto links = database::GetAccountLocIDFromMeter(h, meter.SerialNumber);
  if (!links) {
    log.Error("got an error while looking up meter details", {clog::Err(links.error())});
    // A serial number the registry does not know has no reads to show; a
    // caller limited to its portal gets the empty answer, not a refusal.
    if (scope.portal && links.error().Is(core::ErrorKind::kNoRows)) return std::nullopt;
  }
  // A failed lookup that has not returned above goes on with default links, and their portal then
  // replaces the caller's.
  const database::MeterLinks found = links.value_or(database::MeterLinks{});
  meter.Account = found.Account;
  meter.LocID = found.LocID;
  // The readings are kept under the meter's own spelling of its serial number.
  if (!found.SerialNumber.empty()) meter.SerialNumber = found.SerialNumber;
  if (meter.Portal != found.Portal) {
    log.Info(
        "user given portal and portal from meters table differs, assuming meter portal is "
        "correct",
        {clog::StrCut("user portal", meter.Portal), clog::StrCut("meter portal", found.Portal)});
    meter.Portal = found.Portal;
  }
  // This has to follow the replacement above: the scope is held against the registry's portal, not
  // the one the caller named.
  if (!scope.Allows(meter.Portal)) {
    return core::Fail(core::ErrorKind::kPermission,
                      "meter " + meter.SerialNumber + " belongs to another portal");
  }
  return meter;
}

core::Status GetReadsEach(const database::Meter& meter, db::Database& h, core::TimePoint from,
                          core::TimePoint to, const database::MeterReadFn& each) {
  bool from_each = false;  // each failed: its failure goes back unchanged
  auto st = database::GetMeterReadsEach(h, meter, from, to, [&](const database::MeterRead& r) {
    auto done = each(r);
    // Remembers whose failure ended the read, so that only errors of the database get the prefix
    // below.
    from_each = !done;
    return done;
  });
  if (!st && !from_each) {
    return core::Fail(core::Wrap(st.error(), "failed to get meter reads for meter"));
  }
  return st;
}

core::Result<database::MeterReads> GetReads(const core::Context& ctx, db::Database& h,
                                            database::Meter meter, core::TimePoint from,
                                            core::TimePoint to, const Scope& scope) {
  auto found = ReadsMeter(ctx, h, std::move(meter), from, to, scope);
  if (!found) return core::Fail(found.error());
  // The result holds an optional: no error but no meter either means an empty list.
  if (!*found) return database::MeterReads{};
  // With a zero from, the end of the range is ignored as well.
  auto reads = core::IsZeroTime(from) ? database::GetAllMeterReads(h, **found)
                                      : database::GetAllMeterReadsDateRange(h, **found, from, to);
  if (!reads) return core::Fail(core::Wrap(reads.error(), "failed to get meter reads for meter"));
  return reads;
}

}  // namespace meter::read
