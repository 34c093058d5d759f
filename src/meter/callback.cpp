#include "meter/callback.h"

#include <string>
#include <vector>

#include "clog/clog.h"
#include "connector/commands.h"
#include "core/context.h"
#include "core/json_in.h"
#include "core/uuid.h"
#include "database/ami.h"
#include "database/meterreads.h"
#include "database/meters.h"
#include "database/mq.h"
#include "life/life.h"

namespace meter {
namespace {

// How much of a callback body is logged.
constexpr size_t kBodyPrefix = 256;

std::string LogArray(const std::vector<meterData>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += list[i].LogObject();
  }
  return out + "]";
}

database::MeterLinks Links(const clog::Logger& log, db::Database& h, const std::string& serial) {
  auto links = database::GetAccountLocIDFromMeter(h, serial);
  if (links) return *links;
  log.Warn("account and locid look up failed for meter, assuming 'unassigned'",
           {clog::Str("meter", serial), clog::Err(links.error())});
  return database::MeterLinks{};
}

void Note(const core::Context& ctx, db::Database& h, const database::MeterLinks& l,
          const std::string& serial, std::string_view event, std::string description) {
  auto note = life::NewNote(l.Portal, l.Account, l.LocID, serial, event);
  if (!note) return;
  note->Login.clear();
  note->Description = std::move(description);
  (void)life::RecordLifeNote(ctx, h, *note);  // a failure is logged there
}

// Stores a reported reading above 0 that comes with its time.
void StoreReading(const core::Context& ctx, db::Database& h, const database::MeterLinks& l,
                  const database::Meter& m, const meterData& e, std::string_view source) {
  if (e.Reading <= 0 || e.ReadingTimeStamp == core::kZeroTime) return;
  database::MeterRead read;
  read.Portal = l.Portal;
  read.Account = l.Account;
  read.LocID = l.LocID;
  read.SerialNumber = e.SerialNumber;
  read.BillingTimestamp = e.ReadingTimeStamp;
  read.SumForwardActive = e.Reading;
  read.Multiplier = m.Factor;
  read.MeterState = e.MeterState;
  read.Source = std::string(source);
  if (auto st = database::InsertMeterRead(ctx, h, read); !st) {
    clog::From(ctx).Error("failed inserting meter read",
                          {clog::Raw("read", read.LogObject()), clog::Err(st.error())});
  }
}

void connected(const core::Context& ctx, db::Database& h, std::string_view portal,
               std::string_view source, const std::vector<meterData>& entries, Data& data) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("meters to set to connected state",
              {clog::Str("portal", portal), clog::Raw("meters", LogArray(entries))});
  }
  for (const auto& e : entries) {
    auto m = database::GetMeter(h, e.SerialNumber, "");
    if (!m) {
      log.Error("failed to fetch meter information",
                {clog::Str("serial_number", e.SerialNumber), clog::Err(m.error())});
      continue;
    }
    if (!updateMeterState(log, h, e.SerialNumber, kStateConnected, data)) continue;
    const auto links = Links(log, h, e.SerialNumber);
    Note(ctx, h, links, e.SerialNumber, "connected", "Connected meter " + e.SerialNumber);
    StoreReading(ctx, h, links, *m, e, source);
    ++data.StatesUpdated;
  }
}

void disconnected(const core::Context& ctx, db::Database& h, std::string_view portal,
                  std::string_view source, const std::vector<meterData>& entries, Data& data) {
  const auto& log = clog::From(ctx);
  log.LogLazy(clog::Level::kInfo, "meters to set to disconnected state", [&] {
    return std::vector<clog::Field>{clog::Str("portal", portal),
                                    clog::Raw("meters", LogArray(entries))};
  });
  for (const auto& e : entries) {
    if (!updateMeterState(log, h, e.SerialNumber, kStateDisconnected, data)) continue;
    const auto links = Links(log, h, e.SerialNumber);
    Note(ctx, h, links, e.SerialNumber, "disconnected", "Disconnected meter " + e.SerialNumber);
    auto m = database::GetMeter(h, e.SerialNumber, "");
    if (!m) {
      log.Error("failed to look up meter details",
                {clog::Str("meter", e.SerialNumber), clog::Err(m.error())});
      continue;
    }
    StoreReading(ctx, h, links, *m, e, source);
    ++data.StatesUpdated;
  }
}

