// Location rows: import (new locations with new location IDs, linked to the
// customer and meter their row names) and update (address, coordinates and
// meter installation time of existing locations, re-linked where the row
// names another customer or meter).
#include <chrono>
#include <string>

#include "clog/clog.h"
#include "core/time.h"
#include "database/locations.h"
#include "database/trinity.h"
#include "db/db.h"
#include "importer/internal.h"
#include "life/life.h"

namespace importer {

using database::kLocationRowContract;
using database::kLocationRowInstalled;
using database::kLocationRowSerial;
using database::kUnassigned;

// Turns the installation date of an update row into midnight of that day. It never fails the row:
// text of another length, text that is no date, or a day the clock cannot hold logs a warning and
// gives the current time instead.
core::TimePoint UpdateInstallDate(const core::Context& ctx, std::string_view text) {
  // The length and form are tested first because the fixed offsets below depend on them, and
  // std::stoi throws on text without digits. "2024-03-15" gives 2024, 3 and 15 from offsets 0, 5
  // and 8.
  if (text.size() == 10 && database::IsDateTimeText(text)) {
    const int y = std::stoi(std::string(text.substr(0, 4)));
    const int m = std::stoi(std::string(text.substr(5, 2)));
    const int d = std::stoi(std::string(text.substr(8, 2)));
    // A day outside the clock's years (1678 to 2261) counts as no date: its
    // nanoseconds would overflow the clock.
    const core::TimePoint day = core::FromCivil({y, m, d, 0, 0, 0, 0}, nullptr);
    if (!core::IsZeroTime(day) && core::IsStorableTime(day)) return day;
  }
  clog::From(ctx).Warn("provided meter install date seems invalid, falling back to current date",
                       {clog::StrCut("provided date", text)});
  // The system clock may tick in another unit than core::TimePoint, so the value is cast to the
  // latter's duration.
  return std::chrono::time_point_cast<core::TimePoint::duration>(std::chrono::system_clock::now());
}

// Takes the rows in file order and returns at the first one that fails. It neither commits nor
// rolls back, so the rows inserted before a failure stay in the caller's transaction until the
// caller ends it.
core::Status parseLocationsInsert(const core::Context& ctx, db::Tx& tx, Rows rows,
                                  std::string_view portal, Data& data, Owed& owed,
                                  const FileHold& hold) {
  const auto& log = clog::From(ctx);
  // A locname found new stays new until its location is inserted.
  if (auto st = ClaimKeys(ctx, tx, hold, portal, rows, verifyLocationRow); !st) return st;
  for (size_t i = 0; i < rows.size(); ++i) {
    Row& row = rows[i];
    const int64_t line = rows.Line(i);
    LogRow(log, "importing row into locations", line, row);
    if (auto st = verifyLocationRow(row); !st) {
      log.Error("row failed data validation", {clog::Int("row", line), clog::Err(st.error())});
      return core::Fail(LineError("row failed data validation on line ", line));
    }
    // Counted row by row through the transaction that also takes the inserts, so a locname that
    // appears twice in the file is met at its second row, after the first was stored.
    auto dups = database::CountLocationsWithKey(tx, row[0]);
    if (!dups && db::IsDatabaseCause(dups.error())) {
      // A count the database could not give is no duplicate.
      LogFailure(log, tx, dups.error(), "failed to look for duplicate locations",
                 {clog::Int("row", line), clog::Err(dups.error())});
      return core::Fail(dups.error());
    }
    // An error that is not the database's own is treated like a duplicate and ends the import too;
    // it is logged with a dup_count of 0 and its cause.
    if (!dups || *dups > 0) {
      if (dups) {
        log.Error("possible duplicate location found in import file",
                  {clog::Int("row", line), clog::StrCut("locname", row[0]),
                   clog::Int("dup_count", *dups)});
      } else {
        log.Error("possible duplicate location found in import file",
                  {clog::Int("row", line), clog::StrCut("locname", row[0]),
                   clog::Int("dup_count", 0), clog::Err(dups.error())});
      }
      return core::Fail(core::Wrap(
          LineError("possible duplicate location found on line ", line, ", locname: " + row[0]),
          "failed to create location"));
    }
    // The number is asked for by the row's position counted from rows.base, not by i alone: with a
    // base of 500, the row at i = 3 passes 503.
    auto inserted = database::InsertLocation(tx, portal, NewNumber(hold, rows.base + i), row);
    if (!inserted) {
      LogFailure(log, tx, inserted.error(), "failed creating new location entity",
                 {clog::Err(inserted.error())});
      return core::Fail(core::Wrap(LineError("failed creating new location on line ", line),
                                   "failed to create location"));
    }
    const std::string& account = row[kLocationRowContract];
    const std::string& serial = row[kLocationRowSerial];
    // One named side is enough to link, and then both keys are passed on, "unassigned" included. A
    // row that names neither skips the read-back and the linking.
    if (account != kUnassigned || serial != kUnassigned) {
      auto loc = database::GetLocationByID(tx, portal, inserted->LocID);
      if (!loc) {
        LogFailure(log, tx, loc.error(),
                   "failed fetching newly created location information for trinity",
                   {clog::Err(loc.error())});
        return core::Fail(
            core::Wrap(LineError("failed fetching newly created location on line ", line),
                       "failed to get location"));
      }
      // The details only borrow loc and owed, so both must outlive the call. A location goes in
      // the second slot; meter rows fill the third.
      TrinityDetails details{nullptr, &*loc, nullptr, {}, &owed};
      details.Keys["account"] = account;
      details.Keys["sn"] = serial;
      if (auto st = trinityFromLocation(ctx, tx, details); !st) {
        LogFailure(log, tx, st.error(), "failed updating meter entity", {clog::Err(st.error())});
        return core::Fail(core::Wrap(LineError("failed updating meter entity on line ", line),
                                     "failed to create trinity"));
      }
    }
    // Written after linking, so a row whose linking fails gets no note. The note carries the
    // account and serial number as the row gives them.
    if (auto st = RecordNote(ctx, tx, portal, account, inserted->LocID, serial, "create",
                             "Location " + inserted->LocID + " created via trinity importer");
        !st) {
      return st;
    }
    data.Imported += inserted->Inserted;
    data.Key.push_back(KeyMap{inserted->LocID, row[0]});
  }
  return {};
}

// Finds each location by its locname within the portal, overwrites its fields, then links it again
// if the row's customer or meter differs from the stored one. A locname that is not found ends the
// update; no location is created for it.
core::Status parseLocationsUpdate(const core::Context& ctx, db::Tx& tx, Rows rows,
                                  std::string_view portal, Data& data, Owed& owed,
                                  const FileHold&) {
  const auto& log = clog::From(ctx);
  for (size_t i = 0; i < rows.size(); ++i) {
    Row& row = rows[i];
    const int64_t line = rows.Line(i);
    const std::string on_line = "error on line " + std::to_string(line);
    LogRow(log, "updating row in locations", line, row);
    if (auto st = verifyLocationRow(row); !st) {
      log.Error("row failed data validation",
                {clog::Int("row", line - 1), clog::Raw("row contents", RowJson(row)),
                 clog::Err(st.error())});
      return core::Fail(core::Wrap(core::Wrap(st.error(), on_line), "failed to validate file"));
    }
    const core::TimePoint installed = UpdateInstallDate(ctx, row[kLocationRowInstalled]);
    // The starting failure is a placeholder that both branches replace, so an error from either
    // lookup reaches the single check below.
    core::Result<database::Location> found = core::Fail(core::NoRows());
    if (auto keys = database::FindLocationKeys(tx, portal, row[0]); keys) {
      found = database::GetLocationByID(tx, portal, keys->LocID);
    } else {
      found = core::Fail(keys.error());
    }
    if (!found) {
      LogFailure(log, tx, found.error(), "failed looking up location information",
                 {clog::StrCut("locname", row[0]), clog::Err(found.error())});
      return core::Fail(core::Wrap(core::Wrap(found.error(), on_line), "failed to get location"));
    }
    database::Location& loc = *found;
    // Copied, not referenced: linking receives a pointer to loc and may change its Account, while
    // the last note needs the customer from before.
    const std::string former_account = loc.Account;
    loc.LocAddress1 = row[1];
    loc.LocAddress2 = row[2];
    loc.LocCity = row[3];
    loc.LocState = row[4];
    loc.LocZip = row[5];
    loc.LocLat = row[6];
    loc.LocLong = row[7];
    loc.MeterInstalled = installed;
    const std::string& contract = row[kLocationRowContract];
    const std::string& serial = row[kLocationRowSerial];
    // The test spares building the location's log object for every row when debug lines are not
    // written.
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("updating location information via trinity importer",
                {clog::Raw("location", loc.LogObject()), clog::StrCut("contract", contract),
                 clog::StrCut("serial number", serial)});
    }
    auto changed = database::UpdateLocationImportTx(tx, loc);
    if (!changed) {
      LogFailure(log, tx, changed.error(), "failed updating location entity",
                 {clog::Int("row", line - 1), clog::Raw("row contents", RowJson(row)),
                  clog::Err(changed.error())});
      return core::Fail(
          core::Wrap(core::Wrap(changed.error(), on_line), "failed uptading location"));
    }
    int64_t count = *changed;
    log.Debug("updated location records", {clog::Int("count", count)});
    // Account and SerialNumber still hold the stored values here, since the assignments above
    // leave them alone. A row with "unassigned" for a linked location therefore differs as well
    // and goes through linking.
    if (loc.Account != contract || loc.SerialNumber != serial) {
      // The new serial number is set before linking. For "unassigned" the record keeps its former
      // one, and only the "sn" key carries the row's value.
      if (serial != kUnassigned) loc.SerialNumber = serial;
      TrinityDetails details{nullptr, &loc, nullptr, {}, &owed};
      details.Keys["account"] = contract;
      details.Keys["sn"] = serial;
      if (auto st = trinityFromLocation(ctx, tx, details); !st) {
        LogFailure(log, tx, st.error(), "failed updating meter entity", {clog::Err(st.error())});
        return core::Fail(core::Wrap(core::Wrap(st.error(), on_line), "failed to update meter"));
      }
      // A row that changed only its links still counts as one update; a count the field update
      // already gave is kept, not raised.
      if (count == 0) count = 1;
    }
    // Linking may have left another serial number in loc; the note below is to carry the one the
    // row names.
    if (loc.SerialNumber != serial && serial != kUnassigned) loc.SerialNumber = serial;
    const std::string description = "Location " + loc.LocID + " updated via trinity importer";
    if (auto st = RecordNote(ctx, tx, loc.Portal, loc.Account, loc.LocID, loc.SerialNumber,
                             "update", description);
        !st) {
      return st;
    }
    // The note above goes to the account loc holds after linking. When the row takes the customer
    // away, the former one gets a note too: a location moved from account A17 to "unassigned"
    // leaves one under A17.
    if (contract == kUnassigned) {
      if (auto st = RecordNote(ctx, tx, loc.Portal, former_account, kUnassigned, kUnassigned,
                               "update", description);
          !st) {
        return st;
      }
    }
    // Reached only once the row's notes are stored. The key pair is added even when count is 0.
    data.Updated += count;
    data.Key.push_back(KeyMap{loc.LocID, row[0]});
  }
  return {};
}

}  // namespace importer
