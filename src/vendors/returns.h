// Returns of vendor payments: a returned amount (and a fee) charged back to a
// group, spread over the users of a "Credit" group or taken off the funds of
// a "PrePaid" group, with a "return" row and ledger legs per charged balance
// row, all in one transaction.
#pragma once

#include <optional>
#include <string>

#include "core/context.h"
#include "core/money.h"
#include "core/result.h"
#include "database/vendors.h"

namespace db {
class Pool;
}

namespace vendors {

// The body of a return and its working record.
struct VendorPaymentReturn {
  std::string Portal;
  std::string VendorNumber;
  currency::Money Amount;  // after the fee step: amount plus fee
  double FeePerc = 0;      // above 0: a fraction of the amount, or with FixedFee the fee itself
  bool FixedFee = false;
  std::optional<currency::Money> feeAmt;
  std::string Comment;
  database::Vendor vendor;
  std::string FromIP;

  std::string LogObject() const;
};

// Charges the return back to the group of the record's portal and vendor
// number; nothing for a group in neither vend mode. The group's vendors row
// and balance rows are locked inside the transaction; a missing balance row
// fails the return. Errors as the route reports them after "failed to
// process vendor payment return: ".
[[nodiscard]] core::Status Returns(const core::Context& ctx, db::Pool& pool,
                                   VendorPaymentReturn ret);

}  // namespace vendors
