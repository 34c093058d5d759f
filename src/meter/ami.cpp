#include "meter/ami.h"

#include <cstdio>
#include <optional>

#include "clog/clog.h"
#include "config/config.h"
#include "connector/connector.h"
#include "core/caller_text.h"
#include "core/context.h"
#include "database/ami.h"
#include "database/meters.h"
#include "database/systemusers.h"
#include "database/trinity.h"
#include "life/life.h"

namespace meter {
namespace {

constexpr std::string_view kNoneCom = "none";
constexpr std::string_view kProfilePendingAny = "PendingAny";
constexpr std::string_view kProfileDefault = "Default";

// The failed lookup of a meter (failure empty: a row of another serial number).
void FetchFailed(const clog::Logger& log, const core::Error& failure) {
  if (failure.message().empty()) {
    log.Error("failed to fetch meter data");
  } else {
    log.Error("failed to fetch meter data", {clog::Err(failure)});
  }
}

std::string CallerLogin(const core::Context& ctx) { return ctx.user ? ctx.user->Login : ""; }

std::string CallerLog(const core::Context& ctx) {
  return ctx.user ? ctx.user->LogObject() : database::SystemUser{}.LogObject();
}

// The communication type of the first serial number, "none" when it has none.
std::string FirstComType(const clog::Logger& log, db::Database& h,
                         const std::vector<std::string>& serials, std::string_view warning,
                         std::string_view list_key) {
  auto com = database::GetMeterComType(h, serials.front());
  if (com && !com->empty()) return *com;
  std::vector<clog::Field> fields{clog::Count(std::string(list_key) + "_count", serials.size()),
                                  clog::Raw(list_key, clog::TextsHead(serials))};
  if (!com) fields.push_back(clog::Err(com.error()));
  log.LogLazy(clog::Level::kWarn, warning, [&fields] { return fields; });
  return std::string(kNoneCom);
}

void batchUpdateMeterState(const clog::Logger& log, db::Database& h,
                           const std::vector<std::string>& serials, std::string_view state) {
  for (const auto& s : serials) {
    if (auto st = database::UpdateMeterState(h, s, state); !st) {
      log.Error("error updating meter state",
                {clog::StrCut("meter", s), clog::StrCut("new meter state", state),
                 clog::Err(st.error())});
    }
  }
}

void writeMQRecord(db::Database& h, const clog::Logger& log, const connector::Request& req,
                   const database::Meter& m) {
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("Data te write to MQ",
              {clog::StrCut("cmd", req.Cmd.String()), clog::Raw("m", m.LogObject())});
  }
  if (auto st = connector::AddToMQ(h, req, m); !st) {
    log.Error("failed to write to the MQ table",
              {clog::StrCut("cmd", req.Cmd.String()), clog::Err(st.error())});
  }
}

// The meter of a serial number as the commands take it: the lookup must
// give a row of exactly that serial number.
std::optional<database::Meter> LookUp(db::Database& h, std::string_view serial,
                                      core::Error& failure) {
  failure = core::Error();
  if (serial == database::kUnassigned) return std::nullopt;  // names no meter
  auto m = database::GetMeter(h, serial, "");
  if (!m) {
    failure = m.error();
    return std::nullopt;
  }
  if (m->SerialNumber != serial) return std::nullopt;
  return std::move(*m);
}

void RecordNote(const core::Context& ctx, db::Database& h, std::string_view portal,
                const database::Meter& m, std::string_view serial, std::string_view event,
                std::string login, std::string description, bool log_new_failure) {
  auto note = life::NewNote(portal, m.Account, m.LocID, serial, event);
  if (!note) {
    if (log_new_failure) {
      clog::From(ctx).Error("failed creating new life note", {clog::Err(note.error())});
    }
    return;
  }
  note->Login = std::move(login);
  note->Description = std::move(description);
  (void)life::RecordLifeNote(ctx, h, *note);  // a failure is logged there
}

std::string WithLifeNote(std::string text, std::string_view life_note) {
  if (!life_note.empty()) {
    text += " Additional: ";
    text += life_note;
  }
  return text;
}

// Writes the request into the pipe of com. A failed send closes every mq row
// of the request ("FAIL"), notes and lists an error for each of its meters,
// and sets StatesUpdated to 0.
void sendRequest(const core::Context& ctx, db::Database& h, const connector::Request& req,
                 std::string_view portal, std::string_view com, Data& data) {
  const auto& log = clog::From(ctx);
  auto sent = connector::SendQueued(ctx, h, req, com);
  if (sent) return;
  log.Error("failed sending command to connector", {clog::Err(sent.error())});
  data.StatesUpdated = 0;
  const std::string login = CallerLogin(ctx);
  const std::string text = sent.error().message();
  for (size_t k = 0; k < req.Meter.size(); ++k) {
    database::Meter m;
    m.Account = req.Account[k];
    m.LocID = req.LocID[k];
    const std::string& serial = req.Meter[k].SerialNumber;
    RecordNote(ctx, h, portal, m, serial, "error", login,
               "Command " + req.Cmd.String() + " failed to run", false);
    data.AddError(serial, text);
  }
}

void AddToRequest(connector::Request& req, const database::Meter& m, std::string_view serial) {
  req.Account.push_back(m.Account);
  req.LocID.push_back(m.LocID);
  req.Meter.push_back(connector::Meter{std::string(serial), m.ID, m.Server});
}

void SetGroup6(const clog::Logger& log, db::Database& h, std::string_view portal,
               const database::Meter& m, std::string_view group6) {
  if (m.Account == database::kUnassigned) return;
  if (auto st = database::UpdateCustomerGroup6(h, portal, m.Account, group6); !st) {
    log.Error("failed updating customer group6 field",
              {clog::StrCut("portal", portal), clog::StrCut("account", m.Account),
               clog::StrCut("group6", group6), clog::Err(st.error())});
  }
}

std::string NotePortal(std::string_view portal) {
  return portal.empty() ? std::string("%") : std::string(portal);
}

// Read and GetState: no state, one note and one count per meter found.
struct Query {
  std::string_view command;
  std::string_view event;
  std::string_view description;  // followed by the serial number
  std::string_view com_warning;
  bool last_read_req;
  bool log_mq_data;
};

Data RunInquiry(const core::Context& ctx, db::Database& h, const std::vector<std::string>& serials,
                std::string_view given_portal, std::string_view life_note, const Query& q,
                int64_t Data::*count) {
  const auto& log = clog::From(ctx);
  Data data;
  connector::Request req = connector::New();
  req.Cmd = q.command;
  const std::string com = FirstComType(log, h, serials, q.com_warning, "meters");
  const std::string portal = NotePortal(given_portal);
  const std::string login = CallerLogin(ctx);
  for (const auto& serial : serials) {
    core::Error failure;
    auto m = LookUp(h, serial, failure);
    if (!m) {
      FetchFailed(log, failure);
      continue;
    }
    AddToRequest(req, *m, serial);
    if (q.log_mq_data && log.Enabled(clog::Level::kDebug)) {
      log.Debug("Data te write to MQ",
                {clog::StrCut("cmd", req.Cmd.String()), clog::Raw("m", m->LogObject())});
    }
    writeMQRecord(h, log, req, *m);
    RecordNote(ctx, h, portal, *m, serial, q.event, login,
               WithLifeNote(std::string(q.description) + serial, life_note), false);
    if (q.last_read_req) {
      if (auto st = database::UpdateMeterLastReadReq(h, serial, portal); !st) {
        log.Error(
            "failed updating meters.lastreadreq",
            {clog::StrCut("portal", portal), clog::StrCut("meter", serial), clog::Err(st.error())});
      }
    }
    ++(data.*count);
  }
  if (!req.Meter.empty()) sendRequest(ctx, h, req, portal, com, data);
  return data;
}

}  // namespace

