// Adding, removing and swapping the meter of a location.
#include <string>

#include "clog/clog.h"
#include "core/context.h"
#include "database/systemusers.h"
#include "database/trinity.h"
#include "location/internal.h"
#include "location/location.h"

namespace location {
namespace {

using database::kUnassigned;
using namespace internal;

// Records the note inside the transaction unless its event word is empty.
// False after a failure, logged as failure.
bool recordNote(const core::Context& ctx, db::Tx& tx, const life::Life& note,
                std::string_view failure) {
  // An empty event word counts as success, so callers can pass a blank note, or clear the word as
  // SwapMeter does, and still treat false as a failed write.
  if (note.LifeEvent.empty()) return true;
  if (auto st = life::RecordLifeNote(ctx, tx, note); !st) {
    clog::From(ctx).Error(failure, {clog::Raw("life", note.LogObject()), clog::Err(st.error())});
    return false;
  }
  return true;
}

// Writes the meter and, unless its event word is empty, the note inside the
// transaction. False after a failure, logged.
bool updateMeter(const core::Context& ctx, db::Tx& tx, const database::Meter& meter,
                 const life::Life& note) {
  const auto& log = clog::From(ctx);
  // The row goes first and the note second. Both use the caller's transaction, so when the note
  // fails the caller returns a failure and the row is not kept without its note.
  if (auto st = database::UpdateMeter(tx, meter); !st) {
    log.Error("failed to update meter account and location information",
              {clog::Raw("meter", meter.LogObject()), clog::Err(st.error())});
    return false;
  }
  return recordNote(ctx, tx, note, "failed to record meter update life note");
}

// The counterpart of updateMeter for the location row, with the same contract: false means the
// cause is logged and the caller must fail the transaction.
bool updateLocation(const core::Context& ctx, db::Tx& tx, const database::Location& loc,
                    const life::Life& note) {
  const auto& log = clog::From(ctx);
  if (auto st = database::UpdateLocation(tx, loc); !st) {
    log.Error("failed to update location information",
              {clog::Raw("location", loc.LogObject()), clog::Err(st.error())});
    return false;
  }
  return recordNote(ctx, tx, note, "failed to record location update life note");
}

// Both parts are needed: a seal without a fitter, or a fitter without a seal, gives no seal note.
// RemoveMeter and SwapMeter store the request's seal in the location whatever this returns.
bool HasSeal(const Meter& m) { return !m.Seal.empty() && !m.InstalledBy.empty(); }

// Overwrites just the event word and the description, so the note keeps the portal, account,
// location, serial number and login of the step before it. Seal "A1" fitted by "Bo" gives "Seal:
// A1 by: Bo".
void MakeSealNote(life::Life& note, const Meter& m) {
  note.LifeEvent = "seal";
  note.Description = "Seal: " + m.Seal + " by: " + m.InstalledBy;
}

// The seal note of add and remove, written inside the change's transaction.
bool RecordSealNote(const core::Context& ctx, db::Tx& tx, const life::Life& note) {
  return recordNote(ctx, tx, note, "failed to record location update life note");
}

// Holds the general text meant for the caller; the helpers that write rows and notes have logged
// the cause by then.
core::Error Failed(std::string text) {
  return core::Error(core::ErrorKind::kInternal, std::move(text));
}

constexpr std::string_view kCommitLog = "failed to commit transaction";

core::Error BeginFailed() { return Failed("failed to start database transaction"); }

// Returned before a transaction is begun. The word marks a missing link and GetLocation answers it
// with a marker record, so it must not be taken for a place that can hold a meter.
core::Error UnassignedLocID() {
  return core::Error(core::ErrorKind::kInvalid, "location ID \"unassigned\" names no location");
}

// The location and meter of add and remove, read and locked inside the
// transaction (same log lines and texts for both).
struct Pair {
  database::Location loc;
  database::Meter meter;
};

// Locks the location before the meter, the order SwapMeter follows too. Keep it the same in new
// code: two changes that lock the same rows in opposite orders can deadlock.
core::Result<Pair> ReadPair(const core::Context& ctx, db::Tx& tx, const Meter& m) {
  const auto& log = clog::From(ctx);
  Pair p;
  auto loc = database::GetLocationByIDForUpdate(tx, m.Portal, m.LocID);
  if (!loc) {
    log.Error("failed looking up location information",
              {clog::StrCut("location_id", m.LocID), clog::Err(loc.error())});
    return core::Fail(core::Wrap(loc.error(), "failed looking up location " + m.LocID));
  }
  p.loc = std::move(*loc);
  // The lookup takes the serial number alone, without the portal, so the meter found may belong to
  // another portal; ReadChange checks that next.
  auto meter = database::GetMeterBySerialForUpdate(tx, m.SerialNumber);
  if (!meter) {
    log.Error("failed looking up meter information",
              {clog::StrCut("serial_number", m.SerialNumber), clog::Err(meter.error())});
    return core::Fail(core::Wrap(meter.error(), "failed looking up meter " + m.SerialNumber));
  }
  p.meter = std::move(*meter);
  return p;
}

// Logs both full records on a refusal, because the texts of the pair check name neither the
// location nor the meter.
core::Status CheckPair(const core::Context& ctx, const Pair& p, moveAction action) {
  auto st = verifyLocMeter(p.loc, p.meter, action);
  if (!st) {
    clog::From(ctx).Error("validation of location and meter information failed",
                          {clog::Raw("location", p.loc.LogObject()),
                           clog::Raw("meter", p.meter.LogObject()), clog::Err(st.error())});
  }
  return st;
}

// Reads, locked inside the change's transaction, the location and meter it
// links, checked for the caller and for the kind of link change.
core::Result<Pair> ReadChange(const core::Context& ctx, db::Tx& tx, const Meter& m,
                              const database::SystemUser& u, moveAction action) {
  auto pair = ReadPair(ctx, tx, m);
  if (!pair) return core::Fail(pair.error());
  // The caller's right to the meter is settled before its links are judged, so a meter of a
  // foreign portal is refused as such and not with a message about its state.
  if (!MayTouch(u, m.Portal, pair->meter)) return core::Fail(OtherPortal(ctx, u, pair->meter));
  if (auto st = CheckPair(ctx, *pair, action); !st) return core::Fail(st.error());
  return pair;
}

}  // namespace

core::Result<Outcome> AddMeter(const core::Context& ctx, db::Pool& pool, const Meter& m,
                               const database::SystemUser& u) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("adding meter to location and account",
              {clog::StrCut("loc_id", m.LocID), clog::StrCut("serial_number", m.SerialNumber)});
  }
  if (m.LocID == kUnassigned) return core::Fail(UnassignedLocID());
  // Declared outside the closure because they are needed after it: the meter for the commands, the
  // error for a failed change. The closure assigns both anew whenever it gets past its checks.
  database::Meter meter;
  core::Error failed;
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    auto pair = ReadChange(ctx, tx, m, u, kMeterAdded);
    if (!pair) return core::Fail(pair.error());
    database::Location& loc = pair->loc;
    meter = std::move(pair->meter);
    // LogObject builds a text of the whole record, so the level is tested before the call.
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("adding meter to location and account",
                {clog::Raw("meter", meter.LogObject()), clog::Raw("location", loc.LogObject())});
    }
    // Built before the first write so that each later failure in the closure can return the same
    // text, such as "failed to add meter to location L1 and account C1".
    failed = Failed("failed to add meter to location " + loc.LocID + " and account " + loc.Account);

    // The link is kept on both rows and must be written on both. With location L1 of account C1
    // and free meter S1, the meter becomes S1, L1, C1 here and the location gets serial S1 below.
    // In a vacant location the meter's account stays "unassigned".
    meter.Account = loc.Account;
    meter.LocID = loc.LocID;
    // A blank note: the installation is recorded once, together with the location row.
    if (!updateMeter(ctx, tx, meter, life::Life{})) return core::Fail(failed);

    loc.SerialNumber = meter.SerialNumber;
    auto note = MakeNote(m.Portal, loc.Account, loc.LocID, meter.SerialNumber, "install", u.Login);
    note.Description = "Meter Installed: " + m.LifeNote;
    if (!updateLocation(ctx, tx, loc, note)) return core::Fail(failed);
    if (HasSeal(m)) {
      MakeSealNote(note, m);
      if (!RecordSealNote(ctx, tx, note)) return core::Fail(failed);
    }
    return {};
  });
  // Returning here skips the hooks, so a change that did not commit sends no command.
  if (!done) return core::Fail(ChangeFailed(ctx, done.error(), kCommitLog, BeginFailed(), failed));
  // The meter already carries the location's account, which SETCREDIT needs to find the wallet
  // balance.
  return OutcomeOf({postMoveHooks(ctx, pool, meter, m.Portal, kMeterAdded)});
}

