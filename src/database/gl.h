// Table gl: the general-ledger legs. One row per debit or credit of one
// chart-of-accounts code, tied to its money event by the event's key as text
// (column transaction) and, for arrears, by an arrears id. Debit and credit
// are decimals in major units of the portal's currency (its mnytext as it
// stands), written and read as exact text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/money.h"
#include "core/result.h"
#include "core/time.h"
#include "database/database.h"

namespace core {
class JsonWriter;
}

namespace database {

struct Transaction;

// One leg.
struct GL {
  std::string Portal;
  std::string Login;
  std::string Account;
  core::TimePoint Created = core::kZeroTime;
  std::string Source;
  std::string TransID;  // column transaction
  std::string COA;
  std::optional<currency::Money> Debit;   // absent: written as 0
  std::optional<currency::Money> Credit;  // absent: written as 0
  std::string Description;
  core::TimePoint LastMod = core::kZeroTime;  // neither written nor read
  int64_t ArrearID = 0;                       // column arrearid (text); 0 for none
  int64_t Batch = 0;
  core::TimePoint Exported = core::kZeroTime;  // zero: the zero date
  std::string ExpInvNum;
  int8_t ARTrans = 0;
  int8_t VendorTrans = 0;
  std::string VendorNumber;

  // Texts, numbers and money left out when empty, zero or absent; the three
  // times always.
  void WriteJson(core::JsonWriter& w) const;
  // The object of log lines; debit and credit in the money's JSON form.
  std::string LogObject() const;
};

using GLs = std::vector<GL>;

// Inserts the 17 columns of the leg. Error: "failed to run query: %w".
[[nodiscard]] core::Status AddGLEntry(Database& h, const GL& leg);

// The legs whose transaction equals the transaction's key (compared as a
// number) and whose account is its account, in no asked order. NULL created
// and exported read as the zero time, NULL debit and credit as 0, NULL texts
// as empty; arrearid that is not a decimal integer reads as 0.
// Errors: "failed to look up portal for GL records, err: %w", "failed to get
// GL info: %w", "failed to parse GL info: %w".
[[nodiscard]] core::Result<GLs> GetTransactionGLs(Database& h, const Transaction& t);

}  // namespace database
