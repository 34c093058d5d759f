// Who may act on what. This is the one place that decides who the built-in
// "system" caller is, which portals a caller may use, and which system users a
// caller may read, create or change. Each rule answers allowed, or the refusal
// (its kind and exact text) that the routes give.
// The namespace is access_rules: a namespace named "access" would clash with
// the POSIX access() that <unistd.h> declares and the standard headers include.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "database/systemusers.h"

namespace db {
class Database;
}

namespace access_rules {

// The login of the built-in service identity. It names no stored user: the
// user store answers it with a record of its own in every portal, so the user
// operations treat it as a user that does not exist.
inline constexpr std::string_view kSystemLogin = "system";

// True for the login of the built-in identity, whatever the portal.
bool IsSystemLogin(std::string_view login);

// True for the built-in "system" caller only: login "system" and no portal.
// A stored user of some portal that is named "system" is an ordinary caller.
bool IsSystem(const database::SystemUser& caller);

// The caller record of the built-in identity after a valid token: login
// "system", name "Vantu System User", the token given, no portal.
database::SystemUser SystemCaller(std::string_view token);

// How a refusal is answered.
enum class Refusal {
  kNone,           // allowed
  kNotAuthorized,  // 401, code 101: "user <login> not authorized to use this method"
  kBadParam,       // 400, code 201, with the rule's text
  kNotPermitted,   // 400, code 300, with the rule's text
};

struct Decision {
  Refusal refusal = Refusal::kNone;
  std::string text;        // the answer's message of a refusal
  std::string escalation;  // a refused self-escalation: the permission or field asked for

  bool allowed() const { return refusal == Refusal::kNone; }
  explicit operator bool() const { return allowed(); }
};

// The refusal of a right that the caller lacks on a route, a portal or a row
// of another portal included: kNotAuthorized.
Decision NotAuthorized(const database::SystemUser& caller);

// The portals a caller may touch: every one for the built-in caller, else
// only its own (a caller without a login or a portal: none).
struct Scope {
  std::optional<std::string> portal;  // unset: every portal

  bool Allows(std::string_view p) const { return !portal || (!portal->empty() && *portal == p); }
};

Scope ScopeOf(const database::SystemUser& caller);

// Tenant isolation: the built-in caller may use any portal, every other
// caller only its own. Refusal: kNotAuthorized.
Decision UsePortal(const database::SystemUser& caller, std::string_view portal);

// A row that a request touches belongs to the request's portal, except for
// the built-in caller, who may reach rows of any portal.
bool RowInPortal(const database::SystemUser& caller, std::string_view request_portal,
                 std::string_view row_portal);

// What the user rules read from the store. The rules ask only for what they
// need, in the order they need it.
class Facts {
 public:
  virtual ~Facts() = default;
  // True when that stored user (its portal and login) holds a grant of the
  // name; any failure is false.
  virtual bool Granted(const database::SystemUser& user, std::string_view perm) = 0;
  // The stored user of a portal and login; an error when there is none.
  virtual core::Result<database::SystemUser> StoredUser(std::string_view portal,
                                                        std::string_view login) = 0;
};

// Facts read from the database.
class StoreFacts final : public Facts {
 public:
  explicit StoreFacts(db::Database& h) : h_(h) {}
  bool Granted(const database::SystemUser& user, std::string_view perm) override;
  core::Result<database::SystemUser> StoredUser(std::string_view portal,
                                                std::string_view login) override;

 private:
  db::Database& h_;
};

// True when the caller holds the permission: the built-in caller holds every
// one; everyone else, a stored user named "system" included, holds its grants.
bool Holds(Facts& facts, const database::SystemUser& caller, std::string_view perm);

// The caller names itself: a login of its own and its own portal (a login
// alone does not make two users the same).
bool IsSelf(const database::SystemUser& caller, std::string_view portal, std::string_view login);

// The customer units view: "viewunit" and the caller's own portal.
// Refusal: kNotPermitted "not authorized to do this".
Decision ViewCustomerUnits(Facts& facts, const database::SystemUser& caller,
                           std::string_view portal);

// Reading or issuing the API token of the user of portal and login: one's own,
// or anyone's with "sysadduser".
// Refusal: kBadParam "insufficient perms to change user API token".
Decision UseToken(Facts& facts, const database::SystemUser& caller, std::string_view portal,
                  std::string_view login);

// Creating a user of the vendor group vendor_number: a "ComMGR" or "SysAdmin"
// without the vendor flag with "sysadduser"; a "VENDORADM" of that group with
// "vendadduse". Refusal: kBadParam "user does not have the required
// permissions to update profile information".
Decision CreateUser(Facts& facts, const database::SystemUser& caller,
                    std::string_view vendor_number);

// Changing the profile of the user of portal and login: oneself with
// "config"; a "ComMGR" or "SysAdmin" without the vendor flag with "mgvendor";
// a "VENDORADM" with "selfmgvend" for a user whose stored vendor number is its
// own. Refusal: kBadParam "user does not have the required permissions to
// update profile information".
Decision UpdateUser(Facts& facts, const database::SystemUser& caller, std::string_view portal,
                    std::string_view login);

// Setting the password of the user: as UpdateUser, with "passwd" for oneself.
// Refusal: kBadParam "user does not have the required permissions to update
// user password".
Decision SetPassword(Facts& facts, const database::SystemUser& caller, std::string_view portal,
                     std::string_view login);

// Changing the permissions of the user, adding those named in `added`: as
// UpdateUser; and nobody adds to itself a permission it does not hold
// already (the refusal then names it in `escalation`). Refusal: kBadParam
// "user does not have the required permissions to update profile information".
Decision SetPerms(Facts& facts, const database::SystemUser& caller, std::string_view portal,
                  std::string_view login, std::span<const std::string> added);

// No self-escalation: a user changing its own record (the caller is the
// stored user) may not give itself another role, security level, active
// flag, vendor flag, vendor number or limit. When `wanted` differs from
// `stored` in one of them the change is refused (kBadParam "user does not
// have the required permissions to update profile information", the field
// named in `escalation`); the same values as stored pass. Other callers'
// changes pass as asked.
Decision ChangeGuardedFields(const database::SystemUser& caller, const database::SystemUser& stored,
                             const database::SystemUser& wanted);

// Closing the sales batch of the stored user `target`: the built-in caller,
// the user itself, or a "VENDORADM" of the target's portal and vendor group.
// Refusal: kNotAuthorized.
Decision CloseBatchOf(const database::SystemUser& caller, const database::SystemUser& target);

}  // namespace access_rules
