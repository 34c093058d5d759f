/*
 * Serves the routes under "/location/": reading one location, moving a customer in or out, and
 * changing the meter at a location. A request enters through locationHandlers, which picks the
 * route from a table by path and method. The changing routes decode a JSON body, run it through
 * checkBody, test their own required fields and only then call into the location namespace. Their
 * results all end in answerChange, so a failure, a saved change and a saved change with an unsent
 * command are told apart in one place. The handlers share no state; the caller and the context
 * travel with the request.
 */
#include "http/handlers/location.h"

#include <string>

#include "core/json_in.h"
#include "core/json_writer.h"
#include "database/locations.h"
#include "database/portals.h"
#include "database/systemusers.h"
#include "http/handlers/helpers.h"
#include "http/handlers/portal_access.h"
#include "location/location.h"
#include "systemusers/user.h"

namespace handlers {
namespace {

// The handlers can be named here, ahead of their definitions, because location.h declares them. A
// new route needs its declaration there and a row in this table.
constexpr SubPath kLocationSubPaths[] = {
    {"/location/get-location", "GET", getLocation},
    {"/location/move-customer", "POST", moveCustomer},
    {"/location/swap-meter", "POST", swapMeter},
    {"/location/remove-meter", "POST", removeMeter},
    {"/location/add-meter", "POST", addMeter},
};

// Answers a change: its failure after the route's prefix (a meter of another
// portal as a missing permission), or done. A change that committed but
// whose command to the meter could not be handed over is reported as such.
void answerChange(http::Request& req, http::Reply& reply,
                  const core::Result<location::Outcome>& done, std::string_view fail_prefix) {
  // The permission case comes first because its answer carries neither the prefix nor the error
  // text; every other kind of failure becomes a 400 with both, for example "failed to swap meter,
  // error: " followed by the message.
  if (!done) {
    if (done.error().Is(core::ErrorKind::kPermission)) {
      writeNotAuthorized(req, reply);
      return;
    }
    http::WriteError(req, reply, 400, http::kCodeFailed,
                     std::string(fail_prefix) + done.error().message());
    return;
  }
  // This 500 does not mean that nothing happened: the change is already stored. A client that
  // repeats the request on seeing it would ask for the same change a second time.
  if (done->CommandError) {
    http::WriteError(req, reply, 500, http::kCodeFailed,
                     "the change was saved, but a command to the meter was not sent: " +
                         done->CommandError->message());
    return;
  }
  http::writeResponse(req, reply, 200, http::Response{});
}

// The body of the move-customer route.
struct MoveBody {
  std::string Portal;
  // Handed on for "movein" only; a "moveout" request may leave it out, as MoveOut is called with
  // just the portal and the location.
  std::string Account;
  std::string LocID;
  // Compared exactly and in lower case with "movein" and "moveout", so "MoveIn" is refused like an
  // empty action.
  std::string Action;

  std::string LogObject() const {
    core::JsonWriter w = core::JsonWriter::ForLog();
    w.BeginObject()
        .Field("portal", Portal)
        .Field("account", Account)
        .Field("loc_id", LocID)
        .Field("action", Action)
        .EndObject();
    return w.Take();
  }
};

// Checks a decoded change body: the decoding, its portal (else 400 with
// portal_text) and the caller's right to that portal; false when an answer
// was written.
template <class Body>
bool checkBody(const Env& env, const clog::Logger& log, http::Request& req, http::Reply& reply,
               const core::Status& decoded, const Body& body, std::string_view portal_text) {
  // Decoding is judged before anything reads the body, since a failed decode may leave its fields
  // empty or half filled.
  if (!decoded) {
    log.Error("failed reading JSON body from POST", {clog::Err(decoded.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed, "failed to read POST body");
    return false;
  }
  // The level is tested first so that the JSON text of the body is built only when it will be
  // logged.
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("request body", {clog::Raw("body", body.LogObject())});
  }
  // Existence is tested before the caller's right, so an unknown portal gets the 400 with
  // portal_text, and allowPortal sees only portals that passed this check.
  if (const PortalCheck known = portalExists(env, req, body.Portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::Raw("body", body.LogObject())});
    http::WriteError(req, reply, 400, http::kCodeBadParam, portal_text);
    return false;
  }
  // On refusal allowPortal has already written the answer, so callers of checkBody just return on
  // false; writing another reply there would answer the request twice.
  return allowPortal(req, reply, body.Portal);
}

using MeterOp = core::Result<location::Outcome> (*)(const core::Context&, db::Pool&,
                                                    const location::Meter&,
                                                    const database::SystemUser&);

// The one procedure of the three meter routes.
void meterChange(const Env& env, http::Request& req, http::Reply& reply, MeterOp op,
                 std::string_view portal_text, std::string_view fail_prefix) {
  // Swapping, removing and adding share the body, the checks and their order, and differ only in
  // op and in two texts. A check added here therefore applies to all three routes.
  const auto& log = getLogger(env, req);
  location::Meter body;
  auto decoded = core::DecodeJson(req.body, core::JsonStyle::kStream, "location.Meter",
                                  [&](core::JsonObject& o) {
                                    o.Field("portal", body.Portal);
                                    o.Field("loc_id", body.LocID);
                                    o.Field("serial_number", body.SerialNumber);
                                    o.Field("seal", body.Seal);
                                    o.Field("installed_by", body.InstalledBy);
                                    o.Field("life_note", body.LifeNote);
                                  });
  if (!checkBody(env, log, req, reply, decoded, body, portal_text)) return;
  // The checks stop at the first missing field, in the order location, serial number, life note. A
  // body lacking both serial number and life note is told only about the serial number.
  if (body.LocID.empty()) {
    log.Error("no location ID given", {clog::Raw("request", body.LogObject())});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "missing location ID for meter swap");
    return;
  }
  if (body.SerialNumber.empty()) {
    log.Error("no meter serial number given", {clog::Raw("request", body.LogObject())});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "missing serial number for new meter");
    return;
  }
  // The seal and the installer are not tested here, so either may reach op empty.
  if (body.LifeNote.empty()) {
    log.Error("no life note for meter swap given", {clog::Raw("request", body.LogObject())});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "missing life note for meter swap");
    return;
  }
  // The caller is passed along with the body so that op can judge permission itself; a kPermission
  // error from it is what answerChange turns into the not-authorized answer.
  answerChange(req, reply, op(req.ctx, *env.db, body, systemusers::Get(req.ctx)), fail_prefix);
}

}  // namespace

