#include "http/handlers/ami_control.h"

#include <string>
#include <vector>

#include "connector/ami/commands.h"
#include "core/context.h"
#include "core/executor.h"
#include "core/json_in.h"
#include "database/ami.h"
#include "database/com.h"
#include "db/db.h"
#include "http/handlers/helpers.h"
#include "http/handlers/portal_access.h"
#include "http/request_log.h"
#include "meter/ami.h"
#include "meter/callback.h"
#include "meter/coms.h"
#include "meter/comtype.h"

namespace handlers {
namespace {

// The pieces of the request URL cut at its first "?" and split at every "/"
// (piece 0 is the empty text before the leading "/").
std::vector<std::string> PathPieces(std::string_view url) {
  url = url.substr(0, url.find('?'));
  std::vector<std::string> pieces;
  size_t pos = 0;
  for (;;) {
    size_t end = url.find('/', pos);
    if (end == std::string_view::npos) {
      pieces.emplace_back(url.substr(pos));
      return pieces;
    }
    pieces.emplace_back(url.substr(pos, end - pos));
    pos = end + 1;
  }
}

std::string Piece(const std::vector<std::string>& pieces, size_t i) {
  return i < pieces.size() ? pieces[i] : std::string();
}

// The serial-number list as the refusal names it: [a b c].
std::string Bracketed(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i];
  }
  return out + "]";
}

enum class Command { kRead, kConnect, kDisconnect, kGetState, kAddUnits, kSetUnits, kInvalid };

Command CommandOf(const std::string& cmd, const std::string& sub) {
  if (cmd == "read") return Command::kRead;
  if (cmd == "connect") return Command::kConnect;
  if (cmd == "disconnect") return Command::kDisconnect;
  if (cmd == "get-state") return Command::kGetState;
  if (cmd == "units" && sub == "add") return Command::kAddUnits;
  if (cmd == "units" && sub == "set") return Command::kSetUnits;
  return Command::kInvalid;
}

// Tenant isolation of the meters named: a caller other than the built-in
// one acts only on meters of its own portal. False (with the refusal
// written) when a serial number names a meter of another portal.
bool MetersInScope(const Env& env, http::Request& req, http::Reply& reply,
                   const std::vector<std::string>& serials) {
  const access_rules::Scope scope = access_rules::ScopeOf(callerOf(req));
  if (!scope.portal) return true;
  const auto& log = clog::From(req.ctx);
  for (const auto& serial : serials) {
    auto other = database::SerialInOtherPortal(*env.db, serial, *scope.portal);
    if (!other) {
      log.Error("failed checking the portal of the meters", {clog::Err(other.error())});
      http::WriteError(req, reply, 500, http::kCodeFailed, "failed checking the meters given");
      return false;
    }
    if (*other) {
      log.Error("meter of another portal given",
                {clog::StrCut("serial_number", serial), clog::StrCut("portal", *scope.portal)});
      writeNotAuthorized(req, reply);
      return false;
    }
  }
  return true;
}

}  // namespace

