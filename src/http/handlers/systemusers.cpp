/*
 * Serves the administration of system users: an exact path picks a handler from a table, and the
 * handler checks the request, calls one operation on the store and writes the result as JSON. The
 * usual order is input, existence of the portal, tenant, then the right to act, which access_rules
 * decides with facts read through StoreFacts. A helper that returns false has already written the
 * answer, so its caller must return without writing another. The permission list and the stored
 * token take the portal from the caller; the other routes take it from the request and therefore
 * need the tenant check.
 */
#include "http/handlers/systemusers.h"

#include <string>
#include <vector>

#include "access/access.h"
#include "core/json_in.h"
#include "database/portals.h"
#include "database/systemusers.h"
#include "http/handlers/helpers.h"
#include "http/handlers/money_json.h"
#include "http/handlers/portal_access.h"
#include "systemusers/perms.h"
#include "systemusers/systemusers.h"
#include "systemusers/user.h"

namespace handlers {
namespace {

// The two older paths point at the same functions as their newer names, so both behave alike; they
// differ only in the notice text of the fourth value.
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

// These texts reach clients from several routes, so a change of wording here shows in all of them.
constexpr std::string_view kBadJson = "failed to read JSON from request, possibly invalid JSON";
constexpr std::string_view kBadPortal = "invalid portal given";
constexpr std::string_view kBadUserName = "invalid user name given";
constexpr std::string_view kBlankUser = "user param cannot be blank";

// Tenant isolation: a caller other than the built-in one names users of its
// own portal only; others get the answer of a missing permission.
bool checkTenant(const clog::Logger& log, http::Request& req, http::Reply& reply,
                 std::string_view portal) {
  // The result holds more than yes or no: writeRefusal forms the answer from it, so it has to be
  // handed over whole.
  auto allowed = access_rules::UsePortal(callerOf(req), portal);
  if (allowed) return true;
  log.Error("user not authorized for the portal", {clog::StrCut("portal", portal)});
  writeRefusal(req, reply, allowed);
  return false;
}

// The HTTP status is 400 in each case; only the code in the envelope separates refused input
// (kCodeBadParam) from an operation that failed (kCodeFailed).
void badRequest(http::Request& req, http::Reply& reply, int16_t code, std::string_view message) {
  http::WriteError(req, reply, 400, code, message);
}

// One field list serves creation, profile change and password change, so a field added here is
// accepted by all three routes. What each of them uses is up to the operation called later.
core::Status decodeUserInfo(std::string_view body, systemusers::UserInfo& info) {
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
                            // The two limits are amounts of money and go through MoneyField
                            // instead of the plain Field.
                            MoneyField(o, "vending_limit", info.VendorLimit);
                            MoneyField(o, "special_limit", info.SpecialLimit);
                            o.Field("blocked_accounts", info.BlockedAccounts);
                          });
}

