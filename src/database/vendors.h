// Vendor groups (table vendors) and the balance rows of their cashiers and
// groups (table vendorbalance).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/money.h"
#include "core/result.h"
#include "core/time.h"
#include "database/database.h"

namespace core {
class JsonWriter;
}

namespace database {

struct SystemUser;

// Vend modes, compared exactly. Functions that branch on the vend mode do
// nothing for any other text.
inline constexpr std::string_view kVendModeCredit = "Credit";
inline constexpr std::string_view kVendModePrePaid = "PrePaid";

// Login of the one balance row of a "PrePaid" group.
inline constexpr std::string_view kGroupBalanceLogin = "*";

// One vendor group, a row of vendors. Optional fields are absent when the
// column is NULL.
struct Vendor {
  std::string Portal;  // the portal asked for
  std::optional<std::string> ParentVendor;
  std::string Number;  // the vendor number asked for
  std::string Name;
  std::optional<std::string> Contact;
  std::string VendMode;  // "Credit" or "PrePaid"
  currency::Money Deposit;
  currency::Money Limit;  // the group's total vendor limit
  currency::Money Overage;
  std::optional<double> PercetageFee;  // percent taken from a payment received
  std::optional<double> AddTransFee;
  std::optional<double> Tax;
  std::optional<std::string> TransFeeDesc;
  std::optional<std::string> Comments;
  core::TimePoint LastMod = core::kZeroTime;  // zero when NULL; never written
  bool SelfClearBalance = false;
  std::string ReceiptComment;  // empty when NULL
  std::optional<std::string> Address1;
  std::optional<std::string> Address2;
  std::optional<std::string> Address3;
  std::optional<std::string> City;
  std::optional<std::string> State;
  std::optional<std::string> Postal;
  std::optional<std::string> Email;
  std::optional<std::string> Phone;
  std::optional<std::string> SMS1;
  bool Active = false;
  std::string LocLat;   // empty when NULL; never written
  std::string LocLong;  // empty when NULL; never written
  bool External = false;

  // Every key left out when its field is empty, false, zero or absent.
  void WriteJson(core::JsonWriter& w) const;
  // {"portal":..,"parent vendor":..,"vendor number":..,"vendor name":..,...};
  // optional fields only when present, money fields as nested values.
  std::string LogObject() const;
};

// The group of that portal and vendor number (an empty number is looked up
// like any other). Deposit, limit and overage are money values in the
// portal's currency. Errors: "failed to fetch vendor information: %w" (no
// row, a NULL in a required column, a failed query); GetPortal's error
// unwrapped.
[[nodiscard]] core::Result<Vendor> getVendor(Database& h, std::string_view portal,
                                             std::string_view vendor_number);

// Gives a new user the balance row its group needs: for a "Credit" group a
// row of the user's own (always inserted), for a "PrePaid" group the group
// row (login "*") unless it exists; nothing for any other vend mode. Only the
// user's Portal, Login and VendorNumber are used. getVendor's error and the
// database errors come back unwrapped.
[[nodiscard]] core::Status CreateNewVendorBalance(Database& h, const SystemUser& user);

// One balance row of vendorbalance: a "Credit" cashier's (what the cashier
// owes) or the group row of a "PrePaid" group (login "*", the funds left).
struct VendorBalance {
  std::string Portal;
  std::string Login;  // the cashier, "*" for a "PrePaid" group row
  currency::Money Balance;
  int64_t BatchNum = 0;
  std::string VendorNumber;
  core::TimePoint BatchClosed = core::kZeroTime;  // zero when NULL
  // uniq of the row read; 0 when no row was found. Never in JSON or logs.
  int64_t Uniq = 0;

  // {"portal","login","balance","batch_num","vendor_number","batch_closed"}
  void WriteJson(core::JsonWriter& w) const;
  // {"portal","login","balance","batch num","vendor number","batch closed"}
  std::string LogObject() const;
};

// One row of vendorpayments (a payment received, or a returned one with a
// negative amount).
struct VendorPayment {
  std::string Portal;
  std::string Login;  // the user who recorded it
  std::string FromIP;
  int64_t Batch = 0;  // the batch the payment closed
  std::string VendorNumber;
  std::string VendorLogin;  // the cashier, "*" for a "PrePaid" group
  currency::Money Amount;
  std::string Comments;
  core::TimePoint Created = core::kZeroTime;
  core::TimePoint LastMod = core::kZeroTime;  // neither read nor written
  std::string Type;                           // "payment" or "return"
  currency::Money FeeAmt;                     // not stored; for the ledger legs