bool updateMeterState(const clog::Logger& log, db::Database& h, std::string_view serial,
                      std::string_view state, Data& data) {
  auto st = database::UpdateMeterState(h, serial, state);
  if (st) return true;
  log.Error("error updating meter state", {clog::StrCut("meter", serial), clog::Err(st.error())});
  data.AddError(serial, st.error().message());
  return false;
}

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

void Data::AddError(std::string_view serial, std::string_view error) {
  Errors.push_back(MeterError{std::string(serial), std::string(error)});
  ++ErrorCount;
}

void AMI::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Field("is_holiday", IsHoliday).EndObject();
}

bool HoldsDisconnect(std::string_view profile, std::string_view disco_mode, bool force) {
  if (force) return false;
  if (profile == kProfilePendingAny) return true;
  if (profile == kProfileDefault) return disco_mode == "PENDINGDISCO" || disco_mode == "DISCORANGE";
  return false;
}

Data Connect(const core::Context& ctx, db::Database& h, std::string_view login,
             const std::vector<std::string>& serials, std::string_view given_portal,
             std::string_view life_note) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("meters to connect under portal",
              {clog::StrCut("portal", given_portal), clog::Raw("user", CallerLog(ctx)),
               clog::Count("meters_count", serials.size()),
               clog::Raw("meters", clog::TextsHead(serials)), clog::StrCut("lifenote", life_note)});
  }
  (void)login;
  Data data;
  connector::Request req = connector::New();
  req.Cmd = connector::kConnect;
  const std::string com =
      FirstComType(log, h, serials, "failed looking up com type for meter", "meters");
  const std::string portal = NotePortal(given_portal);
  const std::string user_login = CallerLogin(ctx);
  for (const auto& serial : serials) {
    if (!updateMeterState(log, h, serial, kStateConnect, data)) continue;
    core::Error failure;
    auto m = LookUp(h, serial, failure);
    if (!m) {
      FetchFailed(log, failure);
      continue;
    }
    AddToRequest(req, *m, serial);
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("Data to write to MQ",
                {clog::StrCut("cmd", req.Cmd.String()), clog::Raw("meter", m->LogObject())});
    }
    writeMQRecord(h, log, req, *m);
    RecordNote(ctx, h, portal, *m, serial, "connect", user_login,
               WithLifeNote("Connecting meter " + serial, life_note), true);
    SetGroup6(log, h, portal, *m, kStateConnected);
    ++data.StatesUpdated;
  }
  if (!req.Meter.empty()) {
    sendRequest(ctx, h, req, portal, com, data);
    if (data.StatesUpdated > 0) batchUpdateMeterState(log, h, serials, kStateConnecting);
  }
  return data;
}

