// Tables wallet and walltrans: a customer's currency wallet (a stored balance
// per portal and account, kept as a cache of the sum of its movements) and
// the movements themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/money.h"
#include "database/database.h"

namespace database {

struct Customer;
struct Transaction;

// One wallet row.
struct Wallet {
  std::string Portal;
  std::string Wallet;  // the account
  currency::Money Balance;
  core::TimePoint LastMod = core::kZeroTime;

  // {"portal","wallet","balance" (display text),"last mod"}
  std::string LogObject() const;
};
using Wallets = std::vector<Wallet>;

// One walltrans row (a movement of money into or out of a wallet).
struct WallTran {
  std::string Portal;
  std::string Wallet;  // the account
  std::string Target;
  std::string Login;
  core::TimePoint Created = core::kZeroTime;
  std::string Type;  // "FUND", "SPEND", "REVERSAL", ...
  std::string CCNum;
  std::string Source;
  std::string Status;
  int64_t Transaction = 0;  // uniq of the transactions row
  std::string AuthCode;
  currency::Money Amount;  // signed
  std::string Desc;
  core::TimePoint LastMod = core::kZeroTime;

  std::string LogObject() const;
};
using WallTrans = std::vector<WallTran>;

// The customer's wallet (stored balance, NULL as 0, in the portal's currency),
// created with balance 0 and lastmod now when none exists. Errors: GetPortal's,
// the read's or the insert's, unchanged.
[[nodiscard]] core::Result<Wallet> GetCurrencyWalletOfCustomer(Database& h, const Customer& c);

// The wallet of the portal and account read under a row lock (FOR UPDATE)
// held until the caller's transaction ends, so its balance cannot change
// before the caller writes it back: the first row's balance (NULL as 0) in
// the portal's currency. Errors: GetPortal's; the no-rows error when there
// is no wallet; the read's, unchanged.
// Call it before any other read of the transaction, so that the snapshot of
// the reads after it is taken once the lock is granted.
[[nodiscard]] core::Result<Wallet> LockCurrencyWallet(db::Tx& tx, std::string_view portal,
                                                      std::string_view account);
// The stored wallets of many accounts of the portal in one statement: entry i
// is the wallet of accounts[i] when exactly one row has it, and empty otherwise
// (no wallet yet, or several rows): such an account is for
// GetCurrencyWalletOfCustomer to answer. Errors: GetPortal's, the read's.
[[nodiscard]] core::Result<std::vector<std::optional<Wallet>>> GetCurrencyWalletsOf(
    Database& h, std::string_view portal, const std::vector<std::string>& accounts);

// One row of ForEachAccountMeterWallet: a customer that keys[Key] names (by
// its account when ByContract is false, by its contract otherwise; Matched is
// that column's own text), one of its meters (none when HasMeter is false)
// and, for a meter whose kind names one, the current wallet row the kind
// reads: the currency wallet of the account (kind "currency" in any letter
// case) or its unit wallet of the meter's units (kind "units"). A wallet that
// several rows hold gives one row each. The texts point into the row read
// and last only as long as the call that is handed it.
struct AccountMeterWallet {
  size_t Key = 0;
  bool ByContract = false;
  int64_t CustomerUniq = 0;
  std::string_view Matched;
  bool HasMeter = false;
  std::string_view Serial, AMIWallet, Units;
  bool HasCurrency = false;
  currency::Money CurrencyBalance;
  std::string_view CurrencyPortal, CurrencyWallet;
  core::TimePoint CurrencyLastMod = core::kZeroTime;
  bool HasUnitWallet = false;
  int64_t UnitUniq = 0;
  std::string_view UnitPortal, UnitAccount, UnitUnits;
  double UnitBalance = 0;
  core::TimePoint UnitLastMod = core::kZeroTime;
};
// The customers of the portal whose account or contract is one of keys, each
// with its meters and their current wallets, read in one statement of two
// halves (accounts, then contracts) and handed to each one row at a time as
// they come, none kept. A key of more than 64 bytes is not looked up (it
// is left to the caller's slower way). Balances are in the currency of code (the
// portal's). Errors: the read's; a failure of each ends the read and comes
// back unchanged.
[[nodiscard]] core::Status ForEachAccountMeterWallet(
    Database& h, std::string_view portal, std::string_view code, std::span<const std::string> keys,
    const std::function<core::Status(const AccountMeterWallet&)>& each);

// Inserts portal, wallet, balance, lastmod. Error: "failed to run query: %w".
[[nodiscard]] core::Status CreateNewCurrencyWallet(Database& h, const Wallet& w);

// Sets balance and lastmod (database clock) of the portal's and account's rows.
// An update that matches no row is an error (kNoRows).
[[nodiscard]] core::Status UpdateCurrencyWallet(Database& h, const Wallet& w);

// Recomputes the stored balance as the sum of every movement of the portal and
// account: sets it on the wallet rows, or inserts one row when there is none.
// The rows are locked (FOR UPDATE) and the movements read under a share lock
// in one transaction (the caller's when h is one, else one of its own), so a
// movement committed before the resync is always counted and two resyncs never
// write a stale sum. A wallet without movements fails and is left as it was.
// Errors: "failed to sync currency wallets: %w" (count), "pfaile to sync
// currency wallets: %w" (sum; inside a caller's transaction the first text),
// "failed to run query: %w" (write).
[[nodiscard]] core::Status SyncCurrencyWallet(Database& h, std::string_view portal,
                                              std::string_view account);
[[nodiscard]] core::Status SyncCurrencyWalletTx(db::Tx& tx, std::string_view portal,
                                                std::string_view account);

// Locks the wallet rows of the portal and account for the rest of the
// transaction; when there is none, the place where one would go, and with
// create a row with balance 0 is made there (for a writer whose resync
// follows). Writers of movements call it before they write one, so every
// writer of a wallet takes the wallet first. Error: "failed to lock currency
// wallet: %w".
[[nodiscard]] core::Status LockCurrencyWalletRows(db::Tx& tx, std::string_view portal,
                                                  std::string_view account, bool create = false);

// The sum of the movements created at or before end; balance 0 (LastMod now)
// when there is none. Errors: GetPortal's; "failed to get currency wallet
// information for customer: %w".
[[nodiscard]] core::Result<Wallet> GetCurrencyWalletOfCustomerUntilDate(Database& h,
                                                                        const Customer& c,
                                                                        core::TimePoint end);

// The wallets of the portal with a balance above 0, by account (Portal left empty).
// Errors: GetPortal's; "failed to get list of currency wallets with positive balance: %w".
// The same wallets handed to each one at a time as they are read, none kept;
// a failure of each ends the read and is returned unchanged.
[[nodiscard]] core::Status ForEachPositiveCurrencyWallet(
    Database& h, std::string_view portal, const std::function<core::Status(Wallet&)>& each);
[[nodiscard]] core::Result<Wallets> GetPositiveCurrencyWallets(Database& h,
                                                               std::string_view portal);

// Inserts one movement with all 14 columns. The database error unchanged.
[[nodiscard]] core::Status InsertNewWallTrans(Database& h, const WallTran& t);

// Bulk forms for files of many accounts of one portal.
// Inserts the movements in bulk (the single insert run over many). The
// database error unchanged.
[[nodiscard]] core::Status InsertNewWallTranses(db::Tx& tx, std::span<const WallTran> list);
// One movement of InsertNewWallTransesLike: what sets it apart from the base.
struct WallTranLike {
  std::string_view Wallet;
  int64_t Transaction = 0;
  int64_t Amount = 0;  // hundredths, signed
  std::string_view Desc;
};
// The same for movements alike but for the entry's wallet, transaction,
// amount and description, and created the time each is put in the batch (as
// a movement made with NewCurrencyWallTrans just then would hold).
[[nodiscard]] core::Status InsertNewWallTransesLike(db::Tx& tx, const WallTran& base,
                                                    std::span<const WallTranLike> list);
// Locks the wallet rows of the accounts (distinct, sorted: locks are taken in
// that order) and creates, at balance 0, the wallets that do not exist yet,
// so that the movements written after it and their resync meet locked rows.
// Errors: "failed to sync currency wallets: %w" (lock), "failed to run query: %w".
[[nodiscard]] core::Status LockOrCreateCurrencyWallets(db::Tx& tx, std::string_view portal,
                                                       std::span<const std::string> accounts);
// Sets the balance of every wallet of the accounts to the sum of its
// movements (SyncCurrencyWalletTx for many wallets, which exist: see
// LockOrCreateCurrencyWallets). Error: "failed to run query: %w".
[[nodiscard]] core::Status SyncCurrencyWalletsTx(db::Tx& tx, std::string_view portal,
                                                 std::span<const std::string> accounts);

// The largest magnitude of a wallet's balance, in hundredths: the balance
// column is DECIMAL(14,2), so 999,999,999,999.99 either way.
inline constexpr int64_t kMaxBalanceHundredths = currency::kMaxStoredHundredths;
// Whether the balance column holds a balance of so many hundredths.
constexpr bool BalanceHeld(int64_t hundredths) {
  return hundredths >= -kMaxBalanceHundredths && hundredths <= kMaxBalanceHundredths;
}
// A balance moved by an amount, both in hundredths; past 64 bits as the
// nearest end (far past what a wallet holds either way).
constexpr int64_t BalanceAfter(int64_t balance, int64_t amount) {
  int64_t sum = 0;
  if (__builtin_add_overflow(balance, amount, &sum)) return amount < 0 ? INT64_MIN : INT64_MAX;
  return sum;
}
// The sum of the movements of each account's wallet of the portal in
// hundredths (entry i for accounts[i]; 0 for a wallet without any; a sum
// beyond 64 bits as the nearest end), as the next movement of that wallet
// finds it: read under a share lock in the caller's transaction, which holds
// the wallets locked (LockOrCreateCurrencyWallets, LockCurrencyWalletRows),
// so every writer of these wallets waits until it ends. The read's error
// unchanged.
[[nodiscard]] core::Result<std::vector<int64_t>> CurrencyWalletSums(
    db::Tx& tx, std::string_view portal, std::span<const std::string> accounts);

// Every movement of the transactions row t (any portal), amounts in the
// currency of t's portal. Errors: "could not fetch portal info: %w",
// "failed to get wallet transaction information: %w",
// "failed to parse wallet transaction information: %w".
[[nodiscard]] core::Result<WallTrans> WallTransForTransaction(Database& h, const Transaction& t);

}  // namespace database
