/*
 * Shows a cashier's current batch and closes batches, for one user or for the vendors of a portal
 * that are due. GetBatchForVendor only reads: vendor, batch number, amount owed and amounts by
 * type, in that order. CloseBatch and BatchProcessing first try to sync vendor numbers, then
 * advance the batch number in a transaction and report the number they got back. Failures are
 * logged where they occur, and those that end a call are also returned with a short context text.
 */
#include "vendors/batch.h"

#include "clog/clog.h"
#include "core/json_writer.h"
#include "core/time.h"
#include "database/vendorbatch.h"
#include "database/vendors.h"

namespace vendors {
namespace {

// The start of the day of t in the service's local time.
core::TimePoint StartOfDay(core::TimePoint t) {
  const date::time_zone* zone = core::DisplayZone();
  // The clock fields are cleared in local civil time and not on the time point, so the date is the
  // one of the display zone: 15:42:07 there becomes 00:00:00 of the same local day.
  core::CivilTime day = core::ToCivil(t, zone);
  day.hour = day.minute = day.second = 0;
  day.nanos = 0;
  return core::FromCivil(day, zone);
}

}  // namespace

// Members go through OmitEmpty because the closing calls have no name or amount to give; they fill
// in the login, vendor number and batch number.
void BatchVendor::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  core::OmitEmpty(w, "vendor_login", VendorLogin);
  core::OmitEmpty(w, "vendor_number", VendorNumber);
  core::OmitEmpty(w, "vendor_name", Name);
  core::OmitEmpty(w, "batch_number", BatchNumber);
  core::OmitEmpty(w, "amount_collected", AmountCollected);
  w.EndObject();
}

void BatchInfo::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Key("vendor");
  Vendor.WriteJson(w);
  w.Key("batch").BeginObject().Field("batch_number", Batch.Num).Field("owed", Batch.Owed);
  w.EndObject().Key("amount_by_type");
  // Null stands for a batch without amounts, since GetBatchForVendor leaves the list unset when
  // the query returns no rows.
  if (!AmountsByType) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& a : *AmountsByType) a.WriteJson(w);
    w.EndArray();
  }
  w.EndObject();
}

void BatchData::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  core::OmitEmpty(w, "closed_count", ClosedCount);
  core::OmitEmpty(w, "error_count", ErrorCount);
  // The array is written even when it has no entries, unlike the two counts, so a reader of the
  // answer can rely on the key being there.
  w.Key("vendor").BeginArray();
  for (const auto& v : Vendor) v.WriteJson(w);
  w.EndArray().EndObject();
}

core::Result<BatchInfo> GetBatchForVendor(const core::Context& ctx, db::Pool& pool,
                                          const database::SystemUser& user) {
  const auto& log = clog::From(ctx);
  log.Info("fetching current batch information for vendor", {clog::Raw("user", user.LogObject())});
  auto group = database::getVendor(pool, user.Portal, user.VendorNumber);
  if (!group) {
    log.Error("failed looking up vendor information for user", {clog::Err(group.error())});
    return core::Fail(core::Wrap(group.error(), "failed looking up vendor information for user"));
  }
  BatchInfo out;
  out.Vendor.VendorLogin = user.Login;
  // The number and name come from the vendor row that was looked up, while the login is the user's
  // own.
  out.Vendor.VendorNumber = group->Number;
  out.Vendor.Name = group->Name;
  // This one number is passed to both queries below, so the amount owed and its breakdown refer to
  // the same batch.
  auto num = database::GetUserBatchNum(pool, user);
  if (!num) {
    log.Error("failed to get current batch number for user", {clog::Err(num.error())});
    return core::Fail(core::Wrap(num.error(), "failed to get current batch number for user"));
  }
  auto owed = database::GetTransactionsForBatch(pool, user, *num);
  if (!owed) {
    log.Error("failed to get amount owed for the batch", {clog::Err(owed.error())});
    return core::Fail(core::Wrap(owed.error(), "failed to get amount owed for the batch"));
  }
  out.Batch = CurrentBatch{*num, owed->Display()};
  auto by_type = database::TransactionBatchAmtByType(pool, user, *num);
  if (!by_type) {
    log.Error("failed to get amount owed by transaction type", {clog::Err(by_type.error())});
    return core::Fail(core::Wrap(by_type.error(), "failed to get amount owed by transaction type"));
  }
  if (!by_type->empty()) out.AmountsByType = std::move(*by_type);
  return out;
}

