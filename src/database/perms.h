// Permission definitions (perms) and grants (userperms).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "database/database.h"

namespace core {
class JsonWriter;
}

namespace database {

struct SystemUser;

// One permission definition.
struct Perm {
  std::string Cat;       // cat
  std::string SubCat;    // subcat
  std::string Name;      // perm
  std::string Desc;      // description
  std::string LongDesc;  // longdesc

  // Keys left out when empty: category, sub_category, name, description, long_description.
  void WriteJson(core::JsonWriter& w) const;
  // {"cat":..,"subcat":..,"name":..,"desc":..,"longdesc":..}
  std::string LogObject() const;
};

using Perms = std::vector<Perm>;

// JSON array of the definitions; null when the list is empty.
void WritePermsJson(core::JsonWriter& w, const Perms& perms);
// Log form: an array of Perm log objects.
std::string PermsLogObject(const Perms& perms);

// True exactly when the user (portal and login) holds a grant of that name.
// Any failure is false. The rights of the built-in caller are not decided
// here (see access_rules::Holds).
bool CheckUserPerms(Database& h, const SystemUser& user, std::string_view perm);

// The active definition of that name; the database error unwrapped ("sql: no
// rows in result set" when there is none).
[[nodiscard]] core::Result<Perm> GetPerm(Database& h, std::string_view name);

// The user's grants that have an active definition, in grant order; other
// grants and unreadable rows are skipped.
// Error: "failed to get list of perms for user: %w".
[[nodiscard]] core::Result<Perms> GetUserPermissions(Database& h, const SystemUser& user);

// Grants one permission unless the user holds it already. The insert's
// error comes back unwrapped.
[[nodiscard]] core::Status AddPermToUser(Database& h, const SystemUser& user,
                                         std::string_view name);

// Deletes the user's grants of that name; none is no error. The database
// error comes back unwrapped.
[[nodiscard]] core::Status RemovePermFromUser(Database& h, const SystemUser& user,
                                              std::string_view name);

}  // namespace database
