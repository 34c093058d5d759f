#include "http/handlers/ami_control.h"

#include <string>
#include <vector>

#include "connector/ami/commands.h"
#include "core/json_in.h"
#include "database/ami.h"
#include "http/handlers/helpers.h"
#include "http/handlers/portal_access.h"
#include "meter/ami.h"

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

std::string ListJson(const std::vector<std::string>& list) {
  core::JsonWriter w;
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
  return w.Take();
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
                {clog::Str("serial_number", serial), clog::Str("portal", *scope.portal)});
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
    return std::vector<clog::Field>{clog::Str("User", login), clog::Str("Method", req.method),
                                    clog::Str("URI", req.URL()), clog::Str("IP", req.remote_addr),
                                    clog::Str("UserAgent", req.UserAgent())};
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
  if (!portalExists(env, req, body.Portal)) {
    log.Error("invalid portal given", {clog::Str("portal", body.Portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return;
  }
  if (!allowPortal(req, reply, body.Portal)) return;
  if (body.SerialNumbers.empty()) {
    log.Error("no serial numbers given to act on");
    http::WriteError(req, reply, 400, http::kCodeBadBody, "no meter serialnumber given to act on");
    return;
  }
  log.Debug("command given", {clog::Str("command", cmd)});
  const Command command = CommandOf(cmd, sub);
  if (command == Command::kInvalid) {
    // "units" without "add" or "set" after it is refused here too, before
    // any meter is touched; its refusal names both path elements.
    const std::string named = cmd == "units" ? cmd + "/" + sub : cmd;
    log.Error(
        "invalid AMI/AMR command given for meter",
        {clog::Str("command", named), clog::Raw("serialnumbers", ListJson(body.SerialNumbers))});
    http::WriteError(
        req, reply, 400, http::kCodeFailed,
        "Invalid AMI/AMR command \"" + named + "\" for meter(s) " + Bracketed(body.SerialNumbers));
    return;
  }
  if (!MetersInScope(env, req, reply, body.SerialNumbers)) return;

  meter::Data data;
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
  http::Response envelope{http::kCodeOK, "", [&data](core::JsonWriter& w) { data.WriteJson(w); }};
  answer(log, req, reply, 200, envelope);
}

bool serveMeterControl(const Env& env, http::Request& req, http::Reply& reply) {
  (void)env;
  (void)req;
  (void)reply;
  return false;
}

}  // namespace handlers