core::Status decodeNewUserPerms(std::string_view body, systemusers::NewUserPerms& request) {
  return core::DecodeJson(body, core::JsonStyle::kStream, "systemusers.NewUserPerms",
                          [&](core::JsonObject& o) {
                            o.Field("portal", request.Portal);
                            o.Field("login", request.Login);
                            o.Field("vendor_number", request.VendorNumber);
                            // Each entry is an object such as {"name": "config", "action": "add"}.
                            // The action is not checked while decoding; updateUserPerms picks out
                            // the "add" entries itself.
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
  // Decoding has to come first, as the portal to check is a field of the body. After a false
  // result info may be partly filled and must not be used.
  if (auto st = decodeUserInfo(req.body, info); !st) {
    log.Error("failed to read JSON from request body", {clog::Err(st.error())});
    badRequest(req, reply, http::kCodeBadParam, kBadJson);
    return false;
  }
  // Existence is tested before the tenant, so a name that is no portal is answered as a bad
  // parameter and not as a missing permission.
  if (const PortalCheck known = portalExists(env, req, info.Portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", info.Portal)});
    badRequest(req, reply, http::kCodeBadParam, kBadPortal);
    return false;
  }
  return checkTenant(log, req, reply, info.Portal);
}

// Reads the "portal" and "user" query values and checks the portal, the
// tenant and that a user is named; false when an answer was written.
bool readPortalAndUser(const Env& env, const clog::Logger& log, http::Request& req,
                       http::Reply& reply, std::string& portal, std::string& user) {
  // Both output strings count only after a true result: portal is set before it is checked, and
  // user stays as it was when the portal is refused.
  portal = req.Query("portal");
  if (const PortalCheck known = portalExists(env, req, portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", portal)});
    badRequest(req, reply, http::kCodeBadParam, kBadPortal);
    return false;
  }
  // Comes before the user is read, so a caller from another portal is refused whether or not it
  // named a user.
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
bool checkKnownUser(const Env& env, const clog::Logger& log, http::Request& req, http::Reply& reply,
                    const std::string& portal, const std::string& login) {
  // The portal must be checked already or be the caller's own, since nothing here compares it with
  // the caller.
  auto valid = database::CheckValidSystemUser(*env.db, portal, login);
  // A lookup that fails is answered like an unknown user, so a handler goes on only when the store
  // has confirmed the login.
  if (!valid || *valid == 0) {
    log.Error(kBadUserName, {clog::StrCut("user", login)});
    badRequest(req, reply, http::kCodeBadParam, kBadUserName);
    return false;
  }
  return true;
}

// The profile and password changes: the body, then rule A on perm, then
// change(info); a failure is answered as failed_prefix and its message.
template <class Rule, class Change>
void changeUser(const Env& env, http::Request& req, http::Reply& reply, Rule rule,
                const std::string& what, const std::string& failed_prefix, Change change) {
  const auto& log = getLogger(env, req);
  systemusers::UserInfo info;
  // Portal and tenant are settled in here, so the rule below only has to judge what the caller may
  // do to info.Login within that portal.
  if (!readUserInfoBody(env, log, req, reply, info)) return;
  const auto& caller = callerOf(req);
  access_rules::StoreFacts facts(*env.db);
  // UpdateUser and SetPassword share this signature, which is what lets one template serve both
  // routes.
  if (auto allowed = rule(facts, caller, info.Portal, info.Login); !allowed) {
    log.Error("user lacks the \"config\" perm, " + what + " update not allowed",
              {clog::Str("SystemRole", caller.SystemRole), clog::Bool("Vendor", caller.Vendor)});
    writeRefusal(req, reply, allowed);
    return;
  }
  // The operation can still refuse by itself after the rule has agreed, hence the separate look at
  // kPermission.
  if (auto st = change(req.ctx, *env.db, info); !st) {
    if (st.error().Is(core::ErrorKind::kPermission)) {
      // A refused self-escalation: the answer of a refused right.
      badRequest(req, reply, http::kCodeBadParam, st.error().message());
      return;
    }
    // Other failures carry the prefix of the route, for instance "failed to update user password:
    // " followed by the message of the operation.
    badRequest(req, reply, http::kCodeFailed, failed_prefix + st.error().message());
    return;
  }
  // An empty envelope is the whole success answer; the changed profile is not sent back.
  http::writeResponse(req, reply, 200, http::Response{});
}

}  // namespace

void systemUserHandlers(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  LogHandling(log, req, "/systemuser/");
  // Nothing about portals or rights is decided here, so a new row in the table needs a handler
  // that makes those checks itself.
  serveSubPath(kSubPaths, req.path, log, env, req, reply);
}

void getUserInfo(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  std::string portal, user;
  // Makes no separate checkKnownUser call, so a name that the portal does not have is left to
  // systemusers::GetUserInfo.
  if (!readPortalAndUser(env, log, req, reply, portal, user)) return;
  auto info = systemusers::GetUserInfo(req.ctx, *env.db, portal, user);
  if (!info) {
    badRequest(req, reply, http::kCodeFailed, "failed fetching user information");
    return;
  }
  http::WriteData(req, reply, 200, [&info](core::JsonWriter& w) { info->WriteJson(w); });
}

// The portal comes from the caller, so no tenant check is needed and a "portal" in the query has
// no effect.
void getUserPermsList(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const auto& caller = callerOf(req);
  const std::string login = req.Query("login");
  // There is no test for a blank login: an empty one goes through this lookup like any other name.
  if (!checkKnownUser(env, log, req, reply, caller.Portal, login)) return;
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("fetching permission list for user",
              {clog::Str("portal", caller.Portal), clog::StrCut("login", login)});
  }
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
  // Confirms the login before the right to its token is judged, so an unknown name gets "invalid
  // user name given" whatever rights the caller has.
  if (!checkKnownUser(env, log, req, reply, caller.Portal, login)) return;
  access_rules::StoreFacts facts(*env.db);
  if (auto allowed = access_rules::UseToken(facts, caller, caller.Portal, login); !allowed) {
    // The rule's own text goes to the log, as the reasons for refusing a token can differ.
    log.Error(allowed.text);
    writeRefusal(req, reply, allowed);
    return;
  }
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("fetching API token for user",
              {clog::Str("portal", caller.Portal), clog::StrCut("login", login)});
  }
  auto token = systemusers::GetToken(req.ctx, *env.db, caller.Portal, login);
  if (!token) {
    // Data stays a JSON string on failure too, so a client can read the same type in both cases.
    http::writeResponse(req, reply, 400,
                        http::Response{http::kCodeFailed, token.error().message(),
                                       [](core::JsonWriter& w) { w.String(""); }});
    return;
  }
  http::WriteData(req, reply, 200, [&token](core::JsonWriter& w) { w.String(*token); });
}

// Unlike getUserAPIToken this takes the portal from the query, which lets the built-in caller
// create a token for a user of another portal. For others the tenant check in readPortalAndUser
// holds them to their own.
void generateAuthToken(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const auto& caller = callerOf(req);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("query params", {clog::Raw("params", queryParamsJson(req.raw_query))});
  }
  std::string portal, user;
  if (!readPortalAndUser(env, log, req, reply, portal, user)) return;
  if (!checkKnownUser(env, log, req, reply, portal, user)) return;
  access_rules::StoreFacts facts(*env.db);
  // The last gate before the store is asked for a new token; portal, tenant and user have been
  // confirmed by now, and the rule is judged for exactly the pair that GenerateToken gets.
  if (auto allowed = access_rules::UseToken(facts, caller, portal, user); !allowed) {
    log.Error(allowed.text,
              {clog::Str("user", caller.Login), clog::StrCut("user to generate token", user)});
    writeRefusal(req, reply, allowed);
    return;
  }
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("parsed params", {clog::StrCut("portal", portal), clog::StrCut("user", user)});
  }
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
  access_rules::StoreFacts facts(*env.db);
  // The rule gets the vendor number instead of a login, because the user to be judged does not
  // exist yet.
  if (auto allowed = access_rules::CreateUser(facts, callerOf(req), info.VendorNumber); !allowed) {
    log.Error("user lacks the required perms, profile update not allowed");
    writeRefusal(req, reply, allowed);
    return;
  }
  // info is moved from here and must not be read afterwards; the failure answer writes a fresh,
  // empty UserInfo instead.
  auto created = systemusers::CreateUser(req.ctx, *env.db, std::move(info));
  if (!created) {
    http::writeResponse(
        req, reply, 400,
        http::Response{http::kCodeFailed, "failed to create user: " + created.error().message(),
                       [](core::JsonWriter& w) { systemusers::UserInfo{}.WriteJson(w); }});
    return;
  }
  // Answers with the record that CreateUser returned, not with the body that was sent.
  http::WriteData(req, reply, 200, [&created](core::JsonWriter& w) { created->WriteJson(w); });
}

