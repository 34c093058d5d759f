#include "meter/callback.h"

#include <string>
#include <vector>

#include "clog/clog.h"
#include "connector/commands.h"
#include "core/context.h"
#include "core/json_in.h"
#include "core/uuid.h"
#include "database/ami.h"
#include "database/mq.h"
#include "db/db.h"
#include "meter/callback_run.h"

namespace meter {
namespace {

// Closes the still open rows of the reported meters; the meters whose rows
// this call's own update closed go to `mine`. A row that another answer to
// the same request (a doubled callback) closed first, or the expiry task, is
// left to that one, and so is everything else the answer would do for the
// meter. A failed close fails the whole answer: its transaction is rolled back.
core::Status Close(const clog::Logger& log, db::Database& h, const callbackData& cb,
                   std::vector<meterData>& mine) {
  const std::string_view result = cb.Result == "fail" ? "FAIL" : "SUCCESS";
  for (const auto& e : cb.Data) {
    auto closed = database::CloseOpenMQ(h, cb.UUID, database::EscapeLike(e.SerialNumber), result);
    if (!closed) {
      log.Error("failed updating mq record",
                {clog::StrCut("UUID", cb.UUID), clog::Err(closed.error())});
      return core::Fail(closed.error());
    }
    if (*closed == 0) {
      log.Warn("mq record closed meanwhile by another answer, meter skipped",
               {clog::StrCut("UUID", cb.UUID), clog::StrCut("serial_number", e.SerialNumber)});
      continue;
    }
    mine.push_back(e);
  }
  return {};
}

// A failure of the unit of work, with its context. A cause of the
// database's (db::IsDatabaseCause: it could not be reached or used, a table
// is missing, the rows were held by others past every run) is the kind
// kUnavailable whatever the statement's error was, or kUnknownOutcome for a
// commit that may have been stored. A refusal of the statement's own (a
// trigger's SIGNAL, a value a column cannot hold) keeps its kind: the
// answer would meet it again however often it came.
core::Error UnitFailure(const core::Error& err, std::string_view context) {
  core::Error wrapped = core::Wrap(err, context);
  if (wrapped.Is(core::ErrorKind::kUnknownOutcome) || !db::IsDatabaseCause(err)) return wrapped;
  return core::Error(core::ErrorKind::kUnavailable, wrapped.message());
}

core::Error AlreadyReturned() {
  return core::Error(core::ErrorKind::kNoRows,
                     "the given UUID was either not found or has already returned");
}

}  // namespace

std::string meterData::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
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
           {clog::StrCut("portal", portal), clog::StrCut("source", source),
            clog::Int("body_size", static_cast<int64_t>(body.size())),
            clog::StrCut("body_prefix", body)});
  callbackData cb;
  auto decoded = decodeCallback(body, cb);
  if (!decoded) {
    log.Error("failed unmarshaling data from request body",
              {clog::Int("body_size", static_cast<int64_t>(body.size())),
               clog::StrCut("body_prefix", body), clog::Err(decoded.error())});
    return core::Fail(core::Wrap(decoded.error(),
                                 "failed parsing data from request body, possibly invalid JSON"));
  }
  // Every entry must have an open row of this request before anything
  // changes. Serial numbers are matched as the registry compares them
  // (without regard to letter case), taken literally ("%" and "_" match only
  // themselves), and only a request id the service can have made is looked
  // up. From here on each entry goes by its meter's own spelling, the one
  // its row holds: that is what the answer writes and notes.
  for (auto& e : cb.Data) {
    bool found = false;
    if (core::IsUUIDv4(cb.UUID)) {
      auto open = database::OpenMqSerial(h, e.SerialNumber, cb.UUID);
      if (!open) {
        log.Error("error while attempting to validate the UUID against the mq table",
                  {clog::StrCut("UUID", cb.UUID), clog::Err(open.error())});
        return core::Fail(UnitFailure(open.error(), "error while attempting to validate the UUID"));
      }
      if (*open) {
        found = true;
        e.SerialNumber = std::move(**open);
      }
    }
    if (!found) {
      log.Error("given UUID was either not found or has already returned",
                {clog::StrCut("UUID", cb.UUID)});
      return core::Fail(AlreadyReturned());
    }
  }
  if (cb.Result != "fail" && cb.Result != "success") {
    log.Error("invalid result value given", {clog::StrCut("result", cb.Result)});
    return core::Fail(core::ErrorKind::kInvalid,
                      "invalid result value given, only \"success\" and \"fail\" supported");
  }
  const std::string& c = cb.Command;
  const bool known = c == connector::kConnect || c == connector::kDisconnect ||
                     c == connector::kRead || c == connector::kGetState ||
                     c == connector::kAddCredit || c == connector::kSetCredit ||
                     c == connector::kEnrollPPM || c == connector::kUnenrollPPM;
  if (cb.Result == "success" && !known) {
    log.Error("unknown AMI command given", {clog::StrCut("command", c)});
    return core::Fail(core::ErrorKind::kInvalid, "unknown AMI command given \"" + c + "\"");
  }
  if (cb.Data.empty()) return Data{};
  // Each meter's row is closed first, and the answer is applied only to the
  // meters whose rows this call closed: two identical answers at once apply
  // once. The closing and the handling are one unit of work, so an answer
  // that the database could not take whole leaves its rows open for the
  // connector to send it again, and one that met a conflict runs again.
  Data data;
  bool none = false;
  auto done = db::InTx(h.pool(), db::Isolation::kReadCommitted, [&](db::Tx& tx) -> core::Status {
    none = false;
    std::vector<meterData> mine;
    if (auto st = Close(log, tx, cb, mine); !st) return st;
    if (mine.empty()) {
      none = true;
      return {};
    }
    CallbackRun run(ctx, tx, portal, source);
    auto st = cb.Result == "fail" ? run.Failed(cb.Command, mine) : run.Succeeded(c, mine);
    if (!st) return st;
    data = std::move(run.data());
    return {};
  });
  if (!done) {
    const core::Error& err = done.error().error;
    // A commit whose outcome is unknown may have closed the requests.
    const char* what =
        err.Is(core::ErrorKind::kUnknownOutcome)
            ? "failed applying AMI callback, its commit's outcome is unknown: its requests may "
              "have been closed"
        : db::IsDatabaseCause(err)
            ? "failed applying AMI callback, its requests stay open"
            : "the database refused the AMI callback, nothing applied, its requests stay open";
    log.Error(what, {clog::StrCut("UUID", cb.UUID), clog::Err(err)});
    return core::Fail(UnitFailure(err, "failed applying the callback"));
  }
  if (none) {
    log.Error("given UUID was either not found or has already returned",
              {clog::StrCut("UUID", cb.UUID)});
    return core::Fail(AlreadyReturned());
  }
  return data;
}

}  // namespace meter
