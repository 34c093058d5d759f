// STS tokens for one meter from the outside token module ("zoduz"): the
// request is queued in stsmq, the answer awaited for at most 6 seconds, and
// what the token changes is recorded: the meter's new STS parameters and,
// for every command but the credit token "vend", a management transaction.
// Both are written in one database transaction after an accepted answer; if
// either fails, neither stays and the queue row is marked "FAILED".
//
// In the test mode (gen_fake_tokens of the portal's [sts_config]) the
// service answers its own queue row with made-up tokens.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "database/sts.h"

namespace core {
struct Context;
class JsonWriter;
}  // namespace core
namespace db {
class Pool;
}

namespace sts {

// The command words that reach NewRequest.
using STScmd = std::string;

// True for a word that NewRequest serves.
bool KnownCommand(std::string_view cmd);

// A token request as the route reads it.
struct TokenReq {
  std::string Portal;
  STScmd Command;
  std::string SerialNumber;
  float Units = 0;  // Wh for "vend" and "issue", the limit for "maxpower" and "phaseunbal"
  int64_t KeyType = 0;
  std::string SGC;
  std::string TI;
  int64_t KRN = 0;
  int64_t KEN = 0;
  int64_t BaseDate = 0;

  // {"portal","command","serial_number","units","key_type",...}, zero values left out.
  std::string LogObject() const;
};

// The answer of a token request.
struct Data {
  int64_t TransID = 0;  // the transactions row written; 0 when none
  std::string Command;
  std::string SerialNumber;
  std::string ErrorMsg;
  std::string Token1;
  std::string Token2;

  // {"trans_id":..,"sts_command":..,"serialnumber":..} and, when not empty,
  // "error_message", "token1", "token2".
  void WriteJson(core::JsonWriter& w) const;
  // The same for log lines, with the tokens hidden.
  void WriteLogJson(core::JsonWriter& w) const;
};

// How long a request waits for the module's answer, and the pause between reads.
struct Wait {
  std::chrono::milliseconds budget{6000};
  std::chrono::milliseconds pause{25};
};

// Obtains the token of one request. req.Command must be a known word; its
// required parameters have been checked by the caller. On failure out holds
// the command, the serial number and the error's text (no token, trans_id 0)
// and the error is returned.
[[nodiscard]] core::Status NewRequest(const core::Context& ctx, db::Pool& pool,
                                      std::string_view login, const TokenReq& req, Data& out,
                                      const Wait& wait = {});

// A made-up token: "T" and 19 random decimal digits.
std::string FakeToken();

}  // namespace sts
