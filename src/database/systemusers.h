// Staff and vendor users: the systemusers table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/money.h"
#include "core/result.h"
#include "core/time.h"
#include "database/database.h"

namespace core {
class JsonWriter;
struct Context;
}  // namespace core

namespace database {

// Error texts that callers compare.
inline constexpr std::string_view kErrNoLogin = "no user login provided";
inline constexpr std::string_view kErrInvalidCredentials = "invalid credentials given";
inline constexpr std::string_view kErrNoSuchUser = "no such system user found";

// One row of systemusers. Fields without a column are never read or written
// by the table functions. The JSON form never holds the password or token;
// the log form holds neither, nor the phones or e-mail.
struct SystemUser {
  std::string Portal;
  std::string Login;
  std::string Passwd;  // stored form: EncryptPass digest
  std::string Token;   // API token as issued
  std::string Name;
  std::string Phone1;
  std::string Phone2;
  std::string Sms1;
  std::string Sms2;
  std::string VendPhoneCID;  // no column
  std::string Email;
  std::string Location;  // no column
  std::string SystemRole;
  int64_t SecLevel = 0;
  bool Active = false;
  bool EditData = false;
  std::string Group1;
  std::string Group2;
  std::string Group3;
  int64_t TimeOut = 0;  // no column
  bool Vendor = false;
  std::string VendorNumber;
  std::optional<currency::Money> VendorLimit;
  std::optional<currency::Money> SpecialLimit;
  std::string BlockedAccounts;
  std::string StationIDList;                    // written on creation only
  std::string StaleDays;                        // no column
  std::string Notes;                            // no column
  std::string ReceiptFormat;                    // no column, never in JSON
  int64_t ReceiptFontSize = 0;                  // no column, never in JSON
  std::string Charts;                           // no column, never in JSON
  core::TimePoint LastLogin = core::kZeroTime;  // read only
  std::string FromIP;                           // read only
  core::TimePoint Created = core::kZeroTime;
  core::TimePoint LastMod = core::kZeroTime;  // read only
  std::string YubiKey;                        // no column, never in JSON
  std::string Target;                         // no column, never in JSON
  // uniq of the user's portal row as read with the user by SearchUser (0:
  // not read, or no row), so that a request checks its caller's portal
  // without reading it again. Never in JSON or logs.
  int64_t PortalUniq = 0;

  void WriteJson(core::JsonWriter& w) const;
  // {"portal":..,"login":..,"name":..,"system role":..,"sec level":..,
  //  "active":..,"edit data":..,"group 1":..,"group 2":..,"group 3":..,
  //  "vendor":..,"vendor number":..,"last login":..,"from IP":..,
  //  "vendor limit":{..},"special limit":{..}}
  std::string LogObject() const;

  // The stored password form: SHA-1 of the password's bytes as 40 lower-case
  // hex characters, no salt. Uses nothing of the record.
  static std::string EncryptPass(std::string_view password);

  // Checks Phone1, Phone2, Sms1 and Sms2 (non-empty ones, in that order)
  // against the portal's phone regions and replaces each by its digits.
  // Errors: "failed to validate phone number: %w" (Phone1/2),
  // "failed to validate sms number: %w" (Sms1/2).
  [[nodiscard]] core::Status ValidatePhone(const core::Context& ctx);
  // An empty Email passes. Error: "\"%s\" is not a valid email address".
  [[nodiscard]] core::Status ValidateEmail() const;
};

// True when the text has the stored digest form (40 hex characters).
bool IsPasswordDigest(std::string_view stored);

// Constant-time, case-sensitive equality of two secrets (lengths may differ).
bool SecretEqual(std::string_view a, std::string_view b);

// Loads one user. The login "system" gives, without reading the table, a
// record with that portal, login "system" and security level 99. The limits
// come back as money values in the portal's currency (NULL reads as 0).
// Errors: "no user login provided"; "invalid credentials given" (no row,
// kind kNoRows); "failed to get user information: %w"; GetPortal's error
// unwrapped.
[[nodiscard]] core::Result<SystemUser> GetSystemUser(Database& h, std::string_view portal,
                                                     std::string_view login);

// The credential search of the authentication check: exactly one of password
// and token is given. Finds an active user of that login whose stored digest
// is the password's digest, or whose stored password is the password itself
// when the stored value is not a digest (a stored digest never works as a
// password), or whose token is the token. Empty values never match.
// Errors: "no such system user found"; "failed to lookup user: %w"; else
// those of GetSystemUser.
[[nodiscard]] core::Result<SystemUser> SearchUser(Database& h, std::string_view login,
                                                  std::string_view password,
                                                  std::string_view token);

// Number of active rows with that portal and login.
// Error: "failed to lookup system user information: %w".
[[nodiscard]] core::Result<int64_t> CheckValidSystemUser(Database& h, std::string_view portal,
                                                         std::string_view login);

// Inserts the user (20 columns; passwd as the record holds it; an absent
// limit as 0). The database error comes back unwrapped.
[[nodiscard]] core::Status CreateUser(Database& h, const SystemUser& user);

// Sets name, phones, SMS numbers, e-mail, active, both limits and role of the
// user's row. Matching no row is no error. The database error comes back
// unwrapped.
[[nodiscard]] core::Status UpdateUser(Database& h, const SystemUser& user);

// Sets passwd to EncryptPass(password) on the user's row.
[[nodiscard]] core::Status UpdateUserPasswd(Database& h, const SystemUser& user,
                                            std::string_view password);

// Stores a newly issued API token on the row of that portal and login; a
// pair without a row stores it nowhere. Error: "failed to run query: %w".
[[nodiscard]] core::Status SetAPIToken(Database& h, std::string_view portal, std::string_view login,
                                       std::string_view token);

// The stored API token; the database error unwrapped (no row: "sql: no rows
// in result set").
[[nodiscard]] core::Result<std::string> GetAPIToken(Database& h, std::string_view portal,
                                                    std::string_view login);

}  // namespace database
