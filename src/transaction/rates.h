// Price of a kWh from an account's most recent purchase of energy, and the
// money value of a quantity of units at that price.
#pragma once

#include <string_view>

#include "core/money.h"
#include "core/result.h"
#include "db/db.h"

namespace core {
struct Context;
}
namespace database {
struct Customer;
}

namespace utility {

// The price of one kWh (major units, four decimals, halves away from zero)
// from the account's qualifying purchase with the highest uniq: type "cash..."
// or "wallet", not a reversal, not reversed, with energy. 0 and no error when
// there is none, and when its energy rounds to 0.00 kWh (below 5 Wh), where a
// price would be a division by zero. The services total is the sum of the ten
// block-tier amounts, counted in the portal's currency (the amounts' own).
// Error: "failed to get trancation information: %w".
[[nodiscard]] core::Result<double> GetPricePerUnit(const core::Context& ctx, db::Database& h,
                                                   std::string_view portal,
                                                   std::string_view account);

// units x the price, rounded to hundredths, in the portal's currency; exactly 0
// units are 0 without a price lookup. Every failure also gives an amount
// (zero): "failed to lookup portal information: %w" (in an empty code), or the
// price's error (0 in the portal's currency).
struct ValueResult {
  currency::Money value;
  core::Status status;
};
ValueResult GetCurrencyValueForUnits(const core::Context& ctx, db::Database& h,
                                     const database::Customer& c, double units);

// x rounded to the given number of decimals, halves away from zero.
double RoundTo(double x, int decimals);

}  // namespace utility
