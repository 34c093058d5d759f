// Operations on users' permissions: listing and changing them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "database/perms.h"

namespace core {
struct Context;
class JsonWriter;
}  // namespace core
namespace db {
class Pool;
}
namespace database {
struct SystemUser;
}

namespace systemusers {

// One requested change: Action "add" or "remove" (other words change nothing).
struct Perm {
  std::string Name;    // name
  std::string Action;  // action

  void WriteJson(core::JsonWriter& w) const;
  std::string LogObject() const;  // {"perm":..,"action":..}
};

// A request to change one user's permissions, applied in list order.
struct NewUserPerms {
  std::string Portal;        // portal
  std::string Login;         // login
  std::string VendorNumber;  // vendor_number (not used by UpdateUserPerms)
  std::vector<Perm> Perms;   // perms

  // {"portal":..,"login":..,"perms_count":..,"perm":{..},"perm":{..},...}:
  // one "perm" member per change, for the first clog::kListHead changes; the
  // vendor number is left out.
  std::string LogObject() const;
};

// A user's role and granted permissions.
struct UserPermInfo {
  std::string Role;       // role
  database::Perms Perms;  // perms (null when empty)

  void WriteJson(core::JsonWriter& w) const;
};

// The role and permissions of the user (portal, login).
// Error: "failed to lookup user information: %w"; getUserPerms' error as it is.
[[nodiscard]] core::Result<UserPermInfo> GetPermList(const core::Context& ctx,
                                                     database::Database& h, std::string_view portal,
                                                     std::string_view login);

// The user's permissions. Error: "failed to get user perms: %w".
[[nodiscard]] core::Result<database::Perms> getUserPerms(const core::Context& ctx,
                                                         database::Database& h,
                                                         const database::SystemUser& user);

// Applies the changes in one transaction of its own (all or none), then
// reads the permissions again and leaves a "permchange" note whose login is
// the caller's (Get) and whose description lists the names joined with "|".
// Errors: "failed to get user information: %w", "failed to update user
// perms: %w"; after the commit, getUserPerms' error.
[[nodiscard]] core::Result<UserPermInfo> UpdateUserPerms(const core::Context& ctx, db::Pool& pool,
                                                         const NewUserPerms& request);

}  // namespace systemusers
