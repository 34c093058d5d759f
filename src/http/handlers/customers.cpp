/*
 * Serves the customer resource: balance, arrears and unit wallet views, PIN and e-mail changes,
 * and a wallet reconciliation. customersHandler cuts the query off the path and finds the handler
 * in kCustomerSubPaths. The views settle the portal and the caller's right to it first, then the
 * other parameters, and query last; viewPortal does that first step for the balance views.
 * changeCustomerField holds the whole course of both changes. The long account lists are streamed
 * while they are read, other results are fetched first and then written through answer(), and the
 * reconciliation is handed to the executor.
 */
#include "http/handlers/customers.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrears/arrears.h"
#include "core/column_text.h"
#include "core/executor.h"
#include "core/json_in.h"
#include "core/strconv.h"
#include "core/time.h"
#include "customer/customer.h"
#include "customer/reconcile.h"
#include "database/customers.h"
#include "database/meters.h"
#include "database/portals.h"
#include "database/systemusers.h"
#include "db/db.h"
#include "http/handlers/helpers.h"
#include "http/handlers/portal_access.h"
#include "http/request_log.h"
#include "wallet/balance.h"

namespace handlers {
namespace {

// The sub-paths of "/customers/". A view served here is added with one line.
constexpr SubPath kCustomerSubPaths[] = {
    {"/customers/get-customer", "GET", getCustomerDetails},
    {"/customers/units", "GET", customerUnitDetails},
    {"/customers/set-customer-pin", "POST", updatePIN},
    {"/customers/set-customer-email", "POST", updateEmail},
    {"/customers/get-accounts-with-positive-wallets", "GET", customersWithPositiveCurrencyWall},
    {"/customers/wallet/get-value", "GET", customersGetWalletValue},
    {"/customers/wallet/get-values", "GET", customersGetWalletValues},
    {"/customers/arrears/all-owed-arrears", "GET", customersArrearsHandler},
    {"/customers/arrears/get-arrears/by-type", "GET", customersGetArrearsByType},
    {"/customers/arrears/get-arrears/for-customer", "GET", customersGetArrearsForCust},
    {"/customers/reconcile-unit-wallet", "POST", unitWalletReconcile},
};

// The refusal text in customersGetWalletValues spells out the number 200, so the two have to
// change together.
constexpr size_t kMaxWalletAccounts = 200;

// Used by customerUnitDetails unless the request has exactly one "limit" value.
constexpr uint64_t kDefaultUnitRows = 30;

// The body of the PIN and e-mail changes: portal, account and the new value.
struct ChangeBody {
  std::string Portal;
  std::string Account;
  // Read from the key the caller names, "pin" or "email".
  std::string Value;
};

using Change = core::Status (*)(const core::Context&, db::Database&, std::string_view,
                                std::string_view, std::string_view);

// The PIN and e-mail changes differ only in the JSON key, the function that stores the value and
// the failure text, which come in as arguments. The portal is part of the body, so the access
// check can't come before decoding, but it must stay ahead of the change.
void changeCustomerField(const Env& env, http::Request& req, http::Reply& reply,
                         std::string_view type_name, std::string_view value_key, Change change,
                         std::string_view fail_text) {
  const auto& log = getLogger(env, req);
  ChangeBody body;
  auto decoded =
      core::DecodeJson(req.body, core::JsonStyle::kStream, type_name, [&](core::JsonObject& o) {
        o.Field("portal", body.Portal);
        // The account is not checked here: whatever the body holds goes to the change function,
        // whose error becomes a 400.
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
    // fail_text serves twice, as the log line and as the start of the answer: "failed to update
    // the customer's PIN, err: " and then the cause.
    log.Error(fail_text, {clog::Err(st.error())});
    std::string msg(fail_text);
    msg += ", err: ";
    msg += st.error().message();
    http::WriteError(req, reply, 400, http::kCodeFailed, msg);
    return;
  }
  http::writeResponse(req, reply, 200, http::Response{});
}

// The first step of the balance views: a valid portal that the caller may use.
bool viewPortal(const Env& env, http::Request& req, http::Reply& reply, std::string& portal) {
  const auto& log = getLogger(env, req);
  // Set before the checks, so after a false return it still holds the raw query text. Callers may
  // use it only after true; after false they return at once and write nothing more.
  portal = req.Query("portal");
  if (const PortalCheck known = portalKnown(env, portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return false;
  }
  // Asked only about a portal known to exist, so an unknown name gets the 400 above and not an
  // access refusal.
  return allowPortal(req, reply, portal);
}

// The optional end_date: the zero time when absent or empty.
bool endDate(const Env& env, http::Request& req, http::Reply& reply, core::TimePoint& end) {
  const std::string text = req.Query("end_date");
  // Set first, so that end has a defined value on each way out, the failing one included.
  end = core::kZeroTime;
  if (text.empty()) return true;
  // A text that does not parse ends the request. Since end is still the zero time then, callers
  // must stop on false and not go on as if no date had been given.
  auto t = core::ParseRFC3339(text);
  if (!t) {
    getLogger(env, req).Error(t.error().message(),
                              {clog::StrCut("end_date", text), clog::Err(t.error())});
    http::WriteError(req, reply, 400, http::kCodeBadParam,
                     "invalid 'end_date' of " + text + " given");
    return false;
  }
  end = *t;
  return true;
}

// Keeps empty parts, so the result has one element more than there are bars: "a||b" gives "a", "",
// "b", and an empty text gives one empty string.
std::vector<std::string> SplitBars(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    const size_t bar = text.find('|', from);
    out.push_back(text.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  return out;
}

}  // namespace

void customersWithPositiveCurrencyWall(const Env& env, http::Request& req, http::Reply& reply) {
  getLogger(env, req);
  std::string portal;
  if (!viewPortal(env, req, reply, portal)) return;
  // The list goes out while it is read; the failure answer is made first.
  http::Reply failed;
  // Written into a spare reply, not the caller's. It is complete before the list is started and is
  // moved into the streaming call, so the failure answer, with an empty wallet::Data as its data,
  // needs no further work there.
  http::writeResponse(
      req, failed, 400,
      http::Response{http::kCodeFailed,
                     "failed to fetch list of accounts with positive currency wallet",
                     [](core::JsonWriter& w) { wallet::Data{}.WriteJson(w); }});
  streamPositiveWallets(env, req, reply, portal,
                        "failed to fetch list of accounts with positive currency wallet",
                        std::move(failed));
}

// Streams one summary per account inside {"customers_summery": [..]}. The opening writer leaves an
// object and an array open and the closing writer ends them in reverse order, so the two have to
// be changed as a pair.
void customersArrearsHandler(const Env& env, http::Request& req, http::Reply& reply) {
  getLogger(env, req);
  std::string portal;
  if (!viewPortal(env, req, reply, portal)) return;
  // The accounts go out while they are read.
  streamList(
      req, reply,
      ListForm{[](core::JsonWriter& w) { w.BeginObject().Key("customers_summery").BeginArray(); },
               [](core::JsonWriter& w) { w.EndArray().EndObject(); },
               [](core::JsonWriter& w) { w.BeginObject().EndObject(); }},
      [ctx = req.ctx, db = env.db, portal](const PutItem& put) {
        // ctx, db and portal are captured by value, so the reading depends on no local of the
        // handler.
        return arrears::ListAccountsWithArrearsEach(
            ctx, *db, portal, [&put](const arrears::CustomersWithArrearsSummery& s) {
              // The writer only borrows s, so put has to run it before returning. The result of
              // put goes back to the code that reads the accounts.
              return put([&s](core::JsonWriter& w) { s.WriteJson(w); });
            });
      },
      400,
      [ctx = req.ctx](const core::Error& err) {
        // The logger is taken from the copied context, as the callback doesn't hold the handler's
        // own log reference.
        clog::From(ctx).Error("failed to fetch list of accounts with outstanding arrears balances",
                              {clog::Err(err)});
        return http::Response{http::kCodeFailed,
                              "Failed to fetch list of accounts with outstanding arrears balances",
                              nullptr};
      });
}

// Streams an object keyed by account, each member an array of that account's arrears for one
// ledger code. The parameters are checked before streamList is called, so a bad request gets an
// ordinary error answer.
void customersGetArrearsByType(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  std::string portal;
  if (!viewPortal(env, req, reply, portal)) return;
  const std::string coa = req.Query("arrears_coa");
  if (coa.empty()) {
    log.Error("no arrears COA provided in the request");
    http::WriteError(req, reply, 400, http::kCodeBadParam,
                     "arrears_coa is a required parameter and can not be blank");
    return;
  }
  const bool details = core::IsTrueFlag(req.Query("details"));
  // The accounts go out while their rows are read, one account at a time.
  streamList(
      req, reply,
      ListForm{[](core::JsonWriter& w) { w.BeginObject().Key("customers").BeginObject(); },
               [](core::JsonWriter& w) { w.EndObject().EndObject(); },
               [](core::JsonWriter& w) { w.BeginObject().EndObject(); }},
      [ctx = req.ctx, db = env.db, portal, coa, details](const PutItem& put) {
        return arrears::CustomerArrearsByTypeEach(
            ctx, *db, portal, coa, details,
            [&put](const std::string& account,
                   const std::vector<arrears::customersWithArrears>& list) {
              // One call writes one whole member, such as "A1": [..]. The rows of an account
              // therefore have to arrive together: a second call for the same account would repeat
              // its key in the object.
              return put([&](core::JsonWriter& w) {
                w.Key(account).BeginArray();
                for (const auto& c : list) c.WriteJson(w);
                w.EndArray();
              });
            });
      },
      400,
      [ctx = req.ctx, coa](const core::Error& err) {
        // Unlike the list of all owed arrears, this failure passes the cause on to the caller as
        // well as to the log.
        clog::From(ctx).Error("failed to fetch list of arrears for given COA",
                              {clog::StrCut("COA", coa), clog::Err(err)});
        return http::Response{http::kCodeFailed,
                              "Failed to fetch list of arrears for given COA, " + err.message(),
                              nullptr};
      });
}

void customersGetArrearsForCust(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  std::string portal;
  if (!viewPortal(env, req, reply, portal)) return;
  const std::string account = req.Query("account");
  if (account.empty()) {
    log.Error("no vantu customer account provided in the request");
    http::WriteError(req, reply, 400, http::kCodeBadParam,
                     "account is a required parameter and can not be blank");
    return;
  }
  // One account's arrears are fetched whole before anything is written, so a failure here can
  // still be answered with its own status.
  auto data = arrears::GetAllArrearsForCust(req.ctx, *env.db, portal, account,
                                            core::IsTrueFlag(req.Query("details")));
  if (!data) {
    log.Error("failed to fetch list of arrears for given customer account",
              {clog::StrCut("account", account), clog::Err(data.error())});
    http::WriteError(
        req, reply, 400, http::kCodeFailed,
        "Failed to fetch list of arrears for given customer account, " + data.error().message());
    return;
  }
  // The writer refers to the local data, so it has to run before this function returns.
  answer(log, req, reply, 200,
         http::Response{http::kCodeOK, "", [&data](core::JsonWriter& w) { data->WriteJson(w); }});
}

// Gives one customer's wallet balance. For callers bound to a portal, the meter named by
// "serialnumber" is checked before the balance is read, because the right to the portal alone says
// nothing about whose meter was named.
void customersGetWalletValue(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  std::string portal;
  if (!viewPortal(env, req, reply, portal)) return;
  core::TimePoint end;
  if (!endDate(env, req, reply, end)) return;
  const std::string serial = req.Query("serialnumber");
  // The meter is looked for among the portal's own meters first, by its
  // serial number and then by its device ID (for the system caller too);
  // a caller other than the built-in "system" login sees only meters of its
  // own portal.
  const access_rules::Scope scope = access_rules::ScopeOf(callerOf(req));
  if (scope.portal) {
    // The same text is passed as serial number and as device ID, so the parameter may hold either.
    auto m = database::GetMeter(*env.db, serial, serial, portal);
    // Finding no meter is not a failure at this point: the request goes on and GetWalletBal
    // decides what to make of the serial. Any other error stops it with 500.
    if (!m && !m.error().Is(core::ErrorKind::kNoRows)) {
      // A meter whose portal could not be read is not let through.
      log.Error("failed checking the meter's portal",
                {clog::StrCut("serial_number", serial), clog::Err(m.error())});
      http::WriteError(req, reply, 500, http::kCodeFailed,
                       "failed to fetch customer's current wallet balance");
      return;
    }
    // Three conditions have to meet for a refusal: a meter was found, it is a real row (Uniq not
    // 0), and its portal differs from the one asked for. Without the Uniq test, a result that
    // stands for no row would be refused as if another portal owned it.
    if (m && m->Uniq != 0 && m->Portal != portal) {  // "unassigned" names no row
      log.Error("meter of another portal given",
                {clog::StrCut("serial_number", serial), clog::StrCut("portal", portal)});
      writeNotAuthorized(req, reply);
      return;
    }
  }
  // Has to stay below the meter check, which is what keeps another portal's meter out of this
  // query.
  auto bal = wallet::GetWalletBal(req.ctx, *env.db, portal, req.Query("account"), serial, end);
  if (!bal) {
    log.Error("failed to fetch customer's current wallet balance", {clog::Err(bal.error())});
    // The failure carries a default-made Balance as its data, so a client finds the same fields
    // there as on success.
    http::writeResponse(
        req, reply, 400,
        http::Response{
            http::kCodeFailed,
            "failed to fetch customer's current wallet balance, " + bal.error().message(),
            [](core::JsonWriter& w) { wallet::Balance{}.WriteJson(w); }});
    return;
  }
  answer(log, req, reply, 200,
         http::Response{http::kCodeOK, "", [&bal](core::JsonWriter& w) { bal->WriteJson(w); }});
}

// The bulk form of the balance view: accounts come in one "account" parameter, parted by bars.
// They are checked one by one but fetched together, so the answer is either the whole list or an
// error.
void customersGetWalletValues(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  std::string portal;
  if (!viewPortal(env, req, reply, portal)) return;
  // An absent or empty parameter still gives one element, the empty name, so the list is never
  // empty from here on.
  std::vector<std::string> accounts = SplitBars(req.Query("account"));
  // 200 names pass and 201 are refused. Empty names between bars count too. Testing the count
  // first keeps the check of each name below from running over an overlong list.
  if (accounts.size() > kMaxWalletAccounts) {
    log.Error("too many accounts given to process",
              {clog::Int("count_of_accounts", static_cast<int64_t>(accounts.size()))});
    http::WriteError(
        req, reply, 400, http::kCodeBadParam,
        "too many accounts given, this endpoint is limited to 200 accounts per request");
    return;
  }
  // The names go to the database together: one it cannot read (not UTF-8)
  // would fail them all there, as if the database had.
  for (const std::string& account : accounts) {
    // The first bad name ends the request, and the other accounts are not answered either.
    if (auto st = core::CheckColumnText("account", account, database::kAccountChars); !st) {
      log.Error("invalid account given", {clog::StrCut("account", account), clog::Err(st.error())});
      http::WriteError(req, reply, 400, http::kCodeBadParam,
                       "invalid 'account' given, " + st.error().message());
      return;
    }
  }
  core::TimePoint end;
  if (!endDate(env, req, reply, end)) return;
  // The names are moved into the call, so accounts must not be read after this line.
  auto list = wallet::GetBulkWalletBalances(req.ctx, *env.db, portal, std::move(accounts), end);
  if (!list) {
    log.Error("failed to fetch wallet balances for requested customers", {clog::Err(list.error())});
    // On failure the data is null and not an empty list, which keeps an error apart from a request
    // that found nothing.
    http::writeResponse(req, reply, 400,
                        http::Response{http::kCodeFailed,
                                       "failed to fetch wallet balances for requested customers, " +
                                           list.error().message(),
                                       [](core::JsonWriter& w) { w.Null(); }});
    return;
  }
  answer(log, req, reply, 200, http::Response{http::kCodeOK, "", [&list](core::JsonWriter& w) {
                                                wallet::WriteBalances(w, *list);
                                              }});
}

void unitWalletReconcile(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  customer::UnitBalances list;
  // The whole list is decoded before any entry is used, so a malformed entry near the end stops
  // the ones before it as well.
  auto decoded = core::DecodeJsonList<customer::UnitBalance>(
      req.body, core::JsonStyle::kStream, "customer.UnitBalance", list,
      [](core::JsonObject& o, customer::UnitBalance& b) {
        o.Field("portal", b.Portal);
        o.Field("account", b.Account);
        o.Field("serial_number", b.SerialNumber);
        o.Field("balance", b.Balance);
        o.Field("units", b.Units);
      });
  if (!decoded) {
    log.Error("failed to read JSON body", {clog::Err(decoded.error())});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "failed to read JSON body");
    return;
  }
  // An entry naming another portal than the caller's is refused before
  // anything runs; entries without a portal are checked against their meter.
  for (const auto& b : list) {
    // allowPortal is left to write the refusal. The loop finishes before the job is built, so one
    // foreign portal in the list means that no entry is reconciled.
    if (!b.Portal.empty() && !allowPortal(req, reply, b.Portal)) return;
  }
  core::Executor* ex = req.ctx.Rt().executor;
  // The job may run on after this request has ended, so it holds its own copies of ctx and db and
  // takes over the list; list must not be read below. The stop token is passed through to let
  // ReconcileBalance break off early.
  auto job = [ctx = req.ctx, db = env.db, list = std::move(list)](std::stop_token stop) {
    customer::ReconcileBalance(ctx, *db, list, stop);
    return core::Status{};
  };
  if (!ex || !ex->Run("unit wallet reconciliation", std::move(job))) {
    log.Error("failed to start the unit wallet reconciliation");
  }
  // The reply does not wait for the job, so it holds no outcome for single entries.
  http::writeResponse(req, reply, 200, http::Response{http::kCodeOK, "", nullptr});
}

void customersHandler(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  // One message for every request of the resource: the request's own values
  // are fields, so the sampler counts the lines together.
  log.LogLazy(clog::Level::kInfo, "handling request for /customers/", [&req] {
    // The context may have no user, in which case the line is logged with an empty name.
    return http::RequestFields(
        req, {clog::StrCut("User", req.ctx.user ? req.ctx.user->Login : std::string())},
        {.method = "Method"});
  });
  // The sub-paths in the table have no query, so it is cut off before the look-up; without a '?'
  // the whole path is kept. The view points into req.path, which has to stay unchanged while
  // serveSubPath runs.
  std::string_view path = req.path;
  path = path.substr(0, path.find('?'));
  serveSubPath(kCustomerSubPaths, path, log, env, req, reply);
}

void getCustomerDetails(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const std::string portal = req.Query("portal");
  if (const PortalCheck known = portalExists(env, req, portal); !known) {
    known.LogRefusal(log, "invalid or no portal given", {clog::StrCut("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid or no portal given");
    return;
  }
  // Comes before the account is read, so a caller without a right to the portal learns nothing
  // about its accounts.
  if (!allowPortal(req, reply, portal)) return;
  const std::string account = req.Query("account");
  if (account.empty()) {
    log.Error("no account number given", {clog::StrCut("account", account)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "no account number given");
    return;
  }
  auto c = customer::GetCustomer(req.ctx, *env.db, portal, account);
  if (!c) {
    log.Error("failed to get customer account information", {clog::Err(c.error())});
    // The cause stays in the log; the caller gets a fixed text, whether the account is unknown or
    // the look-up itself failed.
    http::WriteError(req, reply, 400, http::kCodeFailed,
                     "failed looking up customer account information");
    return;
  }
  answer(log, req, reply, 200,
         http::Response{http::kCodeOK, "", [&c](core::JsonWriter& w) { c->WriteJson(w); }});
}

// Lists a customer's unit wallet transactions, up to a row limit. This view does not use
// viewPortal: its access rule weighs the caller and the portal in one step and has its own form of
// refusal.
void customerUnitDetails(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const std::vector<std::string> portals = req.QueryAll("portal");
  // Exactly one value is required. "portal=a&portal=b" is refused like a missing portal, so there
  // is no doubt about which value the checks below apply to.
  if (portals.size() != 1) {
    log.Error("no portal given");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "no portal given");
    return;
  }
  const std::string& portal = portals.front();
  if (const PortalCheck known = portalExists(env, req, portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return;
  }
  const database::SystemUser& caller = callerOf(req);
  // Another portal than the caller's is refused as a missing permission is on this route.
  access_rules::StoreFacts facts(*env.db);
  // The refusal itself is kept in allowed and passed to writeRefusal, which builds the answer from
  // it.
  if (auto allowed = access_rules::ViewCustomerUnits(facts, caller, portal); !allowed) {
    log.Error("attempt to use /customers/units by unauthorized user",
              {clog::Raw("offender", caller.LogObject())});
    writeRefusal(req, reply, allowed);
    return;
  }
  const std::vector<std::string> accounts = req.QueryAll("account");
  // As with the portal, a repeated account is refused. A single empty one passes this test and
  // goes on to the query.
  if (accounts.size() != 1) {
    log.Error("no account number given");
    http::WriteError(req, reply, 400, http::kCodeBadParam,
                     "no account number given to fetch unit wallet detals of");
    return;
  }
  uint64_t limit = kDefaultUnitRows;
  // No limit, or more than one, leaves the default of 30 in place without an error. A single value
  // has to parse as an unsigned 64-bit number, so "limit=-5" ends in a 400.
  if (const std::vector<std::string> limits = req.QueryAll("limit"); limits.size() == 1) {
    auto parsed = core::ParseUint(limits.front(), 64);
    if (!parsed) {
      log.Error("invalid row limit given", {clog::StrCut("limit", limits.front())});
      http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid row limit given");
      return;
    }
    limit = *parsed;
  }
  auto list = customer::GetUnitsTransTable(req.ctx, *env.db, portal, accounts.front(), limit);
  if (!list) {
    log.Error("error while handling customer unit details request", {clog::Err(list.error())});
    // As in the bulk balance view, a failure gives null as data where success gives a list.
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

// Expects a body with "portal", "account" and "pin"; the checks, the order of steps and the
// answers are those of changeCustomerField.
void updatePIN(const Env& env, http::Request& req, http::Reply& reply) {
  changeCustomerField(env, req, reply, "main.pin", "pin", customer::UpdateCustomerPin,
                      "failed to update the customer's PIN");
}

// The same course as updatePIN, with the new value under "email".
void updateEmail(const Env& env, http::Request& req, http::Reply& reply) {
  changeCustomerField(env, req, reply, "main.email", "email", customer::UpdateCustomerEmail,
                      "failed to update the customer's email address");
}

}  // namespace handlers
