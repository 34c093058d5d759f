// Commands to smart meters through the connector: connect, disconnect, read,
// get the state, add or set credit. Each call makes one connector request
// (one request id) for all of its meters, writes one mq row and one audit
// note per meter, and writes the request line into the pipe of the first
// meter's communication type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connector/ami/commands.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace core {
struct Context;
}
namespace db {
class Database;
class Pool;
}  // namespace db
namespace clog {
class Logger;
}

namespace meter {

// Meter connection states (column meterstate of meters).
inline constexpr std::string_view kStateConnect = "CONNECT";
inline constexpr std::string_view kStateConnecting = "CONNECTING";
inline constexpr std::string_view kStateConnected = "CONNECTED";
inline constexpr std::string_view kStatePendingDisco = "PENDINGDISCO";
inline constexpr std::string_view kStateDisconnecting = "DISCONNECTING";
inline constexpr std::string_view kStateDisconnected = "DISCONNECTED";
inline constexpr std::string_view kStateUnknown = "UNKNOWN";

// What went wrong for one meter (serial number empty when the failure
// concerns no single meter).
struct MeterError {
  std::string SerialNumber;
  std::string Error;
};

// A meter with its communication type, for the listings.
struct MeterCom {
  std::string SerialNumber;
  std::string ComType;
};

// The answer of the meter commands, the callback and the com-type listings;
// every key is left out when zero or empty ({} for a call that did nothing).
struct Data {
  int64_t StatesUpdated = 0;
  int64_t Reads = 0;
  int64_t UnitAdjustments = 0;
  int64_t ErrorCount = 0;
  std::vector<MeterError> Errors;
  std::vector<MeterCom> Meters;

  void WriteJson(core::JsonWriter& w) const;
  std::string LogObject() const;
  // Appends an error entry and counts it.
  void AddError(std::string_view serial, std::string_view error);
};

// Each command records its meters in one database transaction: the state
// written first, the meter looked up, its mq row, its audit note and its
// further updates. Only once that has committed is the request line written
// into the pipe, so no line goes out without its rows, and after a
// successful send the sent meters take their next state. What fails for a
// single meter (no such meter, a value of its own that a row cannot hold, a
// pipe without a reader) is logged and, where it is the meter's own failure,
// listed in the record's errors. A statement that fails for the database
// (db::IsDatabaseCause) or a commit that fails ends the command with that
// error: nothing of it stays and nothing is sent. serials holds at least
// one entry. The notes carry the login of the context's caller (empty in
// background tasks); `login` is only logged.

// Sets each meter "CONNECT", queues it, sets the customer's group6
// "CONNECTED" and, after a successful send, the meters sent "CONNECTING".
[[nodiscard]] core::Result<Data> Connect(const core::Context& ctx, db::Pool& pool,
                                         std::string_view login,
                                         const std::vector<std::string>& serials,
                                         std::string_view portal, std::string_view life_note);

// Sets each meter "PENDINGDISCO"; holds it there or sends it by its
// disconnection profile, the disco_mode of its own portal and `force`; a sent
// meter gets group6 "DISCONNECTED" and, after a successful send,
// "DISCONNECTING".
[[nodiscard]] core::Result<Data> Disconnect(const core::Context& ctx, db::Pool& pool,
                                            std::string_view login,
                                            const std::vector<std::string>& serials,
                                            std::string_view portal, std::string_view life_note,
                                            bool force);

// Asks the meters for an on-demand register read (marks lastreadreq).
[[nodiscard]] core::Result<Data> Read(const core::Context& ctx, db::Pool& pool,
                                      std::string_view login,
                                      const std::vector<std::string>& serials,
                                      std::string_view portal, std::string_view life_note);

// Asks the meters for their connection state.
[[nodiscard]] core::Result<Data> GetState(const core::Context& ctx, db::Pool& pool,
                                          std::string_view login,
                                          const std::vector<std::string>& serials,
                                          std::string_view portal);

// Adds ("add-units": ADDCREDIT) or sets ("set-units": SETCREDIT) the credit
// of the request's meters to its units. Any other action is sent as a
// request without a command word; callers pass only these two.
[[nodiscard]] core::Result<Data> SendUnits(const core::Context& ctx, db::Pool& pool,
                                           std::string_view login, const ami::Req& req);

// True when a meter of that disconnection profile, on a portal of that
// disco_mode, waits in "PENDINGDISCO" for the timed disconnection instead of
// being sent at once.
bool HoldsDisconnect(std::string_view profile, std::string_view disco_mode, bool force);

// Whether the date (year-month-day) is an AMI holiday of the portal: a day
// without disconnections. A lookup that fails is no answer: its error is
// returned, and whoever asked decides nothing on it.
struct AMI {
  bool IsHoliday = false;
  void WriteJson(core::JsonWriter& w) const;
};
[[nodiscard]] core::Result<AMI> CheckIfAMIHoliday(const core::Context& ctx, db::Database& h,
                                                  std::string_view portal, std::string_view date);

}  // namespace meter