Data Disconnect(const core::Context& ctx, db::Database& h, std::string_view login,
                const std::vector<std::string>& serials, std::string_view given_portal,
                std::string_view life_note, bool force) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug(
        "meters to set to Pending Disconnection state",
        {clog::StrCut("portal", given_portal), clog::Raw("user", CallerLog(ctx)),
         clog::Count("meters_count", serials.size()), clog::Raw("meters", clog::TextsHead(serials)),
         clog::StrCut("lifenote", life_note), clog::Bool("force_disco", force)});
  }
  (void)login;
  const config::Config* cfg = ctx.config.get();
  auto disco_mode = [cfg](const std::string& portal) -> std::string {
    if (!cfg) return {};
    auto it = cfg->AmiConfig.find(portal);
    return it == cfg->AmiConfig.end() ? std::string() : it->second.DiscoMode;
  };
  Data data;
  connector::Request req = connector::New();
  req.Cmd = connector::kDisconnect;
  const std::string com =
      FirstComType(log, h, serials, "failed looking up com type for meter", "meters");
  const std::string portal = NotePortal(given_portal);
  const std::string user_login = CallerLogin(ctx);
  std::vector<std::string> sent;
  for (const auto& serial : serials) {
    if (!updateMeterState(log, h, serial, kStatePendingDisco, data)) continue;
    log.Debug("meter state updated", {clog::StrCut("meter", serial)});
    core::Error failure;
    auto m = LookUp(h, serial, failure);
    if (!m) {
      FetchFailed(log, failure);
      continue;
    }
    if (HoldsDisconnect(m->DiscoProfile, disco_mode(m->Portal), force)) {
      ++data.StatesUpdated;
      continue;
    }
    AddToRequest(req, *m, serial);
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("Data te write to MQ",
                {clog::StrCut("cmd", req.Cmd.String()), clog::Raw("m", m->LogObject())});
    }
    writeMQRecord(h, log, req, *m);
    RecordNote(ctx, h, portal, *m, serial, "disconnect", user_login,
               WithLifeNote("Disconnecting meter " + serial, life_note), false);
    SetGroup6(log, h, portal, *m, kStateDisconnected);
    ++data.StatesUpdated;
    sent.push_back(serial);
  }
  if (!req.Meter.empty()) {
    sendRequest(ctx, h, req, portal, com, data);
    if (data.StatesUpdated > 0) batchUpdateMeterState(log, h, sent, kStateDisconnecting);
  }
  return data;
}

