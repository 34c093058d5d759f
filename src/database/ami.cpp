#include "database/ami.h"

#include <chrono>
#include <string>

namespace database {
namespace {

// The key finds the rows as the column compares (without regard to letter
// case); only those spelt exactly as given take the state.
constexpr std::string_view kUpdateMeterState =
    "UPDATE meters SET meterstate = ? WHERE serialnumber = ? AND serialnumber = BINARY ?";
// The same, only for a meter still in the state given last.
constexpr std::string_view kMoveMeterState =
    "UPDATE meters SET meterstate = ? WHERE serialnumber = ? AND serialnumber = BINARY ? "
    "AND meterstate = ?";
// The state before an expired request, only while the meter is still in a
// state its command set and no later request of the meter that moves its
// state is open or answered.
constexpr std::string_view kRestoreStateAfterExpiry =
    "UPDATE meters SET meterstate = ? WHERE serialnumber = ? AND serialnumber = BINARY ? "
    "AND meterstate IN (?, ?) AND NOT EXISTS (SELECT 1 FROM mq WHERE mq.id = ? AND mq.uniq > ? "
    "AND mq.command IN ('CONNECT', 'DISCONNECT', 'PENDINGDISCO') "
    "AND mq.status IN ('INPROGRESS', 'DONE'))";
constexpr std::string_view kUpdateGroup6 =
    "UPDATE customers SET group6 = ? WHERE portal = ? AND account = ?";
constexpr std::string_view kUpdateLastReadReq =
    "UPDATE meters SET lastreadreq = NOW() WHERE serialnumber = ? AND portal = ?";
constexpr std::string_view kSerialInOtherPortal =
    "SELECT COUNT(*) FROM meters WHERE serialnumber = ? AND portal <> ?";
// The date column is a DATE: the text is read as a date whatever the
// zero-padding of its month and day, so "2021-8-6" finds the row of 2021-08-06.
constexpr std::string_view kHoliday =
    "SELECT uniq FROM amical WHERE portal = ? AND date = STR_TO_DATE(?, '%Y-%m-%d') "
    "AND mode = 'NO DISCONNECTS' LIMIT 1";

constexpr std::string_view kCloseOpen =
    "UPDATE mq SET status = 'DONE', completedatetime = ?, result = ? "
    "WHERE reqid = ? AND id LIKE ? AND status = 'INPROGRESS'";
constexpr std::string_view kUpdateMeterCom =
    "UPDATE meters SET com = ?, lastmod = NOW() WHERE uniq = ?";

constexpr std::string_view kExpireRow =
    "UPDATE mq SET status = 'FAIL', completedatetime = ?, result = 'TIMEOUT' "
    "WHERE uniq = ? AND status = 'INPROGRESS'";

// A date as the holiday check takes it: four digits of the year, then the
// month and the day of one or two digits each, joined by "-" and nothing
// else. The database alone would read "2021-08-06x", "2021-08-06 10:00:00"
// or "21-8-6" as a day too.
bool WellFormedDate(std::string_view date) {
  auto digits = [&date](size_t min, size_t max) {
    size_t n = 0;
    while (n < date.size() && n < max && date[n] >= '0' && date[n] <= '9') ++n;
    if (n < min) return false;
    date.remove_prefix(n);
    return true;
  };
  auto dash = [&date] {
    if (date.empty() || date.front() != '-') return false;
    date.remove_prefix(1);
    return true;
  };
  return digits(4, 4) && dash() && digits(1, 2) && dash() && digits(1, 2) && date.empty();
}

}  // namespace

core::Result<int64_t> ExpireMQRow(Database& h, int64_t uniq) {
  auto r = h.Exec(kExpireRow, {std::chrono::system_clock::now(), uniq});
  if (!r) return core::Fail(r.error());
  return static_cast<int64_t>(r->rows_affected);
}

core::Result<int64_t> CloseOpenMQ(Database& h, std::string_view req_id,
                                  std::string_view serial_pattern, std::string_view result) {
  auto r = h.Exec(kCloseOpen, {std::chrono::system_clock::now(), result, req_id, serial_pattern});
  if (!r) return core::Fail(r.error());
  return static_cast<int64_t>(r->rows_affected);
}

core::Status UpdateMeterCom(Database& h, int64_t uniq, std::string_view com) {
  auto r = h.Exec(kUpdateMeterCom, {com, uniq});
  if (!r) return core::Fail(r.error());
  return {};
}

core::Status UpdateMeterState(Database& h, std::string_view serial, std::string_view state) {
  auto r = h.Exec(kUpdateMeterState, {state, serial, serial});
  if (!r) return core::Fail(r.error());
  return {};
}

core::Result<int64_t> MoveMeterState(Database& h, std::string_view serial, std::string_view from,
                                     std::string_view to) {
  auto r = h.Exec(kMoveMeterState, {to, serial, serial, from});
  if (!r) return core::Fail(r.error());
  return static_cast<int64_t>(r->rows_affected);
}

core::Result<int64_t> RestoreMeterStateAfterExpiry(Database& h, std::string_view serial,
                                                   int64_t mq_uniq, const ExpiredStates& states) {
  auto r = h.Exec(kRestoreStateAfterExpiry,
                  {states.before, serial, serial, states.set[0], states.set[1], serial, mq_uniq});
  if (!r) return core::Fail(r.error());
  return static_cast<int64_t>(r->rows_affected);
}

core::Status UpdateCustomerGroup6(Database& h, std::string_view portal, std::string_view account,
                                  std::string_view group6) {
  auto r = h.Exec(kUpdateGroup6, {group6, portal, account});
  if (!r) return core::Fail(r.error());
  return {};
}

core::Status UpdateMeterLastReadReq(Database& h, std::string_view serial, std::string_view portal) {
  return RunQuery(h, kUpdateLastReadReq, {serial, portal});
}

core::Result<bool> SerialInOtherPortal(Database& h, std::string_view serial,
                                       std::string_view portal) {
  auto row = h.QueryRow(kSerialInOtherPortal, {serial, portal});
  if (!row) return core::Fail(row.error());
  int64_t n = 0;
  if (auto st = row->Scan(n); !st) return core::Fail(st.error());
  return n > 0;
}

core::Result<bool> IsAMIHoliday(Database& h, std::string_view portal, std::string_view date) {
  if (!WellFormedDate(date)) return false;
  auto row = h.QueryRow(kHoliday, {portal, date});
  if (!row) {
    if (row.error().Is(core::ErrorKind::kNoRows)) return false;
    return core::Fail(row.error());
  }
  int64_t uniq = 0;
  if (auto st = row->Scan(uniq); !st) return core::Fail(st.error());
  return uniq != 0;
}

}  // namespace database
