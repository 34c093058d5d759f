// Manual balance adjustments of a portal's customers from the rows of an
// adjustment file ("account", "startdate", "amount", "paid", "payplan"):
// each data row writes one "transactions" row and one wallet movement (money
// into walltrans, kWh into unitwalltrans), all rows of a batch in one
// database transaction; then each adjusted wallet is resynced from its
// movements and the customer gets the adjustment notice.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/csv.h"
#include "core/money.h"
#include "core/result.h"
#include "database/customers.h"
#include "database/meters.h"
#include "db/db.h"
#include "wallet/balance.h"

namespace core {
struct Context;
}

namespace adjust {

// The kind of every row of a batch.
enum class AdjType : int {
  kFund = 0,   // "CREDIT" row, "FUND" movement, signs unchanged
  kDebit = 1,  // "DEBIT" row, "SPEND" movement; money always <= 0, kWh negated
  kFree = 2,   // "FREE" row (currency and substatus "FREE"), "FUND" movement
};

// One batch: the CSV file, header first, kept as its text and read a run of
// rows at a time.
struct Adjustment {
  std::string Portal;
  std::string Login;  // the caller; written as the login of every row
  AdjType Type = AdjType::kFund;
  std::shared_ptr<const core::CsvFile> File;
};

// What a batch keeps of each data row for the resync and the notice.
struct AdjustedAccount {
  database::Customer Customer;
  database::Meter Meter;                // LocID and SerialNumber "unassigned" when none
  double KWH = 0;                       // unit batches: signed kWh as read; else 0
  std::optional<currency::Money> Curr;  // currency batches: the signed amount
};

// The wallet every unit adjustment moves: movements are written in kWh.
inline constexpr std::string_view kAdjUnits = "kWh";

// The refusal of a row whose amount would take the balance of the account's
// wallet to so many hundredths, more than a wallet holds: the caller's
// amount, refused like an amount past the column, with nothing stored.
core::Error BalanceBeyondWallet(std::string_view account, int64_t hundredths);

// A unit-wallet batch in a transaction of its own on the pool; after the
// commit each row's "kWh" wallet is resynced and its customer notified.
// Errors: "failed to verify file header: %w", "failed to get portal
// information: %w", "failed to adjust unit wallet: %w" (begin), "error on
// line %d: %w" (a row), "failed recording unit wallet adjustments" (commit
// or rollback).
[[nodiscard]] core::Result<wallet::Data> UnitWalletAdj(const core::Context& ctx, db::Pool& pool,
                                                       const Adjustment& adj);

// A currency-wallet batch in a transaction of its own on the pool, through
// CurrencyWalletAdjTx. Errors: "failed to adjust currency wallet: %w"
// (begin), CurrencyWalletAdjTx's unchanged, "failed recording unit wallet
// adjustments" (commit or rollback).
[[nodiscard]] core::Result<wallet::Data> CurrencyWalletAdj(const core::Context& ctx, db::Pool& pool,
                                                           const Adjustment& adj);

// A currency-wallet batch inside the caller's transaction, which it neither
// commits nor rolls back: rows, then per row the wallet resync and the
// notice, all through tx. Errors: "failed to parse file header: %w",
// "failed to get portal information: %w", "%w on line %d" (a row); the
// transaction lost while resyncing or notifying.
[[nodiscard]] core::Result<wallet::Data> CurrencyWalletAdjTx(const core::Context& ctx, db::Tx& tx,
                                                             const Adjustment& adj);

// Tells the customer of one adjusted row by SMS (Sms1, then Sms2, when the
// customer takes SMS notices) and push (when the customer takes push
// notices): the "smsunitwalladj" or "smscurrwalladj" template with the
// amount and the balance after the adjustment. Every failure is logged and
// the rest goes on; the result fails only when h is a transaction that was
// lost on the way (deadlock, lock wait timeout, lost connection).
[[nodiscard]] core::Status NotifyCust(const core::Context& ctx, db::Database& h,
                                      const AdjustedAccount& acc);

}  // namespace adjust