void locationHandlers(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  LogHandling(log, req, "/location/");
  serveSubPath(kLocationSubPaths, req.path, log, env, req, reply);
}

// The portal is validated and the caller's right to it settled before locid is even read, so a
// caller without that right learns nothing about the location parameter or the location.
void getLocation(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const std::string portal = req.Query("portal");
  if (const PortalCheck known = portalExists(env, req, portal); !known) {
    known.LogRefusal(log, "invalid or no portal given", {clog::StrCut("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid or no portal given");
    return;
  }
  if (!allowPortal(req, reply, portal)) return;
  const std::string locid = req.Query("locid");
  if (locid.empty()) {
    log.Error("no location id given");
    http::WriteError(req, reply, 400, http::kCodeBadParam,
                     "no location id given to fetch details for");
    return;
  }
  auto loc = location::GetLocation(req.ctx, *env.db, portal, locid);
  if (!loc) {
    // The failure still carries a data part, a default-constructed Location, so that a client
    // finds the same fields there as in a successful answer.
    http::writeResponse(
        req, reply, 400,
        http::Response{http::kCodeFailed,
                       "failed to fetch location information: " + loc.error().message(),
                       [](core::JsonWriter& w) { database::Location{}.WriteJson(w); }});
    return;
  }
  // The writer borrows loc by reference, so the body has to be produced before this function
  // returns; deferring it would need a copy.
  http::WriteData(req, reply, 200, [&loc](core::JsonWriter& w) { loc->WriteJson(w); });
}

void moveCustomer(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  MoveBody body;
  auto decoded = core::DecodeJson(req.body, core::JsonStyle::kStream, "main.moveCustomerReq",
                                  [&](core::JsonObject& o) {
                                    o.Field("portal", body.Portal);
                                    o.Field("account", body.Account);
                                    o.Field("loc_id", body.LocID);
                                    o.Field("action", body.Action);
                                  });
  // The move has its own body type but the same opening checks as the meter routes; past this line
  // the portal is known and open to the caller.
  if (!checkBody(env, log, req, reply, decoded, body, "invalid portal given")) return;
  if (body.LocID.empty()) {
    log.Error("no location ID given", {clog::StrCut("locid", body.LocID)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "missing location ID to move customer");
    return;
  }
  const auto& caller = systemusers::Get(req.ctx);
  // One prefix serves both directions, so the text alone does not tell a client which of the two
  // failed.
  constexpr std::string_view kFail = "failed to move in/out customer, error: ";
  if (body.Action == "movein") {
    answerChange(req, reply,
                 location::MoveIn(req.ctx, *env.db, body.Portal, body.Account, body.LocID, caller),
                 kFail);
  } else if (body.Action == "moveout") {
    answerChange(req, reply, location::MoveOut(req.ctx, *env.db, body.Portal, body.LocID, caller),
                 kFail);
  } else {
    // Reached with an empty or unknown action, before any change was attempted, so the request can
    // be corrected and sent again.
    log.Error("no action or invalid action to preform specified");
    http::WriteError(req, reply, 400, http::kCodeBadParam,
                     "no action or invalid action to preform specified");
  }
}

// location::SwapMeter must keep the exact MeterOp signature, as do the operations of the two
// routes below, because meterChange calls them through a plain function pointer.
void swapMeter(const Env& env, http::Request& req, http::Reply& reply) {
  meterChange(env, req, reply, location::SwapMeter, "invalid portal given",
              "failed to swap meter, error: ");
}

// Removal passes the same checks as the other two, so it also needs a serial number and a life
// note.
void removeMeter(const Env& env, http::Request& req, http::Reply& reply) {
  meterChange(env, req, reply, location::RemoveMeter, "invalid portall given",
              "failed to remove meter, error: ");
}

void addMeter(const Env& env, http::Request& req, http::Reply& reply) {
  meterChange(env, req, reply, location::AddMeter, "invalid portal given",
              "failed to add meter, error: ");
}

}  // namespace handlers
