/*
 * Answers whether a caller may act on a portal, a row or a stored user, and returns a Decision
 * that is either empty or carries a refusal kind and its text. Identity is settled first by
 * IsSystem and IsSelf, then the role, and a named permission is looked up last through Holds,
 * which asks the Facts object passed in. Portal checks go through ScopeOf and need no store. The
 * rules change nothing themselves, so the route has to act on the Decision it gets.
 */
#include "access/access.h"

#include "database/perms.h"

namespace access_rules {
namespace {

// Role words of the user rules, compared exactly.
constexpr std::string_view kRoleComMGR = "ComMGR";
constexpr std::string_view kRoleSysAdmin = "SysAdmin";
constexpr std::string_view kRoleVendorAdmin = "VENDORADM";

// Permission names of the user rules.
constexpr std::string_view kPermConfig = "config";
constexpr std::string_view kPermPasswd = "passwd";
constexpr std::string_view kPermManage = "mgvendor";
constexpr std::string_view kPermManageGroup = "selfmgvend";
constexpr std::string_view kPermAddUser = "sysadduser";
constexpr std::string_view kPermAddGroupUser = "vendadduse";
constexpr std::string_view kPermViewUnits = "viewunit";

constexpr std::string_view kNoTokenPerms = "insufficient perms to change user API token";
constexpr std::string_view kNoProfilePerms =
    "user does not have the required permissions to update profile information";
constexpr std::string_view kNoPasswordPerms =
    "user does not have the required permissions to update user password";
constexpr std::string_view kNotPermitted = "not authorized to do this";

// A default Decision has refusal kNone, which is what makes it convert to true.
Decision Allowed() { return {}; }

Decision Refused(Refusal kind, std::string_view text) { return {kind, std::string(text), {}}; }

bool IsManager(const database::SystemUser& caller) {
  return (caller.SystemRole == kRoleComMGR || caller.SystemRole == kRoleSysAdmin) && !caller.Vendor;
}

// Changes to another user's profile, permissions or password, or to one's
// own with the self permission: oneself with self_perm and nothing else;
// managers without the vendor flag with "mgvendor"; a vendor group's
// administrator with "selfmgvend" for users whose stored vendor number is its
// own (a user that does not exist has none).
bool MayChange(Facts& facts, const database::SystemUser& caller, std::string_view portal,
               std::string_view login, std::string_view self_perm) {
  // This branch returns either way, so a manager editing its own record needs self_perm and cannot
  // fall back on "mgvendor".
  if (IsSelf(caller, portal, login)) return Holds(facts, caller, self_perm);
  if (IsManager(caller)) return Holds(facts, caller, kPermManage);
  if (caller.SystemRole == kRoleVendorAdmin) {
    // The target is read only for a vendor administrator. A failed lookup counts as a refusal, not
    // as an error passed up.
    auto target = facts.StoredUser(portal, login);
    if (!target) return false;
    return caller.VendorNumber == target->VendorNumber && Holds(facts, caller, kPermManageGroup);
  }
  // The role is matched before any grant is asked for, so the built-in caller's pass inside Holds
  // counts only when one of the branches above is taken.
  return false;
}

}  // namespace

bool IsSystemLogin(std::string_view login) { return login == kSystemLogin; }

bool IsSystem(const database::SystemUser& caller) {
  return IsSystemLogin(caller.Login) && caller.Portal.empty();
}

database::SystemUser SystemCaller(std::string_view token) {
  database::SystemUser user;
  user.Login = std::string(kSystemLogin);
  // Portal is left unset on purpose here: IsSystem recognises this record only while its portal is
  // empty.
  user.Name = "Vantu System User";
  user.Token = std::string(token);
  return user;
}

// An unset portal and an empty one mean opposite things: {} opens every portal, while an empty
// string matches none. A caller with login "" and portal "p1" gets the empty string, so
// Allows("p1") is false.
Scope ScopeOf(const database::SystemUser& caller) {
  if (IsSystem(caller)) return {};
  return Scope{caller.Login.empty() ? std::string() : caller.Portal};
}

Decision NotAuthorized(const database::SystemUser& caller) {
  return Refused(Refusal::kNotAuthorized,
                 "user " + caller.Login + " not authorized to use this method");
}

Decision UsePortal(const database::SystemUser& caller, std::string_view portal) {
  if (ScopeOf(caller).Allows(portal)) return Allowed();
  return NotAuthorized(caller);
}

// Compares the row with the request's portal, not with the caller's, so it isolates tenants only
// when the request's portal has itself passed UsePortal.
bool RowInPortal(const database::SystemUser& caller, std::string_view request_portal,
                 std::string_view row_portal) {
  return IsSystem(caller) || row_portal == request_portal;
}

bool StoreFacts::Granted(const database::SystemUser& user, std::string_view perm) {
  return database::CheckUserPerms(h_, user, perm);
}

core::Result<database::SystemUser> StoreFacts::StoredUser(std::string_view portal,
                                                          std::string_view login) {
  return database::GetSystemUser(h_, portal, login);
}

// The built-in caller is answered before the store is asked, so it needs no grant rows.
bool Holds(Facts& facts, const database::SystemUser& caller, std::string_view perm) {
  return IsSystem(caller) || facts.Granted(caller, perm);
}

bool IsSelf(const database::SystemUser& caller, std::string_view portal, std::string_view login) {
  return !caller.Login.empty() && caller.Portal == portal && caller.Login == login;
}

Decision ViewCustomerUnits(Facts& facts, const database::SystemUser& caller,
                           std::string_view portal) {
  // The refusal from UsePortal is dropped, so a missing permission and a foreign portal give the
  // same answer.
  if (Holds(facts, caller, kPermViewUnits) && UsePortal(caller, portal)) return Allowed();
  return Refused(Refusal::kNotPermitted, kNotPermitted);
}

Decision UseToken(Facts& facts, const database::SystemUser& caller, std::string_view portal,
                  std::string_view login) {
  if (IsSelf(caller, portal, login) || Holds(facts, caller, kPermAddUser)) return Allowed();
  return Refused(Refusal::kBadParam, kNoTokenPerms);
}

Decision CreateUser(Facts& facts, const database::SystemUser& caller,
                    std::string_view vendor_number) {
  // Stays false for a role that matches neither branch. A "SysAdmin" with the vendor flag is no
  // manager and no "VENDORADM", so it is refused without a grant lookup.
  bool allowed = false;
  if (IsManager(caller)) {
    allowed = Holds(facts, caller, kPermAddUser);
  } else if (caller.SystemRole == kRoleVendorAdmin && caller.VendorNumber == vendor_number) {
    allowed = Holds(facts, caller, kPermAddGroupUser);
  }
  return allowed ? Allowed() : Refused(Refusal::kBadParam, kNoProfilePerms);
}

Decision UpdateUser(Facts& facts, const database::SystemUser& caller, std::string_view portal,
                    std::string_view login) {
  if (MayChange(facts, caller, portal, login, kPermConfig)) return Allowed();
  return Refused(Refusal::kBadParam, kNoProfilePerms);
}

Decision SetPassword(Facts& facts, const database::SystemUser& caller, std::string_view portal,
                     std::string_view login) {
  if (MayChange(facts, caller, portal, login, kPermPasswd)) return Allowed();
  return Refused(Refusal::kBadParam, kNoPasswordPerms);
}

Decision SetPerms(Facts& facts, const database::SystemUser& caller, std::string_view portal,
                  std::string_view login, std::span<const std::string> added) {
  if (!MayChange(facts, caller, portal, login, kPermConfig)) {
    return Refused(Refusal::kBadParam, kNoProfilePerms);
  }
  // Only additions to one's own record are checked name by name; an empty list passes.
  if (IsSelf(caller, portal, login)) {
    for (const auto& name : added) {
      if (!Holds(facts, caller, name)) {
        Decision d = Refused(Refusal::kBadParam, kNoProfilePerms);
        // The loop stops at the first permission not held. A caller holding "config" and
        // "viewunit" that adds "viewunit" and "mgvendor" is refused with "mgvendor" here.
        d.escalation = name;
        return d;
      }
    }
  }
  return Allowed();
}

Decision ChangeGuardedFields(const database::SystemUser& caller, const database::SystemUser& stored,
                             const database::SystemUser& wanted) {
  // Identity is taken from the stored record, so a different login or portal in `wanted` does not
  // switch the check off.
  if (!IsSelf(caller, stored.Portal, stored.Login)) return Allowed();
  // Stays null when no guarded field differs. The chain names only the first difference: a changed
  // role and vendor limit report "role".
  const char* changed = nullptr;
  if (wanted.SystemRole != stored.SystemRole) {
    changed = "role";
  } else if (wanted.SecLevel != stored.SecLevel) {
    changed = "security level";
  } else if (wanted.Active != stored.Active) {
    changed = "active flag";
  } else if (wanted.Vendor != stored.Vendor) {
    changed = "vendor flag";
  } else if (wanted.VendorNumber != stored.VendorNumber) {
    changed = "vendor number";
  } else if (wanted.VendorLimit != stored.VendorLimit) {
    changed = "vendor limit";
  } else if (wanted.SpecialLimit != stored.SpecialLimit) {
    changed = "special limit";
  }
  if (!changed) return Allowed();
  Decision d = Refused(Refusal::kBadParam, kNoProfilePerms);
  d.escalation = changed;
  return d;
}

Decision CloseBatchOf(const database::SystemUser& caller, const database::SystemUser& target) {
  if (IsSystem(caller) || IsSelf(caller, target.Portal, target.Login)) return Allowed();
  // Needs no permission, only role, portal and group. The test for an empty vendor number keeps an
  // administrator without a group from matching users who have none either.
  if (caller.SystemRole == kRoleVendorAdmin && caller.Portal == target.Portal &&
      !caller.VendorNumber.empty() && caller.VendorNumber == target.VendorNumber) {
    return Allowed();
  }
  return NotAuthorized(caller);
}

}  // namespace access_rules
