/*
 * Builds the database records of a meter command in one transaction and then hands the finished
 * request to the connector. Queue runs the caller's build function, which can use Find, Enqueue,
 * UpdateMeterState and SetGroup6 to fill a shared Queued record; Send takes that record once it is
 * committed. Send must come second, because an answer can arrive within milliseconds and needs the
 * committed mq rows to match. Failures split in two through DatabaseFailure: the database's own
 * end the command, while one meter's trouble is logged and the loop over meters can go on.
 */
#include "meter/ami_steps.h"

#include "clog/clog.h"
#include "core/context.h"
#include "database/ami.h"
#include "database/database.h"
#include "database/systemusers.h"
#include "database/trinity.h"
#include "db/db.h"
#include "life/life.h"

namespace meter::steps {
namespace {

constexpr std::string_view kNoneCom = "none";

// Moves the meters sent from the state their command set to the one that
// says the command is on its way. A meter in any other state keeps it: the
// connector's answer may have come first (a local connector answers in
// milliseconds), and what it set is what the meter last reported.
void batchUpdateMeterState(const clog::Logger& log, db::Database& h,
                           const std::vector<std::string>& serials, std::string_view from,
                           std::string_view state) {
  // Each meter is moved by its own statement, and a failure doesn't stop the loop: the command is
  // already in the pipe, so the remaining meters still need their new state.
  for (const auto& s : serials) {
    auto moved = database::MoveMeterState(h, s, from, state);
    if (!moved) {
      log.Error("error updating meter state",
                {clog::StrCut("meter", s), clog::StrCut("new meter state", state),
                 clog::Err(moved.error())});
    } else if (*moved == 0) {
      log.Debug("meter state left as it is, the meter has moved on",
                {clog::StrCut("meter", s), clog::StrCut("new meter state", state)});
    }
  }
}

// Writes the request into the pipe of com. A failed send closes every mq row
// of the request ("FAIL"), notes and lists an error for each of its meters,
// and sets StatesUpdated to 0. False when the send failed.
bool sendRequest(const core::Context& ctx, db::Pool& pool, const connector::Request& req,
                 std::string_view portal, std::string_view com, Data& data) {
  const auto& log = clog::From(ctx);
  auto sent = connector::SendQueued(ctx, pool, req, com);
  if (sent) return true;
  log.Error("failed sending command to connector", {clog::Err(sent.error())});
  data.StatesUpdated = 0;
  const std::string login = CallerLogin(ctx);
  const std::string text = sent.error().message();
  // Account, LocID and Meter are parallel lists which AddToRequest fills together, so index k
  // names the same meter in all three.
  for (size_t k = 0; k < req.Meter.size(); ++k) {
    // Account and location are enough here, since RecordNote reads no other field of the meter and
    // takes the serial number separately.
    database::Meter m;
    m.Account = req.Account[k];
    m.LocID = req.LocID[k];
    const std::string& serial = req.Meter[k].SerialNumber;
    // The command is over: a note that cannot be stored now is only logged.
    (void)RecordNote(ctx, pool, portal, m, serial, "error", login,
                     "Command " + req.Cmd.String() + " failed to run", false);
    data.AddError(serial, text);
  }
  return false;
}

}  // namespace

// Success here means "not the database's fault", so callers test for a false status to find the
// failure that must end the transaction.
core::Status DatabaseFailure(const core::Error& err) {
  if (db::IsDatabaseCause(err)) return core::Fail(err);
  return {};
}

std::string CallerLogin(const core::Context& ctx) { return ctx.user ? ctx.user->Login : ""; }

// Without a caller the log form of an empty SystemUser is used, so a log line has the same shape
// either way.
std::string CallerLog(const core::Context& ctx) {
  return ctx.user ? ctx.user->LogObject() : database::SystemUser{}.LogObject();
}

std::string NotePortal(std::string_view portal) {
  return portal.empty() ? std::string("%") : std::string(portal);
}

// For example, "Connect" with the life note "site visit" becomes "Connect Additional: site visit";
// with an empty life note the text comes back unchanged.
std::string WithLifeNote(std::string text, std::string_view life_note) {
  if (!life_note.empty()) {
    text += " Additional: ";
    text += life_note;
  }
  return text;
}

core::Result<Queued> Queue(const core::Context& ctx, db::Pool& pool, const connector::Command& cmd,
                           const std::function<core::Status(db::Tx&, Queued&)>& build) {
  Queued q;
  // Made outside the lambda so that each run of the unit uses the same request id; only the id is
  // taken from the new request.
  const std::string req_id = connector::New().ReqID;
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    // A run that was rolled back may have left meters and errors in q. Without this reset they
    // would be sent or listed twice.
    q = Queued{};
    q.req.ReqID = req_id;
    q.req.Cmd = cmd;
    return build(tx, q);
  });
  if (done) return q;
  const database::TxFailure& f = done.error();
  const char* step = f.step == database::TxStep::kBegin    ? "begin"
                     : f.step == database::TxStep::kCommit ? "commit"
                                                           : "work";
  clog::From(ctx).Error("failed to record the meter command, nothing was sent",
                        {clog::StrCut("cmd", cmd.String()), clog::StrCut("UUID", req_id),
                         clog::Str("step", step), clog::Err(f.error)});
  return core::Fail(f.error);
}

