#include "http/handlers/customers.h"

#include <string>
#include <vector>

#include "customer/customer.h"
#include "database/portals.h"
#include "database/systemusers.h"
#include "http/handlers/helpers.h"
#include "http/handlers/portal_access.h"
#include "core/json_in.h"
#include "core/strconv.h"

namespace handlers {
namespace {

// The sub-paths of "/customers/". A view served here is added with one line.
constexpr SubPath kCustomerSubPaths[] = {
    {"/customers/get-customer", "GET", getCustomerDetails},
    {"/customers/units", "GET", customerUnitDetails},
    {"/customers/set-customer-pin", "POST", updatePIN},
    {"/customers/set-customer-email", "POST", updateEmail},
};

constexpr uint64_t kDefaultUnitRows = 30;

// The body of the PIN and e-mail changes: portal, account and the new value.
struct ChangeBody {
  std::string Portal;
  std::string Account;
  std::string Value;
};

using Change = core::Status (*)(const core::Context&, db::Database&, std::string_view,
                                std::string_view, std::string_view);

void changeCustomerField(const Env& env, http::Request& req, http::Reply& reply,
                         std::string_view type_name, std::string_view value_key, Change change,
                         std::string_view fail_text) {
  const auto& log = getLogger(env, req);
  ChangeBody body;
  auto decoded =
      core::DecodeJson(req.body, core::JsonStyle::kStream, type_name, [&](core::JsonObject& o) {
        o.Field("portal", body.Portal);
        o.Field("account", body.Account);
        o.Field(value_key, body.Value);
      });
  if (!decoded) {
    log.Error("failed to read JSON", {clog::Err(decoded.error())});
    http::WriteError(req, reply, 400, http::kCodeBadBody,
                     "failed to read request body, invalid JSON received");
    return;
  }
  if (!allowPortal(req, reply, body.Portal)) return;
  if (auto st = change(req.ctx, *env.db, body.Portal, body.Account, body.Value); !st) {
    log.Error(fail_text, {clog::Err(st.error())});
    std::string msg(fail_text);
    msg += ", err: ";
    msg += st.error().message();
    http::WriteError(req, reply, 400, http::kCodeFailed, msg);
    return;
  }
  http::writeResponse(req, reply, 200, http::Response{});
}

}  // namespace

void customersHandler(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  // One message for every request of the resource: the request's own values
  // are fields, so the sampler counts the lines together.
  log.LogLazy(clog::Level::kInfo, "handling request for /customers/", [&req] {
    return std::vector<clog::Field>{
        clog::Str("User", req.ctx.user ? req.ctx.user->Login : std::string()),
        clog::Str("Method", req.method), clog::Str("URI", req.URL()),
        clog::Str("IP", req.remote_addr), clog::Str("UserAgent", req.UserAgent())};
  });
  std::string_view path = req.path;
  path = path.substr(0, path.find('?'));
  serveSubPath(kCustomerSubPaths, path, log, env, req, reply);
}

void getCustomerDetails(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const std::string portal = req.Query("portal");
  if (portal.empty() || !portalExists(env, req, portal)) {
    log.Error("invalid or no portal given", {clog::Str("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid or no portal given");
    return;
  }
  if (!allowPortal(req, reply, portal)) return;
  const std::string account = req.Query("account");
  if (account.empty()) {
    log.Error("no account number given", {clog::Str("account", account)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "no account number given");
    return;
  }
  auto c = customer::GetCustomer(req.ctx, *env.db, portal, account);
  if (!c) {
    log.Error("failed to get customer account information", {clog::Err(c.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed,
                     "failed looking up customer account information");
    return;
  }
  answer(log, req, reply, 200,
         http::Response{http::kCodeOK, "", [&c](core::JsonWriter& w) { c->WriteJson(w); }});
}

void customerUnitDetails(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const std::vector<std::string> portals = req.QueryAll("portal");
  if (portals.size() != 1) {
    log.Error("no portal given");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "no portal given");
    return;
  }
  const std::string& portal = portals.front();
  if (!portalExists(env, req, portal)) {
    log.Error("invalid portal given", {clog::Str("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return;
  }
  const database::SystemUser& caller = callerOf(req);
  // Another portal than the caller's is refused as a missing permission is on this route.
  access_rules::StoreFacts facts(*env.db);
  if (auto allowed = access_rules::ViewCustomerUnits(facts, caller, portal); !allowed) {
    log.Error("attempt to use /customers/units by unauthorized user",
              {clog::Raw("offender", caller.LogObject())});
    writeRefusal(req, reply, allowed);
    return;
  }
  const std::vector<std::string> accounts = req.QueryAll("account");
  if (accounts.size() != 1) {
    log.Error("no account number given");
    http::WriteError(req, reply, 400, http::kCodeBadParam,
                     "no account number given to fetch unit wallet detals of");
    return;
  }
  uint64_t limit = kDefaultUnitRows;
  if (const std::vector<std::string> limits = req.QueryAll("limit"); limits.size() == 1) {
    auto parsed = core::ParseUint(limits.front(), 64);
    if (!parsed) {
      log.Error("invalid row limit given", {clog::Str("limit", limits.front())});
      http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid row limit given");
      return;
    }
    limit = *parsed;
  }
  auto list = customer::GetUnitsTransTable(req.ctx, *env.db, portal, accounts.front(), limit);
  if (!list) {
    log.Error("error while handling customer unit details request", {clog::Err(list.error())});
    http::writeResponse(
        req, reply, 400,
        http::Response{http::kCodeFailed, "Error while handling request, " + list.error().message(),
                       [](core::JsonWriter& w) { w.Null(); }});
    return;
  }
  answer(log, req, reply, 200, http::Response{http::kCodeOK, "", [&list](core::JsonWriter& w) {
                                                database::WriteUnitWalletTransList(w, *list);
                                              }});
}

void updatePIN(const Env& env, http::Request& req, http::Reply& reply) {
  changeCustomerField(env, req, reply, "main.pin", "pin", customer::UpdateCustomerPin,
                      "failed to update the customer's PIN");
}

void updateEmail(const Env& env, http::Request& req, http::Reply& reply) {
  changeCustomerField(env, req, reply, "main.email", "email", customer::UpdateCustomerEmail,
                      "failed to update the customer's email address");
}

}  // namespace handlers
