// Vendor groups (table vendors) and the balance rows of their cashiers and
// groups (table vendorbalance).
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace database