Data Read(const core::Context& ctx, db::Database& h, std::string_view login,
          const std::vector<std::string>& serials, std::string_view portal,
          std::string_view life_note) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("sending on-demand read request for meters",
              {clog::StrCut("portal", portal), clog::Raw("user", CallerLog(ctx)),
               clog::Count("meters_count", serials.size()),
               clog::Raw("meters", clog::TextsHead(serials)), clog::StrCut("life", life_note)});
  }
  (void)login;
  const Query q{connector::kRead,
                "readmeter",
                "On-demand read for meter ",
                "failed looking up com type for meter, falling back to com type of \"none\"",
                true,
                false};
  return RunInquiry(ctx, h, serials, portal, life_note, q, &Data::Reads);
}

Data GetState(const core::Context& ctx, db::Database& h, std::string_view login,
              const std::vector<std::string>& serials, std::string_view portal) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("handling get meter state request",
              {clog::StrCut("portal", portal), clog::Raw("user", CallerLog(ctx)),
               clog::Count("meters_count", serials.size()),
               clog::Raw("meters", clog::TextsHead(serials))});
  }
  (void)login;
  const Query q{connector::kGetState,
                "getstate",
                "Getting current meter state for meter ",
                "failed looking up com type for meter",
                false,
                true};
  return RunInquiry(ctx, h, serials, portal, "", q, &Data::StatesUpdated);
}

Data SendUnits(const core::Context& ctx, db::Database& h, std::string_view login,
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
  Data data;
  if (r.SerialNumbers.empty()) return data;
  connector::Request req = connector::New();
  if (r.Action == ami::AMIcmd(ami::kAddUnits)) {
    req.Cmd = connector::kAddCredit;
  } else if (r.Action == ami::AMIcmd(ami::kSetUnits)) {
    req.Cmd = connector::kSetCredit;
  }
  req.Units = r.Units;
  const std::string com = FirstComType(log, h, r.SerialNumbers,
                                       "failed looking up com type for meter", "serial_numbers");
  char units[64];
  std::snprintf(units, sizeof units, "%f", static_cast<double>(r.Units));
  for (const auto& serial : r.SerialNumbers) {
    // An unknown meter is skipped like in the other commands; the meters
    // queued before it still go out, so their mq rows are closed by the
    // callback, a failed send or the expiry.
    core::Error failure;
    auto m = LookUp(h, serial, failure);
    if (!m) {
      auto found = database::GetMeter(h, serial, "");
      std::vector<clog::Field> fields{
          clog::StrCut("given_serial_number", serial),
          clog::StrCut("returned_serial_number", found ? found->SerialNumber : "")};
      if (!failure.message().empty()) fields.push_back(clog::Err(failure));
      log.LogLazy(clog::Level::kError, "failed to fetch meter data", [&fields] { return fields; });
      continue;
    }
    AddToRequest(req, *m, m->SerialNumber);
    writeMQRecord(h, log, req, *m);
    RecordNote(ctx, h, r.Portal, *m, serial, "unit-adjustment", "",
               WithLifeNote(r.Action.String() + " " + units + " units sent to meter " + serial,
                            r.LifeNote),
               false);
    ++data.UnitAdjustments;
  }
  if (!req.Meter.empty()) sendRequest(ctx, h, req, r.Portal, com, data);
  return data;
}

AMI CheckIfAMIHoliday(const core::Context& ctx, db::Database& h, std::string_view portal,
                      std::string_view date) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("checking if given date is a configured AMI holiday",
              {clog::StrCut("portal", portal), clog::StrCut("date", date)});
  }
  return AMI{database::IsAMIHoliday(h, portal, date)};
}

}  // namespace meter
