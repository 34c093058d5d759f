// The connector's result callback: applies the outcome of a request to the
// meters it reported (states, notes, readings) and closes their mq rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "meter/ami.h"

namespace meter {

// One reported meter of a callback.
struct meterData {
  std::string SerialNumber;
  double Reading = 0;
  core::TimePoint ReadingTimeStamp = core::kZeroTime;
  std::string MeterState;

  std::string LogObject() const;
};

// A callback body.
struct callbackData {
  std::string UUID;
  std::string Command;
  std::string Result;
  int64_t ErrorCode = 0;
  std::string ErrorMsg;
  std::vector<meterData> Data;
};

// Decodes the first JSON value of a callback body into cb (keys as the
// connector writes them, matched exactly or else without letter case).
// Error: the decoder's.
[[nodiscard]] core::Status decodeCallback(std::string_view body, callbackData& cb);

// Decodes the body and checks that every reported meter has an open mq row
// of the request (serial numbers taken literally) before anything changes;
// then, in one transaction on h's pool, closes the rows and applies
// "success" or "fail" per entry. The portal is only logged; readings are
// stored under the source. Errors (nothing changed):
// "failed parsing data from request body, possibly invalid JSON: %w",
// "error while attempting to validate the UUID: %w",
// "the given UUID was either not found or has already returned",
// "invalid result value given, only \"success\" and \"fail\" supported",
// "unknown AMI command given \"%s\"",
// "failed applying the callback: %w".
// A failure of the database (db::IsDatabaseCause: it could not be reached
// or used, a table is missing, the rows were held by others past every run)
// is the kind kUnavailable: the rows stay open and the connector is to send
// the answer again; kUnknownOutcome for a commit that may have been stored.
// Any other error is the answer's own, a refusal of the database's own
// among them (a trigger's SIGNAL, a value a column cannot hold): nothing of
// the answer is applied, its rows stay open until they expire, and sending
// it again would meet the same refusal.
[[nodiscard]] core::Result<Data> Callback(const core::Context& ctx, db::Database& h,
                                          std::string_view portal, std::string_view source,
                                          std::string_view body);

}  // namespace meter
