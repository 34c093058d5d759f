/*
 * Makes an audit note in memory and, as a separate step, inserts it, so that a caller can set the
 * login or description in between.
 */
#include "life/life.h"

#include <chrono>

#include "clog/clog.h"
#include "database/life.h"

namespace life {

core::Result<Life> NewNote(std::string_view portal, std::string_view account,
                           std::string_view locid, std::string_view serial_number,
                           std::string_view event) {
  // The portal is the one key that must be given; an empty account, location, serial number or
  // event is accepted.
  if (portal.empty()) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "portal can not be left blank when creating a life note");
  }
  Life note;
  note.Portal = portal;
  note.Login = "system";
  note.Account = account;
  note.LocID = locid;
  note.SerialNumber = serial_number;
  note.Created = std::chrono::system_clock::now();
  note.LifeEvent = event;
  return note;
}

core::Status RecordLifeNote(const core::Context& ctx, db::Database& h, const Life& note) {
  auto st = database::InsertLifeNote(h, note);
  if (!st) {
    // A conflict whose unit runs again is not yet a failure: that run decides.
    const clog::Level level =
        db::RunsAgain(h, st.error()) ? clog::Level::kInfo : clog::Level::kError;
    clog::From(ctx).Log(level, "failed recording life note",
                        {clog::Raw("life_note", note.LogObject()), clog::Err(st.error())},
                        std::source_location::current());
    // The database error goes back unwrapped whichever level was logged, so the caller still sees
    // the original failure.
    return st;
  }
  return {};
}

}  // namespace life
