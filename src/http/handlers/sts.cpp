/*
 * Turns an HTTP request into one order for an STS token, or looks up the last token of a meter. A
 * command request passes a fixed row of stages: method, command word from the URL, JSON body,
 * portal, serial number, command table, required parameters, portal of the meter, and then the
 * token request itself. The first stage that refuses ends the handler, so nothing is ordered
 * before the checks have passed. What differs between commands is data in a table, not branches.
 * Both handlers share the check that ties a meter to a portal, and they skip it for a caller whose
 * scope names no portal.
 */
#include "http/handlers/sts.h"

#include <string>
#include <vector>

#include "core/json_in.h"
#include "core/json_writer.h"
#include "database/meters.h"
#include "db/db.h"
#include "http/handlers/portal_access.h"
#include "http/request_log.h"
#include "meter/last_token.h"
#include "sts/sts.h"
#include "systemusers/user.h"

namespace handlers {
namespace {

// A parameter that a command needs: missing(req) true refuses the request
// with the answer text (the log line has its own wording).
struct Required {
  // A plain function pointer, so only lambdas without captures fit; this is what lets the
  // requirements be constexpr.
  bool (*missing)(const sts::TokenReq&);
  std::string_view answer;
  std::string_view log;
};

// Zero counts as not given, so an explicit "units": 0 is refused as well.
constexpr Required kUnits{[](const sts::TokenReq& r) { return r.Units == 0; },
                          "no unit value given", "no unit value given"};
// Checked in this order, and the first one missing is the answer: a body with sgc and ti but with
// krn 0 and ken 0 hears about KRN only. As zero means missing, a key change to the value 0 cannot
// be asked for in the four numeric fields.
constexpr Required kKeyChange[] = {
    {[](const sts::TokenReq& r) { return r.SGC.empty(); }, "no new SGC given", "no new SGC given"},
    {[](const sts::TokenReq& r) { return r.TI.empty(); }, "no new TI given", "no new TI given"},
    {[](const sts::TokenReq& r) { return r.KRN == 0; }, "no new KRN given", "no new KRN given"},
    {[](const sts::TokenReq& r) { return r.KEN == 0; }, "no new KEN geven", "no new KEN given"},
    {[](const sts::TokenReq& r) { return r.KeyType == 0; }, "no new KeyType geven",
     "no new KeyType given"},
    {[](const sts::TokenReq& r) { return r.BaseDate == 0; }, "no new BaseDate given",
     "no new BaseDate given"},
};

// One path word: the command it runs, what it needs, its failure message.
struct Command {
  std::string_view word;  // compared exactly, case included
  // What goes into TokenReq::Command; it may differ from the path word.
  std::string_view cmd;
  // A view without ownership: the array behind it has to live as long as the table, as the
  // namespace constants above do.
  std::span<const Required> required;
  std::string_view failure;  // "%s": the serial number
};

// Four rows translate the word: "addcredit" runs "vend", "freeissue" runs "issue", "clearcredit"
// runs "clear" and "tamperreset" runs "tamper". {&kUnits, 1} makes a span over the single
// constant, and {} asks for nothing beyond the portal and serial number that the handler demands
// of each command.
const Command kCommands[] = {
    {"upgrade", "upgrade", {}, "failed generating STS4 -> STS6 upgrade token for meter %s"},
    {"maxpower", "maxpower", {&kUnits, 1}, "failed generating max power token for meter %s"},
    {"keychange", "keychange", kKeyChange, "failed generating key change tokens for meter %s"},
    {"testmeter",
     "testmeter",
     {},
     "failed generating meter test/display control token for meter %s"},
    {"toprepaid", "toprepaid", {}, "failed generating toprepaid token for meter %s"},
    {"addcredit", "vend", {&kUnits, 1}, "failed generating credit issue token for meter %s"},
    {"freeissue", "issue", {&kUnits, 1}, "failed generating credit issue token for meter %s"},
    {"phaseunbal", "phaseunbal", {}, "failed generating phase unbalance token for meter %s"},
    {"topostpaid", "topostpaid", {}, "failed generating topostpaid token for meter %s"},
    {"clearcredit", "clear", {}, "failed generating clear credit token for meter %s"},
    {"tamperreset", "tamper", {}, "failed generating tamper reset token for meter %s"},
};

// Gives a pointer into the static table, so it stays valid after the call; nullptr means an
// unknown word, and the empty word of "/sts/" is one.
const Command* FindCommand(std::string_view word) {
  for (const auto& c : kCommands) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

// Puts value in place of the first "%s". The inserted text is not searched again, so a serial
// number that itself holds "%s" is copied as it is; a format without the marker comes back
// unchanged.
std::string Fill(std::string_view format, std::string_view value) {
  std::string out(format);
  if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// The path elements of the request URL up to its first "?".
std::vector<std::string_view> Elements(std::string_view url) {
  // Without a "?" find gives npos, and substr then keeps the whole text.
  url = url.substr(0, url.find('?'));
  std::vector<std::string_view> parts;
  // Empty elements are kept, which the fixed index in stsCommandHandler relies on:
  // "/sts/upgrade?x=1" gives "", "sts" and "upgrade". The views point into the caller's text and
  // must not outlive it.
  for (;;) {
    const auto slash = url.find('/');
    parts.push_back(url.substr(0, slash));
    if (slash == std::string_view::npos) break;
    url.remove_prefix(slash + 1);
  }
  return parts;
}

// The envelope of an answer for the log line: tokens hidden.
std::string LoggedEnvelope(int16_t code, std::string_view message, const sts::Data* data) {
  // Builds the envelope with the log form of the data. Without data the Data callback stays unset.
  http::Response env{code, std::string(message), {}};
  if (data) env.Data = [data](core::JsonWriter& w) { data->WriteLogJson(w); };
  std::string out;
  // "null" is valid JSON, which suits the raw log field that this text goes into.
  if (!http::EncodeEnvelope(env, out)) return "null";
  return out;
}

// Tenant isolation of the meter named: a meter the registry does not hold
// is no other portal's; one of another portal is refused as for a missing
// permission. A lookup that fails decides nothing: the request is refused
// as the database's (the route's guard answers it 503 with Retry-After).
bool MeterInPortal(http::Request& req, http::Reply& reply, db::Database& h,
                   const std::string& serial, const std::string& portal) {
  auto links = database::GetAccountLocIDFromMeter(h, serial);
  if (!links && !links.error().Is(core::ErrorKind::kNoRows)) {
    clog::From(req.ctx).Error("failed checking the portal of the meter",
                              {clog::StrCut("serial_number", serial), clog::Err(links.error())});
    http::WriteError(req, reply, 500, http::kCodeFailed, "failed checking the meter given");
    return false;
  }
  // Here links is empty only when the registry has no row for the meter, and that case passes. A
  // meter held by portal "a" is refused when the request is for "b".
  if (links && links->Portal != portal) {
    writeNotAuthorized(req, reply);
    return false;
  }
  return true;
}

}  // namespace

void stsCommandHandler(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  // The same text under both prefixes, with the fields of the AMI route's line.
  log.LogLazy(clog::Level::kInfo, "handling request for /sts/", [&req] {
    return http::RequestFields(req, {clog::Str("User", callerOf(req).Login)}, {.method = "Method"});
  });
  // Comes after the log line, so a request with a wrong method leaves its trace too.
  if (!http::checkRequestMethod(req, reply, "POST")) return;

  // The command word is the element after "sts" of the route's prefix.
  const auto parts = Elements(req.URL());
  // The leading slash makes element 0 empty: "/sts/upgrade" has its word at index 2,
  // "/meters/coms/sts/upgrade" at index 4.
  const size_t at = req.path.starts_with("/meters/coms/sts/") ? 4 : 2;
  // "/sts" splits into two elements and stops here; "/sts/" has an empty third one and is refused
  // further down as an unknown command.
  if (parts.size() <= at) {
    log.Error("no command given");
    http::WriteError(req, reply, 400, http::kCodeBadBody, "no command given");
    return;
  }
  const std::string word(parts[at]);

  sts::TokenReq body;
  auto decoded = core::DecodeJson(req.body, core::JsonStyle::kStream, "sts.TokenReq",
                                  [&](core::JsonObject& o) {
                                    o.Field("portal", body.Portal);
                                    o.Field("command", body.Command, "sts.STScmd");
                                    o.Field("serial_number", body.SerialNumber);
                                    o.Field("units", body.Units);
                                    o.Field("key_type", body.KeyType, "int");
                                    o.Field("sgc", body.SGC);
                                    o.Field("ti", body.TI);
                                    o.Field("krn", body.KRN, "int");
                                    o.Field("ken", body.KEN, "int");
                                    o.Field("base_date", body.BaseDate, "int");
                                  });
  if (!decoded) {
    log.Error("failed to read JSON from request body", {clog::Err(decoded.error())});
    http::WriteError(req, reply, 400, http::kCodeBadBody, "failed to read JSON from request body");
    return;
  }
  // The guard avoids building the log object when debug lines are off.
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("JSON body", {clog::Raw("body", body.LogObject())});
  }
  if (const PortalCheck known = portalExists(env, req, body.Portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", body.Portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return;
  }
  if (!allowPortal(req, reply, body.Portal)) return;
  if (body.SerialNumber.empty()) {
    log.Error("no meter given");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "no meter serialnumber given");
    return;
  }
  // Looked up after the portal checks, so a caller without a right to the portal gets that refusal
  // even when the command word is wrong as well.
  const Command* cmd = FindCommand(word);
  if (cmd == nullptr) {
    const std::string msg = "invalid STS command " + word;
    log.LogLazy(clog::Level::kInfo, "writing response", [&msg] {
      return std::vector<clog::Field>{
          clog::Raw("response", LoggedEnvelope(http::kCodeFailed, msg, nullptr))};
    });
    http::WriteError(req, reply, 400, http::kCodeFailed, msg);
    return;
  }
  // The path decides what runs: a "command" in the body is overwritten, so "/sts/addcredit" orders
  // "vend" whatever the JSON said.
  body.Command = std::string(cmd->cmd);
  for (const Required& r : cmd->required) {
    if (r.missing(body)) {
      log.Error(r.log);
      http::WriteError(req, reply, 400, http::kCodeBadParam, r.answer);
      return;
    }
  }
  // A caller other than the built-in "system" login obtains tokens only for
  // meters of its own portal.
  if (const auto scope = access_rules::ScopeOf(callerOf(req)); scope.portal) {
    // body.Portal has passed allowPortal above, so a match ties the meter to a portal the caller
    // may use.
    if (!MeterInPortal(req, reply, *env.db, body.SerialNumber, body.Portal)) return;
  }

  // Declared outside the call because the failure answer below writes it as well, with whatever
  // NewRequest left in it.
  sts::Data data;
  auto done = sts::NewRequest(req.ctx, *env.db, callerOf(req).Login, body, data);
  if (!done) {
    log.Error(cmd->failure, {clog::Err(done.error())});
    http::writeResponse(req, reply, 400,
                        http::Response{http::kCodeFailed, Fill(cmd->failure, body.SerialNumber),
                                       [&data](core::JsonWriter& w) { data.WriteJson(w); }});
    return;
  }
  // One record, two forms: the log gets it with the tokens hidden, the client gets it in full.
  log.LogLazy(clog::Level::kInfo, "writing response", [&data] {
    return std::vector<clog::Field>{
        clog::Raw("response", LoggedEnvelope(http::kCodeOK, "", &data))};
  });
  http::WriteData(req, reply, 200, [&data](core::JsonWriter& w) { data.WriteJson(w); });
}

void getLastSTSToken(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const std::string serial = req.Query("serialnumber");
  if (serial.empty()) {
    log.Error("no meter serial number given");
    http::WriteError(req, reply, 400, http::kCodeBadBody, "no meter given");
    return;
  }
  // A caller other than the built-in "system" login sees only meters of its own portal.
  if (const auto scope = access_rules::ScopeOf(callerOf(req)); scope.portal) {
    // This request names no portal, so the meter is compared with the caller's own.
    if (!MeterInPortal(req, reply, *env.db, serial, *scope.portal)) return;
  }
  auto token = meter::GetLastToken(req.ctx, *env.db, serial);
  // A failure is a 500 here, while the command route answers its failures with 400; the error's
  // own message goes to the client.
  if (!token) {
    log.Error("failed to fetch last STS token for meter and account", {clog::Err(token.error())});
    http::WriteError(req, reply, 500, http::kCodeFailed, token.error().message());
    return;
  }
  http::WriteData(req, reply, 200, [&token](core::JsonWriter& w) { token->WriteJson(w); });
}

}  // namespace handlers
