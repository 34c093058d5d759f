/*
 * Sends connect, disconnect, read, state and credit commands to meters, and answers whether a date
 * is a holiday of a portal. A command looks up the com type first; steps::Queue then runs a lambda
 * that walks the serials in a transaction and gathers the request and counts in one Queued, which
 * steps::Send takes over afterwards. Inside the lambda, `continue` drops one meter and goes on,
 * while a returned failure ends the whole command before Send. Read and GetState share RunInquiry
 * and differ in the Query and the counter they hand it. Data carries the result back and renders
 * itself in full for the caller and shortened for the log.
 */
#include "meter/ami.h"

#include <cstdio>
#include <optional>

#include "clog/clog.h"
#include "config/config.h"
#include "core/caller_text.h"
#include "core/context.h"
#include "database/ami.h"
#include "db/db.h"
#include "meter/ami_steps.h"

namespace meter {
namespace {

using steps::Queued;

// Holds the meter whatever the portal's disco_mode is; only force overrides it.
constexpr std::string_view kProfilePendingAny = "PendingAny";
// Leaves the choice to the portal's disco_mode. A profile equal to neither constant, an empty one
// included, is not held.
constexpr std::string_view kProfileDefault = "Default";

// Read and GetState: no state, one note and one count per meter found.
struct Query {
  // These members are views and own no text, so a Query must be built from literals or constants
  // that outlive the RunInquiry call.
  std::string_view command;
  std::string_view event;
  // Ends in a space because the serial is appended directly: "On-demand read for meter " and
  // serial 123 give "On-demand read for meter 123".
  std::string_view description;  // followed by the serial number
  std::string_view com_warning;
  // When true, a queued meter also gets its last read request marked, in the same transaction.
  bool last_read_req;
};

// The caller picks the counter through the member pointer: with &Data::Reads, three serials of
// which one is not found give Reads 2. A repeated serial is not filtered out here; each occurrence
// goes through the loop.
core::Result<Data> RunInquiry(const core::Context& ctx, db::Pool& pool,
                              const std::vector<std::string>& serials,
                              std::string_view given_portal, std::string_view life_note,
                              const Query& q, int64_t Data::*count) {
  const auto& log = clog::From(ctx);
  // Done before the transaction opens, so a failure here returns with nothing written.
  auto com = steps::FirstComType(log, pool, serials, q.com_warning, "meters");
  if (!com) return core::Fail(com.error());
  const std::string portal = steps::NotePortal(given_portal);
  const std::string login = steps::CallerLogin(ctx);
  auto queued =
      steps::Queue(ctx, pool, connector::Command(q.command), [&](db::Tx& tx, Queued& out) {
        for (const auto& serial : serials) {
          auto m = steps::Find(log, tx, serial);
          // Two levels of result: an error ends the command for all meters, while an empty value
          // means this serial has no meter and only it is skipped.
          if (!m) return core::Status(core::Fail(m.error()));
          if (!*m) continue;
          auto added = steps::Enqueue(
              ctx, tx, out, portal, **m, q.event, login,
              steps::WithLifeNote(std::string(q.description) + serial, life_note), false);
          if (!added) return core::Status(core::Fail(added.error()));
          if (!*added) continue;
          if (q.last_read_req) {
            // Comes after Enqueue, so a meter that was not queued does not get marked as asked for
            // a read.
            if (auto st = database::UpdateMeterLastReadReq(tx, serial, portal); !st) {
              log.Error("failed updating meters.lastreadreq",
                        {clog::StrCut("portal", portal), clog::StrCut("meter", serial),
                         clog::Err(st.error())});
              // Only a failure of the database itself ends the command. Another failure has just
              // been logged, and the meter still counts as read, since its request is already
              // queued.
              if (auto db_failed = steps::DatabaseFailure(st.error()); !db_failed) {
                return db_failed;
              }
            }
          }
          // `.*` binds looser than prefix ++, so the parentheses are needed to raise the chosen
          // counter.
          ++(out.data.*count);
        }
        return core::Status{};
      });
  if (!queued) return core::Fail(queued.error());
  // The two empty states fit an inquiry: no state was written before, and the meters have no next
  // one to take after the send.
  return steps::Send(ctx, pool, std::move(*queued), portal, *com, "", "");
}

}  // namespace

// With StatesUpdated 2 and everything else untouched the output is {"states_updated":2}. The lists
// need their own empty checks, because opening the key would already print an empty array.
void Data::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  core::OmitEmpty(w, "states_updated", StatesUpdated);
  core::OmitEmpty(w, "reads", Reads);
  core::OmitEmpty(w, "unit_adjustments", UnitAdjustments);
  core::OmitEmpty(w, "error_count", ErrorCount);
  if (!Errors.empty()) {
    w.Key("errors").BeginArray();
    for (const auto& e : Errors) {
      w.BeginObject();
      core::OmitEmpty(w, "serial_number", e.SerialNumber);
      // The stored text passes through CallerText here, while LogObject writes the error through
      // clog::Err instead; keep the two forms apart when adding fields.
      core::OmitEmpty(w, "error", std::string(core::CallerText(e.Error)));
      w.EndObject();
    }
    w.EndArray();
  }
  if (!Meters.empty()) {
    w.Key("meters").BeginArray();
    for (const auto& m : Meters) {
      w.BeginObject();
      core::OmitEmpty(w, "serial_number", m.SerialNumber);
      core::OmitEmpty(w, "com_type", m.ComType);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// The log form lists the first errors and meters only: one entry a meter of
// the request.
std::string Data::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject();
  core::OmitEmpty(w, "states_updated", StatesUpdated);
  core::OmitEmpty(w, "reads", Reads);
  core::OmitEmpty(w, "unit_adjustments", UnitAdjustments);
  core::OmitEmpty(w, "error_count", ErrorCount);
  if (!Errors.empty()) {
    // JsonHead asks for entries by index, and each is built in a writer of its own because Raw
    // inserts finished JSON. error_count beside it still tells the full number when the list is
    // cut.
    w.Key("errors").Raw(clog::JsonHead(Errors.size(), clog::kListHead, [this](size_t i) {
      core::JsonWriter e = core::JsonWriter::ForLog();
      e.BeginObject();
      core::OmitEmpty(e, "serial_number", Errors[i].SerialNumber);
      e.Key("error").Raw(clog::Err(Errors[i].Error).json);
      e.EndObject();
      return e.Take();
    }));
  }
  if (!Meters.empty()) {
    // The list below is cut at kListHead, so the full size is logged separately. The caller's form
    // has no such key, as it lists every meter.
    w.Field("meters_count", static_cast<int64_t>(Meters.size()));
    w.Key("meters").Raw(clog::JsonHead(Meters.size(), clog::kListHead, [this](size_t i) {
      core::JsonWriter m = core::JsonWriter::ForLog();
      m.BeginObject();
      core::OmitEmpty(m, "serial_number", Meters[i].SerialNumber);
      core::OmitEmpty(m, "com_type", Meters[i].ComType);
      m.EndObject();
      return m.Take();
    }));
  }
  w.EndObject();
  return w.Take();
}

// Keeps ErrorCount equal to the size of Errors; pushing into Errors directly would break that.
void Data::AddError(std::string_view serial, std::string_view error) {
  Errors.push_back(MeterError{std::string(serial), std::string(error)});
  ++ErrorCount;
}

void AMI::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Field("is_holiday", IsHoliday).EndObject();
}

// Force is tested first and beats both profiles. For "Default" without force, "DISCORANGE" gives
// true and the meter waits, while an empty mode gives false and it is sent at once.
bool HoldsDisconnect(std::string_view profile, std::string_view disco_mode, bool force) {
  if (force) return false;
  if (profile == kProfilePendingAny) return true;
  if (profile == kProfileDefault) return disco_mode == "PENDINGDISCO" || disco_mode == "DISCORANGE";
  return false;
}

core::Result<Data> Connect(const core::Context& ctx, db::Pool& pool, std::string_view login,
                           const std::vector<std::string>& serials, std::string_view given_portal,
                           std::string_view life_note) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("meters to connect under portal",
              {clog::StrCut("portal", given_portal), clog::Raw("user", steps::CallerLog(ctx)),
               clog::Count("meters_count", serials.size()),
               clog::Raw("meters", clog::TextsHead(serials)), clog::StrCut("lifenote", life_note)});
  }
  (void)login;
  auto com =
      steps::FirstComType(log, pool, serials, "failed looking up com type for meter", "meters");
  if (!com) return core::Fail(com.error());
  const std::string portal = steps::NotePortal(given_portal);
  // The login for the notes is taken from the context, not from the `login` argument.
  const std::string user_login = steps::CallerLogin(ctx);
  auto queued = steps::Queue(ctx, pool, connector::kConnect, [&](db::Tx& tx, Queued& out) {
    for (const auto& serial : serials) {
      // The state is written before the lookup, and a false result skips the meter, so the later
      // steps run only for meters whose state was changed.
      auto updated = steps::UpdateMeterState(log, tx, serial, kStateConnect, out.data);
      if (!updated) return core::Status(core::Fail(updated.error()));
      if (!*updated) continue;
      auto m = steps::Find(log, tx, serial);
      if (!m) return core::Status(core::Fail(m.error()));
      if (!*m) continue;
      auto added =
          steps::Enqueue(ctx, tx, out, portal, **m, "connect", user_login,
                         steps::WithLifeNote("Connecting meter " + serial, life_note), true);
      if (!added) return core::Status(core::Fail(added.error()));
      if (!*added) continue;
      // Reached only for a queued meter, so a skipped one keeps its customer's group6. A failure
      // here ends the command for all meters.
      if (auto st = steps::SetGroup6(log, tx, portal, **m, kStateConnected); !st) return st;
      // Counted last, so the number covers only meters that passed every step above.
      ++out.data.StatesUpdated;
    }
    return core::Status{};
  });
  if (!queued) return core::Fail(queued.error());
  return steps::Send(ctx, pool, std::move(*queued), portal, *com, kStateConnect, kStateConnecting);
}

