/*
 * Moves a customer into or out of a location and its meter, and holds the checks and helpers that
 * such changes share. A move reads and locks the location and then its meter in one transaction,
 * verifies that the pair allows the step, and writes the new account to both. After the commit,
 * audit notes are written through the pool and the meter hooks run. Failures up to the commit come
 * back as an error, a failed note is just logged, and a failed command travels in the Outcome of a
 * move that stands.
 */
#include "location/location.h"

#include <chrono>
#include <string>

#include "access/access.h"
#include "clog/clog.h"
#include "core/context.h"
#include "core/json_writer.h"
#include "database/customers.h"
#include "database/systemusers.h"
#include "database/trinity.h"
#include "location/internal.h"

namespace location {

using database::kUnassigned;

namespace internal {

bool MayTouch(const database::SystemUser& caller, std::string_view portal,
              const database::Meter& meter) {
  // Both conditions are needed: a record with a zero Uniq but a portal set still goes through the
  // access rule.
  if (meter.Uniq == 0 && meter.Portal.empty()) return true;  // the marker of no meter
  return access_rules::RowInPortal(caller, portal, meter.Portal);
}

// The returned message names only the serial number; the login, the caller's portal and the full
// meter go to the log. The caller of this function must still return the error to stop the change.
core::Error OtherPortal(const core::Context& ctx, const database::SystemUser& caller,
                        const database::Meter& meter) {
  core::Error err(core::ErrorKind::kPermission,
                  "meter " + meter.SerialNumber + " belongs to another portal");
  clog::From(ctx).Error("attempt to change a meter of another portal",
                        {clog::Str("login", caller.Login), clog::Str("portal", caller.Portal),
                         clog::Raw("meter", meter.LogObject())});
  return err;
}

life::Life MakeNote(std::string_view portal, std::string_view account, std::string_view locid,
                    std::string_view serial, std::string_view event, std::string_view login) {
  // NewNote refuses only an empty portal, which the routes have ruled out;
  // the note is then made here with the same fields.
  auto made = life::NewNote(portal, account, locid, serial, event);
  life::Life note;
  if (made) {
    note = std::move(*made);
  } else {
    note.Portal = portal;
    note.Account = account;
    note.LocID = locid;
    note.SerialNumber = serial;
    note.Created = std::chrono::system_clock::now();
    note.LifeEvent = event;
  }
  // Replaces the "system" that NewNote sets, on both paths. The description stays empty for the
  // caller to fill.
  note.Login = login;
  return note;
}

core::Error ChangeFailed(const core::Context& ctx, const database::TxFailure& f,
                         std::string_view commit_log, const core::Error& begin_failed,
                         const core::Error& commit_failed) {
  // The step decides what is logged here and whose error is returned. A work error passes through
  // unlogged, because the failing step has to log it itself.
  switch (f.step) {
    case database::TxStep::kBegin:
      clog::From(ctx).Error("failed to start database transaction", {clog::Err(f.error)});
      return begin_failed;
    case database::TxStep::kWork:
      return f.error;
    case database::TxStep::kCommit:
      // A failed commit ends the transaction itself (rolled back, or the
      // connection dropped).
      clog::From(ctx).Error(commit_log, {clog::Err(f.error)});
      return commit_failed;
  }
  // Reached only if step holds none of the values above.
  return f.error;
}

// Successful statuses are skipped, so CommandError stays empty when all commands went through or
// none were given.
Outcome OutcomeOf(const std::vector<core::Status>& commands) {
  Outcome out;
  for (const auto& st : commands) {
    if (st) continue;
    if (!out.CommandError) {
      out.CommandError = st.error();
    } else {
      // The kind of the first failure is kept and the messages are joined in order: failures "a"
      // and "b" give "a; b" with the kind of "a".
      out.CommandError = core::Error(out.CommandError->kind(),
                                     out.CommandError->message() + "; " + st.error().message());
    }
  }
  return out;
}

}  // namespace internal

using namespace internal;

std::string Meter::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("portal", Portal)
      .Field("loc_id", LocID)
      .Field("serial_number", SerialNumber)
      .Field("seal", Seal)
      .Field("installed_by", InstalledBy)
      .Field("life_note", LifeNote)
      .EndObject();
  return w.Take();
}

// Plain read without a row lock, through the pool or a transaction. A change must use the locking
// read of ReadPair instead, or the row could change between check and write.
core::Result<database::Location> GetLocation(const core::Context& ctx, db::Database& h,
                                             std::string_view portal, std::string_view locid) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("fetching location details for location",
              {clog::StrCut("portal", portal), clog::StrCut("location", locid)});
  }
  auto loc = database::GetLocationByID(h, portal, locid);
  if (!loc) {
    log.Error("failed looking up location", {clog::StrCut("portal", portal),
                                             clog::StrCut("locid", locid), clog::Err(loc.error())});
    // Wrapped rather than replaced, so the message of the lookup error is kept under the added
    // text.
    return core::Fail(core::Wrap(loc.error(), "failed looking up location"));
  }
  // LogObject builds a whole JSON text, so it is skipped unless debug lines are written.
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("location returned", {clog::Raw("location", loc->LogObject())});
  }
  return loc;
}