Data Send(const core::Context& ctx, db::Pool& pool, Queued q, std::string_view portal,
          std::string_view com, std::string_view marked_state, std::string_view after_state) {
  // With no meter accepted there is nothing to send, but the errors gathered while building still
  // reach the caller. The explicit move avoids a copy, as a member of q is not moved implicitly on
  // return.
  if (q.req.Meter.empty()) return std::move(q.data);
  if (!sendRequest(ctx, pool, q.req, portal, com, q.data)) return std::move(q.data);
  // The hook is optional and runs only after a successful send, before the states are moved on.
  if (const auto& sent = ctx.Rt().command_sent) sent(q.req.ReqID);
  if (!after_state.empty()) {
    batchUpdateMeterState(clog::From(ctx), pool, q.sent, marked_state, after_state);
  }
  return std::move(q.data);
}

// The list must hold at least one serial number, since front() is read unchecked. Only that first
// meter is looked up; the others appear just in the log fields.
core::Result<std::string> FirstComType(const clog::Logger& log, db::Database& h,
                                       const std::vector<std::string>& serials,
                                       std::string_view warning, std::string_view list_key) {
  auto com = database::GetMeterComType(h, serials.front());
  if (com && !com->empty()) return *com;
  if (!com && db::IsDatabaseCause(com.error())) {
    log.Error("failed looking up com type for meter",
              {clog::Count(std::string(list_key) + "_count", serials.size()),
               clog::Raw(list_key, clog::TextsHead(serials)), clog::Err(com.error())});
    return core::Fail(com.error());
  }
  // The count's key is derived from list_key: "meters" gives "meters_count" beside "meters".
  std::vector<clog::Field> fields{clog::Count(std::string(list_key) + "_count", serials.size()),
                                  clog::Raw(list_key, clog::TextsHead(serials))};
  // An error is present only when the read failed for the meter; a meter with an empty type was
  // read successfully and adds none.
  if (!com) fields.push_back(clog::Err(com.error()));
  log.LogLazy(clog::Level::kWarn, warning, [&fields] { return fields; });
  return std::string(kNoneCom);
}

core::Result<bool> UpdateMeterState(const clog::Logger& log, db::Database& h,
                                    std::string_view serial, std::string_view state, Data& data) {
  auto st = database::UpdateMeterState(h, serial, state);
  if (st) return true;
  log.Error("error updating meter state", {clog::StrCut("meter", serial), clog::Err(st.error())});
  // Despite its name, db_failed is false when the database failed: DatabaseFailure then returned
  // the error, which ends the command.
  if (auto db_failed = DatabaseFailure(st.error()); !db_failed)
    return core::Fail(db_failed.error());
  // The statement's text stays in the log (it may name the database's columns).
  data.AddError(serial, "error updating meter state");
  return false;
}

core::Result<std::optional<database::Meter>> LookUp(db::Database& h, std::string_view serial,
                                                    core::Error& failure) {
  // Cleared first so that a reused object can't carry an earlier error; an empty message
  // afterwards tells FetchFailed there is no cause to log.
  failure = core::Error();
  if (serial == database::kUnassigned) return std::nullopt;  // names no meter
  auto m = database::GetMeter(h, serial, "");
  if (!m) {
    if (db::IsDatabaseCause(m.error())) return core::Fail(m.error());
    failure = m.error();
    return std::nullopt;
  }
  // The comparison is exact, including letter case: a row "AB12" returned for "ab12" counts as no
  // meter, with failure left empty.
  if (m->SerialNumber != serial) return std::nullopt;
  return std::optional<database::Meter>(std::move(*m));
}

