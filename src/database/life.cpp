#include "database/life.h"

#include "life/life.h"

namespace database {
namespace {

constexpr std::string_view kInsertLifeNote =
    "INSERT INTO life (portal, login, account, locid, serialnumber, created, lifeevent, description) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

core::Status InsertLifeNote(Database& h, const life::Life& note) {
  auto res = h.Exec(kInsertLifeNote, {note.Portal, note.Login, note.Account, note.LocID, note.SerialNumber,
                                      note.Created, note.LifeEvent, note.Description});
  if (!res) return core::Fail(res.error());
  return {};
}

}  // namespace database
