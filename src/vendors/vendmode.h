// Conversion of a vendor group between the "Credit" and "PrePaid" vend modes:
// the group's mode and limit, its members' limits, the balance and payment
// rows and one audit note per member, in one transaction.
#pragma once

#include <optional>
#include <string>

#include "core/context.h"
#include "core/money.h"
#include "core/result.h"

namespace db {
class Pool;
}

namespace vendors {

// The body of a conversion.
struct VendingModeChange {
  std::string Portal;
  std::string VendorNumber;
  std::string NewVendMode;  // "PrePaid" or "PostPaid"; any other word asks for nothing
  struct Figures {
    currency::Money Current;  // the group's prepaid balance (its funds)
    currency::Money New;      // to "PrePaid": the funds; to "PostPaid": the new limit
    std::optional<currency::Money> Outstanding;  // to "PrePaid": owed by the cashiers
  } Balance;

  std::string LogObject() const;
};

// Converts the group. The group's vendors row and balance rows are locked in
// the transaction; the mode the group already has is refused there. Errors as
// the route reports them after "failed to process vending mode change
// request: ".
[[nodiscard]] core::Status ChangeVendorVendingMode(const core::Context& ctx, db::Pool& pool,
                                                   const VendingModeChange& change);

}  // namespace vendors
