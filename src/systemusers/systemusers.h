// Operations on system users: reading a user for display, creating one,
// changing its details or password, and issuing and reading API tokens.
// Each change runs in one database transaction and leaves an audit note whose
// login is the caller's and whose account is the changed user's login. The
// operations do not decide who may call them; the routes do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/money.h"
#include "core/result.h"

namespace core {
struct Context;
class JsonWriter;
}  // namespace core
namespace db {
class Database;
class Pool;
}  // namespace db

namespace systemusers {

// What a role word gives a new user.
struct RoleDefaults {
  int64_t SecLevel = 0;
  bool EditData = false;
};

// The security level and edit flag of a role word; level 0 and no edit flag
// for a word outside the table (the empty one included).
RoleDefaults LookupRole(std::string_view role);

// A system user as the routes read and write it.
struct UserInfo {
  std::string Portal;        // portal
  std::string Login;         // login
  std::string Passwd;        // passwd: a new password in the clear; never written out
  std::string Name;          // name
  std::string Phone1;        // phone_1
  std::string Phone2;        // phone_2
  std::string Sms1;          // sms_1
  std::string Sms2;          // sms_2
  std::string Email;         // email
  std::string SystemRole;    // system_role
  int64_t SecLevel = 0;      // sec_level
  bool Active = false;       // active
  bool ExtVendor = false;    // external_vendor (the vendor flag)
  std::string VendorNumber;  // vendor_number
  std::string VendorName;    // vendor_name: the group's name, answers only
  std::optional<currency::Money> VendorLimit;   // vending_limit
  std::optional<currency::Money> SpecialLimit;  // special_limit
  std::string BlockedAccounts;                  // blocked_accounts

  // portal and login always; every other key left out when empty, false, 0
  // or absent; passwd never.
  void WriteJson(core::JsonWriter& w) const;
  // {"portal","login","name","phone_1","phone_2","sms_1","sms_2","email",
  //  "role","sec_level","active","external_vendor","vendor_number",
  //  "vendor_name","vending_limit","special_limit","blocked_accounts"}, the
  // limits as display texts and only when present. Never the password.
  std::string LogObject() const;
};

// The result of issuing a token.
struct Data {
  std::string Portal;  // portal
  std::string User;    // user: the login
  std::string Token;   // token

  void WriteJson(core::JsonWriter& w) const;
};

// Issues a new API token (a version-4 UUID) for the user and stores it; the
// previous token stops matching at once. Leaves a best-effort "update" note.
// Does not check that the user exists. `h` may be the pool or a transaction.
// Error: "failed to generate oauth token for user: %w".
[[nodiscard]] core::Result<Data> GenerateToken(const core::Context& ctx, db::Database& h,
                                               std::string_view portal, std::string_view login);

// The user's stored API token (empty when none is stored).
// Error: "failed to get API token for user" (the cause is only logged).
[[nodiscard]] core::Result<std::string> GetToken(const core::Context& ctx, db::Database& h,
                                                 std::string_view portal, std::string_view login);

// The user for display, with the name of its vendor group. The login
// "system" has no row and is not found.
// Errors: "failed to get user information: %w", "failed to get vendor
// information: %w".
[[nodiscard]] core::Result<UserInfo> GetUserInfo(const core::Context& ctx, db::Database& h,
                                                 std::string_view portal, std::string_view login);

// Creates the user `info` describes: active, with its role's security level
// and edit flag, the digest of the configured initial password, a first API
// token and the balance row of its vendor group, in one transaction; then
// grants "config" and "passwd". Returns `info` with the stored active flag and
// security level and without password.
// Errors: "failed to get system user information: %w", "a system user with
// that login already exists", "failed to start DB transaction", "failed to
// add new life note: %w", "failed to create user: %w", "failed to record new
// life note: %w", GenerateToken's, "failed to create new user: %w",
// UpdateUserPerms'.
[[nodiscard]] core::Result<UserInfo> CreateUser(const core::Context& ctx, db::Pool& pool,
                                                UserInfo info);

// Changes name, numbers, e-mail, active flag, limits and role of the user
// named by info's portal and login, with a note listing the changes. A limit
// left absent keeps its stored value. A caller changing its own record to
// another role, active flag or limit, or naming another security level,
// vendor flag or vendor number for itself, is refused and nothing is written
// (kind kPermission, "user does not have the required permissions to update
// profile information").
// Errors: "failed to fetch information for user", "failed to add new life
// note: %w", "failed to validate phone number: %w" (also for the SMS
// numbers), "failed to validate email address: %w", "failed to update user
// information: %w".
[[nodiscard]] core::Status UpdateUserInfo(const core::Context& ctx, db::Pool& pool,
                                          const UserInfo& info);

// Sets the password of the user named by info's portal and login to
// info.Passwd (stored as its digest), with a "passwd" note.
// Errors: "failed to fetch information for user", "failed to add new life
// note: %w", "failed to update user password: %w".
[[nodiscard]] core::Status UpdateUserPasswd(const core::Context& ctx, db::Pool& pool,
                                            const UserInfo& info);

}  // namespace systemusers