core::Result<Data> Disconnect(const core::Context& ctx, db::Pool& pool, std::string_view login,
                              const std::vector<std::string>& serials,
                              std::string_view given_portal, std::string_view life_note,
                              bool force) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug(
        "meters to set to Pending Disconnection state",
        {clog::StrCut("portal", given_portal), clog::Raw("user", steps::CallerLog(ctx)),
         clog::Count("meters_count", serials.size()), clog::Raw("meters", clog::TextsHead(serials)),
         clog::StrCut("lifenote", life_note), clog::Bool("force_disco", force)});
  }
  (void)login;
  const config::Config* cfg = ctx.config.get();
  // Gives an empty mode when there is no config or the portal has no entry. HoldsDisconnect then
  // holds only "PendingAny" meters, and "Default" ones go out at once.
  auto disco_mode = [cfg](const std::string& portal) -> std::string {
    if (!cfg) return {};
    auto it = cfg->AmiConfig.find(portal);
    return it == cfg->AmiConfig.end() ? std::string() : it->second.DiscoMode;
  };
  auto com =
      steps::FirstComType(log, pool, serials, "failed looking up com type for meter", "meters");
  if (!com) return core::Fail(com.error());
  // This portal goes into the rows, the notes and the send; the hold decision below uses the
  // meter's own portal instead.
  const std::string portal = steps::NotePortal(given_portal);
  const std::string user_login = steps::CallerLogin(ctx);
  auto queued = steps::Queue(ctx, pool, connector::kDisconnect, [&](db::Tx& tx, Queued& out) {
    for (const auto& serial : serials) {
      auto updated = steps::UpdateMeterState(log, tx, serial, kStatePendingDisco, out.data);
      if (!updated) return core::Status(core::Fail(updated.error()));
      if (!*updated) continue;
      log.Debug("meter state updated", {clog::StrCut("meter", serial)});
      auto m = steps::Find(log, tx, serial);
      if (!m) return core::Status(core::Fail(m.error()));
      if (!*m) continue;
      const database::Meter& meter = **m;
      // The state is already "PENDINGDISCO" at this point, so holding a meter means just leaving
      // it out of the request: no queue row, no note and no group6 change.
      if (HoldsDisconnect(meter.DiscoProfile, disco_mode(meter.Portal), force)) {
        // A held meter counts too, as its state did change. With one meter held and two queued,
        // StatesUpdated is 3 although only two are in the request.
        ++out.data.StatesUpdated;
        continue;
      }
      auto added =
          steps::Enqueue(ctx, tx, out, portal, meter, "disconnect", user_login,
                         steps::WithLifeNote("Disconnecting meter " + serial, life_note), false);
      if (!added) return core::Status(core::Fail(added.error()));
      if (!*added) continue;
      if (auto st = steps::SetGroup6(log, tx, portal, meter, kStateDisconnected); !st) return st;
      ++out.data.StatesUpdated;
    }
    return core::Status{};
  });
  if (!queued) return core::Fail(queued.error());
  // Only the meters sent move on to "DISCONNECTING"; the held ones stay in "PENDINGDISCO".
  return steps::Send(ctx, pool, std::move(*queued), portal, *com, kStatePendingDisco,
                     kStateDisconnecting);
}

