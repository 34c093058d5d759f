// Table life: audit notes, written only.
#pragma once

#include <span>
#include <string>

#include "core/json_writer.h"
#include "core/time.h"
#include "database/database.h"

namespace database {

// One audit note: portal, login, account, locid, serial number, created,
// event word, description.
struct Life {
  std::string Portal;
  std::string Login = "system";
  std::string Account;
  std::string LocID;
  std::string SerialNumber;
  core::TimePoint Created = core::kZeroTime;
  std::string LifeEvent;  // "create", "update", "in", "out", ...; stored unchecked
  std::string Description;
  core::TimePoint LastMod = core::kZeroTime;

  void WriteJson(core::JsonWriter& w) const;
  std::string LogObject() const;
};

// Inserts the note (portal, login, account, locid, serialnumber, created,
// lifeevent, description); lastmod is left to the database. The insert's
// error is returned as it is.
[[nodiscard]] core::Status InsertLifeNote(Database& h, const Life& note);
// InsertLifeNote for many notes in one statement (all rows or none).
[[nodiscard]] core::Status InsertLifeNotes(Database& h, std::span<const Life> notes);

}  // namespace database