void addMeterRead(const core::Context& ctx, db::Database& h, std::string_view portal,
                  std::string_view source, const std::vector<meterData>& entries, Data& data) {
  const auto& log = clog::From(ctx);
  log.LogLazy(clog::Level::kInfo, "meter reads to import", [&] {
    return std::vector<clog::Field>{clog::Str("portal", portal),
                                    clog::Raw("meters", LogArray(entries))};
  });
  for (const auto& e : entries) {
    const auto links = Links(log, h, e.SerialNumber);
    auto m = database::GetMeter(h, e.SerialNumber, "");
    if (!m) {
      log.Error("failed to look up meter details",
                {clog::Str("meter", e.SerialNumber), clog::Err(m.error())});
      continue;
    }
    StoreReading(ctx, h, links, *m, e, source);
    ++data.Reads;
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("checking for meter state", {clog::Raw("meter_callback", e.LogObject())});
    }
    if (e.MeterState.empty() || e.MeterState == m->MeterState) continue;
    log.Info("meter state from read does not match current state",
             {clog::Str("serial_number", e.SerialNumber), clog::Str("current_state", m->MeterState),
              clog::Str("new_state", e.MeterState)});
    if (auto st = database::UpdateMeterState(h, e.SerialNumber, e.MeterState); !st) {
      log.Error("failed updating meter state",
                {clog::Str("meter", e.SerialNumber), clog::Err(st.error())});
    }
    Note(ctx, h, links, e.SerialNumber, "update",
         "Updating meter state for " + e.SerialNumber + " from " + m->MeterState + " to " +
             e.MeterState + " to match read");
  }
}

// Closes the still open row of one reported meter. True only when this
// call's own update closed it: a row that another answer to the same request
// (a doubled callback) closed first, or the expiry task, is left to that one,
// and so is everything else the answer would do for the meter. A failure is logged.
bool Close(const clog::Logger& log, db::Database& h, const callbackData& cb, const meterData& e,
           std::string_view result) {
  auto closed = database::CloseOpenMQ(h, cb.UUID, database::EscapeLike(e.SerialNumber), result);
  if (!closed) {
    log.Error("failed updating mq record", {clog::Str("UUID", cb.UUID), clog::Err(closed.error())});
    return false;
  }
  if (*closed == 0) {
    log.Warn("mq record closed meanwhile by another answer, meter skipped",
             {clog::Str("UUID", cb.UUID), clog::Str("serial_number", e.SerialNumber)});
    return false;
  }
  return true;
}

core::Error AlreadyReturned() {
  return core::Error(core::ErrorKind::kNoRows,
                     "the given UUID was either not found or has already returned");
}

}  // namespace

std::string meterData::LogObject() const {
  core::JsonWriter w;
  w.BeginObject()
      .Field("serial_number", SerialNumber)
      .Field("reading", Reading)
      .Field("reading_timestamp", ReadingTimeStamp)
      .Field("meter_state", MeterState)
      .EndObject();
  return w.Take();
}

core::Status decodeCallback(std::string_view body, callbackData& cb) {
  return core::DecodeJson(
      body, core::JsonStyle::kUnmarshal, "meter.callbackData", [&](core::JsonObject& o) {
        o.Field("uuid", cb.UUID);
        o.Field("command", cb.Command);
        o.Field("result", cb.Result);
        o.Field("error_code", cb.ErrorCode);
        o.Field("error_msg", cb.ErrorMsg);
        o.List("data", "meter.meterData", cb.Data, [](core::JsonObject& m, meterData& e) {
          m.Field("serial_number", e.SerialNumber);
          m.Field("reading", e.Reading);
          m.Field("read_timestamp", e.ReadingTimeStamp);
          m.Field("meter_state", e.MeterState);
        });
      });
}

