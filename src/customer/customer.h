// Customer operations: lookups with logging, the unit-wallet movement list,
// and the changes a customer's own data sees (PIN, first e-mail address).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "database/customers.h"
#include "database/unitwallet.h"

namespace core {
struct Context;
}

namespace customer {

// The customer of the portal whose account or contract equals account.
// Error: "failed to get customer: %w".
[[nodiscard]] core::Result<database::Customer> GetCustomer(const core::Context& ctx,
                                                           db::Database& h, std::string_view portal,
                                                           std::string_view account);

// The customer's unit-wallet movements, newest first, at most limit.
// Errors: "failed to get customer: %w", or those of the movement list.
[[nodiscard]] core::Result<std::vector<database::UnitWalletTrans>> GetUnitsTransTable(
    const core::Context& ctx, db::Database& h, std::string_view portal, std::string_view account,
    uint64_t limit);

// Sets the PIN (column passwd only) of the customer found by account or
// contract, then records an "update" note for the found account.
// Errors: "failed to lookup customer account, err: %w",
// "failed to update the customer's PIN, err: %w". A failed note is only logged.
// The PIN is never logged.
[[nodiscard]] core::Status UpdateCustomerPin(const core::Context& ctx, db::Database& h,
                                             std::string_view portal, std::string_view account,
                                             std::string_view pin);

// As UpdateCustomerPin for the first e-mail address (column email1 only).
// The address is empty (none) or one whole address by
// validation::ValidateEmail; else "invalid email address" and nothing is
// looked up or changed.
// Errors: "failed to lookup customer account, err: %w",
// "failed to update customer's email address, err: %w".
[[nodiscard]] core::Status UpdateCustomerEmail(const core::Context& ctx, db::Database& h,
                                               std::string_view portal, std::string_view account,
                                               std::string_view email);

}  // namespace customer