core::Result<Outcome> RemoveMeter(const core::Context& ctx, db::Pool& pool, const Meter& m,
                                  const database::SystemUser& u) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("removing meter from location and account",
              {clog::StrCut("loc_id", m.LocID), clog::StrCut("serial_number", m.SerialNumber)});
  }
  if (m.LocID == kUnassigned) return core::Fail(UnassignedLocID());
  database::Meter meter;
  core::Error failed_loc;
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    auto pair = ReadChange(ctx, tx, m, u, kMeterRemoved);
    if (!pair) return core::Fail(pair.error());
    database::Location& loc = pair->loc;
    meter = std::move(pair->meter);
    // The location keeps this account; just the meter loses it. The copy serves the note and the
    // error text after the meter's own fields are reset.
    const std::string account = loc.Account;
    failed_loc =
        Failed("failed to remove meter " + meter.SerialNumber + " from location " + loc.LocID);

    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("updating location information", {clog::Raw("location", loc.LogObject())});
    }
    loc.SerialNumber = kUnassigned;
    // Replaces the stored seal even when the request has none: an empty seal clears it.
    loc.SecuritySeal = m.Seal;
    // No note with this write; the removal is noted once, with the meter row.
    if (!updateLocation(ctx, tx, loc, life::Life{})) return core::Fail(failed_loc);

    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("updating meter information", {clog::Raw("meter", meter.LogObject())});
    }
    // Location L1 of C1 with meter S1 ends as "unassigned", L1, C1, and the meter as S1,
    // "unassigned", "unassigned", which is the free state that AddMeter and SwapMeter ask of a
    // meter.
    meter.Account = kUnassigned;
    meter.LocID = kUnassigned;
    auto note = MakeNote(m.Portal, account, loc.LocID, meter.SerialNumber, "remove", u.Login);
    note.Description = "Meter Removed: " + m.LifeNote;
    // This write has an error text of its own, naming the account; the other writes of the closure
    // use failed_loc.
    if (!updateMeter(ctx, tx, meter, note)) {
      return core::Fail(
          Failed("failed to remove meter from location " + loc.LocID + " and account " + account));
    }
    if (HasSeal(m)) {
      MakeSealNote(note, m);
      if (!RecordSealNote(ctx, tx, note)) return core::Fail(failed_loc);
    }
    return {};
  });
  if (!done)
    return core::Fail(ChangeFailed(ctx, done.error(), kCommitLog, BeginFailed(), failed_loc));
  // Runs on the detached meter: its serial number is intact, while its account and location are
  // already "unassigned".
  return OutcomeOf({postMoveHooks(ctx, pool, meter, m.Portal, kMeterRemoved)});
}

