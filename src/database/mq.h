// The meter request queue, table mq: one row per meter of a connector
// request, open ("INPROGRESS") until the callback, a failed send or the
// expiry closes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "database/database.h"

namespace database {

struct Meter;

// What an mq row records of the connector request it belongs to.
struct MQRequest {
  std::string ReqID;
  std::string Command;  // the command word ("CONNECT", "SETCREDIT", ...)
};

// One mq row. Times read from NULL stay the zero time, texts from NULL empty.
struct MQEntry {
  int64_t uniq = 0;
  std::string Portal;
  std::string Account;
  std::string Status;
  std::string ID;  // serial number of the meter
  std::string Command;
  std::string StatusTypeID;
  core::TimePoint RequestDateTime = core::kZeroTime;
  core::TimePoint CompleteDateTime = core::kZeroTime;
  std::string Parameters;
  std::string Result;
  core::TimePoint ResultDateTime = core::kZeroTime;
  core::TimePoint LastMod = core::kZeroTime;
  std::string DeviceID;
  std::string Server;
  std::string Login;
  std::string ReqID;

  std::string LogObject() const;
};

using MQEntries = std::vector<MQEntry>;

// Inserts the open row of one meter of the request (portal, account, serial
// number, command, now, device id, server, "system", request id). The
// database error is returned unchanged.
[[nodiscard]] core::Status AddToMQ(Database& h, const MQRequest& req, const Meter& meter);

// The same insert inside the caller's transaction.
// Error: "failed to add the request to MQ: %w".
[[nodiscard]] core::Status AddToMQTx(db::Tx& tx, const MQRequest& req, const Meter& meter);

// The serial number, as the open row of the request spells it, of the meter
// that serial names: compared as the registry compares serial numbers
// (without regard to letter case), taken literally ("%" and "_" are
// themselves). None when the request has no open row of that meter (a blank
// serial number names none). Error: "failed to get MQ request information: %w".
[[nodiscard]] core::Result<std::optional<std::string>> OpenMqSerial(Database& h,
                                                                    std::string_view serial,
                                                                    std::string_view req_id);

// Closes ("DONE", now, result) every row of the request whose serial number
// matches the LIKE pattern ("%": all), whatever its status. No match is no
// error; the database error is returned unchanged.
[[nodiscard]] core::Status UpdateMqRecord(Database& h, std::string_view req_id,
                                          std::string_view serial_pattern, std::string_view result);

// Expires ("FAIL", now, "TIMEOUT") the open rows of that meter and command
// requested `minutes` or more ago; returns the number of rows changed.
[[nodiscard]] core::Result<int64_t> ExpireOldMQRequests(Database& h, std::string_view serial,
                                                        std::string_view command, int64_t minutes);

// Deletes the closed rows completed `days` calendar days ago or earlier (in
// the database's time zone); open rows stay. Returns the number deleted.
[[nodiscard]] core::Result<int64_t> PurgeOldMQRequests(Database& h, int64_t days);

// The open rows requested `minutes` or more ago. Errors: "failed to get list
// of old MQ requets: %w", "failed to parse MQ information: %w".
[[nodiscard]] core::Result<MQEntries> OldMQRequests(Database& h, int64_t minutes);

}  // namespace database
