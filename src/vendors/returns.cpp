/*
 * Books money given back to a vendor group as a balance change, a negative payment row and ledger
 * legs. Returns checks the amount, adds the fee to it once, reads the group and picks a path by
 * vend mode. The Credit path splits the total over the group's users and raises what each owes;
 * the PrePaid path lowers the group's single funds row. Either path writes in one transaction,
 * with the group locked before the balance rows, and calls ChargeRow for each row. A vend mode
 * found changed under the lock sends control back to Returns for another try.
 */
#include "vendors/returns.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "clog/clog.h"
#include "core/json_writer.h"
#include "database/systemusers.h"
#include "systemusers/user.h"
#include "vendors/ledger.h"
#include "vendors/payment.h"

namespace vendors {
namespace {

using currency::Money;
using database::Lock;
using database::VendorBalance;
using database::VendorPayment;

// The ledger legs of one return row: the principal back (credit to the
// receipt account, debit to what the group owes, or to 1010 for an external
// group), then the fee charged (debit to what the group owes, credit to the
// receipt account, as a receipt's fee legs).
core::Status vendorReturnsGLs(const core::Context& ctx, db::Database& tx, const database::Vendor& g,
                              const VendorPayment& row) {
  const auto& log = clog::From(ctx);
  // The row's amount is negative and includes the fee, so the sign is dropped and the fee taken
  // off: -102.00 with a fee of 2.00 gives a principal of 100.00.
  auto principal =
      Money(std::llabs(row.Amount.Amount()), row.Amount.Currency()).Subtract(row.FeeAmt);
  if (!principal) return core::Fail(principal.error());
  // The legs of one row share this id. Vendor number 12, login till1 and batch 7 give
  // "R:12-till1:7" for a Credit group and "R:12:7" for a PrePaid one, where no single cashier is
  // charged.
  std::string trans_id;
  std::string whom;
  if (g.VendMode == database::kVendModeCredit) {
    trans_id = "R:" + row.VendorNumber + "-" + row.VendorLogin + ":" + std::to_string(row.Batch);
    whom = row.VendorLogin;
  } else if (g.VendMode == database::kVendModePrePaid) {
    trans_id = "R:" + row.VendorNumber + ":" + std::to_string(row.Batch);
    whom = row.VendorNumber;
  }
  const Money zero(0, row.Amount.Currency());
  constexpr std::string_view kPrincipal = "failed recording payment return GL entry";
  constexpr std::string_view kFee = "failed recording payment return fee GL entry";

  database::GL leg = NewVendorLeg(row, ctx.Now(), trans_id);
  leg.COA = ReceiptCOA(g);
  leg.Debit = zero;
  leg.Credit = *principal;
  leg.Description = principal->Display() + " RETURNED from " + whom + " by " + row.Login;
  if (auto st = WriteVendorLeg(log, tx, leg, "value of credit GL entry",
                               "failed adding credit GL entry for vendor payment return",
                               "credit_GL", kPrincipal);
      !st) {
    return st;
  }
  // The second leg keeps the id and description of the first; the account changes and the two
  // sides swap, so the pair balances.
  leg.COA = PrincipalCOA(g);
  leg.Debit = *principal;
  leg.Credit = zero;
  if (auto st = WriteVendorLeg(log, tx, leg, "value of debit GL entry",
                               "failed adding debit GL entry for vendor payment return", "debit_GL",
                               kPrincipal);
      !st) {
    return st;
  }
  // NewPayment starts the fee at zero, so a return without a fee ends here with its two principal
  // legs.
  if (row.FeeAmt.IsZero()) return {};

  leg = NewVendorLeg(row, ctx.Now(), trans_id);
  leg.COA = OwedCOA(g);
  leg.Debit = row.FeeAmt;
  leg.Credit = zero;
  leg.Description = row.FeeAmt.Display() + " fee charged to " + whom + " by " + row.Login;
  if (auto st = WriteVendorLeg(log, tx, leg, "value of payment return fee debit GL entry",
                               "failed adding debit GL entry for vendor payment return fee",
                               "debit_GL", kFee);
      !st) {
    return st;
  }
  // With this leg the receipt account has been credited principal and fee, together the full
  // amount of the row.
  leg.COA = ReceiptCOA(g);
  leg.Debit = zero;
  leg.Credit = row.FeeAmt;
  return WriteVendorLeg(log, tx, leg, "value of payment return fee credit GL entry",
                        "failed adding credit GL entry for vendor payment return fee", "credit_GL",
                        kFee);
}

// Reads a balance row locked; a missing row (or a group in neither vend
// mode) is the no-rows error.
core::Result<VendorBalance> LockedRow(db::Database& tx, const database::SystemUser& user) {
  // The lock keeps the balance from changing between this read and the write in ChargeRow, which
  // stores a value worked out from it. It lasts as long as the transaction, so the same tx has to
  // do the write.
  auto bal = database::GetVendorBalance(tx, user, Lock::kForUpdate);
  if (!bal) return core::Fail(bal.error());
  // A zero Uniq counts as no row, because the balance is written back by that key.
  if (!*bal || (*bal)->Uniq == 0) return core::Fail(core::NoRows());
  return std::move(**bal);
}

// Charges one balance row: balance + change (raised for a cashier, lowered
// for a group's funds), written by uniq, then its return row and legs.
core::Status ChargeRow(const core::Context& ctx, db::Database& tx, const VendorPaymentReturn& ret,
                       VendorBalance bal, const Money& charge, const Money& change,
                       std::optional<Money> fee) {
  // charge is the positive amount to record, change its effect on the balance. A cashier owing
  // 200.00 and charged 25.50 goes to 225.50; funds of 500.00 charged 102.00 get a change of
  // -102.00 and go to 398.00.
  auto balance = bal.Balance.Add(change);
  if (!balance) {
    return core::Fail(core::Wrap(balance.error(), "failed to update vendor " + bal.VendorNumber +
                                                      " balance of " + bal.Balance.Display() +
                                                      " by " + charge.Display()));
  }
  bal.Balance = *balance;
  if (auto st = database::UpdateVendorBalanceRow(tx, bal); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to record new vendor balance"));
  }
  VendorPayment row = NewPayment(ctx, tx, systemusers::Get(ctx).Login, bal);
  // A return is stored with a negative amount in both modes, whichever way the balance moved. The
  // amount includes the fee, and vendorReturnsGLs relies on that.
  auto negative = charge.Negative();
  if (!negative) return core::Fail(negative.error());
  row.Amount = *negative;
  row.Comments = ret.Comment;
  row.Type = "return";
  row.FromIP = ret.FromIP;
  if (fee) row.FeeAmt = *fee;
  if (auto st = database::AddNewVendorPayment(tx, row); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to record vendor payment record for return"));
  }
  // The legs take their figures from the finished row, so they come last. A failure here fails the
  // work of the transaction, so the new balance and the payment row are not kept either.
  if (auto st = vendorReturnsGLs(ctx, tx, ret.vendor, row); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to record vendor payment GLs for return"));
  }
  return {};
}

// Locks the group (its row, then its balance rows) and reads its vend mode
// again under the lock: a mode other than the one the return was chosen for
// sets *changed and fails, and the caller starts over.
core::Status LockSameMode(db::Database& tx, const VendorPaymentReturn& ret, bool* changed) {
  // Both paths take the group row ahead of any balance row, which gives concurrent returns the
  // same lock order.
  auto fresh = database::LockVendorGroup(tx, ret.vendor.Portal, ret.vendor.Number);
  if (!fresh) return core::Fail(fresh.error());
  if (fresh->VendMode != ret.vendor.VendMode) {
    *changed = true;
    // The error ends the work before anything is written. Returns goes by *changed, not by the
    // error kind, when it decides to try again.
    return core::Fail(core::ErrorKind::kConflict, "vendor group vend mode changed");
  }
  return {};
}

// After the database ended the transaction (also after the retries): the
// failure without its text, which stays in the log.
core::Status Lost(const clog::Logger& log, const core::Error& err) {
  log.Error("failed to commit DB transaction", {clog::Err(err)});
  return core::Fail(err.kind(), "failed to apply vendor payment return");
}

// The amount already includes the fee here: a return of 100.00 with a fee of 2.00 shows 102.00,
// where the line logged at the start of Returns shows 100.00.
std::string ReturnLog(const VendorPaymentReturn& ret) {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("portal", ret.vendor.Portal)
      .Field("vendor_number", ret.vendor.Number)
      .Field("return_amt", ret.Amount.Display())
      .EndObject();
  return w.Take();
}

core::Status processCreditPaymentReturn(const core::Context& ctx, db::Pool& pool,
                                        const VendorPaymentReturn& ret, bool* mode_changed) {
  const auto& log = clog::From(ctx);
  log.Info("processing credit vendor payment return", {clog::Raw("return", ReturnLog(ret))});
  auto users = database::GetUsersForVendor(pool, ret.vendor);
  if (!users) {
    log.Error("failed to get list of users for vendor group", {clog::Err(users.error())});
    return core::Fail(core::Wrap(users.error(), "failed to get list of users for vendor group"));
  }
  const int64_t n = static_cast<int64_t>(users->size());
  // Share i belongs to user i, so the order of the two lists must not change. A total of 102.00
  // over four users gives 25.50 each.
  auto shares = ret.Amount.Split(n);
  if (!shares) {
    log.Error("failed to allocate returned amount across vendor users",
              {clog::Err(shares.error())});
    return core::Fail(
        core::Wrap(shares.error(), "failed to allocate returned amount across vendor users"));
  }
  // Each row's part of the fee: the fee divided by the number of users.
  std::optional<Money> fee_part;
  // Hundredths are divided by 100 because NewCurrency takes major units: a fee of 2.00 for four
  // users is 200 / 100 / 4 = 0.50 each. Without a fee this stays empty and ChargeRow leaves the
  // row's fee at zero.
  if (ret.FeePerc > 0) {
    const Money fee = ret.feeAmt.value_or(Money(0, ret.Amount.Currency()));
    fee_part = currency::NewCurrency(
        static_cast<double>(fee.Amount()) / 100 / static_cast<double>(n), fee.Currency());
  }
  // The users are charged in one transaction: when one of them fails, none keeps a changed
  // balance. The work only reads ret, the users and the shares, so a repeated run starts from the
  // same figures.
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    if (auto st = LockSameMode(tx, ret, mode_changed); !st) return st;
    for (size_t i = 0; i < users->size(); ++i) {
      const auto& user = (*users)[i];
      auto bal = LockedRow(tx, user);
      if (!bal) {
        log.Error("failed to get current balance for user",
                  {clog::Str("login", user.Login), clog::Err(bal.error())});
        return core::Fail(
            core::Wrap(bal.error(), "failed to get current balance for user " + user.Login));
      }
      const Money& share = (*shares)[i];
      // The share goes in twice, as the amount to record and as the change, because a return
      // raises what the cashier owes. A share of 25.50 with a fee part of 0.50 leaves 25.00 of
      // principal for the ledger.
      if (auto st = ChargeRow(ctx, tx, ret, std::move(*bal), share, share, fee_part); !st) {
        log.Error("failed to update vendor balance for user",
                  {clog::Str("login", user.Login), clog::Err(st.error())});
        return core::Fail(
            core::Wrap(st.error(), "failed to update balance for user " + user.Login));
      }
    }
    return {};
  });
  if (done) return {};
  // A failed begin is left out because no transaction was under way yet. A lost transaction can
  // also surface in the work step, and this test catches it before the wrapped work error would go
  // back.
  if (done.error().step != database::TxStep::kBegin && db::LosesTransaction(done.error().error)) {
    return Lost(log, done.error().error);
  }
  switch (done.error().step) {
    case database::TxStep::kBegin:
      log.Error("failed to start DB transaction", {clog::Err(done.error().error)});
      return core::Fail(done.error().error.kind(), "failed to process vendor payment return");
    case database::TxStep::kCommit:
      log.Error("failed to commit DB transaction", {clog::Err(done.error().error)});
      return core::Fail(done.error().error.kind(), "failed to apply vendor payment return");
    // Errors of the work were worded inside the lambda, or by LockSameMode, and go back unchanged
    // below.
    case database::TxStep::kWork:
      break;
  }
  return core::Fail(done.error().error);
}