core::Result<Data> Callback(const core::Context& ctx, db::Database& h, std::string_view portal,
                            std::string_view source, std::string_view body) {
  const auto& log = clog::From(ctx);
  // The route is public: the body's size and its first bytes only, so an
  // anonymous post cannot fill the log.
  log.Info("handling AMI callback response",
           {clog::Str("portal", portal), clog::Str("source", source),
            clog::Int("body_size", static_cast<int64_t>(body.size())),
            clog::Str("body_prefix", body.substr(0, kBodyPrefix))});
  callbackData cb;
  auto decoded = decodeCallback(body, cb);
  if (!decoded) {
    log.Error("failed unmarshaling data from request body",
              {clog::Int("body_size", static_cast<int64_t>(body.size())),
               clog::Str("body_prefix", body.substr(0, kBodyPrefix)), clog::Err(decoded.error())});
    return core::Fail(core::Wrap(decoded.error(),
                                 "failed parsing data from request body, possibly invalid JSON"));
  }
  // Every entry must have an open row of this request before anything
  // changes. Serial numbers are taken literally ("%" and "_" match only
  // themselves), and only a request id the service can have made is looked up.
  for (const auto& e : cb.Data) {
    bool found = false;
    if (core::IsUUIDv4(cb.UUID)) {
      auto open = database::ValidateMqUUID(h, database::EscapeLike(e.SerialNumber), cb.UUID);
      if (!open) {
        log.Error("error while attempting to validate the UUID against the mq table",
                  {clog::Str("UUID", cb.UUID), clog::Err(open.error())});
        return core::Fail(core::Wrap(open.error(), "error while attempting to validate the UUID"));
      }
      found = *open;
    }
    if (!found) {
      log.Error("given UUID was either not found or has already returned",
                {clog::Str("UUID", cb.UUID)});
      return core::Fail(AlreadyReturned());
    }
  }
  if (cb.Result != "fail" && cb.Result != "success") {
    log.Error("invalid result value given", {clog::Str("result", cb.Result)});
    return core::Fail(core::ErrorKind::kInvalid,
                      "invalid result value given, only \"success\" and \"fail\" supported");
  }
  const std::string& c = cb.Command;
  const bool known = c == connector::kConnect || c == connector::kDisconnect ||
                     c == connector::kRead || c == connector::kGetState ||
                     c == connector::kAddCredit || c == connector::kSetCredit ||
                     c == connector::kEnrollPPM || c == connector::kUnenrollPPM;
  if (cb.Result == "success" && !known) {
    log.Error("unknown AMI command given", {clog::Str("command", c)});
    return core::Fail(core::ErrorKind::kInvalid, "unknown AMI command given \"" + c + "\"");
  }
  // Each meter's row is closed first, and the answer is applied only to the
  // meters whose rows this call closed: two identical answers at once apply once.
  std::vector<meterData> mine;
  for (const auto& e : cb.Data) {
    if (Close(log, h, cb, e, cb.Result == "fail" ? "FAIL" : "SUCCESS")) mine.push_back(e);
  }
  if (mine.empty() && !cb.Data.empty()) {
    log.Error("given UUID was either not found or has already returned",
              {clog::Str("UUID", cb.UUID)});
    return core::Fail(AlreadyReturned());
  }
  Data data;
  if (cb.Result == "fail") {
    for (const auto& e : mine) {
      std::string_view reset;
      if (cb.Command == connector::kConnect) reset = kStateDisconnected;
      if (cb.Command == connector::kDisconnect) reset = kStateConnected;
      if (!reset.empty() && !updateMeterState(log, h, e.SerialNumber, reset, data)) continue;
      Note(ctx, h, Links(log, h, e.SerialNumber), e.SerialNumber, "error",
           "Command " + cb.Command + " reported as failed");
    }
    return data;
  }
  if (c == connector::kConnect) {
    connected(ctx, h, portal, source, mine, data);
  } else if (c == connector::kDisconnect) {
    disconnected(ctx, h, portal, source, mine, data);
  } else if (c == connector::kRead) {
    addMeterRead(ctx, h, portal, source, mine, data);
  } else if (c == connector::kGetState) {
    for (const auto& e : mine) {
      if (auto st = database::UpdateMeterState(h, e.SerialNumber, e.MeterState); !st) {
        data.AddError(e.SerialNumber, st.error().message());
        log.Error("error updating meter state",
                  {clog::Str("meter", e.SerialNumber), clog::Err(st.error())});
      }
    }
  }
  return data;
}

}  // namespace meter
