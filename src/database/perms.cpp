/*
 * Reads and changes the grants in userperms and loads the permission definitions from perms.
 * Definitions come in through ScanPerm, which fills a Perm by column position, and the writers
 * below then format what was loaded. A grant belongs to portal and login together, so the same
 * login in another portal has grants of its own. Nothing is cached here: each call asks the
 * database again.
 */
#include "database/perms.h"

#include "core/json_writer.h"
#include "database/systemusers.h"

namespace database {
namespace {

// Looks at userperms alone, so a grant counts here even when its definition is inactive, while the
// join in kUserPerms leaves it out.
constexpr std::string_view kCheckPerm =
    "SELECT 1 FROM userperms WHERE portal = ? AND login = ? AND perm = ? LIMIT 1";
constexpr std::string_view kGetPerm =
    "SELECT cat, subcat, perm, description, longdesc FROM perms WHERE perm = ? AND active = 1 "
    "LIMIT 1";
// The grants joined with their active definitions in one query; grants
// without an active definition drop out.
constexpr std::string_view kUserPerms =
    "SELECT p.cat, p.subcat, p.perm, p.description, p.longdesc FROM userperms u "
    "JOIN perms p ON p.perm = u.perm AND p.active = 1 "
    "WHERE u.portal = ? AND u.login = ? ORDER BY u.uniq";
constexpr std::string_view kFindGrant =
    "SELECT uniq FROM userperms WHERE portal = ? AND login = ? AND perm = ?";
constexpr std::string_view kInsertGrant =
    "INSERT INTO userperms (portal, login, perm) VALUES (?, ?, ?)";
constexpr std::string_view kDeleteGrant =
    "DELETE FROM userperms WHERE portal = ? AND login = ? AND perm = ?";

// Both SELECTs on perms must list their columns in this order. The targets are all strings, so two
// swapped columns would still scan and end up in the wrong fields.
core::Status ScanPerm(const db::Row& row, Perm& p) {
  return row.Scan(p.Cat, p.SubCat, p.Name, p.Desc, p.LongDesc);
}

}  // namespace

void Perm::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  OmitEmpty(w, "category", Cat);
  OmitEmpty(w, "sub_category", SubCat);
  OmitEmpty(w, "name", Name);
  OmitEmpty(w, "description", Desc);
  OmitEmpty(w, "long_description", LongDesc);
  w.EndObject();
}

// Unlike WriteJson this keeps empty fields and uses shorter keys, such as cat for category, so the
// two forms are not interchangeable.
std::string Perm::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject().Field("cat", Cat).Field("subcat", SubCat).Field("name", Name).Field("desc", Desc);
  w.Field("longdesc", LongDesc).EndObject();
  return w.Take();
}

void WritePermsJson(core::JsonWriter& w, const Perms& perms) {
  if (perms.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& p : perms) p.WriteJson(w);
  w.EndArray();
}

// Each LogObject is already finished JSON, so only brackets and commas are added here. An empty
// list gives [], where WritePermsJson writes null.
std::string PermsLogObject(const Perms& perms) {
  std::string out = "[";
  for (size_t i = 0; i < perms.size(); ++i) {
    if (i > 0) out += ',';
    out += perms[i].LogObject();
  }
  out += ']';
  return out;
}

bool CheckUserPerms(Database& h, const SystemUser& user, std::string_view perm) {
  auto row = h.QueryRow(kCheckPerm, {user.Portal, user.Login, perm});
  return row.has_value();
}

core::Result<Perm> GetPerm(Database& h, std::string_view name) {
  auto row = h.QueryRow(kGetPerm, {name});
  if (!row) return core::Fail(row.error());
  Perm p;
  if (auto st = ScanPerm(*row, p); !st) return core::Fail(st.error());
  return p;
}

core::Result<Perms> GetUserPermissions(Database& h, const SystemUser& user) {
  auto rows = h.Query(kUserPerms, {user.Portal, user.Login});
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to get list of perms for user"));
  Perms perms;
  perms.reserve(rows->size());
  for (const auto& row : *rows) {
    Perm p;
    // A failed scan drops this row and the loop goes on, so the list can be shorter than the
    // reserved size.
    if (ScanPerm(row, p)) perms.push_back(std::move(p));
  }
  return perms;
}

core::Status AddPermToUser(Database& h, const SystemUser& user, std::string_view name) {
  // No row and a failed lookup both go on to the insert, whose result then decides what the caller
  // gets.
  if (auto found = h.QueryRow(kFindGrant, {user.Portal, user.Login, name})) return {};
  auto r = h.Exec(kInsertGrant, {user.Portal, user.Login, name});
  if (!r) {
    // A grant made in the meantime by another request is the wanted state.
    if (db::IsDuplicateKey(r.error())) return {};
    return core::Fail(r.error());
  }
  return {};
}

// The number of deleted rows is not looked at, so repeating the call succeeds as well.
core::Status RemovePermFromUser(Database& h, const SystemUser& user, std::string_view name) {
  auto r = h.Exec(kDeleteGrant, {user.Portal, user.Login, name});
  if (!r) return core::Fail(r.error());
  return {};
}

}  // namespace database