core::Result<BatchData> CloseBatch(const core::Context& ctx, db::Pool& pool,
                                   const database::SystemUser& user) {
  const auto& log = clog::From(ctx);
  log.Info("closing current batch for vendor", {clog::Raw("user", user.LogObject())});
  // A failed sync is logged and the close goes on; the lookup below still uses the vendor number
  // held in user.
  if (auto st = database::SyncVendorNumber(pool, user.Portal, user.Login, user.VendorNumber); !st) {
    log.Error("could not sync vendor number with system user", {clog::Err(st.error())});
  }
  auto group = database::getVendor(pool, user.Portal, user.VendorNumber);
  if (!group) {
    log.Error("failed to get current batch number for user", {clog::Err(group.error())});
    return core::Fail(core::Wrap(group.error(), "failed to get current batch number for user"));
  }
  // A "PrePaid" cashier's batch is the group row's.
  const bool prepaid = group->VendMode == database::kVendModePrePaid;
  // Login and number together tell AdvanceBatch which row to move: the shared group login with the
  // vendor number for "PrePaid", otherwise the user's own login with an empty number.
  const std::string_view login = prepaid ? database::kGroupBalanceLogin : user.Login;
  // The explicit string_view matters: choosing between a std::string and "" would create a
  // temporary string, and the view would outlive it.
  const std::string_view number = prepaid ? std::string_view(user.VendorNumber) : "";
  int64_t batch = 0;
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    // The time passed here is the start of the local day, whereas BatchProcessing passes the
    // present moment.
    auto n = database::AdvanceBatch(tx, user.Portal, login, number, StartOfDay(ctx.Now()));
    if (!n) return core::Fail(n.error());
    // Assigned on each run of the work, so if the transaction is repeated, the number from the
    // last run is the one reported.
    batch = *n;
    return {};
  });
  if (!done) {
    log.Error("failed updating batch number for vendor", {clog::Err(done.error().error)});
    return core::Fail(core::Wrap(done.error().error, "failed updating closing current batch"));
  }
  BatchData out;
  out.ClosedCount = 1;
  // The answer names the cashier who asked, even when the group's row was the one advanced.
  out.Vendor.push_back(BatchVendor{user.Login, user.VendorNumber, "", batch, ""});
  return out;
}

// Closes the due vendors one after another, each in its own transaction. The first failure ends
// the run with an error and no list: if the second of three fails, the first stays closed and the
// third is not tried.
core::Result<BatchData> BatchProcessing(const core::Context& ctx, db::Pool& pool,
                                        std::string_view portal) {
  const auto& log = clog::From(ctx);
  log.Info("running batch processes for vendors", {clog::StrCut("portal", portal)});
  // As in CloseBatch, a failed sync is logged and does not stop the run.
  if (auto st = database::SyncVendorNumbers(pool, portal); !st) {
    log.Error("could not sync vendor numbers with systemusers table", {clog::Err(st.error())});
  }
  // The list is read once before the loop, so a vendor that becomes due during the run is not
  // picked up by it.
  auto due = database::GetListofVendorsToClose(pool, portal, ctx.Now());
  if (!due) {
    log.Error("failed getting list of vendors that need closed out", {clog::Err(due.error())});
    return core::Fail(
        core::Wrap(due.error(), "failed to get list of vendors that need to close their batch"));
  }
  BatchData out;
  for (const auto& bal : *due) {
    log.Info("closing out vendor", {clog::Raw("vendor", bal.LogObject())});
    int64_t batch = 0;
    auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
      auto n = database::AdvanceBatch(tx, portal, bal.Login, "", ctx.Now());
      if (!n) return core::Fail(n.error());
      batch = *n;
      return {};
    });
    if (!done) {
      log.Error("failed updating batch number for vendor", {clog::Err(done.error().error)});
      return core::Fail(
          core::Wrap(done.error().error, "failed to update vendor batch information"));
    }
    // Raised together with the list, and only after the transaction succeeded, so the count equals
    // the number of vendors listed.
    out.ClosedCount++;
    out.Vendor.push_back(BatchVendor{bal.Login, bal.VendorNumber, "", batch, ""});
  }
  return out;
}

}  // namespace vendors