void FetchFailed(const clog::Logger& log, const core::Error& failure) {
  if (failure.message().empty()) {
    log.Error("failed to fetch meter data");
  } else {
    log.Error("failed to fetch meter data", {clog::Err(failure)});
  }
}

core::Result<bool> WriteMQRecord(db::Database& h, const clog::Logger& log,
                                 const connector::Request& req, const database::Meter& m,
                                 Data& data) {
  // The check spares building the meter's log form when debug lines are off.
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("Data te write to MQ",
              {clog::StrCut("cmd", req.Cmd.String()), clog::Raw("m", m.LogObject())});
  }
  auto st = connector::AddToMQ(h, req, m);
  if (st) return true;
  log.Error("failed to write to the MQ table",
            {clog::StrCut("cmd", req.Cmd.String()), clog::Err(st.error())});
  if (auto db_failed = DatabaseFailure(st.error()); !db_failed)
    return core::Fail(db_failed.error());
  // Without its row the meter is not sent: no answer could find it.
  data.AddError(m.SerialNumber, "failed to write to the MQ table");
  return false;
}

// All four lists must grow together: sendRequest indexes the request's three by one position, and
// Send moves the states of the serial numbers in sent.
void AddToRequest(Queued& q, const database::Meter& m, std::string_view serial) {
  q.req.Account.push_back(m.Account);
  q.req.LocID.push_back(m.LocID);
  q.req.Meter.push_back(connector::Meter{std::string(serial), m.ID, m.Server});
  q.sent.emplace_back(serial);
}

core::Result<std::optional<database::Meter>> Find(const clog::Logger& log, db::Database& h,
                                                  std::string_view serial) {
  core::Error failure;
  auto m = LookUp(h, serial, failure);
  // Only "no meter" is logged here; a database failure is passed on unlogged for the caller to
  // handle.
  if (m && !*m) FetchFailed(log, failure);
  return m;
}

core::Result<bool> Enqueue(const core::Context& ctx, db::Database& h, Queued& q,
                           std::string_view portal, const database::Meter& m,
                           std::string_view event, std::string login, std::string description,
                           bool log_new_failure) {
  auto stored = WriteMQRecord(h, clog::From(ctx), q.req, m, q.data);
  // Returns either the database's error or false, in both cases before the meter joins the
  // request, so the request holds only meters that have an mq row.
  if (!stored || !*stored) return stored;
  AddToRequest(q, m, m.SerialNumber);
  if (auto st = RecordNote(ctx, h, portal, m, m.SerialNumber, event, std::move(login),
                           std::move(description), log_new_failure);
      !st) {
    // The meter is already in q at this point, but the error makes Queue roll back and discard the
    // whole record.
    return core::Fail(st.error());
  }
  return true;
}

core::Status RecordNote(const core::Context& ctx, db::Database& h, std::string_view portal,
                        const database::Meter& m, std::string_view serial, std::string_view event,
                        std::string login, std::string description, bool log_new_failure) {
  auto note = life::NewNote(portal, m.Account, m.LocID, serial, event);
  if (!note) {
    // The flag silences only a note that could not be created; either way the step reports success
    // and the command continues.
    if (log_new_failure) {
      clog::From(ctx).Error("failed creating new life note", {clog::Err(note.error())});
    }
    return {};
  }
  note->Login = std::move(login);
  note->Description = std::move(description);
  auto st = life::RecordLifeNote(ctx, h, *note);  // a failure is logged there
  if (!st) return DatabaseFailure(st.error());
  return {};
}

core::Status SetGroup6(const clog::Logger& log, db::Database& h, std::string_view portal,
                       const database::Meter& m, std::string_view group6) {
  // An unassigned meter has no customer to update, so this counts as success without touching the
  // database.
  if (m.Account == database::kUnassigned) return {};
  auto st = database::UpdateCustomerGroup6(h, portal, m.Account, group6);
  if (st) return {};
  log.Error("failed updating customer group6 field",
            {clog::StrCut("portal", portal), clog::StrCut("account", m.Account),
             clog::StrCut("group6", group6), clog::Err(st.error())});
  return DatabaseFailure(st.error());
}

}  // namespace meter::steps
