// Tables unitwallet and unitwalltrans: a customer's unit wallets (a stored
// balance in kWh per portal, account and units name, kept as a cache of the
// sum of its movements) and the movements themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_writer.h"
#include "database/database.h"

namespace database {

struct Customer;
struct Meter;
struct Transaction;

// One unitwallet row. No JSON form.
struct UnitWallet {
  int64_t Uniq = 0;
  std::string Portal;
  std::string Account;
  std::string Units;
  double Balance = 0;  // kWh
  core::TimePoint LastMod = core::kZeroTime;

  // {"uniq","portal","account","balance","units"}
  std::string LogObject() const;
};

// One unitwalltrans row (a movement of energy into or out of a unit wallet).
struct UnitWalletTrans {
  uint64_t Uniq = 0;
  std::string Portal;
  std::string Account;
  std::string Target;
  std::string Login;
  std::string Type;         // "ADJ", "REVERSAL", "USE", ...
  std::string Transaction;  // uniq of the transactions row, as digits
  double Amount = 0;        // kWh, signed
  std::string Units;
  std::string Description;
  core::TimePoint Created = core::kZeroTime;
  core::TimePoint LastMod = core::kZeroTime;

  // uniq, amount, created and lastmod always; the texts left out when empty.
  void WriteJson(core::JsonWriter& w) const;
  std::string LogObject() const;
};

// Writes a list of movements; an empty list is null.
void WriteUnitWalletTransList(core::JsonWriter& w, const std::vector<UnitWalletTrans>& list);

// The customer's movements (its portal and account, every units name), newest
// created first, at most limit rows (0 gives none). NULL description reads as
// empty text, NULL times as the zero time.
// Errors: "failet to get list of unit wallet transactions for customer: %w",
// "failed to parse unit wallet transaction: %w" (no list).
[[nodiscard]] core::Result<std::vector<UnitWalletTrans>> GetUnitWalletTransOfCustomer(
    Database& h, const Customer& c, uint64_t limit);

// The customer's unit wallet of that units name (the stored balance; NULL
// reads as 0), created with balance 0 and lastmod now when none exists (or
// the row another request created meanwhile: one row per wallet).
// Errors: "failed to create new unit wallet record: %w"; any other failed read as it is.
[[nodiscard]] core::Result<UnitWallet> GetUnitWalletOfCustomer(Database& h, const Customer& c,
                                                               std::string_view units);

// The unit wallets of many (account, units) pairs of the portal in one
// statement: entry i is the wallet of wallets[i] when exactly one row has it,
// and empty otherwise (no wallet yet, or several rows): such a pair is for
// GetUnitWalletOfCustomer to answer. The read's error is returned unchanged.
[[nodiscard]] core::Result<std::vector<std::optional<UnitWallet>>> GetUnitWalletsOf(
    Database& h, std::string_view portal,
    const std::vector<std::pair<std::string, std::string>>& wallets);
// The stored balance (kWh; NULL reads as 0) of the unit wallet of that
// portal, account and units name, without creating one; kNoRows when there
// is none. Other failures as the read gives them.
[[nodiscard]] core::Result<double> FindUnitWalletBalance(Database& h, std::string_view portal,
                                                         std::string_view account,
                                                         std::string_view units);

// Inserts portal, account, units, balance, lastmod of the record and sets its
// Uniq; when the wallet exists already, only its Uniq is set.
// Error: "failed to create new unit wallet record: %w".
[[nodiscard]] core::Status CreateNewUnitWallet(Database& h, UnitWallet& w);

// Locks the wallet row of the portal, account and units name for the rest of
// the transaction, creating it with balance 0 when there is none. Writers of
// movements call it before they write one, so every writer of a wallet takes
// the wallet row first. Error: "failed to lock unit wallet record: %w".
[[nodiscard]] core::Status LockUnitWallet(db::Tx& tx, std::string_view portal,
                                          std::string_view account, std::string_view units);

// Recomputes the stored balance as the sum of every movement of the portal,
// account and units name. Two or more wallet rows are deleted first and one
// row holding the sum is inserted; one row gets the sum (lastmod kept); no row
// gets one inserted. The whole resync runs in one transaction (the caller's
// when h is one, else one of its own) with the wallet rows locked and the
// movements read under a share lock, so a movement committed before it is
// always counted and a failing sum never leaves the wallet deleted.
// Errors: "failed to sync unit wallet record: %w" (count), "failed to remove
// duplicate wallet records: %w", "failed to parse unit wallet trans
// information: %w" (sum; no movement included), "failed to run query: %w".
[[nodiscard]] core::Status SyncUnitWallet(Database& h, std::string_view portal,
                                          std::string_view account, std::string_view units);

// SyncUnitWallet for many accounts (distinct, sorted: the wallets are locked
// in that order) of the portal and units name, in the open transaction tx:
// the wallet rows locked, the movements summed under a share lock, the
// wallets that have a row set to their sum (lastmod kept) and those without
// one inserted holding it. Returns the accounts it leaves to SyncUnitWallet,
// untouched: those with two or more wallet rows or no movement.
// Errors: "failed to sync unit wallet record: %w" (locks), "failed to parse
// unit wallet trans information: %w" (sums), "failed to run query: %w".
[[nodiscard]] core::Result<std::vector<std::string>> SyncUnitWalletsTx(
    db::Tx& tx, std::string_view portal, std::span<const std::string> accounts,
    std::string_view units);

// The sum of the movements of the customer's portal and account in the
// meter's units created at or before end (Uniq 0, LastMod zero). No movement
// or a failed read: "failed to get unit wallet record: %w".
[[nodiscard]] core::Result<UnitWallet> GetUnitWalletOfCustomerUntilDate(Database& h,
                                                                        const Customer& c,
                                                                        const Meter& m,
                                                                        core::TimePoint end);

// Every movement of the transactions row t (its key as the text of column
// transaction; any portal), oldest first. Every column must hold a value, the
// two times included; a NULL description reads as empty text.
// Errors: "failed to get list of all unit wallet transaction records for
// transaction: %w", "failed to parse unit wallet transaction record: %w" (no list).
[[nodiscard]] core::Result<std::vector<UnitWalletTrans>> UnitWallTransForTransaction(
    Database& h, const Transaction& t);

// Inserts one movement (target not written; lastmod now, also set on t).
[[nodiscard]] core::Status AddNewUnitWalletTrans(Database& h, UnitWalletTrans& t);
// AddNewUnitWalletTrans for many movements, with multi-row statements.
[[nodiscard]] core::Status AddNewUnitWalletTranses(Database& h, std::span<UnitWalletTrans> list);

// The distinct accounts with a movement of that portal and units name; a
// failed query gives an empty list, an unreadable row is skipped.
std::vector<std::string> AccountsWithUnitWallTrans(Database& h, std::string_view portal,
                                                   std::string_view units);

}  // namespace database