// Works on three rows, so it reads and checks them itself instead of using ReadChange and the pair
// check. The old meter is released first, then the new one is linked, and the location is written
// once at the end with the results of both steps.
core::Result<Outcome> SwapMeter(const core::Context& ctx, db::Pool& pool, const Meter& m,
                                const database::SystemUser& u) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("preforming a meter swap",
              {clog::StrCut("loc_id", m.LocID), clog::StrCut("serial_number", m.SerialNumber)});
  }
  if (m.LocID == kUnassigned) return core::Fail(UnassignedLocID());

  database::Meter old_meter, new_meter;
  core::Error failed;
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    auto found = database::GetLocationByIDForUpdate(tx, m.Portal, m.LocID);
    if (!found) {
      // Wrapping adds the colon and the cause, which gives "failed looking up location L1, error:
      // ..." for L1.
      return core::Fail(
          core::Wrap(found.error(), "failed looking up location " + m.LocID + ", error"));
    }
    database::Location loc = std::move(*found);
    // Without a meter there is nothing to swap out: add-meter serves that case.
    if (loc.SerialNumber == kUnassigned) {
      return core::Fail(core::ErrorKind::kInvalid, "location " + m.LocID + " has no meter to swap");
    }
    // The old meter is found through the location's own serial number; the request names just the
    // new one.
    auto old_found = database::GetMeterBySerialForUpdate(tx, loc.SerialNumber);
    if (!old_found) {
      return core::Fail(
          core::Wrap(old_found.error(),
                     "failed to find meter currently attached to location " + m.LocID + ", error"));
    }
    old_meter = std::move(*old_found);
    auto new_found = database::GetMeterBySerialForUpdate(tx, m.SerialNumber);
    if (!new_found) {
      return core::Fail(
          core::Wrap(new_found.error(),
                     "failed to find new meter to swap for current meter on location " + m.LocID));
    }
    new_meter = std::move(*new_found);
    if (!MayTouch(u, m.Portal, old_meter)) return core::Fail(OtherPortal(ctx, u, old_meter));
    if (!MayTouch(u, m.Portal, new_meter)) return core::Fail(OtherPortal(ctx, u, new_meter));
    // Must come before the test for a free meter: the meter already on this location is normally
    // attached, and would otherwise get the less exact "still attached" message.
    if (old_meter.SerialNumber == new_meter.SerialNumber) {
      return core::Fail(core::ErrorKind::kInvalid,
                        "meter " + new_meter.SerialNumber + " is same meter already on location");
    }
    // Both links must hold the marker itself; an empty account or location ID counts as attached
    // and is refused.
    if (new_meter.Account != kUnassigned || new_meter.LocID != kUnassigned) {
      return core::Fail(
          core::ErrorKind::kInvalid,
          "meter " + new_meter.SerialNumber + " still attached to a location or an account");
    }
    failed = Failed("failed to preform meter swap from meter " + old_meter.SerialNumber +
                    " to meter " + new_meter.SerialNumber);
    // The serial number and event are left blank and filled in for each step below; the portal,
    // account, location and login are shared by the notes of the swap.
    auto note = MakeNote(m.Portal, loc.Account, loc.LocID, "", "", u.Login);

    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("moving out old meter", {clog::Raw("meter", old_meter.LogObject())});
    }
    old_meter.Account = kUnassigned;
    old_meter.LocID = kUnassigned;
    // Has to precede the new meter's setup, which copies its tariff from the location. If the
    // location holds T1 and the old meter T2, the location and the new meter both end with T2.
    loc.Tariff = old_meter.Tariff;
    note.SerialNumber = old_meter.SerialNumber;
    note.LifeEvent = "remove";
    note.Description = "Meter Removed: " + m.LifeNote;
    if (!updateMeter(ctx, tx, old_meter, note)) return core::Fail(failed);

    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("moving in new meter", {clog::Raw("meter", new_meter.LogObject())});
    }
    loc.SerialNumber = new_meter.SerialNumber;
    loc.SecuritySeal = m.Seal;
    new_meter.LocID = loc.LocID;
    new_meter.Account = loc.Account;
    new_meter.Tariff = loc.Tariff;
    // Unlike the tariff, the subtariff is the location's own and is not taken from the old meter.
    new_meter.Subtariff = loc.Subtariff;
    note.SerialNumber = new_meter.SerialNumber;
    note.LifeEvent = "install";
    note.Description = "Meter Installed: " + m.LifeNote;
    if (!updateMeter(ctx, tx, new_meter, note)) return core::Fail(failed);

    if (HasSeal(m)) {
      MakeSealNote(note, m);
    } else {
      // The note still says "install" from the step above; without clearing it, the location write
      // would record the installation a second time.
      note.LifeEvent.clear();
    }
    if (!updateLocation(ctx, tx, loc, note)) return core::Fail(failed);
    return {};
  });
  if (!done) return core::Fail(ChangeFailed(ctx, done.error(), kCommitLog, BeginFailed(), failed));
  // The braces fix the order: the old meter's hook runs before the new meter's, and a failure of
  // the first does not keep the second from running. An MLPP meter is unenrolled as the old one,
  // or enrolled and later credited as the new one.
  return OutcomeOf({postMoveHooks(ctx, pool, old_meter, m.Portal, kMoveOut),
                    postMoveHooks(ctx, pool, new_meter, m.Portal, kMoveIn)});
}

}  // namespace location