  // Every key left out when empty.
  void WriteJson(core::JsonWriter& w) const;
  // {"portal","login","from IP","batch","vendor number","vendor login",
  //  "amount","comments","created","lastmod","type"}; the fee is not logged.
  std::string LogObject() const;
};

// Whether a read locks the rows it reads until the transaction ends (inside
// a transaction only).
enum class Lock { kNone, kForUpdate };

// Writes the changeable columns of the group (portal and number name it).
// The database error comes back unwrapped.
[[nodiscard]] core::Status UpdateVendor(Database& h, const Vendor& v);

// Every member of the group (users of its portal and vendor number), each read
// whole with GetSystemUser. Errors: "failed to get users for vendor group: %w",
// "failed to parse user information: %w", GetSystemUser's unwrapped.
[[nodiscard]] core::Result<std::vector<SystemUser>> GetUsersForVendor(Database& h, const Vendor& v);

// One "VENDORADM" of the group. Error: "failed to get vendor group admin: %w"
// (none, or a failed query); GetSystemUser's unwrapped.
[[nodiscard]] core::Result<SystemUser> GetVendorGroupAdmin(Database& h, const Vendor& v);

// The balance row that governs the user: a "Credit" cashier's own row (by
// portal and login), the group row of a "PrePaid" group (portal, "*", vendor
// number). No row: a zero record (Uniq 0) with the user's portal, login ("*")
// and vendor number. Any other vend mode: no record. Errors: getVendor's and
// GetPortal's unwrapped; "failed to get vendor balance: %w" / "failed to get
// prepaid vendor balance: %w". With Lock::kForUpdate the row stays locked
// until the transaction h ends.
[[nodiscard]] core::Result<std::optional<VendorBalance>> GetVendorBalance(Database& h,
                                                                          const SystemUser& user,
                                                                          Lock lock = Lock::kNone);

// Sets balance, batch number and batch-closed time of the row with the
// record's portal, login and vendor number. Matching no row is no error.
// Error: "failed to run query: %w".
[[nodiscard]] core::Status UpdateVendorBalance(Database& h, const VendorBalance& bal);

// The same for the row the record was read from (its Uniq), for a writer that
// holds the row locked (a zero batch-closed time is written as NULL); a row
// that is not there any more is an error ("vendor balance row %d not found").
[[nodiscard]] core::Status UpdateVendorBalanceRow(Database& h, const VendorBalance& bal);

// Adds delta to the balance of the row with that uniq, as an increment in
// the database, so no other writer's change is lost. A row that is not there
// (uniq 0 included) is an error ("vendor balance row %d not found"); a zero
// delta changes nothing. Error: "failed to run query: %w".
[[nodiscard]] core::Status AddToVendorBalanceRow(Database& h, int64_t uniq,
                                                 const currency::Money& delta);

// The user's current batch number; 0 without a row or for another vend mode.
// Errors: getVendor's unwrapped, "failed to get users current batch number: %w".
[[nodiscard]] core::Result<int64_t> GetUserBatchNum(Database& h, const SystemUser& user);

// Deletes the balance rows (RemoveVendorBalance) or the payment rows
// (RemoveVendorPayments) that govern the user. Errors unwrapped.
[[nodiscard]] core::Status RemoveVendorBalance(Database& h, const SystemUser& user);
[[nodiscard]] core::Status RemoveVendorPayments(Database& h, const SystemUser& user);

// The users of the group's balance rows above 0 (active ones unless
// with_inactive), in the order the database gives them. Errors: "failed to
// get list of users with outstanding balance: %w", "failed to parse vendor
// balance information: %w", GetSystemUser's unwrapped (a "*" row with funds
// included).
[[nodiscard]] core::Result<std::vector<SystemUser>> GetVendorsWithOutstandingBal(
    Database& h, const Vendor& v, bool with_inactive, Lock lock = Lock::kNone);

// The sum of the group's balances above 0, in the portal's currency. Errors:
// GetPortal's unwrapped, "failed to get total outstanding balance for user: %w".
[[nodiscard]] core::Result<currency::Money> GetVendorOutstandingTotal(Database& h, const Vendor& v,
                                                                      Lock lock = Lock::kNone);

// Locks every balance row of the group (portal and vendor number) until the
// transaction h ends, in one statement, so that two writers of one group
// always lock in the same order. Error: "failed to lock vendor balances: %w".
[[nodiscard]] core::Status LockGroupBalances(Database& h, const Vendor& v);

// Locks the group's vendors row until the transaction h ends.
// Error: "failed to lock vendor group: %w" (no row included).
[[nodiscard]] core::Status LockVendor(Database& h, std::string_view portal,
                                      std::string_view vendor_number);

// The one lock order of every writer of a group's money (payments, returns,
// vend-mode conversions): the group's vendors row, then every balance row of
// the group; the group is read again under the lock, so its vend mode is the
// one no other writer can change before the transaction ends. Errors:
// LockVendor's, "failed to lookup vendor group: %w", LockGroupBalances'.
[[nodiscard]] core::Result<Vendor> LockVendorGroup(Database& h, std::string_view portal,
                                                   std::string_view vendor_number);

// Inserts the payment row, or adds its amount to the row of the same portal,
// vendor number, vendor login, batch and type. Error: "failed to run query: %w".
[[nodiscard]] core::Status AddNewVendorPayment(Database& h, const VendorPayment& p);

}  // namespace database
