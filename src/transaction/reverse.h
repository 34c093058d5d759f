// Reversal of one transactions row: a counter-row, the row marked
// "REVERSED", and counter-entries for everything that hangs on it (ledger
// legs, special arrears, currency and unit wallet movements, the seller's
// vendor balance), all in one database transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "core/time.h"
#include "db/db.h"

namespace core {
class JsonWriter;
}
namespace database {
struct Transaction;
}

namespace transaction {

// The answer text of every failure from the opening of the database
// transaction to its commit (the cause is logged, never shown).
inline constexpr std::string_view kErrTryAgain =
    "an error occurred, please try again in a few minutes";

// Transaction types whose reversal leaves every vendor balance alone
// (compared exactly).
inline constexpr std::string_view nonRevesalTransTypes[] = {
    "CC", "wallet", "cash-CC", "arrears", "writeoff", "VC", "mpesa"};

// The body of a reversal request.
struct ReverseTrans {
  std::string Portal;    // "portal": the caller's portal, the transaction's too
  int64_t ID = 0;        // "id": uniq of the row to reverse
  std::string LifeNote;  // "life_note": the reason, copied into every row added

  // {"portal","transaction_id","life_note"}
  std::string LogObject() const;
};

// The answer: the reversed row (not the new reversal row).
struct ReversedTran {
  int64_t ID = 0;
  std::string Account;
  std::string Type;
  core::TimePoint OrigCreated = core::kZeroTime;
  std::string Amount;  // display text

  // {"id","account","type","original_created","amount"}, every key always.
  void WriteJson(core::JsonWriter& w) const;
};

// Reverses the row req.ID for the caller of ctx. The row is read and tested
// on the pool, then read again under a row lock inside the database
// transaction and tested again, so that of two reversals of one row only the
// first can pass. Errors: "failed to lookup transaction details: %w"; the
// four texts of verifyTransaction; kErrTryAgain for every other failure once
// the database transaction is opened (everything is then rolled back).
[[nodiscard]] core::Result<ReversedTran> Reverse(const core::Context& ctx, db::Pool& pool,
                                                 const ReverseTrans& req);

// The tests that a row must pass to be reversed by the caller of ctx for the
// portal of the request; no error when it may be reversed.
[[nodiscard]] core::Status verifyTransaction(const core::Context& ctx, std::string_view portal,
                                             const database::Transaction& t);

// True when reversing a row of that type moves its seller's vendor balance.
bool updateVendorBalance(std::string_view type);

}  // namespace transaction
