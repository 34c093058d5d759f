/*
 * Starts ledger legs from a payment record and stores them one by one inside the caller's
 * transaction, handing a failed write back wrapped.
 */
#include "vendors/ledger.h"

#include <vector>

namespace vendors {

// COA, Debit, Credit and Description are left for the caller to set before the leg is written.
database::GL NewVendorLeg(const database::VendorPayment& pay, core::TimePoint created,
                          std::string_view trans_id) {
  database::GL leg;
  leg.Portal = pay.Portal;
  leg.Login = pay.Login;
  leg.Account = pay.VendorLogin;
  leg.Created = created;
  leg.Source = "vendorreceipt";
  leg.TransID = std::string(trans_id);
  leg.VendorNumber = pay.VendorNumber;
  return leg;
}

core::Status WriteVendorLeg(const clog::Logger& log, db::Database& tx, const database::GL& leg,
                            std::string_view value_log, std::string_view fail_log,
                            std::string_view field, std::string_view wrap) {
  log.LogLazy(clog::Level::kDebug, value_log,
              [&leg] { return std::vector<clog::Field>{clog::Raw("GL", leg.LogObject())}; });
  // The log line above comes first, so a refused leg shows there too.
  if (auto st = database::AddGLEntry(tx, leg); !st) {
    log.Error(fail_log, {clog::Raw(field, leg.LogObject()), clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), wrap));
  }
  return {};
}

}  // namespace vendors