// Charges the whole total to one row, so nothing is split and the fee is recorded on it in full.
core::Status processPrePaidPaymentReturn(const core::Context& ctx, db::Pool& pool,
                                         const VendorPaymentReturn& ret, bool* mode_changed) {
  const auto& log = clog::From(ctx);
  log.Info("processing prepaid vendor payment return", {clog::Raw("return", ReturnLog(ret))});
  // The funds belong to the group, so the lookup gets the portal and vendor number but no login.
  database::SystemUser group_user;
  group_user.Portal = ret.vendor.Portal;
  group_user.VendorNumber = ret.vendor.Number;
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    // This has to come before LockedRow: group_user names no cashier, so the balance read suits
    // only a group that is still PrePaid.
    if (auto st = LockSameMode(tx, ret, mode_changed); !st) return st;
    auto bal = LockedRow(tx, group_user);
    if (!bal) {
      log.Error("failed to get current balance for vendor group", {clog::Err(bal.error())});
      return core::Fail(core::Wrap(bal.error(), "failed to get vendor balance information"));
    }
    // The returned money leaves the funds, hence a negative change beside the positive charge.
    auto change = ret.Amount.Negative();
    if (!change) return core::Fail(change.error());
    std::optional<Money> fee;
    if (ret.FeePerc > 0) fee = ret.feeAmt.value_or(Money(0, ret.Amount.Currency()));
    if (auto st = ChargeRow(ctx, tx, ret, std::move(*bal), ret.Amount, *change, fee); !st) {
      log.Error("failed to update the vendor balance", {clog::Err(st.error())});
      return st;
    }
    return {};
  });
  if (done) return {};
  if (done.error().step != database::TxStep::kBegin && db::LosesTransaction(done.error().error)) {
    return Lost(log, done.error().error);
  }
  switch (done.error().step) {
    case database::TxStep::kBegin:
      log.Error("failed to start DB transaction", {clog::Err(done.error().error)});
      return core::Fail(core::Wrap(done.error().error, "failed to process vendor payment return"));
    case database::TxStep::kCommit:
      log.Error("failed to commit DB transaction", {clog::Err(done.error().error)});
      return core::Fail(done.error().error.kind(), "failed to apply vendor payment return");
    case database::TxStep::kWork:
      break;
  }
  return core::Fail(done.error().error);
}

}  // namespace

