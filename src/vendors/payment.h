// Payments received from vendor groups: the fee rule, the two payment
// solvers (spreading a payment over the cashiers of a "Credit" group, adding
// it to the funds of a "PrePaid" group), the recorder of balance rows,
// payment rows and ledger legs, and the receipts of external and internal
// groups.
//
// Every receipt settles and records in one database transaction: the balance
// rows of the group are read locked (SELECT ... FOR UPDATE), the limits are
// checked on those rows, the split is settled on them and they are written
// back by their uniq before the commit. A sale written meanwhile by the
// point-of-sale component waits for the commit and is applied on top.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/money.h"
#include "core/result.h"
#include "database/systemusers.h"
#include "database/vendors.h"

namespace core {
class JsonWriter;
}
namespace db {
class Pool;
}

namespace vendors {

// The input of the solvers and of the recorder.
struct PaymentInfo {
  double amt = 0;  // the total asked for, in major units
  std::string comment;
  std::string fromIP;
  bool overPayment = false;
  database::Vendor vendorGroup;

  std::string LogObject() const;
};

// One member line of the answer.
struct UserPayment {
  std::string Login;
  int64_t Batch = 0;       // the batch the payment opened
  std::string Payment;     // display text of the net applied
  std::string NewBalance;  // display text of the balance after it

  void WriteJson(core::JsonWriter& w) const;
  std::string LogObject() const;
};

// The answer of a received payment.
struct ProcessedPayments {
  std::string Portal;
  std::string Vendor;
  std::string TotalAmount;
  std::string TotalFeeAmt;  // left out when empty
  std::string Comment;
  std::optional<std::vector<UserPayment>> User;  // null when none

  void WriteJson(core::JsonWriter& w) const;
  std::string LogObject() const;
};

// The fee of a payment amount: the group's percentage fee, computed in double
// precision as ((hundredths / 100) * (percent / 100)) * 100, rounded half
// away from zero to whole hundredths. None when the group has no fee or the
// fee comes out as 0.
std::optional<currency::Money> getVendorFeeAmt(const core::Context& ctx,
                                               const database::Vendor& group,
                                               const currency::Money& amount);

// A payment record for a balance row: portal, vendor login, vendor number and
// batch from the row, login the recording user, amount and fee zero in the
// portal's currency (the row's balance currency when the portal cannot be
// read), created now.
database::VendorPayment NewPayment(const core::Context& ctx, db::Database& h,
                                   std::string_view login, const database::VendorBalance& bal);

// Body of a payment from an external group.
struct ExternalVendorPayment {
  std::string Portal;
  std::string VendorNumber;
  std::string FromIP;
  double Amount = 0;
  std::string Comment;
  bool OverPayment = false;

  std::string LogObject() const;
};

// Body of a payment for the cashiers of an internal group: an amount per
// cashier login, in the order given.
struct InternalVendorPayment {
  std::string FromIP;
  std::string Comment;
  bool OverPayment = false;
  std::vector<std::pair<std::string, double>> Payments;
  std::string VendorNumber;

  std::string LogObject() const;
};

// An external payment into the group named by the body: spread over the
// cashiers who owe ("Credit") or added to the funds ("PrePaid"); an empty
// answer for any other vend mode. Errors carry the texts that the route
// reports after "failed to process vendor payment: ".
[[nodiscard]] core::Result<ProcessedPayments> ProcessExtVendorPayment(
    const core::Context& ctx, db::Pool& pool, const ExternalVendorPayment& body);

// A payment per cashier of the internal "Credit" group `group` (the group the
// request's query names): every listed login but the caller's must be a
// member of that group and be paid more than 0, and at most what it owes
// unless over-payment is allowed.
[[nodiscard]] core::Result<ProcessedPayments> ProcessIntVendorPayment(
    const core::Context& ctx, db::Pool& pool, const database::Vendor& group,
    const InternalVendorPayment& body);

}  // namespace vendors