// Only the rule, the operation and the texts differ from updateUserPass; the order of checks lives
// in changeUser.
void updateUserInfo(const Env& env, http::Request& req, http::Reply& reply) {
  changeUser(env, req, reply, access_rules::UpdateUser, "profile",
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
  if (const PortalCheck known = portalExists(env, req, request.Portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", request.Portal)});
    badRequest(req, reply, http::kCodeBadParam, kBadPortal);
    return;
  }
  if (!checkTenant(log, req, reply, request.Portal)) return;
  // Only grants are collected: for "a" with "add" and "b" with another action the list holds just
  // "a". Taking a permission away cannot raise anyone's rights, so the rule need not see it by
  // name. This test has to agree with how UpdateUserPerms reads the action, or a grant would pass
  // unseen by the rule.
  std::vector<std::string> added;
  for (const auto& change : request.Perms) {
    if (change.Action == "add") added.push_back(change.Name);
  }
  access_rules::StoreFacts facts(*env.db);
  auto allowed = access_rules::SetPerms(facts, callerOf(req), request.Portal, request.Login, added);
  if (!allowed) {
    // SetPerms refuses for two reasons: without a name in escalation the caller lacks the right
    // altogether; with one, that permission is the one it tried to give itself. Only the log line
    // differs here.
    if (allowed.escalation.empty()) {
      log.Error("user lacks the \"config\" perm, profile update not allowed");
    } else {
      // Nobody grants itself a permission it does not already hold.
      log.Error("user may not add permissions to itself",
                {clog::StrCut("perm", allowed.escalation)});
    }
    writeRefusal(req, reply, allowed);
    return;
  }
  // Gets the whole request, not just the added names, so the other actions are carried out as
  // well.
  auto perms = systemusers::UpdateUserPerms(req.ctx, *env.db, request);
  if (!perms) {
    badRequest(req, reply, http::kCodeFailed, "failed updating list of permissions for user");
    return;
  }
  http::WriteData(req, reply, 200, [&perms](core::JsonWriter& w) { perms->WriteJson(w); });
}

void updateUserPass(const Env& env, http::Request& req, http::Reply& reply) {
  changeUser(env, req, reply, access_rules::SetPassword, "password",
             "failed to update user password: ", systemusers::UpdateUserPasswd);
}

}  // namespace handlers