// Judges just the two records passed in and reads nothing itself, so the answer holds only as long
// as the caller keeps both rows locked. The move actions look at the account of the location, the
// meter actions at the link between location and meter.
core::Status verifyLocMeter(const database::Location& loc, const database::Meter& meter,
                            moveAction action) {
  if (action == kMoveOut || action == kMoveIn) {
    if (loc.SerialNumber != meter.SerialNumber && loc.LocID != meter.LocID &&
        loc.Account != meter.Account) {
      return core::Fail(core::ErrorKind::kInvalid,
                        "location and meter records do not match or are out of sync");
    }
  }
  switch (action) {
    case kMoveOut:
      // A move out needs an occupant. This also stops a second move out of the same location,
      // which would otherwise record "unassigned" as the customer that left.
      if (loc.Account == kUnassigned) {
        return core::Fail(core::ErrorKind::kInvalid, "location and meter already unassigned");
      }
      break;
    case kMoveIn:
      // Free means exactly the word kUnassigned; an empty account counts as occupied and is
      // refused.
      if (loc.Account != kUnassigned) {
        return core::Fail(core::ErrorKind::kInvalid,
                          "location and meter currently assigned to another account");
      }
      break;
    case kMeterRemoved:
      // The first test matters for a location without a meter: its serial number is kUnassigned,
      // which would equal that of the empty-link marker and pass the second test.
      if (loc.SerialNumber == kUnassigned || loc.SerialNumber != meter.SerialNumber) {
        return core::Fail(core::ErrorKind::kInvalid,
                          "location either has no meter or has a different meter attached");
      }
      break;
    case kMeterAdded:
      // Either link alone already ties the pair to something else.
      if (loc.SerialNumber != kUnassigned || meter.LocID != kUnassigned) {
        return core::Fail(core::ErrorKind::kInvalid,
                          "location/meter already attached to another entity");
      }
      break;
  }
  return {};
}

namespace {

// kUnassigned is the word for an empty link, so both moves refuse it as a location ID before they
// open a transaction.
core::Error UnassignedLocID() {
  return core::Error(core::ErrorKind::kInvalid, "location ID \"unassigned\" names no location");
}

// The location and its meter, read and locked inside the move's transaction.
struct Pair {
  database::Location loc;
  database::Meter meter;
};

// Reads the pair, whose meter the caller must be allowed to touch.
core::Result<Pair> ReadPair(const core::Context& ctx, db::Tx& tx, std::string_view portal,
                            std::string_view locid, const database::SystemUser& user) {
  Pair p;
  // The location comes first because its serial number is what leads to the meter. Keeping this
  // order in every change that locks both rows avoids deadlocks between them.
  auto loc = database::GetLocationByIDForUpdate(tx, portal, locid);
  if (!loc) {
    return core::Fail(core::Wrap(loc.error(), "failed looking up location " + std::string(locid)));
  }
  p.loc = std::move(*loc);
  // The lookup takes no portal, so the MayTouch check below is what keeps a meter of another
  // portal out of the move. A location without a meter yields the marker record, which passes.
  auto meter = database::GetMeterBySerialForUpdate(tx, p.loc.SerialNumber);
  if (!meter) {
    return core::Fail(
        core::Wrap(meter.error(), "failed looking up meter on location " + std::string(locid)));
  }
  p.meter = std::move(*meter);
  if (!MayTouch(user, portal, p.meter)) return core::Fail(OtherPortal(ctx, user, p.meter));
  return p;
}

// Writes the account of the meter (none for the empty link) and of the
// location. False after a failure, logged as failure + "meter" or
// "location".
bool WriteAccounts(const core::Context& ctx, db::Tx& tx, const Pair& pair,
                   std::string_view failure) {
  const auto& log = clog::From(ctx);
  // The marker of an empty link has no row to update; the location is still written. If the
  // location fails after the meter was written, the caller must fail the transaction so that the
  // meter is undone too.
  if (pair.meter.SerialNumber != kUnassigned) {
    if (auto st = database::UpdateMeter(tx, pair.meter); !st) {
      log.Error(std::string(failure) + "meter",
                {clog::Raw("meter", pair.meter.LogObject()), clog::Err(st.error())});
      return false;
    }
  }
  if (auto st = database::UpdateLocation(tx, pair.loc); !st) {
    log.Error(std::string(failure) + "location",
              {clog::Raw("location", pair.loc.LogObject()), clog::Err(st.error())});
    return false;
  }
  return true;
}

// Runs after the commit, outside the transaction, so a failed note cannot undo the move; it is
// logged and the caller goes on.
void RecordNote(const core::Context& ctx, db::Pool& pool, const life::Life& note) {
  if (auto st = life::RecordLifeNote(ctx, pool, note); !st) {
    clog::From(ctx).Error("failed to record life note",
                          {clog::Raw("life", note.LogObject()), clog::Err(st.error())});
  }
}

}  // namespace