void amiControlHandler(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const std::string login = callerOf(req).Login;
  log.LogLazy(clog::Level::kInfo, "handling request for /meters/ami-control/", [&req, &login] {
    return http::RequestFields(req, {clog::StrCut("User", login)}, {.method = "Method"});
  });
  if (req.method != "POST") {
    log.Error("method not allowed");
    http::WritePlain(reply, 405, "Method " + req.method + " is not allowed");
    return;
  }
  const std::vector<std::string> pieces = PathPieces(req.URL());
  const std::string cmd = Piece(pieces, 3);
  const std::string sub = Piece(pieces, 4);

  ami::Req body;
  auto decoded =
      core::DecodeJson(req.body, core::JsonStyle::kStream, "ami.Req", [&](core::JsonObject& o) {
        o.Field("portal", body.Portal);
        o.Field("serial_numbers", body.SerialNumbers);
        o.Field("units", body.Units);
        o.Field("life_note", body.LifeNote);
      });
  if (!decoded) {
    log.Error("failed to read JSON from request body", {clog::Err(decoded.error())});
    http::WriteError(req, reply, 400, http::kCodeBadBody, "failed to read JSON from request body");
    return;
  }
  if (log.Enabled(clog::Level::kDebug))
    log.Debug("JSON body", {clog::Raw("body", body.LogObject())});
  if (const PortalCheck known = portalExists(env, req, body.Portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", body.Portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return;
  }
  if (!allowPortal(req, reply, body.Portal)) return;
  if (body.SerialNumbers.empty()) {
    log.Error("no serial numbers given to act on");
    http::WriteError(req, reply, 400, http::kCodeBadBody, "no meter serialnumber given to act on");
    return;
  }
  log.Debug("command given", {clog::StrCut("command", cmd)});
  const Command command = CommandOf(cmd, sub);
  if (command == Command::kInvalid) {
    // "units" without "add" or "set" after it is refused here too, before
    // any meter is touched; its refusal names both path elements.
    const std::string named = cmd == "units" ? cmd + "/" + sub : cmd;
    log.Error("invalid AMI/AMR command given for meter",
              {clog::StrCut("command", named),
               clog::Count("serialnumbers_count", body.SerialNumbers.size()),
               clog::Raw("serialnumbers", clog::TextsHead(body.SerialNumbers))});
    http::WriteError(
        req, reply, 400, http::kCodeFailed,
        "Invalid AMI/AMR command \"" + named + "\" for meter(s) " + Bracketed(body.SerialNumbers));
    return;
  }
  if (!MetersInScope(env, req, reply, body.SerialNumbers)) return;

  core::Result<meter::Data> data = meter::Data{};
  switch (command) {
    case Command::kRead:
      data = meter::Read(req.ctx, *env.db, login, body.SerialNumbers, body.Portal, body.LifeNote);
      break;
    case Command::kConnect:
      data =
          meter::Connect(req.ctx, *env.db, login, body.SerialNumbers, body.Portal, body.LifeNote);
      break;
    case Command::kDisconnect:
      data = meter::Disconnect(req.ctx, *env.db, login, body.SerialNumbers, body.Portal,
                               body.LifeNote, false);
      break;
    case Command::kGetState:
      data = meter::GetState(req.ctx, *env.db, login, body.SerialNumbers, body.Portal);
      break;
    case Command::kAddUnits:
    case Command::kSetUnits:
      body.Action = command == Command::kAddUnits ? ami::kAddUnits : ami::kSetUnits;
      if (log.Enabled(clog::Level::kDebug)) {
        log.Debug(command == Command::kAddUnits ? "adding aditional credit to meter"
                                                : "setting credit value on meter",
                  {clog::Raw("request", body.LogObject())});
      }
      data = meter::SendUnits(req.ctx, *env.db, login, body);
      break;
    case Command::kInvalid:
      break;
  }
  if (!data) {
    // The command could not be recorded: nothing of it was kept or sent. A
    // cause of the database's is answered as on every route (the route's
    // guard turns this answer into 503 with Retry-After).
    log.Error("failed to record the meter command", {clog::Err(data.error())});
    http::WriteError(req, reply, 500, http::kCodeFailed, "failed to record the meter command");
    return;
  }
  http::Response envelope{http::kCodeOK, "", [&data](core::JsonWriter& w) { data->WriteJson(w); }};
  answer(log, req, reply, 200, envelope);
}

namespace {

// POST "/meters/ami-control/callback" (public): the connector's results.
// Once the query has passed its checks the answer is an empty 200, whatever
// the processing makes of the answer (applied, or refused: by the service,
// or by the database for a reason of its own such as a trigger's SIGNAL,
// which sending it again would meet again), unless the database could not
// take it (a database cause): then the route's guard answers the cause (503
// with Retry-After, as on every route), the answer's rows stay open, and the
// connector sends it again. A commit whose outcome is unknown is answered so.
void amiMeterCallback(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const std::string portal = req.Query("portal");
  if (const PortalCheck known = portal.empty() ? PortalCheck(true) : portalExists(env, req, portal);
      !known) {
    known.LogRefusal(log, "invalid portal name given", {clog::StrCut("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadBody, "invalid portal \"" + portal + "\"");
    return;
  }
  const std::string source = req.Query("source");
  if (source.empty()) {
    log.Error("source cannot be left blank");
    http::WriteError(req, reply, 400, http::kCodeBadBody, "source parameter field is required");
    return;
  }
  auto done = meter::Callback(req.ctx, *env.db, portal, source, req.body);
  if (done) return;
  const core::Error& err = done.error();
  log.Error("failed while parsing callback", {clog::Err(err)});
  if (!err.Is(core::ErrorKind::kUnavailable) && !err.Is(core::ErrorKind::kUnknownOutcome)) return;
  // Noted here whatever was noted where it was met (a missing table too), so
  // the route's guard always answers it.
  db::NoteCause(err);
  http::WriteError(req, reply, 503, http::kCodeFailed, "the callback could not be stored");
}

// The portal check of the public listings: 400, code 200 for a missing or
// unknown portal.
bool PortalGiven(const Env& env, http::Request& req, http::Reply& reply,
                 const std::string& portal) {
  const PortalCheck known = portalExists(env, req, portal);
  if (known) return true;
  known.LogRefusal(clog::From(req.ctx), "invalid or no portal name given",
                   {clog::StrCut("portal", portal)});
  http::WriteError(req, reply, 400, http::kCodeBadBody,
                   "invalid or no portal given \"" + portal + "\"");
  return false;
}

// GET "/meters/get-meters" (public): the portal's meters with their types.
void getMetersHandler(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const std::string portal = req.Query("portal");
  if (!PortalGiven(env, req, reply, portal)) return;
  std::string com = req.Query("com");
  if (com.empty()) {
    log.Info("no com type given, defaulting to using all com types");
    com = "all";
  }
  // The meters go out as they are read. A failed read before any went out
  // answers its error entry, or as the database's when the database failed
  // it (never as an error entry of a 200); after, the answer is cut short.
  http::StreamData(req, reply, 200,
                   [ctx = req.ctx, db = env.db, portal, com,
                    answering = AnsweringRequest(req)](http::JsonStream& js) {
                     size_t n = 0;
                     bool gone = false;
                     auto st = meter::GetMetersWithComsEach(
                         ctx, *db, portal, com, [&](const meter::MeterCom& m) -> core::Status {
                           auto& w = js.w();
                           if (n++ == 0) w.BeginObject().Key("meters").BeginArray();
                           w.BeginObject();
                           core::OmitEmpty(w, "serial_number", m.SerialNumber);
                           core::OmitEmpty(w, "com_type", m.ComType);
                           w.EndObject();
                           if (js.Flush()) return {};
                           gone = true;
                           return core::Fail("the answer could not be written");
                         });
                     if (gone) return false;
                     if (!st && db::IsDatabaseCause(st.error())) {
                       return AnswerUnread(js, answering,
                                           "failed fetching list of meters for portal");
                     }
                     if (!st) {
                       if (!js.Reset()) return false;
                       meter::Data failed;
                       failed.AddError("", st.error().message());
                       failed.WriteJson(js.w());
                       return true;
                     }
                     if (n == 0) {
                       js.w().BeginObject().EndObject();
                     } else {
                       js.w().EndArray().EndObject();
                     }
                     return true;
                   });
}

// GET "/meters/ami-control/is-holiday" (public).
void amiHoliday(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const std::string portal = req.Query("portal");
  if (!PortalGiven(env, req, reply, portal)) return;
  const std::string date = req.Query("date");
  if (date.empty()) {
    log.Error("date is required in year-month-day format", {clog::StrCut("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam,
                     "no date given, date must by in year-month-day format");
    return;
  }
  const auto ami = meter::CheckIfAMIHoliday(req.ctx, *env.db, portal, date);
  if (!ami) {
    // A check that could not be answered is no answer: never "not a holiday".
    log.Error("failed checking for an AMI holiday",
              {clog::StrCut("portal", portal), clog::Err(ami.error())});
    http::WriteError(req, reply, 500, http::kCodeFailed, "failed checking the date given");
    return;
  }
  answer(log, req, reply, 200,
         http::Response{http::kCodeOK, "", [&ami](core::JsonWriter& w) { ami->WriteJson(w); }});
}

// GET "/meters/com-types/get-supported" (public): the catalogue.
void getSupportedComs(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  auto coms = meter::SupportedComs(req.ctx, *env.db);
  if (!coms) {
    log.Error("error fetching supported com types for the system", {clog::Err(coms.error())});
    http::WriteError(req, reply, 500, http::kCodeFailed,
                     "the system encountered an error while fetching list of supported com types");
    return;
  }
  answer(log, req, reply, 200, http::Response{http::kCodeOK, "", [&coms](core::JsonWriter& w) {
                                                database::WriteJson(w, *coms);
                                              }});
}

// POST "/meters/com-types/update-meter-coms": switches one meter's type.
void updateMeterComType(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  std::string portal, serial, com;
  auto decoded = core::DecodeJson(req.body, core::JsonStyle::kStream, "main.comUpdateReq",
                                  [&](core::JsonObject& o) {
                                    o.Field("portal", portal);
                                    o.Field("serial_number", serial);
                                    o.Field("com_type", com);
                                  });
  if (!decoded) {
    log.Error("failed reading JSON body from POST", {clog::Err(decoded.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed, "failed to read POST body");
    return;
  }
  core::JsonWriter bw = core::JsonWriter::ForLog();
  bw.BeginObject()
      .Field("portal", portal)
      .Field("serial_number", serial)
      .Field("com_type", com)
      .EndObject();
  const std::string body_log = bw.Take();
  log.Debug("request body", {clog::Raw("body", body_log)});
  if (const PortalCheck known = portalExists(env, req, portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::Raw("body", body_log)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return;
  }
  if (!allowPortal(req, reply, portal)) return;
  if (serial.empty()) {
    log.Error("no meter serial number given to update com-type for", {clog::Raw("body", body_log)});
    http::WriteError(req, reply, 400, http::kCodeBadParam,
                     "no meter serialnumber given to update com-type for");
    return;
  }
  if (com.empty()) {
    log.Error("no com-type to switch meter to given", {clog::Raw("body", body_log)});
    http::WriteError(req, reply, 400, http::kCodeBadParam,
                     "no com-type specified to switch meter to");
    return;
  }
  if (!MetersInScope(env, req, reply, {serial})) return;
  auto data = meter::UpdateMeterComType(req.ctx, *env.db, portal, serial, com, callerOf(req));
  if (!data) {
    log.Error("error occurred while updating meter com-type", {clog::Err(data.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed,
                     "error occurred while updating meter com-type for requested meter " +
                         data.error().message());
    return;
  }
  answer(log, req, reply, 200,
         http::Response{http::kCodeOK, "", [&data](core::JsonWriter& w) { data->WriteJson(w); }});
}

// POST "/meters/com-types/validate-mlpp": checks reported prepayment states
// in the background and answers at once.
void validateMLPPStatus(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  std::vector<meter::PPMState> list;
  auto decoded =
      core::DecodeJsonList<meter::PPMState>(req.body, core::JsonStyle::kStream, "comtype.PPMState",
                                            list, [](core::JsonObject& o, meter::PPMState& s) {
                                              o.Field("serial_number", s.SerialNumber);
                                              o.Field("com_type_source", s.ComTypeSource);
                                              o.Field("ppm_active", s.PPMActive);
                                            });
  if (!decoded) {
    log.Error("failed reading JSON body", {clog::Err(decoded.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed, "failed to read POST body");
    return;
  }
  // Notes go on the meters of the caller's own portal only.
  std::vector<std::string> serials;
  serials.reserve(list.size());
  for (const auto& s : list) serials.push_back(s.SerialNumber);
  if (!MetersInScope(env, req, reply, serials)) return;
  core::Executor* ex = req.ctx.Rt().executor;
  auto job = [ctx = req.ctx, db = env.db, list = std::move(list)](std::stop_token) {
    meter::VerifyPPMState(ctx, *db, list);
    return core::Status{};
  };
  if (!ex || !ex->Run("prepayment state check", std::move(job))) {
    log.Error("failed to start the prepayment state check");
  }
  http::writeResponse(req, reply, 200, http::Response{http::kCodeOK, "", nullptr});
}

struct ControlPath {
  std::string_view path;
  std::string_view method;
  void (*handler)(const Env&, http::Request&, http::Reply&);
  bool open;  // public: registered by itself as an open route
};

constexpr ControlPath kControlPaths[] = {
    {"/meters/ami-control/callback", "POST", amiMeterCallback, true},
    {"/meters/get-meters", "GET", getMetersHandler, true},
    {"/meters/ami-control/is-holiday", "GET", amiHoliday, true},
    {"/meters/com-types/get-supported", "GET", getSupportedComs, true},
    {"/meters/com-types/update-meter-coms", "POST", updateMeterComType, false},
    {"/meters/com-types/validate-mlpp", "POST", validateMLPPStatus, false},
};

}  // namespace

bool serveMeterControl(const Env& env, http::Request& req, http::Reply& reply) {
  for (const auto& p : kControlPaths) {
    if (p.path != req.path) continue;
    if (!p.open && !req.ctx.user) {
      http::WriteError(req, reply, 401, http::kCodeAuthFailed, "Invalid credentials");
      return true;
    }
    if (http::checkRequestMethod(req, reply, p.method)) p.handler(env, req, reply);
    return true;
  }
  return false;
}

}  // namespace handlers
