/*
 * Keeps the mq table, which holds one row for each command sent to a meter. A row is added from a
 * request and its meter, either directly or inside a caller's transaction. It is later closed as
 * DONE with a result or expired as FAIL, and is deleted once its completion time is old enough.
 * The insert names no status, so the lookups for INPROGRESS rows depend on the column's default.
 */
#include "database/mq.h"

#include <chrono>

#include "core/json_writer.h"
#include "database/blank_key.h"
#include "database/meters.h"

namespace database {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO mq (portal, account, id, command, requestdatetime, deviceid, server, login, "
    "reqid) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The key (reqid, id) finds the row; id compares as the column does.
constexpr std::string_view kOpenSerial =
    "SELECT id FROM mq WHERE reqid = ? AND id = ? AND status = 'INPROGRESS' LIMIT 1";
// The id is matched with LIKE, so % and _ in the given serial act as wildcards and one call can
// close several rows of a request. Status is not tested: a row already expired as FAIL turns DONE
// when its result comes late.
constexpr std::string_view kClose =
    "UPDATE mq SET status = 'DONE', completedatetime = ?, result = ? WHERE reqid = ? AND id LIKE ?";
// The status test keeps a finished row's result from being overwritten by TIMEOUT.
constexpr std::string_view kExpire =
    "UPDATE mq SET status = 'FAIL', completedatetime = ?, result = 'TIMEOUT' "
    "WHERE id = ? AND command = ? AND status = 'INPROGRESS' AND requestdatetime <= ?";
// The two excluded dates lie before any ordinary cutoff, so without the exclusion rows holding
// them would be deleted whatever their status.
constexpr std::string_view kPurge =
    "DELETE FROM mq WHERE completedatetime <= ? "
    "AND completedatetime NOT IN ('0000-00-00 00:00:00', '1970-01-01 00:00:01')";
// The column order must match the Scan call in OldMQRequests, which reads by position.
constexpr std::string_view kOld =
    "SELECT uniq, portal, account, status, id, command, statustypeid, requestdatetime, "
    "completedatetime, "
    "parameters, result, resultdatetime, lastmod, deviceid, server, login, reqid "
    "FROM mq WHERE status = 'INPROGRESS' AND requestdatetime <= ?";

constexpr std::string_view kSystemLogin = "system";

core::TimePoint Now() { return std::chrono::system_clock::now(); }

// Values follow the placeholders of kInsert. The id column takes the meter's serial number, while
// the meter's own ID goes to deviceid.
db::Params InsertParams(const MQRequest& req, const Meter& m) {
  return {m.Portal, m.Account, m.SerialNumber, req.Command, Now(),
          m.ID,     m.Server,  kSystemLogin,   req.ReqID};
}

}  // namespace

std::string MQEntry::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("uniq", uniq)
      .Field("portal", Portal)
      .Field("account", Account)
      .Field("status", Status)
      .Field("id", ID)
      .Field("command", Command)
      .Field("status_type_id", StatusTypeID)
      .Field("request_date_time", RequestDateTime)
      .Field("complete_date_time", CompleteDateTime)
      .Field("parameters", Parameters)
      .Field("result", Result)
      .Field("result_date_time", ResultDateTime)
      .Field("last_mod", LastMod)
      .Field("device_id", DeviceID)
      .Field("server", Server)
      .Field("login", Login)
      .Field("req_id", ReqID)
      .EndObject();
  return w.Take();
}

core::Status AddToMQ(Database& h, const MQRequest& req, const Meter& meter) {
  auto r = h.Exec(kInsert, InsertParams(req, meter));
  if (!r) return core::Fail(r.error());
  return {};
}

core::Status AddToMQTx(db::Tx& tx, const MQRequest& req, const Meter& meter) {
  auto r = tx.Exec(kInsert, InsertParams(req, meter));
  if (!r) return core::Fail(core::Wrap(r.error(), "failed to add the request to MQ"));
  return {};
}

// Gives the serial number as the row spells it, which may differ from the one asked for. A blank
// serial or no open row is an empty optional, not an error; only a failed query or scan is.
core::Result<std::optional<std::string>> OpenMqSerial(Database& h, std::string_view serial,
                                                      std::string_view req_id) {
  if (BlankKey(serial)) return std::optional<std::string>();
  auto row = h.QueryRow(kOpenSerial, {req_id, serial});
  if (!row) {
    if (row.error().Is(core::ErrorKind::kNoRows)) return std::optional<std::string>();
    return core::Fail(core::Wrap(row.error(), "failed to get MQ request information"));
  }
  std::string spelt;
  if (auto st = row->Scan(spelt); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to get MQ request information"));
  }
  return std::optional<std::string>(std::move(spelt));
}

// Succeeds even when no row matched, since the row count is not looked at.
core::Status UpdateMqRecord(Database& h, std::string_view req_id, std::string_view serial_pattern,
                            std::string_view result) {
  auto r = h.Exec(kClose, {Now(), result, req_id, serial_pattern});
  if (!r) return core::Fail(r.error());
  return {};
}

core::Result<int64_t> ExpireOldMQRequests(Database& h, std::string_view serial,
                                          std::string_view command, int64_t minutes) {
  // One clock reading serves both times: with 30 minutes at 10:00, requests made at 09:30 or
  // earlier expire, completed at 10:00.
  const auto now = Now();
  const auto cutoff = now - std::chrono::minutes(minutes);
  auto r = h.Exec(kExpire, {now, serial, command, cutoff});
  if (!r) return core::Fail(r.error());
  return static_cast<int64_t>(r->rows_affected);
}

core::Result<int64_t> PurgeOldMQRequests(Database& h, int64_t days) {
  // Calendar days back, same wall-clock time, in the zone of the stored times.
  const auto* zone = h.pool().zone();
  core::CivilTime c = core::ToCivil(Now(), zone);
  // The day can fall to zero or below: 3 March less 5 gives day -2, which FromCivil has to carry
  // into February.
  c.day -= static_cast<int>(days);
  auto r = h.Exec(kPurge, {core::FromCivil(c, zone)});
  if (!r) return core::Fail(r.error());
  return static_cast<int64_t>(r->rows_affected);
}

core::Result<MQEntries> OldMQRequests(Database& h, int64_t minutes) {
  auto rows = h.Query(kOld, {Now() - std::chrono::minutes(minutes)});
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to get list of old MQ requets"));
  MQEntries out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    MQEntry e;
    // The first seven columns are read without OrZero, so a NULL there fails the scan; in the
    // others it becomes an empty value.
    auto st = row.Scan(e.uniq, e.Portal, e.Account, e.Status, e.ID, e.Command, e.StatusTypeID,
                       db::OrZero(e.RequestDateTime), db::OrZero(e.CompleteDateTime),
                       db::OrZero(e.Parameters), db::OrZero(e.Result), db::OrZero(e.ResultDateTime),
                       db::OrZero(e.LastMod), db::OrZero(e.DeviceID), db::OrZero(e.Server),
                       db::OrZero(e.Login), db::OrZero(e.ReqID));
    // One unreadable row fails the whole call, and rows already read are dropped.
    if (!st) return core::Fail(core::Wrap(st.error(), "failed to parse MQ information"));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace database