// An error result comes from the steps up to the commit. After it the result is always an Outcome,
// so callers must look at CommandError to learn that a command failed although the customer has
// moved in.
core::Result<Outcome> MoveIn(const core::Context& ctx, db::Pool& pool, std::string_view portal,
                             std::string_view account, std::string_view locid,
                             const database::SystemUser& user) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("moving customer into location/meter",
              {clog::StrCut("portal", portal), clog::StrCut("account", account),
               clog::StrCut("location", locid)});
  }
  if (locid == kUnassigned) return core::Fail(UnassignedLocID());
  // One general error serves a failed write, begin or commit; the detailed cause is in the log.
  // Lookup and verification errors are returned with their own text.
  const core::Error failed(core::ErrorKind::kInternal,
                           "failed to move customer into location/meter");

  // Declared outside the work function because the note and the command need the values after the
  // commit. Each run assigns both anew from its own reads, so a repeated run keeps nothing of an
  // earlier one.
  Pair pair;
  database::Customer cust;
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    auto read = ReadPair(ctx, tx, portal, locid, user);
    if (!read) return core::Fail(read.error());
    pair = std::move(*read);
    auto found = database::GetCustomer(tx, portal, account);
    if (!found) {
      return core::Fail(
          core::Wrap(found.error(), "failed looking up customer account " + std::string(account)));
    }
    cust = std::move(*found);
    // Must come before the accounts below are overwritten, since it tests the location's old
    // account.
    if (auto st = verifyLocMeter(pair.loc, pair.meter, kMoveIn); !st) return st;

    // Taken from the customer record that was found, not from the argument, so meter and location
    // carry the account as it is stored.
    pair.meter.Account = cust.Account;
    pair.loc.Account = cust.Account;
    if (!WriteAccounts(ctx, tx, pair, "failed to add customer information to ")) {
      return core::Fail(failed);
    }
    return {};
  });
  if (!done) {
    return core::Fail(
        ChangeFailed(ctx, done.error(), "failed to commit database transaction", failed, failed));
  }
  const auto& [loc, meter] = pair;

  auto note = MakeNote(portal, cust.Account, loc.LocID, meter.SerialNumber, "in", user.Login);
  note.Description = "customer " + cust.Account + " moved into loc: " + loc.LocID +
                     "/meter: " + meter.SerialNumber;
  RecordNote(ctx, pool, note);
  // The hook returns success at once for meters whose Com is not kMLPP. For the others it sends
  // the enrolment now and starts the credit on a timer; only the enrolment's status can reach the
  // Outcome.
  return OutcomeOf({postMoveHooks(ctx, pool, meter, portal, kMoveIn)});
}

// Follows the same path as MoveIn, but needs no customer lookup: who leaves is read from the
// locked location.
core::Result<Outcome> MoveOut(const core::Context& ctx, db::Pool& pool, std::string_view portal,
                              std::string_view locid, const database::SystemUser& user) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("moving out customer from current loc/meter",
              {clog::StrCut("portal", portal), clog::StrCut("location", locid)});
  }
  if (locid == kUnassigned) return core::Fail(UnassignedLocID());
  const core::Error failed(core::ErrorKind::kInternal,
                           "failed to move customer out of location/meter");

  Pair pair;
  // Kept apart from pair, whose accounts are overwritten before the commit; the notes still need
  // the old one.
  std::string former;
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    auto read = ReadPair(ctx, tx, portal, locid, user);
    if (!read) return core::Fail(read.error());
    pair = std::move(*read);
    if (auto st = verifyLocMeter(pair.loc, pair.meter, kMoveOut); !st) return st;

    // The occupant that leaves: the location's account (the meter's may be
    // missing, when the location has no meter).
    former = pair.loc.Account;
    pair.meter.Account = kUnassigned;
    pair.loc.Account = kUnassigned;
    if (!WriteAccounts(ctx, tx, pair, "failed to remove customer information from ")) {
      return core::Fail(failed);
    }
    return {};
  });
  if (!done) {
    return core::Fail(
        ChangeFailed(ctx, done.error(), "failed to commit database transaction", failed, failed));
  }
  const auto& [loc, meter] = pair;

  // Two notes are written, one under the customer and one under the place. For A1 leaving L1 with
  // meter S1, the first has account A1 and "unassigned" as location and serial number; the second
  // has account "unassigned" with L1 and S1. Both carry the text "customer A1 moved out of loc:
  // L1/meter: S1".
  auto note = MakeNote(portal, former, kUnassigned, kUnassigned, "out", user.Login);
  note.Description =
      "customer " + former + " moved out of loc: " + loc.LocID + "/meter: " + meter.SerialNumber;
  RecordNote(ctx, pool, note);
  // The same note is reused with only its three keys changed, so both rows share event, login,
  // creation time and description.
  note.Account = kUnassigned;
  note.LocID = loc.LocID;
  note.SerialNumber = meter.SerialNumber;
  RecordNote(ctx, pool, note);
  return OutcomeOf({postMoveHooks(ctx, pool, meter, portal, kMoveOut)});
}

}  // namespace location
