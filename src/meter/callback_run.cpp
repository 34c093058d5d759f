/*
 * Works through the entries of a connector answer one meter at a time, with the helpers telling
 * the loops by a Step whether to go on, leave this meter or end the run. Failed and Succeeded
 * choose the work by command; the loops then set states, look up links and meter records, write
 * notes and store readings. Met sorts the errors on the way: a database cause is kept in failure_,
 * which Outcome turns into the returned status, while other errors leave the run going. Counters
 * and listed errors gather in data_, which data() hands out.
 */
#include "meter/callback_run.h"

#include <string>
#include <utility>
#include <vector>

#include "clog/clog.h"
#include "connector/commands.h"
#include "database/ami.h"
#include "database/meterreads.h"
#include "db/db.h"
#include "life/life.h"

namespace meter {
namespace {

// Entries of an answer in one info line at most: the route is public, and
// its line must not grow with the body.
constexpr size_t kLoggedEntries = 10;

// meters_count carries the full size even when the array is cut: with 25 entries it says 25 while
// at most 10 are written out.
std::vector<clog::Field> EntriesLog(std::string_view portal, const std::vector<meterData>& list) {
  return {clog::StrCut("portal", portal),
          clog::Int("meters_count", static_cast<int64_t>(list.size())),
          clog::Raw("meters", clog::JsonHead(list.size(), kLoggedEntries,
                                             [&](size_t i) { return list[i].LogObject(); }))};
}

}  // namespace

// The context and the database are held by reference, and portal and source as views, so the
// caller must keep all four alive as long as the run.
CallbackRun::CallbackRun(const core::Context& ctx, db::Database& h, std::string_view portal,
                         std::string_view source)
    : ctx_(ctx), log_(clog::From(ctx)), h_(h), portal_(portal), source_(source) {}

CallbackRun::Step CallbackRun::Met(const core::Error& err) {
  if (!db::IsDatabaseCause(err)) return Step::kSkip;
  // A later database failure does not replace the first, so Outcome reports the one that ended the
  // run.
  if (!failure_) failure_ = err;
  return Step::kStop;
}

core::Status CallbackRun::Outcome() const {
  if (failure_) return core::Fail(*failure_);
  return {};
}

// Sets the meter's state; a failure that concerns the meter is listed in the
// result's errors when `listed`.
CallbackRun::Step CallbackRun::SetState(const std::string& serial, std::string_view state,
                                        bool listed) {
  auto st = database::UpdateMeterState(h_, serial, state);
  if (st) return Step::kOn;
  log_.Error(listed ? "error updating meter state" : "failed updating meter state",
             {clog::StrCut("meter", serial), clog::Err(st.error())});
  const Step step = Met(st.error());
  // Only a failure of this one meter is listed; a database failure reaches the caller through
  // Outcome instead.
  if (step == Step::kSkip && listed) data_.AddError(serial, st.error().message());
  return step;
}

// Answers kOn or kStop but not kSkip, which is why callers test for kStop alone: a look-up that
// fails for this meter goes on with default links.
CallbackRun::Step CallbackRun::Links(const std::string& serial, database::MeterLinks& out) {
  auto links = database::GetAccountLocIDFromMeter(h_, serial);
  if (links) {
    out = std::move(*links);
    return Step::kOn;
  }
  if (Met(links.error()) == Step::kStop) {
    log_.Error("account and locid look up failed for meter",
               {clog::StrCut("meter", serial), clog::Err(links.error())});
    return Step::kStop;
  }
  log_.Warn("account and locid look up failed for meter, assuming 'unassigned'",
            {clog::StrCut("meter", serial), clog::Err(links.error())});
  out = database::MeterLinks{};
  return Step::kOn;
}

// On failure out keeps what it held, so callers must look at the Step before they use the meter.
// failed_line and key let each caller have its own wording in the log.
CallbackRun::Step CallbackRun::Meter(const std::string& serial, database::Meter& out,
                                     std::string_view failed_line, std::string_view key) {
  auto m = database::GetMeter(h_, serial, "");
  if (m) {
    out = std::move(*m);
    return Step::kOn;
  }
  log_.Error(failed_line, {clog::StrCut(key, serial), clog::Err(m.error())});
  return Met(m.error());
}

CallbackRun::Step CallbackRun::Note(const database::MeterLinks& l, const std::string& serial,
                                    std::string_view event, std::string description) {
  auto note = life::NewNote(l.Portal, l.Account, l.LocID, serial, event);
  // Without a note from NewNote there is nothing to record, and the meter's other steps still run.
  if (!note) return Step::kOn;
  note->Login.clear();
  note->Description = std::move(description);
  auto st = life::RecordLifeNote(ctx_, h_, *note);  // a failure is logged there
  // The order of the test matters: st.error() is read only once st is known to have failed. A note
  // that fails for this meter alone counts as kOn, so it does not hold up the steps after it.
  if (st || Met(st.error()) == Step::kSkip) return Step::kOn;
  return Step::kStop;
}

// Stores a reported reading above 0 that comes with its time.
CallbackRun::Step CallbackRun::StoreReading(const database::MeterLinks& l, const database::Meter& m,
                                            const meterData& e) {
  // An entry without a usable reading is no failure: a Reading of 0, or one at kZeroTime, stores
  // nothing and returns kOn.
  if (e.Reading <= 0 || e.ReadingTimeStamp == core::kZeroTime) return Step::kOn;
  database::MeterRead read;
  read.Portal = l.Portal;
  read.Account = l.Account;
  read.LocID = l.LocID;
  read.SerialNumber = e.SerialNumber;
  read.BillingTimestamp = e.ReadingTimeStamp;
  read.SumForwardActive = e.Reading;
  // The multiplier comes from the meter's own record and not from the answer, so callers must have
  // fetched the meter first.
  read.Multiplier = m.Factor;
  read.MeterState = e.MeterState;
  read.Source = std::string(source_);
  auto st = database::InsertMeterRead(ctx_, h_, read);
  if (st) return Step::kOn;
  log_.Error("failed inserting meter read",
             {clog::Raw("read", read.LogObject()), clog::Err(st.error())});
  return Met(st.error()) == Step::kStop ? Step::kStop : Step::kOn;
}

core::Status CallbackRun::Failed(const std::string& command,
                                 const std::vector<meterData>& entries) {
  // A failed connect sets the meter to kStateDisconnected and a failed disconnect to
  // kStateConnected. For other commands reset stays empty, and only the note is written.
  std::string_view reset;
  if (command == connector::kConnect) reset = kStateDisconnected;
  if (command == connector::kDisconnect) reset = kStateConnected;
  for (const auto& e : entries) {
    if (!reset.empty()) {
      const Step set = SetState(e.SerialNumber, reset, true);
      if (set == Step::kStop) break;
      // A meter whose state could not be set back gets no note; its error is already listed.
      if (set == Step::kSkip) continue;
    }
    database::MeterLinks links;
    if (Links(e.SerialNumber, links) == Step::kStop) break;
    if (Note(links, e.SerialNumber, "error", "Command " + command + " reported as failed") ==
        Step::kStop) {
      break;
    }
  }
  return Outcome();
}

core::Status CallbackRun::Succeeded(const std::string& command,
                                    const std::vector<meterData>& entries) {
  // The four handlers return nothing; a database failure inside them waits in failure_ until
  // Outcome reads it.
  if (command == connector::kConnect) {
    connected(entries);
  } else if (command == connector::kDisconnect) {
    disconnected(entries);
  } else if (command == connector::kRead) {
    addMeterRead(entries);
  } else if (command == connector::kGetState) {
    getState(entries);
  }
  return Outcome();
}

void CallbackRun::connected(const std::vector<meterData>& entries) {
  log_.LogLazy(clog::Level::kDebug, "meters to set to connected state",
               [&] { return EntriesLog(portal_, entries); });
  for (const auto& e : entries) {
    database::Meter m;
    // The meter is fetched before its state is written, so an entry whose meter cannot be fetched
    // changes nothing.
    Step step = Meter(e.SerialNumber, m, "failed to fetch meter information", "serial_number");
    if (step == Step::kOn) step = SetState(e.SerialNumber, kStateConnected, true);
    if (step == Step::kStop) return;
    if (step == Step::kSkip) continue;
    database::MeterLinks links;
    // The calls run from left to right and end at the first kStop, so links is filled before Note
    // and StoreReading use it.
    if (Links(e.SerialNumber, links) == Step::kStop ||
        Note(links, e.SerialNumber, "connected", "Connected meter " + e.SerialNumber) ==
            Step::kStop ||
        StoreReading(links, m, e) == Step::kStop) {
      return;
    }
    ++data_.StatesUpdated;
  }
}

void CallbackRun::disconnected(const std::vector<meterData>& entries) {
  log_.LogLazy(clog::Level::kInfo, "meters to set to disconnected state",
               [&] { return EntriesLog(portal_, entries); });
  for (const auto& e : entries) {
    const Step set = SetState(e.SerialNumber, kStateDisconnected, true);
    if (set == Step::kStop) return;
    if (set == Step::kSkip) continue;
    database::MeterLinks links;
    if (Links(e.SerialNumber, links) == Step::kStop ||
        Note(links, e.SerialNumber, "disconnected", "Disconnected meter " + e.SerialNumber) ==
            Step::kStop) {
      return;
    }
    database::Meter m;
    // The record is needed just for the reading's multiplier. When it cannot be fetched, the state
    // and the note written above remain, but the meter is not counted.
    const Step found = Meter(e.SerialNumber, m, "failed to look up meter details", "meter");
    if (found == Step::kStop) return;
    if (found == Step::kSkip) continue;
    if (StoreReading(links, m, e) == Step::kStop) return;
    ++data_.StatesUpdated;
  }
}

void CallbackRun::addMeterRead(const std::vector<meterData>& entries) {
  log_.LogLazy(clog::Level::kInfo, "meter reads to import",
               [&] { return EntriesLog(portal_, entries); });
  for (const auto& e : entries) {
    database::MeterLinks links;
    if (Links(e.SerialNumber, links) == Step::kStop) return;
    database::Meter m;
    const Step found = Meter(e.SerialNumber, m, "failed to look up meter details", "meter");
    if (found == Step::kStop) return;
    if (found == Step::kSkip) continue;
    if (StoreReading(links, m, e) == Step::kStop) return;
    ++data_.Reads;
    // The level is tested first so that the entry is not turned into JSON for a line that would be
    // dropped.
    if (log_.Enabled(clog::Level::kDebug)) {
      log_.Debug("checking for meter state", {clog::Raw("meter_callback", e.LogObject())});
    }
    // m.MeterState is the state as fetched before this entry's writes. An entry with no state, or
    // with the same one, ends here after its reading.
    if (e.MeterState.empty() || e.MeterState == m.MeterState) continue;
    log_.Info(
        "meter state from read does not match current state",
        {clog::StrCut("serial_number", e.SerialNumber), clog::StrCut("current_state", m.MeterState),
         clog::StrCut("new_state", e.MeterState)});
    // With listed false, a failure for this meter is logged but not added to the result's errors.
    if (SetState(e.SerialNumber, e.MeterState, false) == Step::kStop) return;
    if (Note(links, e.SerialNumber, "update",
             "Updating meter state for " + e.SerialNumber + " from " + m.MeterState + " to " +
                 e.MeterState + " to match read") == Step::kStop) {
      return;
    }
  }
}

void CallbackRun::getState(const std::vector<meterData>& entries) {
  for (const auto& e : entries) {
    // The reported state is written as it came, and a kSkip simply moves on to the next entry.
    if (SetState(e.SerialNumber, e.MeterState, true) == Step::kStop) return;
  }
}

}  // namespace meter
