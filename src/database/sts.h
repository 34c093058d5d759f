// Table stsmq: STS token requests, shared with the outside token module, and
// the rows that a delivered token changes: the meter's STS parameters and the
// transactions row of the token.
//
// The service inserts a request ("CREATE"); the module answers by filling
// token1 (and token2), which the service polls for. A token1 of "Error: "
// followed by a digit is a refusal whose reason is in token2.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "database/database.h"

namespace database {

// One token request and its answer.
struct STSToken {
  std::string Portal;
  std::string Command;  // STS command word ("vend", "keychange", ...)
  std::string ID;       // the meter's serial number (edsn)
  float Amount = 0;
  core::TimePoint RequestDateTime = core::kZeroTime;
  int64_t KeyType = 0;
  std::string SGC;
  std::string TI;  // tariff index as text; queued as a number
  int64_t KRN = 0;
  int64_t KEN = 0;
  int64_t BaseDate = 0;
  core::TimePoint TID = core::kZeroTime;  // token identifier time
  std::vector<std::string> Token;         // tokens received, at most two

  // The object of log lines ("portal", "command", "serial_number", "units",
  // ...). Tokens are never logged in the clear: "token1" and "token2" only
  // say that a token of that length is there.
  std::string LogObject() const;
};

// A token text as log lines may show it: its length only.
std::string HiddenToken(std::string_view token);

// A meter's STS parameters.
struct MeterSTSInfo {
  std::string SGC;
  std::string TI;
  int64_t KRN = 0;  // a NULL stskeyrev reads as 0
  int64_t KEN = 0;
  int64_t KeyType = 0;
  int64_t BaseDate = 0;
};

// The STS parameters of the first meter with that serial number (any
// portal). No row, a failed read or a NULL other than in stskeyrev: the
// read's error as it is.
[[nodiscard]] core::Result<MeterSTSInfo> GetMeterSTSInfo(Database& h, std::string_view serial);

// The number of the meter's (t.ID) requests whose token_time lies within the
// last 10 minutes of the database's clock. A count that cannot be read is no
// count: the read's error is returned as it is.
[[nodiscard]] core::Result<int64_t> GetRecentSTSTrans(Database& h, const STSToken& t);

// Queues the request with status "CREATE" (ti: the TI text as a 32-bit
// number, 0 when it is not one) and returns its key.
// Error: "failed to add STS request to MQ: %w".
[[nodiscard]] core::Result<int64_t> InsertSTSMq(Database& h, const STSToken& t);

// The raw answer of the module: token1 and token2 (NULL token2: empty).
struct STSAnswer {
  std::string Token1;
  std::string Token2;

  // token1 is "Error: " followed by at least one decimal digit.
  bool Refused() const;
};

// The error of a wait that ended without an answer.
inline constexpr std::string_view kNoAnswerText = "context deadline exceeded";

// Reads token1/token2 of the row again and again, pause apart, until token1
// is not NULL, a read fails, or the deadline passes (error kNoAnswerText,
// kind kUnavailable). On an answer, the non-empty texts are
// appended to t.Token (first, then second). A missing row gives the
// database's no-rows error at once.
[[nodiscard]] core::Result<STSAnswer> CheckZoduzTokens(
    Database& h, int64_t uniq, STSToken& t, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds pause = std::chrono::milliseconds(25));

// Marks the request "FAILED" with the completion time NOW().
[[nodiscard]] core::Status MarkSTSMqFailed(Database& h, int64_t uniq);

// Answers the request itself (test mode): "CREATED", both tokens, NOW().
[[nodiscard]] core::Status AnswerSTSMq(Database& h, int64_t uniq, std::string_view token1,
                                       std::string_view token2);

// Deletes the requests of every portal made more than one day ago.
[[nodiscard]] core::Status PurgeOldSTSMq(Database& h);

// Deletes every request of the portal's meter.
[[nodiscard]] core::Status DeleteMeterSTSMq(Database& h, std::string_view portal,
                                            std::string_view serial);

// Writes the transactions row of a delivered token: type "FREE" for
// "freeissue" and "specialfreeissue" else "MGMT", status "APPROVED", the
// command's substatus, wh = t.Amount, currency "FREE", source "web", created
// now, ststoken the first token or both joined by "-", money columns 0.
// t must hold at least one token. Returns the new key; the insert's error as it is.
[[nodiscard]] core::Result<int64_t> InsertTokenToTransactions(Database& h, const STSToken& t,
                                                              std::string_view account,
                                                              std::string_view login,
                                                              std::string_view locid);

// The substatus of a token's transactions row by command word ("" for others).
std::string_view STSSubStatus(std::string_view command);

// Changes of the portal's meter with that serial number after a token. Each
// returns the statement's error; a meter that does not exist is no error.
[[nodiscard]] core::Status SetMeterSTSVersion(Database& h, std::string_view portal,
                                              std::string_view serial, int64_t version);
// sgc, ststi, stskeyrev, stsexpnum, sts_key_type, sts_base_date from t.
[[nodiscard]] core::Status SetMeterSTSKeyData(Database& h, std::string_view portal,
                                              std::string_view serial, const STSToken& t);
[[nodiscard]] core::Status SetMeterSTSPowerMax(Database& h, std::string_view portal,
                                               std::string_view serial, double value);
[[nodiscard]] core::Status SetMeterSTSPhaseUnbal(Database& h, std::string_view portal,
                                                 std::string_view serial, double value);
[[nodiscard]] core::Status SetMeterSubtariff(Database& h, std::string_view portal,
                                             std::string_view serial, std::string_view subtariff);

}  // namespace database
