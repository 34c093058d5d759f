/*
 * Verifies or activates prepaid cards for one portal and writes the result as JSON. A request
 * passes a fixed chain of checks: method, permission, mode in the path, query parameters, then the
 * caller's right to the portal. Each check answers and stops on failure, so the card functions run
 * only after the chain has passed. parseURLParams fills one CardOpts, which the chosen mode then
 * reads; activation adds a check on who may be recorded as the seller.
 */
#include "http/handlers/vantucards.h"

#include <string>
#include <vector>

#include "core/json_writer.h"
#include "core/quote.h"
#include "database/portals.h"
#include "database/systemusers.h"
#include "http/handlers/helpers.h"
#include "http/handlers/portal_access.h"
#include "vantucards/cards.h"

namespace handlers {
namespace {

constexpr std::string_view kPermActivate = "vcactivate";

// The options of one request.
struct CardOpts {
  std::string portal;
  std::string option;
  // Only checked for being present while parsing; whether the caller may use this login is settled
  // in the activate branch of the handler.
  std::string activatedBy;
  std::string soldTo;
  std::vector<int64_t> cards;
};

// Fills o in order and stops at the first failure, leaving the later fields empty, so o is usable
// only on success. The portal comes first because the soldto lookup searches within it. The
// handler answers each failure with the same 400 text, so the message returned here is for the
// log.
core::Status parseURLParams(const clog::Logger& log, db::Database& h, const http::Request& req,
                            std::string_view mode, CardOpts& o) {
  o.portal = req.Query("portal");
  auto known = database::PortalExists(h, o.portal);
  if (!known) return core::Fail(core::Wrap(known.error(), "failed checking the portal"));
  if (!*known) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "invalid portal name given: " + core::Quote(o.portal));
  }
  o.option = req.Query("option");
  if (o.option != "batch" && o.option != "range" && !o.option.empty()) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "invalid option given, only 'batch', 'range', or blank is supported, got " +
                          core::Quote(o.option) + " instead");
  }
  o.activatedBy = req.Query("login");
  // The test is against "verify" alone, so any other mode, a misspelt one included, is refused
  // here when login is empty, before the handler gets to judge the mode itself.
  if (o.activatedBy.empty() && mode != "verify") {
    return core::Fail(core::ErrorKind::kInvalid,
                      "login is required to activate cards, login: " + core::Quote(o.activatedBy));
  }
  o.soldTo = req.Query("soldto");
  if (!o.soldTo.empty()) {
    auto n = database::CheckValidSystemUser(h, o.portal, o.soldTo);
    // A failed lookup and a count of zero are refused alike, so a sale is not recorded for a buyer
    // that could not be confirmed.
    if (!n || *n == 0) {
      return core::Fail(core::ErrorKind::kInvalid, "no system user found with login " +
                                                       core::Quote(o.soldTo) + " for portal " +
                                                       core::Quote(o.portal) + " sale not valid");
    }
  }
  const auto values = req.QueryAll("card");
  // Counts the card parameters as they were sent. Values the conversion below rejects are only
  // logged, so success here does not promise that o.cards has an entry.
  if (values.empty()) {
    return core::Fail(core::ErrorKind::kInvalid, "vantu cards field cannot be left blank");
  }
  o.cards = vantucards::CardNumbers(values, [&log](const std::string& v) {
    log.Warn("ignoring invalid vantu card", {clog::StrCut("invalid card", v)});
  });
  return {};
}

}  // namespace

void vantuCardsHandler(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  LogHandling(log, req, "/vantucards");
  if (req.method != "GET") {
    log.Error("method not allowed", {clog::StrCut("got", req.method), clog::Str("want", "GET")});
    http::WritePlain(reply, 405, "Method " + req.method + " is not Allowed");
    return;
  }
  const auto& caller = callerOf(req);
  access_rules::StoreFacts facts(*env.db);
  // Tested before the path and the parameters are read, so a caller without the permission gets
  // the same refusal whatever mode or portal it asks for.
  if (!access_rules::Holds(facts, caller, kPermActivate)) {
    log.Error("user not authorized to verify/activate Vantu Cards",
              {clog::Str("portal", caller.Portal), clog::Str("login", caller.Login),
               clog::Str("perm", kPermActivate)});
    writeNotAuthorized(req, reply);
    return;
  }
  // The mode is the path element after the resource name.
  std::vector<std::string_view> parts;
  std::string_view path = req.path;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    // With no further slash the count passed is npos, which takes the rest of the path.
    // "/vantucards/verify" splits into "", "vantucards" and "verify", so the mode is parts[2];
    // "/vantucards" gives two parts and is refused below, while "/vantucards/" gives three with an
    // empty mode.
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() == 2) {
    log.Error("no mode given");
    http::WriteError(req, reply, 400, http::kCodeBadBody,
                     "no mode given, only 'veryfy', 'activate', and 'generate' are supported");
    return;
  }
  // A view into req.path, which therefore has to stay unchanged while mode is in use.
  const std::string_view mode = parts[2];
  CardOpts opts;
  if (auto st = parseURLParams(log, *env.db, req, mode, opts); !st) {
    log.Error("error while parsing URL parameters", {clog::Err(st.error())});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return;
  }
  if (!allowPortal(req, reply, opts.portal)) return;

  core::Result<vantucards::Data> data;
  if (mode == "verify") {
    data = vantucards::Verify(req.ctx, *env.db, opts.portal, opts.option, opts.cards);
  } else if (mode == "activate") {
    // The seller is the caller itself; "system" names an active user of the portal.
    if (access_rules::IsSystem(caller)) {
      // Parsing only made sure that the login is not empty, so the name "system" gives has to be
      // looked up here; other callers need no lookup because the name must equal their own login.
      auto n = database::CheckValidSystemUser(*env.db, opts.portal, opts.activatedBy);
      if (!n || *n == 0) {
        log.Error("error while parsing URL parameters",
                  {clog::Err("no active user " + opts.activatedBy + " to record as the seller")});
        http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
        return;
      }
    } else if (opts.activatedBy != caller.Login) {
      writeNotAuthorized(req, reply);
      return;
    }
    data = vantucards::Activate(req.ctx, *env.db, opts.portal, opts.option, opts.activatedBy,
                                opts.soldTo, opts.cards);
  } else if (mode == "generate") {
    data = vantucards::Data{};
  } else {
    log.Error("invalid mode given", {clog::StrCut("mode", mode)});
    http::WriteError(req, reply, 400, http::kCodeBadBody,
                     "invalid mode given, only 'verify', 'activate', and 'generate' are supported");
    return;
  }
  if (!data) {
    log.Error("error while activating Vantu Cards", {clog::Err(data.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed, "failed to activate vantucards");
    return;
  }
  // The logged answer shows the coupons' last 4 characters only.
  log.LogLazy(clog::Level::kInfo, "writing response", [&data] {
    return std::vector<clog::Field>{
        clog::Raw("response", R"({"error":0,"data":)" + data->LogObject() + "}")};
  });
  http::WriteData(req, reply, 200, [&data](core::JsonWriter& w) { data->WriteJson(w); });
}

}  // namespace handlers
