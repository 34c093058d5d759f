#include "http/handlers/systemusers.h"

#include <string>

#include "database/perms.h"
#include "database/portals.h"
#include "database/systemusers.h"
#include "http/handlers/helpers.h"
#include "http/handlers/money_json.h"
#include "http/handlers/portal_access.h"
#include "core/json_in.h"
#include "systemusers/perms.h"
#include "systemusers/systemusers.h"
#include "systemusers/user.h"

namespace handlers {
namespace {

constexpr SubPath kSubPaths[] = {
    {"/systemuser/get", "GET", getUserInfo, {}},
    {"/systemuser/create", "POST", createSystemUser, {}},
    {"/systemuser/update", "POST", updateUserInfo, {}},
    {"/systemuser/perms/get", "GET", getUserPermsList, {}},
    {"/systemuser/get-perms", "GET", getUserPermsList,
     "depricated URL called for getUserPermsList"},
    {"/systemuser/perms/update", "POST", updateUserPerms, {}},
    {"/systemuser/token/get", "GET", getUserAPIToken, {}},
    {"/systemuser/token/generate", "GET", generateAuthToken, {}},
    {"/systemuser/generate-token", "GET", generateAuthToken,
     "depricated URL called for generateAuthToken"},
    {"/systemuser/password/update", "POST", updateUserPass, {}},
};

// Permission and role words of the access rules.
constexpr std::string_view kPermConfig = "config";
constexpr std::string_view kPermPasswd = "passwd";
constexpr std::string_view kPermManage = "mgvendor";
constexpr std::string_view kPermManageGroup = "selfmgvend";
constexpr std::string_view kPermAddUser = "sysadduser";
constexpr std::string_view kPermAddGroupUser = "vendadduse";

constexpr std::string_view kBadJson = "failed to read JSON from request, possibly invalid JSON";
constexpr std::string_view kBadPortal = "invalid portal given";
constexpr std::string_view kBadUserName = "invalid user name given";
constexpr std::string_view kBlankUser = "user param cannot be blank";
constexpr std::string_view kNoTokenPerms = "insufficient perms to change user API token";
constexpr std::string_view kNoProfilePerms =
    "user does not have the required permissions to update profile information";
constexpr std::string_view kNoPasswordPerms =
    "user does not have the required permissions to update user password";

const database::SystemUser& callerOf(const http::Request& req) { return systemusers::Get(req.ctx); }

bool holds(const Env& env, const database::SystemUser& caller, std::string_view perm) {
  return database::CheckUserPerms(*env.db, caller, perm);
}

// The caller names itself: its own portal and its own login.
bool isSelf(const database::SystemUser& caller, std::string_view portal, std::string_view login) {
  return caller.Portal == portal && caller.Login == login;
}

bool isManagerRole(const database::SystemUser& caller) {
  return caller.SystemRole == systemusers::kRoleComMGR ||
         caller.SystemRole == systemusers::kRoleSysAdmin;
}

// Changes to a user's profile, permissions or password: oneself with the
// self permission; managers (not vendors) with "mgvendor"; a vendor group's
// administrator with "selfmgvend" for users whose stored vendor number is its own.
bool ruleA(const Env& env, const database::SystemUser& caller, std::string_view portal,
           std::string_view login, std::string_view self_perm) {
  if (isSelf(caller, portal, login)) return holds(env, caller, self_perm);
  if (isManagerRole(caller) && !caller.Vendor) return holds(env, caller, kPermManage);
  if (caller.SystemRole == systemusers::kRoleVendorAdmin) {
    auto target = database::GetSystemUser(*env.db, portal, login);
    if (!target) return false;
    return caller.VendorNumber == target->VendorNumber && holds(env, caller, kPermManageGroup);
  }
  return false;
}

// Creation: managers (not vendors) with "sysadduser"; a vendor group's
// administrator with "vendadduse" for a user of its own group.
bool ruleB(const Env& env, const database::SystemUser& caller, std::string_view vendor_number) {
  if (isManagerRole(caller) && !caller.Vendor) return holds(env, caller, kPermAddUser);
  if (caller.SystemRole == systemusers::kRoleVendorAdmin && caller.VendorNumber == vendor_number)
    return holds(env, caller, kPermAddGroupUser);
  return false;
}

// Tokens: one's own, or anyone's with "sysadduser".
bool tokenRule(const Env& env, const database::SystemUser& caller, std::string_view portal,
               std::string_view login) {
  return isSelf(caller, portal, login) || holds(env, caller, kPermAddUser);
}

// Tenant isolation: a caller other than "system" names users of its own
// portal only; others get the answer of a missing permission.
bool checkTenant(const clog::Logger& log, http::Request& req, http::Reply& reply,
                 std::string_view portal) {
  if (callerMayUsePortal(req, portal)) return true;
  log.Error("user not authorized for the portal", {clog::Str("portal", portal)});
  writeNotAuthorized(req, reply);
  return false;
}

void badRequest(http::Request& req, http::Reply& reply, int16_t code, std::string_view message) {
  http::WriteError(req, reply, 400, code, message);
}

core::Status decodeUserInfo(const std::string& body, systemusers::UserInfo& info) {
  return core::DecodeJson(body, core::JsonStyle::kStream, "systemusers.UserInfo",
                          [&](core::JsonObject& o) {
                            o.Field("portal", info.Portal);
                            o.Field("login", info.Login);
                            o.Field("passwd", info.Passwd);
                            o.Field("name", info.Name);
                            o.Field("phone_1", info.Phone1);
                            o.Field("phone_2", info.Phone2);
                            o.Field("sms_1", info.Sms1);
                            o.Field("sms_2", info.Sms2);
                            o.Field("email", info.Email);
                            o.Field("system_role", info.SystemRole);
                            o.Field("sec_level", info.SecLevel);
                            o.Field("active", info.Active);
                            o.Field("external_vendor", info.ExtVendor);
                            o.Field("vendor_number", info.VendorNumber);
                            o.Field("vendor_name", info.VendorName);
                            MoneyField(o, "vending_limit", info.VendorLimit);
                            MoneyField(o, "special_limit", info.SpecialLimit);
                            o.Field("blocked_accounts", info.BlockedAccounts);
                          });
}

core::Status decodeNewUserPerms(const std::string& body, systemusers::NewUserPerms& request) {
  return core::DecodeJson(body, core::JsonStyle::kStream, "systemusers.NewUserPerms",
                          [&](core::JsonObject& o) {
                            o.Field("portal", request.Portal);
                            o.Field("login", request.Login);
                            o.Field("vendor_number", request.VendorNumber);
                            o.List("perms", "systemusers.Perm", request.Perms,
                                   [](core::JsonObject& p, systemusers::Perm& perm) {
                                     p.Field("name", perm.Name);
                                     p.Field("action", perm.Action);
                                   });
                          });
}

// Decodes a body of the profile, password and creation routes and checks its
// portal and tenant; false when an answer was written.
bool readUserInfoBody(const Env& env, const clog::Logger& log, http::Request& req,
                      http::Reply& reply, systemusers::UserInfo& info) {
  if (auto st = decodeUserInfo(req.body, info); !st) {
    log.Error("failed to read JSON from request body", {clog::Err(st.error())});
    badRequest(req, reply, http::kCodeBadParam, kBadJson);
    return false;
  }
  if (!database::IsValidPortal(*env.db, info.Portal)) {
    log.Error("invalid portal given", {clog::Str("portal", info.Portal)});
    badRequest(req, reply, http::kCodeBadParam, kBadPortal);
    return false;
  }
  return checkTenant(log, req, reply, info.Portal);
}

// Reads the "portal" and "user" query values and checks the portal, the
// tenant and that a user is named; false when an answer was written.
bool readPortalAndUser(const Env& env, const clog::Logger& log, http::Request& req,
                       http::Reply& reply, std::string& portal, std::string& user) {
  portal = req.Query("portal");
  if (!database::IsValidPortal(*env.db, portal)) {
    log.Error("invalid portal given", {clog::Str("portal", portal)});
    badRequest(req, reply, http::kCodeBadParam, kBadPortal);
    return false;
  }
  if (!checkTenant(log, req, reply, portal)) return false;
  user = req.Query("user");
  if (user.empty()) {
    log.Error(kBlankUser);
    badRequest(req, reply, http::kCodeBadParam, kBlankUser);
    return false;
  }
  return true;
}

// False, with the answer written, unless login is a user of the portal.
bool checkKnownUser(const Env& env, const clog::Logger& log, http::Request& req,
                    http::Reply& reply, const std::string& portal, const std::string& login) {
  auto valid = database::CheckValidSystemUser(*env.db, portal, login);
  if (!valid || *valid == 0) {
    log.Error(kBadUserName, {clog::Str("user", login)});
    badRequest(req, reply, http::kCodeBadParam, kBadUserName);
    return false;
  }
  return true;
}

// The profile and password changes: the body, then rule A on perm, then
// change(info); a failure is answered as failed_prefix and its message.
template <class Change>
void changeUser(const Env& env, http::Request& req, http::Reply& reply, std::string_view perm,
                const std::string& what, std::string_view denied, const std::string& failed_prefix,
                Change change) {
  const auto& log = getLogger(env, req);
  systemusers::UserInfo info;
  if (!readUserInfoBody(env, log, req, reply, info)) return;
  const auto& caller = callerOf(req);
  if (!ruleA(env, caller, info.Portal, info.Login, perm)) {
    log.Error("user lacks the \"config\" perm, " + what + " update not allowed",
              {clog::Str("SystemRole", caller.SystemRole), clog::Bool("Vendor", caller.Vendor)});
    badRequest(req, reply, http::kCodeBadParam, denied);
    return;
  }
  if (auto st = change(req.ctx, *env.db, info); !st) {
    badRequest(req, reply, http::kCodeFailed, failed_prefix + st.error().message());
    return;
  }
  http::writeResponse(req, reply, 200, http::Response{});
}

}  // namespace

void systemUserHandlers(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  LogHandling(log, req, req.URL());
  serveSubPath(kSubPaths, req.path, log, env, req, reply);
}

void getUserInfo(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  std::string portal, user;
  if (!readPortalAndUser(env, log, req, reply, portal, user)) return;
  auto info = systemusers::GetUserInfo(req.ctx, *env.db, portal, user);
  if (!info) {
    badRequest(req, reply, http::kCodeFailed, "failed fetching user information");
    return;
  }
  http::WriteData(req, reply, 200, [&info](core::JsonWriter& w) { info->WriteJson(w); });
}

void getUserPermsList(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const auto& caller = callerOf(req);
  const std::string login = req.Query("login");
  if (!checkKnownUser(env, log, req, reply, caller.Portal, login)) return;
  log.Debug("fetching permission list for user",
            {clog::Str("portal", caller.Portal), clog::Str("login", login)});
  auto perms = systemusers::GetPermList(req.ctx, *env.db, caller.Portal, login);
  if (!perms) {
    badRequest(req, reply, http::kCodeFailed, "failed fetching lint of permissions for user");
    return;
  }
  http::WriteData(req, reply, 200, [&perms](core::JsonWriter& w) { perms->WriteJson(w); });
}

void getUserAPIToken(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const auto& caller = callerOf(req);
  const std::string login = req.Query("login");
  if (!checkKnownUser(env, log, req, reply, caller.Portal, login)) return;
  if (!tokenRule(env, caller, caller.Portal, login)) {
    log.Error(kNoTokenPerms);
    badRequest(req, reply, http::kCodeBadParam, kNoTokenPerms);
    return;
  }
  log.Debug("fetching API token for user",
            {clog::Str("portal", caller.Portal), clog::Str("login", login)});
  auto token = systemusers::GetToken(req.ctx, *env.db, caller.Portal, login);
  if (!token) {
    http::writeResponse(req, reply, 400,
                        http::Response{http::kCodeFailed, token.error().message(),
                                       [](core::JsonWriter& w) { w.String(""); }});
    return;
  }
  http::WriteData(req, reply, 200, [&token](core::JsonWriter& w) { w.String(*token); });
}

void generateAuthToken(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const auto& caller = callerOf(req);
  log.Debug("query params", {clog::Raw("params", queryParamsJson(req.raw_query))});
  std::string portal, user;
  if (!readPortalAndUser(env, log, req, reply, portal, user)) return;
  if (!checkKnownUser(env, log, req, reply, portal, user)) return;
  if (!tokenRule(env, caller, portal, user)) {
    log.Error(kNoTokenPerms,
              {clog::Str("user", caller.Login), clog::Str("user to generate token", user)});
    badRequest(req, reply, http::kCodeBadParam, kNoTokenPerms);
    return;
  }
  log.Debug("parsed params", {clog::Str("portal", portal), clog::Str("user", user)});
  auto data = systemusers::GenerateToken(req.ctx, *env.db, portal, user);
  if (!data) {
    log.Error("error while generating API token for user", {clog::Err(data.error())});
    badRequest(req, reply, http::kCodeFailed, "failed to generate API token");
    return;
  }
  log.Info("writing response");
  http::WriteData(req, reply, 200, [&data](core::JsonWriter& w) { data->WriteJson(w); });
}

void createSystemUser(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  systemusers::UserInfo info;
  if (!readUserInfoBody(env, log, req, reply, info)) return;
  if (!ruleB(env, callerOf(req), info.VendorNumber)) {
    log.Error("user lacks the required perms, profile update not allowed");
    badRequest(req, reply, http::kCodeBadParam, kNoProfilePerms);
    return;
  }
  auto created = systemusers::CreateUser(req.ctx, *env.db, std::move(info));
  if (!created) {
    http::writeResponse(
        req, reply, 400,
        http::Response{http::kCodeFailed, "failed to create user: " + created.error().message(),
                       [](core::JsonWriter& w) { systemusers::UserInfo{}.WriteJson(w); }});
    return;
  }
  http::WriteData(req, reply, 200, [&created](core::JsonWriter& w) { created->WriteJson(w); });
}

void updateUserInfo(const Env& env, http::Request& req, http::Reply& reply) {
  changeUser(env, req, reply, kPermConfig, "profile", kNoProfilePerms,
             "failed to update user information: ", systemusers::UpdateUserInfo);
}

void updateUserPerms(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  systemusers::NewUserPerms request;
  if (auto st = decodeNewUserPerms(req.body, request); !st) {
    log.Error("failed to read JSON from request body", {clog::Err(st.error())});
    badRequest(req, reply, http::kCodeBadParam, kBadJson);
    return;
  }
  if (!database::IsValidPortal(*env.db, request.Portal)) {
    log.Error("invalid portal given", {clog::Str("portal", request.Portal)});
    badRequest(req, reply, http::kCodeBadParam, kBadPortal);
    return;
  }
  if (!checkTenant(log, req, reply, request.Portal)) return;
  const auto& caller = callerOf(req);
  if (!ruleA(env, caller, request.Portal, request.Login, kPermConfig)) {
    log.Error("user lacks the \"config\" perm, profile update not allowed");
    badRequest(req, reply, http::kCodeBadParam, kNoProfilePerms);
    return;
  }
  // Nobody grants itself a permission it does not already hold.
  if (isSelf(caller, request.Portal, request.Login)) {
    for (const auto& change : request.Perms) {
      if (change.Action == "add" && !holds(env, caller, change.Name)) {
        log.Error("user may not add permissions to itself", {clog::Str("perm", change.Name)});
        badRequest(req, reply, http::kCodeBadParam, kNoProfilePerms);
        return;
      }
    }
  }
  auto perms = systemusers::UpdateUserPerms(req.ctx, *env.db, request);
  if (!perms) {
    badRequest(req, reply, http::kCodeFailed, "failed updating list of permissions for user");
    return;
  }
  http::WriteData(req, reply, 200, [&perms](core::JsonWriter& w) { perms->WriteJson(w); });
}

void updateUserPass(const Env& env, http::Request& req, http::Reply& reply) {
  changeUser(env, req, reply, kPermPasswd, "password", kNoPasswordPerms,
             "failed to update user password: ", systemusers::UpdateUserPasswd);
}

}  // namespace handlers
