// Table customers: the customer accounts of a portal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "database/database.h"

namespace database {

// One customer account. The PIN (Passwd) never reaches JSON or a log line.
struct Customer {
  int64_t Uniq = 0;
  std::string Account;
  std::string Contract;
  std::string Portal;
  std::string Passwd;  // the customer's PIN
  std::string Name;
  std::string LastName;
  std::string FirstName;
  std::string Phone1;
  std::string Phone2;
  std::string Sms1;
  std::string Sms2;
  std::string Email1;
  std::string Email2;
  std::string Address1;
  std::string Address2;
  std::string City;
  std::string State;
  std::string PostalCode;
  int64_t SecLevel = 0;
  std::string Group1;
  std::string Group2;
  std::string Group3;
  core::TimePoint LastLogin = core::kZeroTime;
  std::string FromIP;
  core::TimePoint Created = core::kZeroTime;
  core::TimePoint LastMod = core::kZeroTime;
  int64_t NotifyDays = 0;
  std::optional<std::string> InvTo;  // filled by no read
  bool EmailNotify = false;
  bool SMSNotify = false;
  bool PhoneNotify = false;
  std::string MAID;  // master account
  std::string DefaultLang;

  // account, contract, portal, name, last_name, first_name, phone_1 ...
  // master_account (left out when empty); no PIN, groups, level or language.
  void WriteJson(core::JsonWriter& w) const;
  // The object written to log lines (no PIN, no invto).
  std::string LogObject() const;
};

// The customer of the portal whose account or contract equals key.
// Errors: "no user login provided" (empty key, no query);
// "invalid account or contract number given \"%s\" for portal \"%s\"" (no row, kind kNoRows);
// "failed to lookup customer information: %w".
[[nodiscard]] core::Result<Customer> GetCustomer(Database& h, std::string_view portal,
                                                 std::string_view key);

// Many keys in one statement: entry i is the customer of keys[i] when exactly
// one row of the portal has it as account or contract, and empty otherwise (no
// row, several rows, an empty key): such a key is for GetCustomer to answer.
// Error: "failed to lookup customer information: %w".
[[nodiscard]] core::Result<std::vector<std::optional<Customer>>> GetCustomersByKeys(
    Database& h, std::string_view portal, const std::vector<std::string>& keys);

// Writes the record back to the rows of its Account and Portal (passwd, name,
// phones, sms, e-mails, seclevel, groups 1-3, lastlogin, fromip, created,
// lastmod, notifydays, invto, the notify flags). invto is written only when
// InvTo holds a value. Error: "invalid customer provided" (empty account).
// Prefer the single-column setters below for a change of one field: they
// cannot overwrite a concurrent change of another column.
[[nodiscard]] core::Status UpdateCustomer(Database& h, const Customer& c);

// Single-column updates of the customer of portal and account (exact
// account). Each writes its column only; the statement's error is returned as it is.
[[nodiscard]] core::Status SetCustomerPasswd(Database& h, std::string_view portal,
                                             std::string_view account, std::string_view pin);
[[nodiscard]] core::Status SetCustomerEmail1(Database& h, std::string_view portal,
                                             std::string_view account, std::string_view email);
[[nodiscard]] core::Status SetCustomerPhoneNotify(Database& h, std::string_view portal,
                                                  std::string_view account, bool notify);

// The customer, in any portal, whose phone1, phone2, sms1 or sms2 equals number.
// Errors: "no phone number provided", "invalid credentials given" (no row),
// "failed to lookup customer account by phone number: %w".
[[nodiscard]] core::Result<Customer> GetCustomerByPhone(Database& h, std::string_view number);

// The meter serial number and location ID linked to an account, each
// "unassigned" when there is none. A failed read is returned unwrapped.
struct CustomerLinks {
  std::string SerialNumber;
  std::string LocID;
};
[[nodiscard]] core::Result<CustomerLinks> GetCustomerMeterAndLocID(Database& h,
                                                                   std::string_view portal,
                                                                   std::string_view account);

}  // namespace database