core::Result<Data> Read(const core::Context& ctx, db::Pool& pool, std::string_view login,
                        const std::vector<std::string>& serials, std::string_view portal,
                        std::string_view life_note) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("sending on-demand read request for meters",
              {clog::StrCut("portal", portal), clog::Raw("user", steps::CallerLog(ctx)),
               clog::Count("meters_count", serials.size()),
               clog::Raw("meters", clog::TextsHead(serials)), clog::StrCut("life", life_note)});
  }
  (void)login;
  const Query q{connector::kRead, "readmeter", "On-demand read for meter ",
                "failed looking up com type for meter, falling back to com type of \"none\"", true};
  // Read reports through Reads, while GetState raises StatesUpdated even though it changes no
  // state itself.
  return RunInquiry(ctx, pool, serials, portal, life_note, q, &Data::Reads);
}

core::Result<Data> GetState(const core::Context& ctx, db::Pool& pool, std::string_view login,
                            const std::vector<std::string>& serials, std::string_view portal) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("handling get meter state request",
              {clog::StrCut("portal", portal), clog::Raw("user", steps::CallerLog(ctx)),
               clog::Count("meters_count", serials.size()),
               clog::Raw("meters", clog::TextsHead(serials))});
  }
  (void)login;
  const Query q{connector::kGetState, "getstate", "Getting current meter state for meter ",
                "failed looking up com type for meter", false};
  return RunInquiry(ctx, pool, serials, portal, "", q, &Data::StatesUpdated);
}

