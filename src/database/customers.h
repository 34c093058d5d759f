// Table customers: the customer accounts of a portal.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "database/database.h"

namespace database {

// Characters an account number or a contract holds (columns account and
// contract): a longer key names no customer.
inline constexpr size_t kAccountChars = 64;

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

// The same lookup reading only what a check of many rows needs: of each
// customer found, Uniq, Account, Portal, Sms1, Sms2, SMSNotify and
// PhoneNotify are filled, every other field is left empty.
[[nodiscard]] core::Result<std::vector<std::optional<Customer>>> GetCustomerNoticeKeysByKeys(
    Database& h, std::string_view portal, const std::vector<std::string>& keys);

// The contract and name of the customer of a key, as many keys read in one
// statement.
struct CustomerNames {
  int matches = 0;       // customers of the portal with the key as account or contract (2: several)
  std::string Contract;  // of the one customer found
  std::string Name;
};

// Entry i tells of keys[i] (an empty key matches none). A key that several
// customers match is for GetCustomer to answer. Error: "failed to lookup
// customer information: %w".
[[nodiscard]] core::Result<std::vector<CustomerNames>> GetCustomerNamesByKeys(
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

// The same lookup among the customers of one portal only.
[[nodiscard]] core::Result<Customer> GetCustomerByPhoneInPortal(Database& h,
                                                                std::string_view portal,
                                                                std::string_view number);

// The meter serial number and location ID linked to an account, each
// "unassigned" when there is none. A failed read is returned unwrapped.
struct CustomerLinks {
  std::string SerialNumber;
  std::string LocID;
};
[[nodiscard]] core::Result<CustomerLinks> GetCustomerMeterAndLocID(Database& h,
                                                                   std::string_view portal,
                                                                   std::string_view account);

// ---- The bulk import's operations on customers.

// A customers file row: contract, name, phone1, phone2, sms1, sms2, email,
// address1, address2, city, state, postalcode, locname, serialnum.
using CustomerRow = std::vector<std::string>;
inline constexpr size_t kCustomerRowLocName = 12;
inline constexpr size_t kCustomerRowSerial = 13;

// A name cut at Unicode white space: the last word is the last name, the
// words before it, joined by single blanks, the first name.
struct NameParts {
  std::string LastName;
  std::string FirstName;
};
NameParts SplitName(std::string_view name);

// The result of InsertCustomer: rows inserted (1) and the new account number.
struct InsertedCustomer {
  int64_t Inserted = 0;
  std::string Account;
};

// Inserts and links one new customer of a customers file row under its new
// account number (drawn by the file, number_holds.h): resolves the row's
// locname with lookupByLocname (a failed lookup gives "unassigned") into
// position 12, turns an empty serialnum (position 13) into "unassigned",
// inserts the row (insertCustomer, empty PIN) and links it with
// createTrinity. Errors: "failed to add new customer record: %w";
// createTrinity's as it gives them.
[[nodiscard]] core::Result<InsertedCustomer> InsertCustomer(Database& h, std::string_view portal,
                                                            std::string_view account,
                                                            CustomerRow& row);

// The insert of InsertCustomer: portal, contract, account, passwd, name,
// lastname, firstname, phone1, phone2, sms1, sms2, email1, address1,
// address2, city, state, postalcode, created (now).
// Error: "failed to add new customer record: %w".
[[nodiscard]] core::Result<int64_t> insertCustomer(Database& h, std::string_view portal,
                                                   std::string_view account, std::string_view pin,
                                                   std::string_view last_name,
                                                   std::string_view first_name,
                                                   const CustomerRow& row);

// Many new customers of one portal in one statement (rows in order, each with
// its account, PIN empty, name split); the number of rows inserted.
// Error: "failed to add new customer record: %w".
[[nodiscard]] core::Result<int64_t> insertCustomers(Database& h, std::string_view portal,
                                                    const std::vector<const CustomerRow*>& rows,
                                                    const std::vector<std::string>& accounts);

// Splits c.Name into c.LastName and c.FirstName and writes name, lastname,
// firstname, phone1, phone2, sms1, sms2, email1, address1, address2, city,
// state and postalcode to the row of c's portal, account and contract.
// Returns the rows the database changed (0 when every value was stored
// already, or no row matched). Error: "failed to update customer record: %w".
[[nodiscard]] core::Result<int64_t> UpdateCustomerTx(Database& h, Customer& c);

// How many customers, of any portal, have key as account or as contract.
// The read's error is returned as it is.
[[nodiscard]] core::Result<int64_t> CountCustomersWithKey(Database& h, std::string_view key);

// CountCustomersWithKey for many keys in one statement per 500 of them, as
// the table stands now: one count per key, in order.
[[nodiscard]] core::Result<std::vector<int64_t>> CountCustomersWithKeys(
    Database& h, const std::vector<std::string_view>& keys);

// True when a customer of any portal has one of the keys as account or as
// contract (one statement per 1000 keys). The read's error as it is.
[[nodiscard]] core::Result<bool> AnyCustomerWithKeys(Database& h,
                                                     const std::vector<std::string_view>& keys);

// Account and contract of the portal's customer whose account or contract
// equals key (the first row the database returns); kNoRows when none.
struct CustomerKeys {
  std::string Account;
  std::string Contract;
};
[[nodiscard]] core::Result<CustomerKeys> FindCustomerKeys(Database& h, std::string_view portal,
                                                          std::string_view key);

// Every account of the portal with its contract (NULL as empty text).
// Errors: "failed to get customer keys: %w" (the query), "failed to get
// customer keys %w" (a row).
[[nodiscard]] core::Result<std::map<std::string, std::string>> GetCustomerKeys(
    Database& h, std::string_view portal);
// The same pairs in the byte order of the account (the order of the map),
// handed over one at a time as they are read. Errors as GetCustomerKeys's;
// a failure of each is passed back as it is.
[[nodiscard]] core::Status ForEachCustomerKey(Database& h, std::string_view portal,
                                              const KeyPairFn& each);

}  // namespace database
