/*
 * Reads the catalogue of communication types with their reading sources and renders both as JSON,
 * in one form for output and another for logs. GetAllComs goes from types to sources, while
 * GetComBySource goes from matching sources back to their types, and each runs a further query per
 * row found. Any failing row ends the whole lookup with an error rather than a partial list.
 */
#include "database/com.h"

namespace database {
namespace {

constexpr std::string_view kAllComs = "SELECT uniq, com, smart, managed FROM com";
constexpr std::string_view kSourcesOfCom =
    "SELECT source, pull_reads FROM read_source WHERE com_id = ?";
// The four backslashes are two in the SQL text, which MySQL reads as one escape character; it has
// to be the one EscapeLike puts before "%" and "_".
constexpr std::string_view kSourcesLike =
    "SELECT com_id, source, pull_reads FROM read_source WHERE source LIKE ? ESCAPE '\\\\'";
constexpr std::string_view kComByUniq = "SELECT com, smart, managed FROM com WHERE uniq = ?";
constexpr std::string_view kComUniqByName = "SELECT uniq FROM com WHERE com = ?";

}  // namespace

void Source::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Field("name", Name).Field("pull_reads", PullReads).EndObject();
}

std::string Source::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject().Field("name", Name).Field("pull reads", PullReads).EndObject();
  return w.Take();
}

// The "source" member is left out, not written as an empty array, when the type has no sources.
void ComType::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Field("com", Com).Field("smart", Smart).Field("managed", Managed);
  if (!Source.empty()) {
    w.Key("source").BeginArray();
    for (const auto& s : Source) s.WriteJson(w);
    w.EndArray();
  }
  w.EndObject();
}

// One "source" member per reading source, as the structured logger adds them.
std::string ComType::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject().Field("com", Com);
  for (const auto& s : Source) w.Key("source").Raw(s.LogObject());
  w.EndObject();
  return w.Take();
}

void WriteJson(core::JsonWriter& w, const Coms& coms) {
  w.BeginObject();
  for (const auto& [name, com] : coms) {
    w.Key(name);
    com.WriteJson(w);
  }
  w.EndObject();
}

std::string LogObject(const ComTypes& list) {
  core::JsonWriter w;
  w.BeginArray();
  for (const auto& c : list) w.Raw(c.LogObject());
  w.EndArray();
  return w.Take();
}

core::Result<Coms> GetAllComs(Database& h) {
  auto rows = h.Query(kAllComs);
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to parse com type information"));
  Coms coms;
  for (const auto& row : *rows) {
    int64_t uniq = 0;
    ComType c;
    if (auto st = row.Scan(uniq, c.Com, c.Smart, c.Managed); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to parse com type information"));
    }
    auto sources = h.Query(kSourcesOfCom, {uniq});
    if (!sources) return core::Fail(core::Wrap(sources.error(), "failed to pares com types"));
    for (const auto& srow : *sources) {
      database::Source s;
      if (auto st = srow.Scan(s.Name, s.PullReads); !st) {
        return core::Fail(core::Wrap(st.error(), "failed to parse com type information"));
      }
      c.Source.push_back(std::move(s));
    }
    // The name is copied before the call because c, which holds it, is moved in the same argument
    // list.
    std::string name = c.Com;
    coms.insert_or_assign(std::move(name), std::move(c));
  }
  return coms;
}

// A type with two matching sources comes back as two entries, each holding just the source that
// matched. An empty text gives the pattern "%%", which matches any name.
core::Result<ComTypes> GetComBySource(Database& h, std::string_view source) {
  auto fail = [](const core::Error& e) {
    return core::Fail(core::Wrap(e, "failed to get meter com type source"));
  };
  auto rows = h.Query(kSourcesLike, {"%" + EscapeLike(source) + "%"});
  if (!rows) return fail(rows.error());
  ComTypes out;
  for (const auto& row : *rows) {
    int64_t com_id = 0;
    database::Source s;
    if (auto st = row.Scan(com_id, s.Name, s.PullReads); !st) return fail(st.error());
    // A source whose com_id has no com row gives an error here and so fails the whole lookup.
    auto crow = h.QueryRow(kComByUniq, {com_id});
    if (!crow) return fail(crow.error());
    ComType c;
    if (auto st = crow->Scan(c.Com, c.Smart, c.Managed); !st) return fail(st.error());
    c.Source.push_back(std::move(s));
    out.push_back(std::move(c));
  }
  return out;
}

// Runs on the caller's transaction, so it also sees com rows that transaction has written but not
// committed.
bool ValidateComTypeTx(db::Tx& tx, std::string_view name) {
  auto row = tx.QueryRow(kComUniqByName, {name});
  if (!row) return false;
  int64_t uniq = 0;
  if (!row->Scan(uniq)) return false;
  return uniq != 0;
}

}  // namespace database