// Uses the request's own fields and not the vendor member, so it can be logged before the group
// has been read.
std::string VendorPaymentReturn::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("portal", Portal)
      .Field("vendor_number", VendorNumber)
      .Field("returned_amount", Amount.Display())
      .Field("fee_perc", FeePerc)
      .Field("comment", Comment)
      .Field("from_ip", FromIP)
      .EndObject();
  return w.Take();
}

// ret is taken by value because it is filled in along the way: the fee, the total and the group
// are set in it for the two paths.
core::Status Returns(const core::Context& ctx, db::Pool& pool, VendorPaymentReturn ret) {
  const auto& log = clog::From(ctx);
  log.Info("processing vendor payment return", {clog::Raw("vendor", ret.LogObject())});
  // Refused before any read or write; a negative amount would turn the balance change around.
  if (!ret.Amount.IsPositive()) {
    return core::Fail(core::ErrorKind::kInvalid, "returned amount must be greater than 0");
  }
  // FeePerc is a fraction of the amount, or with FixedFee the fee itself in major units. 12.50 at
  // 0.025 is 0.3125, rounded to 0.31, and the total becomes 12.81. A value of 0 or less adds no
  // fee.
  if (ret.FeePerc > 0) {
    const double fee =
        ret.FixedFee
            ? ret.FeePerc
            : std::round(static_cast<double>(ret.Amount.Amount()) / 100 * ret.FeePerc * 100) / 100;
    const Money fee_amt = currency::NewCurrency(fee, ret.Amount.Currency());
    auto total = ret.Amount.Add(fee_amt);
    if (!total) return core::Fail(total.error());
    // Set ahead of the loop, so another pass does not add the fee a second time.
    ret.feeAmt = fee_amt;
    ret.Amount = *total;
  }
  // The vend mode read here picks the path; its transaction reads it again
  // under the group's lock, and a conversion that came in between starts the
  // choice over (a few times at most).
  constexpr int kModeReads = 3;
  for (int read = 1;; ++read) {
    // Read afresh on each pass, because LockSameMode compares the locked group with the mode held
    // in ret.vendor.
    auto group = database::getVendor(pool, ret.Portal, ret.VendorNumber);
    if (!group) {
      log.Error("failed to lookup requested vendor group", {clog::Err(group.error())});
      return core::Fail(core::Wrap(group.error(), "failed to get vendor information"));
    }
    log.LogLazy(clog::Level::kDebug, "returned vendor group information", [&group] {
      return std::vector<clog::Field>{clog::Raw("vendor", group->LogObject())};
    });
    ret.vendor = std::move(*group);
    bool mode_changed = false;
    core::Status st;
    if (ret.vendor.VendMode == database::kVendModeCredit) {
      st = processCreditPaymentReturn(ctx, pool, ret, &mode_changed);
    } else if (ret.vendor.VendMode == database::kVendModePrePaid) {
      st = processPrePaidPaymentReturn(ctx, pool, ret, &mode_changed);
    }
    // Only a changed mode is tried again; other failures go back at once. When the third pass also
    // finds a change, the conflict error from LockSameMode is what the caller gets.
    if (!mode_changed || read == kModeReads) return st;
  }
}

}  // namespace vendors
