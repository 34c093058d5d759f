/*
 * Stores life notes, one by a fixed statement or many by a single multi-row insert, and writes a
 * note as JSON in a plain and a log form. Both inserts share one column list and one group of
 * placeholders, so the columns, the placeholders and the order of the bound values must change
 * together. LastMod appears in both JSON forms but is not inserted.
 */
#include "database/life.h"

namespace database {
namespace {

// Macros, because adjacent literals join at compile time, which string_view constants cannot do.
#define VANTU_LIFE_INSERT                                                               \
  "INSERT INTO life (portal, login, account, locid, serialnumber, created, lifeevent, " \
  "description) VALUES "
#define VANTU_LIFE_VALUES "(?, ?, ?, ?, ?, ?, ?, ?)"
constexpr std::string_view kInsertLifeNote = VANTU_LIFE_INSERT VANTU_LIFE_VALUES;
// Many notes: the head, then one values group per note.
constexpr std::string_view kInsertLifeHead = VANTU_LIFE_INSERT;
constexpr std::string_view kInsertLifeValues = VANTU_LIFE_VALUES;
#undef VANTU_LIFE_INSERT
#undef VANTU_LIFE_VALUES
// Must match the placeholders in one values group; it sizes the parameter list, 24 for three
// notes.
constexpr size_t kLifeParams = 8;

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

// Unlike WriteJson, this writes empty texts too, and some names differ: "loc_id" for "locid",
// "desc" for "description".
std::string Life::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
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

// No notes is a success without a statement, since the head alone is not valid SQL. Two notes give
// two groups joined by a comma and 16 parameters.
core::Status InsertLifeNotes(Database& h, std::span<const Life> notes) {
  if (notes.empty()) return {};
  std::string sql(kInsertLifeHead);
  db::Params params;
  params.reserve(notes.size() * kLifeParams);
  for (size_t i = 0; i < notes.size(); ++i) {
    const Life& n = notes[i];
    if (i > 0) sql += ',';
    sql += kInsertLifeValues;
    // Bound by position, so these follow the column list exactly.
    params.emplace_back(n.Portal);
    params.emplace_back(n.Login);
    params.emplace_back(n.Account);
    params.emplace_back(n.LocID);
    params.emplace_back(n.SerialNumber);
    params.emplace_back(n.Created);
    params.emplace_back(n.LifeEvent);
    params.emplace_back(n.Description);
  }
  auto res = h.Exec(sql, params);
  if (!res) return core::Fail(res.error());
  return {};
}

}  // namespace database
