#include "database/life.h"

namespace database {
namespace {

constexpr std::string_view kInsertLifeNote =
    "INSERT INTO life (portal, login, account, locid, serialnumber, created, lifeevent, "
    "description) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

void Life::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  OmitEmpty(w, "portal", Portal);
  OmitEmpty(w, "login", Login);
  OmitEmpty(w, "account", Account);
  OmitEmpty(w, "locid", LocID);
  OmitEmpty(w, "serial_number", SerialNumber);
  w.Field("created", Created);
  OmitEmpty(w, "life_event", LifeEvent);
  OmitEmpty(w, "description", Description);
  w.Field("last_mod", LastMod);
  w.EndObject();
}

std::string Life::LogObject() const {
  core::JsonWriter w;
  w.BeginObject()
      .Field("portal", Portal)
      .Field("login", Login)
      .Field("account", Account)
      .Field("loc_id", LocID)
      .Field("serial_number", SerialNumber)
      .Field("created", Created)
      .Field("life_event", LifeEvent)
      .Field("desc", Description)
      .Field("last_mod", LastMod)
      .EndObject();
  return w.Take();
}

core::Status InsertLifeNote(Database& h, const Life& note) {
  auto res =
      h.Exec(kInsertLifeNote, {note.Portal, note.Login, note.Account, note.LocID, note.SerialNumber,
                               note.Created, note.LifeEvent, note.Description});
  if (!res) return core::Fail(res.error());
  return {};
}

}  // namespace database
