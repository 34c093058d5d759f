// Special arrears of a portal: which accounts owe and how much, every arrear
// of a type or of one customer with what was issued, paid and is still owed,
// and the list of the portal's arrears types.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "core/money.h"
#include "core/result.h"
#include "core/time.h"
#include "database/arrears.h"
#include "db/db.h"

namespace core {
struct Context;
}

namespace arrears {

// One payment or write-off of an arrear.
struct arrearsPayment {
  core::TimePoint Created = core::kZeroTime;
  int64_t Trans = 0;
  std::string PayPlan;  // "payment" or "writeoff"
  std::string Amount;   // display text

  void WriteJson(core::JsonWriter& w) const;
};

// The details of one arrear of one account.
struct customersWithArrears {
  std::string Account;
  int64_t ArrearsID = 0;
  core::TimePoint Created = core::kZeroTime;  // of the issuing row
  core::TimePoint StartDate = core::kZeroTime;
  std::string Type;
  std::string PayPlan;
  std::string Arrears;      // display text of the issued amount
  std::string Paid;         // display text of the payments and write-offs
  std::string Outstanding;  // issued plus paid
  std::vector<arrearsPayment> Payments;

  void WriteJson(core::JsonWriter& w) const;
};

// The summary of one arrear or of one account's debt.
struct CustomersWithArrearsSummery {
  std::string Account;
  int64_t ID = 0;
  std::string Arrears;  // display text
  core::TimePoint StartDate = core::kZeroTime;
  std::string Type;

  void WriteJson(core::JsonWriter& w) const;
  std::string LogObject() const;
};

// The result of the listings (and of an import).
struct Data {
  int64_t Imported = 0;
  std::map<std::string, std::vector<customersWithArrears>> Customers;  // keys in byte order
  std::vector<CustomersWithArrearsSummery> CustomersSummery;

  // Every key left out when empty: {} for an empty result.
  void WriteJson(core::JsonWriter& w) const;
};

// The accounts of the portal that owe, with their debt (negative).
// Error: "failed fetching accounts with arrears: %w".
[[nodiscard]] core::Result<Data> ListAccountsWithArrears(const core::Context& ctx, db::Database& h,
                                                         std::string_view portal);

// The same accounts handed over one at a time as they are read, without
// keeping them. Errors as ListAccountsWithArrears's; a failure of each is
// passed back as it is.
[[nodiscard]] core::Status ListAccountsWithArrearsEach(
    const core::Context& ctx, db::Database& h, std::string_view portal,
    const std::function<core::Status(const CustomersWithArrearsSummery&)>& each);

// Every arrear of the type whose COA is coa, handed over one account at a
// time (the accounts in byte order), without keeping more than one account's
// rows; details lists the payments. Error: "failed to find arrears type by
// COA: %w"; a failure of each is passed back as it is.
[[nodiscard]] core::Status CustomerArrearsByTypeEach(
    const core::Context& ctx, db::Database& h, std::string_view portal, std::string_view coa,
    bool details,
    const std::function<core::Status(const std::string& account,
                                     const std::vector<customersWithArrears>& arrears)>& each);

// Every arrear of the customer (account or contract number) under its
// account number. Errors: "failed to lookup customer: %w", "failed to lookup
// customer arrears: %w".
[[nodiscard]] core::Result<Data> GetAllArrearsForCust(const core::Context& ctx, db::Database& h,
                                                      std::string_view portal, std::string_view key,
                                                      bool details);

// The details of one arrear from a list of rows in start-date order: the
// issuing row (pay plan neither "payment" nor "writeoff"; a later one
// replaces an earlier one) gives the dates, type, pay plan and issued
// amount; every other row adds to the paid sum. An arrear without an issuing
// row has no "arrears_amount"; its outstanding amount is the paid sum.
customersWithArrears arrearsDetails(const database::Arrears& list, std::string_view account,
                                    int64_t arrears_id, bool details);

// The same with the amounts in the currency code.
customersWithArrears arrearsDetailsIn(const database::Arrears& list, std::string_view code,
                                      std::string_view account, int64_t arrears_id, bool details);

// Groups rows by account (in the order of first appearance) and, under each,
// by arrears number, into the details of each arrear.
std::map<std::string, std::vector<customersWithArrears>> groupArrears(const core::Context& ctx,
                                                                      const database::Arrears& list,
                                                                      bool details);

// The types of the portal and of every portal.
// Error: "failed to get list of arrears types: %w".
[[nodiscard]] core::Result<database::ArrearsTypes> ListArrearsTypes(const core::Context& ctx,
                                                                    db::Database& h,
                                                                    std::string_view portal);

}  // namespace arrears