core::Result<Data> SendUnits(const core::Context& ctx, db::Pool& pool, std::string_view login,
                             const ami::Req& r) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("meters to send credit values to",
              {clog::StrCut("portal", r.Portal), clog::StrCut("action", r.Action.String()),
               clog::Num("units", r.Units), clog::Count("meters_count", r.SerialNumbers.size()),
               clog::Raw("meters", clog::TextsHead(r.SerialNumbers)),
               clog::StrCut("lifenote", r.LifeNote)});
  }
  (void)login;
  // An empty list is answered with an empty Data before the com type lookup and the transaction,
  // so no request is made for no meters.
  if (r.SerialNumbers.empty()) return Data{};
  connector::Command cmd;
  if (r.Action == ami::AMIcmd(ami::kAddUnits)) {
    cmd = connector::kAddCredit;
  } else if (r.Action == ami::AMIcmd(ami::kSetUnits)) {
    cmd = connector::kSetCredit;
  }
  auto com = steps::FirstComType(log, pool, r.SerialNumbers, "failed looking up com type for meter",
                                 "serial_numbers");
  if (!com) return core::Fail(com.error());
  char units[64];
  // "%f" prints six decimals, so 12.5 units appear in the note as "12.500000". The text is made
  // once, as all meters get the same units.
  std::snprintf(units, sizeof units, "%f", static_cast<double>(r.Units));
  auto queued = steps::Queue(ctx, pool, cmd, [&](db::Tx& tx, Queued& out) {
    // The units belong to the one request shared by all meters, so they are set once before the
    // loop.
    out.req.Units = r.Units;
    for (const auto& serial : r.SerialNumbers) {
      // An unknown meter is skipped like in the other commands.
      core::Error failure;
      // LookUp passes the reason for a missing meter out through `failure`, so that it can be
      // logged below; an error in the result itself ends the command.
      auto m = steps::LookUp(tx, serial, failure);
      if (!m) return core::Status(core::Fail(m.error()));
      if (!*m) {
        // This second fetch serves the log line only; whatever it returns, the meter is skipped.
        auto found = database::GetMeter(tx, serial, "");
        std::vector<clog::Field> fields{
            clog::StrCut("given_serial_number", serial),
            clog::StrCut("returned_serial_number", found ? found->SerialNumber : "")};
        if (!failure.message().empty()) fields.push_back(clog::Err(failure));
        // The lambda captures `fields` by reference, so it must not be kept beyond this loop pass.
        log.LogLazy(clog::Level::kError, "failed to fetch meter data",
                    [&fields] { return fields; });
        continue;
      }
      auto added = steps::Enqueue(
          ctx, tx, out, r.Portal, **m, "unit-adjustment", "",
          steps::WithLifeNote(r.Action.String() + " " + units + " units sent to meter " + serial,
                              r.LifeNote),
          false);
      if (!added) return core::Status(core::Fail(added.error()));
      if (!*added) continue;
      ++out.data.UnitAdjustments;
    }
    return core::Status{};
  });
  if (!queued) return core::Fail(queued.error());
  return steps::Send(ctx, pool, std::move(*queued), r.Portal, *com, "", "");
}

core::Result<AMI> CheckIfAMIHoliday(const core::Context& ctx, db::Database& h,
                                    std::string_view portal, std::string_view date) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("checking if given date is a configured AMI holiday",
              {clog::StrCut("portal", portal), clog::StrCut("date", date)});
  }
  auto holiday = database::IsAMIHoliday(h, portal, date);
  // The error is passed on rather than turned into false, because false would read as "not a
  // holiday" and allow disconnections on that day.
  if (!holiday) return core::Fail(holiday.error());
  return AMI{*holiday};
}

}  // namespace meter
