/*
 * Books money received from a vendor group against the balances of its cashiers or of the group
 * itself. A receipt runs in one transaction: the group is locked, its vend mode is checked again,
 * and the balance rows are read locked before anything is settled. In Credit mode the amount is
 * divided into allotments, which creditPaymentSolver settles in passes until nothing is carried
 * over; in PrePaid mode the amount less the fee is added to one row. Both solvers change balances
 * and payment records in memory first, then hand them to writeRecords, which stores them with
 * their ledger legs and closes the batch.
 */
#include "vendors/payment.h"

#include <cmath>

#include "clog/clog.h"
#include "core/json_writer.h"
#include "database/portals.h"
#include "systemusers/user.h"
#include "vendors/ledger.h"

namespace vendors {
namespace {

using currency::Money;
using database::Lock;
using database::SystemUser;
using database::Vendor;
using database::VendorBalance;
using database::VendorPayment;

// One member of a payment while it is settled: its locked balance row, its
// payment record and its allotment of the current pass.
struct Member {
  // Changed only in memory while the passes run; writeRecords stores it once at the end.
  VendorBalance bal;
  // Amount gathers the net shares and FeeAmt the fees of all passes, so one record covers the
  // member's whole part in the receipt.
  VendorPayment pay;
};

// Builds the answer from the settled members. It has to run after writeRecords, because it reports
// the batch number as that step leaves it. Amounts are display texts; info.amt is turned back into
// money with the portal's currency code.
core::Result<ProcessedPayments> Answer(const PaymentInfo& info, const std::vector<Member>& members,
                                       const Money& total_fee, std::string_view code) {
  ProcessedPayments out;
  out.Portal = info.vendorGroup.Portal;
  out.Vendor = info.vendorGroup.Number;
  // The amount as received, before any fee, whereas the payments listed per user are net: 100.00
  // with a fee of 3.00 for a single member shows a total of 100.00 and a payment of 97.00.
  out.TotalAmount = currency::NewCurrency(info.amt, code).Display();
  if (!total_fee.IsZero()) out.TotalFeeAmt = total_fee.Display();
  out.Comment = info.comment;
  if (!members.empty()) {
    out.User.emplace();
    for (const auto& m : members) {
      // BatchNum has already been raised by writeRecords, so this is the batch now open, while the
      // stored payment record keeps the one just closed: a payment that closes batch 7 answers
      // with 8.
      out.User->push_back(UserPayment{m.bal.Login, m.bal.BatchNum, m.pay.Amount.Display(),
                                      m.bal.Balance.Display()});
    }
  }
  return out;
}

// Writes the ledger legs of one payment record: the payment (debit to the
// receipt account, credit to what the group owes, or to 1010 for an external
// group), then, when a fee was charged, the fee the other way round.
core::Status vendorPaymentGLs(const core::Context& ctx, db::Database& tx, const PaymentInfo& info,
                              const VendorPayment& pay) {
  const auto& log = clog::From(ctx);
  const Vendor& g = info.vendorGroup;
  std::string trans_id;
  std::string description;
  // A Credit payment belongs to one cashier, so its id carries the login; a PrePaid one belongs to
  // the group and does without. For number 55, login c1 and batch 7 the ids are D:55-c1:7 and
  // D:55:7.
  if (g.VendMode == database::kVendModeCredit) {
    trans_id = "D:" + pay.VendorNumber + "-" + pay.VendorLogin + ":" + std::to_string(pay.Batch);
    description = pay.Amount.Display() + " accepted for " + pay.VendorLogin + " by " + pay.Login;
  } else if (g.VendMode == database::kVendModePrePaid) {
    trans_id = "D:" + pay.VendorNumber + ":" + std::to_string(pay.Batch);
    description = pay.Amount.Display() + " accepted for " + pay.VendorNumber + " by " + pay.Login;
  }
  // Zero in the payment's own currency, so both sides of a leg are in the same one.
  const Money zero(0, pay.Amount.Currency());
  constexpr std::string_view kWrap = "failed to add GL record";
  // Adds a second wrap to what WriteVendorLeg returns, so a failed leg reads "failed to generate
  // GL records: failed to add GL record: ..." whichever of the four it was.
  auto write = [&](const database::GL& leg, std::string_view value_log, std::string_view fail_log,
                   std::string_view field) -> core::Status {
    auto st = WriteVendorLeg(log, tx, leg, value_log, fail_log, field, kWrap);
    if (!st) return core::Fail(core::Wrap(st.error(), "failed to generate GL records"));
    return {};
  };

  database::GL leg = NewVendorLeg(pay, ctx.Now(), trans_id);
  leg.COA = ReceiptCOA(g);
  leg.Debit = pay.Amount;
  leg.Credit = zero;
  leg.Description = description;
  if (auto st = write(leg, "value of debit GL entry",
                      "failed adding debit GL entry for vendor payment", "debit_GL");
      !st) {
    return st;
  }
  // The same leg is used again with its sides swapped, so both entries share id, description and
  // time. The credit must be taken from Debit before Debit is cleared, or both sides would be
  // zero.
  leg.COA = PrincipalCOA(g);
  leg.Credit = leg.Debit;
  leg.Debit = zero;
  if (auto st = write(leg, "value of credit GL entry",
                      "failed adding credit GL entry for vendor payment", "credit_GL");
      !st) {
    return st;
  }
  // No fee, no second pair: the ledger gets no legs with zero on both sides.
  if (pay.FeeAmt.IsZero()) return {};

  // Starting from a fresh leg drops the payment's description and amounts, while the same trans_id
  // ties the fee to its payment.
  leg = NewVendorLeg(pay, ctx.Now(), trans_id);
  leg.COA = ReceiptCOA(g);
  leg.Debit = zero;
  leg.Credit = pay.FeeAmt;
  leg.Description = pay.FeeAmt.Display() + " fee credit to vendor";
  if (auto st = write(leg, "value of payment fee credit GL entry",
                      "failed adding credit GL entry for vendor payment fee", "fee_GL");
      !st) {
    return st;
  }
  // The fee goes to the owed account even for an external group; the 1010 exception holds for the
  // principal alone. A fee of 3.00 in a Credit group is a credit of 3.00 on 1020 and a debit of
  // 3.00 on 1200.
  leg.COA = OwedCOA(g);
  leg.Debit = pay.FeeAmt;
  leg.Credit = zero;
  return write(leg, "value of payment fee debit GL entry",
               "failed adding debit GL entry for vendor payment fee", "debit_GL");
}

// Writes every member inside the open transaction: its balance row (by uniq,
// the row having been read locked) with the batch closed, its payment record
// and its legs.
core::Status writeRecords(const core::Context& ctx, db::Database& tx, const PaymentInfo& info,
                          std::vector<Member>& members) {
  const auto& log = clog::From(ctx);
  for (auto& m : members) {
    // A payment closes the batch it pays for. The payment record took its batch number in
    // NewPayment, before this step, so it and its ledger legs still name the closed batch.
    m.bal.BatchNum += 1;
    m.bal.BatchClosed = ctx.Now();
    log.LogLazy(clog::Level::kDebug, "vendor balance info",
                [&m] { return std::vector<clog::Field>{clog::Raw("bal", m.bal.LogObject())}; });
    // Balance, payment record and legs go in this order for one member before the next begins. The
    // first failure ends the loop, and the error goes up to the transaction that holds the writes
    // made so far.
    if (auto st = database::UpdateVendorBalanceRow(tx, m.bal); !st) {
      log.Error("faileed to update balance for vendor",
                {clog::Raw("vendor", m.bal.LogObject()), clog::Err(st.error())});
      return core::Fail(core::Wrap(st.error(), "failed to update vendor balance"));
    }
    if (auto st = database::AddNewVendorPayment(tx, m.pay); !st) {
      log.Error("failed to record vendor payment record",
                {clog::Raw("payment", m.pay.LogObject()), clog::Err(st.error())});
      return core::Fail(core::Wrap(st.error(), "failed to generate vendor payment"));
    }
    if (auto st = vendorPaymentGLs(ctx, tx, info, m.pay); !st) return st;
  }
  return {};
}

// Runs work(tx) in one transaction. A failure to begin or to commit reads
// "failed to write records: %w", wrapped once more by `outer` when given.
template <class Work>
core::Status InPaymentTx(const core::Context& ctx, db::Pool& pool, std::string_view outer,
                         Work&& work) {
  const auto& log = clog::From(ctx);
  auto done = database::InTx(pool, std::forward<Work>(work));
  if (done) return {};
  core::Error err = done.error().error;
  // A failure to begin is kept out of this branch, so it is logged below as a failed start and not
  // as a failed commit.
  if (done.error().step != database::TxStep::kBegin && db::LosesTransaction(err)) {
    // The database ended the transaction (also after the retries): nothing
    // is stored, and its own text stays in the log.
    log.Error("failed to commit vendor payments", {clog::Err(err)});
    // The kind is kept so that callers can still tell failures apart, but the text is replaced,
    // not wrapped. With the credit path's outer text the caller reads "failed to write payment
    // informaiton: failed to write records".
    err = core::Error(err.kind(), "failed to write records");
    if (!outer.empty()) err = core::Wrap(err, outer);
    return core::Fail(err);
  }
  switch (done.error().step) {
    case database::TxStep::kWork:
      // An error of the work itself passes through with neither wrap, since the work has already
      // given it its own wording.
      return core::Fail(err);
    case database::TxStep::kBegin:
      log.Error("failed to start DB transaction", {clog::Err(err)});
      break;
    case database::TxStep::kCommit:
      log.Error("failed to commit vendor payments", {clog::Err(err)});
      break;
  }
  err = core::Wrap(err, "failed to write records");
  if (!outer.empty()) err = core::Wrap(err, outer);
  return core::Fail(err);
}

// Used by the credit solver for a failed write and by InPaymentTx as its outer text, so both kinds
// of failure begin alike.
constexpr std::string_view kErrWritePayment = "failed to write payment informaiton";

// The group locked for a payment (its row, then its balance rows) and read
// again under the lock. A vend mode other than the one the payment was
// chosen for sets *changed and fails: the caller starts over with the group
// as it now is.
core::Result<Vendor> LockedGroupOfMode(db::Database& tx, const Vendor& group, bool* changed) {
  auto fresh = database::LockVendorGroup(tx, group.Portal, group.Number);
  if (!fresh) return core::Fail(fresh.error());
  // The flag is what makes ProcessExtVendorPayment try again. The error ends this transaction and
  // reaches the caller only when the last try also meets a changed mode.
  if (fresh->VendMode != group.VendMode) {
    *changed = true;
    return core::Fail(core::ErrorKind::kConflict, "vendor group vend mode changed");
  }
  return fresh;
}

// Reads the locked balance row of a member; a member without one (or whose
// group is in no vend mode) fails the payment.
core::Result<VendorBalance> LockedBalance(db::Database& tx, const SystemUser& user) {
  auto bal = database::GetVendorBalance(tx, user, Lock::kForUpdate);
  if (!bal) return core::Fail(bal.error());
  // A missing row and a row with a Uniq of 0 get the same error: the balance is written back by
  // uniq, so a row without one could not be stored.
  if (!*bal || (*bal)->Uniq == 0) return core::Fail(core::NoRows());
  return std::move(**bal);
}

// The credit payment solver, inside the open transaction tx: reads every
// member's balance row locked, settles the allotments pass after pass and
// writes the outcome.
core::Result<ProcessedPayments> creditPaymentSolver(const core::Context& ctx, db::Database& tx,
                                                    const PaymentInfo& info,
                                                    const std::vector<SystemUser>& members,
                                                    std::map<std::string, Money> allot,
                                                    std::string_view code) {
  const auto& log = clog::From(ctx);
  const SystemUser& recorder = systemusers::Get(ctx);
  // A group may have any number of members: their count and the first ones.
  log.LogLazy(clog::Level::kInfo, "running payment solver", [&] {
    core::JsonWriter p = core::JsonWriter::ForLog();
    p.BeginObject();
    size_t listed = 0;
    for (const auto& [login, a] : allot) {
      if (listed++ == clog::kListHead) break;
      p.Field(clog::AtMost(login, clog::kCutText), a.Display());
    }
    p.EndObject();
    return std::vector<clog::Field>{
        clog::Count("vendors_count", members.size()), clog::Raw("vendors", clog::LogHead(members)),
        clog::Raw("payment_info", info.LogObject()), clog::Count("payments_count", allot.size()),
        clog::Raw("payments", p.Take())};
  });

  // All rows are read and locked before the first share is settled, because the carry of one
  // member is divided among the others and the passes need every balance at hand.
  std::vector<Member> state;
  for (const auto& user : members) {
    auto bal = LockedBalance(tx, user);
    if (!bal) {
      log.Error("failed to get balance for vendor",
                {clog::Str("login", user.Login), clog::Err(bal.error())});
      return core::Fail(core::Wrap(bal.error(), "failed to get vendor balance"));
    }
    Member m{std::move(*bal), {}};
    // Reads the row through m.bal, as the local bal has been moved from. The record gets its batch
    // number here, which is why it has to be made before writeRecords advances it.
    m.pay = NewPayment(ctx, tx, recorder.Login, m.bal);
    m.pay.FromIP = info.fromIP;
    m.pay.Comments = info.comment;
    m.pay.Type = "payment";
    state.push_back(std::move(m));
  }

  // Sum of the fees of all members over all passes, reported in the answer as one amount.
  Money total_fee(0, code);
  // Both wraps are applied here so that a failed sum anywhere in the passes gives the same text;
  // the log shows the member's balance as it stood at that moment.
  auto update_failed = [&](const Member& m, const core::Error& e) {
    log.Error("faileed to update balance for vendor",
              {clog::Raw("vendor", m.bal.LogObject()), clog::Err(e)});
    return core::Fail(core::Wrap(core::Wrap(e, "failed to update vendor balance"),
                                 "failed to process vendor payment"));
  };
  // One round settles the current allotments and gathers in `left` what did not fit. Without a
  // fee, 40.00 against balances of 10.00 and 50.00 starts as 20.00 each: the first takes 10.00 and
  // carries 10.00, the second falls to 30.00. The next round gives the carried 10.00 to the second
  // alone, leaving 0.00 and 20.00. A round that carries brings at least one positive balance to
  // zero, so the rounds come to an end.
  for (;;) {
    Money left(0, code);
    for (auto& m : state) {
      // A member whose balance an earlier round brought to zero sits out the following ones. With
      // over-payment a zero balance takes part too and can be paid below zero.
      const bool takes_part =
          m.bal.Balance.IsPositive() || (m.bal.Balance.IsZero() && info.overPayment);
      if (!takes_part) continue;
      // Shares are found by the login of the balance row, so the keys of allot have to be those
      // logins. A member without an entry counts as a share of zero, which leaves balance and
      // payment as they are.
      auto it = allot.find(m.bal.Login);
      const Money share = it == allot.end() ? Money(0, code) : it->second;
      auto fee = getVendorFeeAmt(ctx, info.vendorGroup, share);
      Money net = share;
      // The fee comes off the share before the balance is touched: a share of 20.00 at 3 percent
      // gives a fee of 0.60 and a net of 19.40.
      if (fee) {
        auto sum = total_fee.Add(*fee);
        auto n = share.Subtract(*fee);
        auto f = m.pay.FeeAmt.Add(*fee);
        // All three results are checked before one of them is stored, so the member reaches the
        // error log unchanged by this step.
        if (!sum || !n || !f)
          return update_failed(m, !sum ? sum.error() : !n ? n.error() : f.error());
        total_fee = *sum;
        net = *n;
        m.pay.FeeAmt = *f;
      }
      log.Info(
          "processing payment for vendor",
          {clog::Str("vendor", m.bal.Login), clog::Str("balance", m.bal.Balance.Display()),
           clog::Str("payment", share.Display()), clog::Str("fee_amt", fee ? fee->Display() : ""),
           clog::Str("total_fee_amt", total_fee.Display()),
           clog::Bool("over_payment", info.overPayment)});
      // The member step: the net comes off the balance, capped at the
      // balance unless over-payment is allowed; the rest is carried.
      auto cmp = net.Compare(m.bal.Balance);
      if (!cmp) return update_failed(m, cmp.error());
      // Without over-payment, a net of 25.00 on a balance of 10.00 applies 10.00 and carries
      // 15.00. With it the full 25.00 comes off, the balance becomes -15.00 and nothing is
      // carried.
      if (*cmp > 0 && !info.overPayment) {
        auto carried = net.Subtract(m.bal.Balance);
        // A failed subtraction is handed on in place of the sum, so the single check below covers
        // both steps.
        auto l = carried ? left.Add(*carried) : carried;
        if (!l) return update_failed(m, l.error());
        left = *l;
        net = m.bal.Balance;
      }
      log.Debug("vendor balance info", {clog::Str("vendor_balance", m.bal.Balance.Display()),
                                        clog::Str("payment_with_fee", net.Display()),
                                        clog::Str("fee_amount", m.pay.FeeAmt.Display())});
      // The balance falls by exactly what the payment record gains, which keeps the two in step
      // over several passes. Neither is stored until both results are good.
      auto b = m.bal.Balance.Subtract(net);
      auto a = b ? m.pay.Amount.Add(net) : b;
      if (!a) return update_failed(m, a.error());
      m.bal.Balance = *b;
      m.pay.Amount = *a;
      log.Debug("processed payment for vendor", {clog::Str("vendor", m.bal.Login)});
    }
    // Nothing carried means every allotment has been dealt with. With over-payment this happens
    // after the first pass, as the step that carries is skipped.
    if (left.Amount() <= 0) break;

    log.Debug("amount left to allocate", {clog::Str("amt", left.Display())});
    // The carry is divided only among members who still owe something, so their number sets the
    // number of shares.
    int64_t owing = 0;
    for (const auto& m : state) owing += m.bal.Balance.IsPositive() ? 1 : 0;
    auto shares = left.Split(owing);
    if (!shares) {
      log.Error("failed to split the overage amount", {clog::Err(shares.error())});
      return core::Fail(core::Wrap(shares.error(), "failed to split overpayment"));
    }
    // The new allotments replace the old ones, which have been settled; keeping an old entry would
    // pay its share a second time.
    allot.clear();
    size_t i = 0;
    for (const auto& m : state) {
      // This must stay the same test as the one that counted `owing`: i moves only for members
      // that pass it, and a looser test here would read past the last share.
      if (!m.bal.Balance.IsPositive()) continue;
      log.Debug("allocating payment to vendor",
                {clog::Str("login", m.bal.Login), clog::Str("amt", (*shares)[i].Display())});
      allot[m.bal.Login] = (*shares)[i++];
    }
  }

  // Writing waits until the passes are over, so a member gets one balance update, one payment
  // record and one batch close however many passes it took part in.
  if (auto st = writeRecords(ctx, tx, info, state); !st) {
    return core::Fail(core::Wrap(st.error(), kErrWritePayment));
  }
  auto out = Answer(info, state, total_fee, code);
  if (out) {
    log.LogLazy(clog::Level::kInfo, "vendor payment results", [&out] {
      return std::vector<clog::Field>{clog::Raw("results", out->LogObject())};
    });
  }
  return out;
}

// The prepaid payment solver, inside the open transaction tx: the payment
// less the fee goes onto the group row (read locked).
core::Result<ProcessedPayments> prepaidPaymentSolver(const core::Context& ctx, db::Database& tx,
                                                     const PaymentInfo& info, Money amount,
                                                     std::string_view code) {
  const auto& log = clog::From(ctx);
  // A PrePaid group keeps one balance for all its cashiers; the row is found through the group's
  // admin user.
  auto admin = database::GetVendorGroupAdmin(tx, info.vendorGroup);
  if (!admin) {
    log.Error("failed to get vendor admin for vendor group", {clog::Err(admin.error())});
    return core::Fail(core::Wrap(admin.error(), "failed to get vendor admin informaiton"));
  }
  auto bal = LockedBalance(tx, *admin);
  if (!bal) {
    log.Debug("failed to get vendor balance informaiton", {clog::Err(bal.error())});
    return core::Fail(core::Wrap(bal.error(), "failed to get vendor balance"));
  }
  // A list of one, so that writeRecords and Answer serve both solvers. The reference m points into
  // it, so nothing may be added to the list from here on.
  std::vector<Member> state{Member{std::move(*bal), {}}};
  Member& m = state.front();
  m.pay = NewPayment(ctx, tx, systemusers::Get(ctx).Login, m.bal);
  m.pay.FromIP = info.fromIP;
  m.pay.Comments = info.comment;
  m.pay.Type = "payment";

  Money total_fee(0, code);
  auto failed = [&](const core::Error& e) {
    log.Error("failed to update balance for vendor",
              {clog::Raw("vendor", m.bal.LogObject()), clog::Err(e)});
    return core::Fail(core::Wrap(e, "failed to update vendor balance"));
  };
  // With 200.00 received at 2.5 percent the fee is 5.00 and 195.00 goes on to the balance. The
  // by-value `amount` is lowered here, while info.amt keeps the 200.00 for the answer.
  if (auto fee = getVendorFeeAmt(ctx, info.vendorGroup, amount)) {
    auto sum = total_fee.Add(*fee);
    auto net = amount.Subtract(*fee);
    auto f = m.pay.FeeAmt.Add(*fee);
    if (!sum || !net || !f) return failed(!sum ? sum.error() : !net ? net.error() : f.error());
    total_fee = *sum;
    amount = *net;
    m.pay.FeeAmt = *f;
  }
  // Added, where the credit solver subtracts: a payment raises a PrePaid balance, so 195.00 on a
  // balance of 50.00 gives 245.00. There is one row and no upper limit, so nothing is carried and
  // no passes are needed.
  auto b = m.bal.Balance.Add(amount);
  auto a = b ? m.pay.Amount.Add(amount) : b;
  if (!a) return failed(a.error());
  m.bal.Balance = *b;
  m.pay.Amount = *a;

  // Returned without the extra wrap the credit solver adds; the prepaid path gives InPaymentTx no
  // outer text either.
  if (auto st = writeRecords(ctx, tx, info, state); !st) return core::Fail(st.error());
  auto out = Answer(info, state, total_fee, code);
  if (out) {
    log.LogLazy(clog::Level::kInfo, "vendor payment results", [&out] {
      return std::vector<clog::Field>{clog::Raw("results", out->LogObject())};
    });
  }
  return out;
}

// Shared by the early check and the one under the group's lock, so the caller gets the same answer
// whichever of them finds the other mode.
std::unexpected<core::Error> NotCredit() {
  return core::Fail(core::ErrorKind::kInvalid,
                    "internal payments are only accepted for vendor groups in vend mode Credit");
}

// The amount check shared by the receipts.
core::Status CheckPositive(const clog::Logger& log, const Money& amount) {
  // Zero is refused along with negative amounts. The test is made on the converted money and not
  // on the number in the request, so it judges the amount that would be booked.
  if (amount.IsPositive()) return {};
  log.Error("the amount being paid for this vendor is negitive or zero, cannot process payment",
            {clog::Str("payment", amount.Display())});
  return core::Fail(core::ErrorKind::kInvalid,
                    "vendor payment is invalid must be a positive number greater than 0, payment "
                    "amount receieved: " +
                        amount.Display());
}

// Settles a payment for a whole Credit group, where the request names no cashiers. Currency lookup
// and amount check come before the transaction, so a request that fails there takes no locks.
core::Result<ProcessedPayments> creditVendorPayment(const core::Context& ctx, db::Pool& pool,
                                                    const Vendor& group,
                                                    const ExternalVendorPayment& body,
                                                    bool* mode_changed) {
  const auto& log = clog::From(ctx);
  auto portal = database::GetPortal(pool, body.Portal);
  if (!portal) {
    log.Error("failed to get portal information", {clog::Err(portal.error())});
    return core::Fail(core::Wrap(portal.error(), "failed to get portal information"));
  }
  const std::string code = portal->Currency.MnyTxt;
  const Money amount = currency::NewCurrency(body.Amount, code);
  if (auto st = CheckPositive(log, amount); !st) return core::Fail(st.error());

  ProcessedPayments out;
  auto done = InPaymentTx(ctx, pool, kErrWritePayment, [&](db::Tx& tx) -> core::Status {
    auto locked = LockedGroupOfMode(tx, group, mode_changed);
    if (!locked) return core::Fail(locked.error());
    // Built from the locked group and not from the one read earlier, so the fee percentage and the
    // external flag are those in force while the lock is held.
    const PaymentInfo info{body.Amount, body.Comment, body.FromIP, body.OverPayment, *locked};
    // What the group owes, on the locked rows.
    auto total = database::GetVendorOutstandingTotal(tx, group, Lock::kForUpdate);
    if (!total) {
      log.Error("failed to get total amount owed by vendor", {clog::Err(total.error())});
      return core::Fail(core::Wrap(total.error(), "failed to get total amount owed by vender"));
    }
    auto cmp = amount.Compare(*total);
    if (!cmp) return core::Fail(cmp.error());
    // Paying exactly what is owed is accepted; only more than that is refused. An excess could
    // otherwise leave the solver with a carry and no member still owing.
    if (*cmp > 0 && !body.OverPayment) {
      log.Error(
          "payment amount exceeds amount owed by vendor, and over payment is not allowed",
          {clog::Str("payment_amt", amount.Display()), clog::Str("total_owed", total->Display())});
      return core::Fail(core::ErrorKind::kInvalid,
                        "payment amount exceeds amount owed by vendor and over payment is not "
                        "allowed, payment amount: " +
                            amount.Display() + ", total owed by vendor: " + total->Display());
    }
    auto cashiers = database::GetVendorsWithOutstandingBal(tx, group, false, Lock::kForUpdate);
    if (!cashiers) {
      log.Error("failed to get list of vendors with outstanding balance",
                {clog::Err(cashiers.error())});
      return core::Fail(
          core::Wrap(cashiers.error(), "failed to get list of vendors with outstanding balance"));
    }
    // The first split goes by head count and not by what each cashier owes; the solver's later
    // passes move what is too much for one cashier to the others.
    auto shares = amount.Split(static_cast<int64_t>(cashiers->size()));
    if (!shares) {
      log.Error("failed to split payment among vendors", {clog::Err(shares.error())});
      return core::Fail(core::Wrap(shares.error(), "failed to split vendor payment"));
    }
    std::map<std::string, Money> allot;
    // Shares and cashiers are matched by position, so the list must keep its order between the
    // split and this loop.
    for (size_t i = 0; i < cashiers->size(); ++i) allot[(*cashiers)[i].Login] = (*shares)[i];
    auto solved = creditPaymentSolver(ctx, tx, info, *cashiers, std::move(allot), code);
    if (!solved) {
      log.Error("payment solver encountered an error", {clog::Err(solved.error())});
      return core::Fail(solved.error());
    }
    out = std::move(*solved);
    return {};
  });
  // The answer is handed out only when the transaction has gone through; on a failed commit the
  // filled `out` is dropped.
  if (!done) return core::Fail(done.error());
  return out;
}

// Same frame as the credit path, but with no outstanding total and no list of cashiers to read,
// since the whole amount goes to one row.
core::Result<ProcessedPayments> prepaidVendorPayment(const core::Context& ctx, db::Pool& pool,
                                                     const Vendor& group,
                                                     const ExternalVendorPayment& body,
                                                     bool* mode_changed) {
  const auto& log = clog::From(ctx);
  auto portal = database::GetPortal(pool, body.Portal);
  if (!portal) {
    log.Error("failed to get portal information", {clog::Err(portal.error())});
    return core::Fail(core::Wrap(portal.error(), "failed to get portal information"));
  }
  const std::string code = portal->Currency.MnyTxt;
  const Money amount = currency::NewCurrency(body.Amount, code);
  if (auto st = CheckPositive(log, amount); !st) return core::Fail(st.error());

  // A "PrePaid" group has no upper bound: over-payment plays no part.
  ProcessedPayments out;
  auto done = InPaymentTx(ctx, pool, {}, [&](db::Tx& tx) -> core::Status {
    auto locked = LockedGroupOfMode(tx, group, mode_changed);
    if (!locked) return core::Fail(locked.error());
    const PaymentInfo info{body.Amount, body.Comment, body.FromIP, false, *locked};
    // `amount` is passed by value: the solver takes the fee off its own copy, and a repeated run
    // of this work would begin with the full amount again.
    auto solved = prepaidPaymentSolver(ctx, tx, info, amount, code);
    if (!solved) return core::Fail(solved.error());
    out = std::move(*solved);
    return {};
  });
  if (!done) return core::Fail(done.error());
  return out;
}

}  // namespace

std::string PaymentInfo::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("amt", amt)
      .Field("comment", comment)
      .Field("from_ip", fromIP)
      .Field("allow_over_payment", overPayment)
      .Key("vendor_group")
      .Raw(vendorGroup.LogObject())
      .EndObject();
  return w.Take();
}

// Also used by LogObject, so the log shows a user's payment with the same keys as the answer.
void UserPayment::WriteJson(core::JsonWriter& w) const {
  w.BeginObject()
      .Field("login", Login)
      .Field("batch", Batch)
      .Field("payment", Payment)
      .Field("new_balance", NewBalance)
      .EndObject();
}

std::string UserPayment::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  WriteJson(w);
  return w.Take();
}

void ProcessedPayments::WriteJson(core::JsonWriter& w) const {
  w.BeginObject()
      .Field("portal", Portal)
      .Field("vendor", Vendor)
      .Field("total_amount", TotalAmount);
  // Only the fee is left out when empty; the comment is written even as an empty text.
  core::OmitEmpty(w, "total_fee_amt", TotalFeeAmt);
  w.Field("comment", Comment).Key("user");
  // An unset list becomes null, not an empty array. Answer leaves it unset when no member was
  // settled.
  if (!User) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& u : *User) u.WriteJson(w);
    w.EndArray();
  }
  w.EndObject();
}

// Written apart from WriteJson because the user list is cut here, and because an unset list leaves
// the key out where the answer shows null.
std::string ProcessedPayments::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("portal", Portal)
      .Field("vendor", Vendor)
      .Field("total_amount", TotalAmount)
      .Field("total_fee_amt", TotalFeeAmt)
      .Field("comment", Comment);
  if (User) {
    // One entry a member of the group: their count and the first ones.
    w.Field("user_count", static_cast<int64_t>(User->size()));
    w.Key("user").Raw(clog::LogHead(*User));
  }
  w.EndObject();
  return w.Take();
}

std::string ExternalVendorPayment::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("portal", Portal)
      .Field("vendor_number", VendorNumber)
      .Field("from_ip", FromIP)
      .Field("amount", Amount)
      .Field("comment", Comment)
      .Field("allow_over_payment", OverPayment)
      .EndObject();
  return w.Take();
}

std::string InternalVendorPayment::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("from_ip", FromIP)
      .Field("comment", Comment)
      .Field("allow_over_payment", OverPayment)
      .Field("vendor_number", VendorNumber)
      .Field("payments_count", static_cast<int64_t>(Payments.size()))
      .Key("payments")
      .BeginObject();
  // A caller's list: the first entries only.
  size_t listed = 0;
  for (const auto& [login, amount] : Payments) {
    if (listed++ == clog::kListHead) break;
    // The logins come from the request and are logged before they have been looked up, so their
    // length is cut as well as their number.
    w.Field(clog::AtMost(login, clog::kCutText), amount);
  }
  w.EndObject().EndObject();
  return w.Take();
}

// Returns no value for a missing percentage, for one of 0 and for a fee that rounds to zero, so a
// caller that gets a fee knows it is not zero. The percentage is in whole percents: 3 stands for 3
// percent.
std::optional<Money> getVendorFeeAmt(const core::Context& ctx, const Vendor& group,
                                     const Money& amount) {
  if (!group.PercetageFee || *group.PercetageFee == 0) return std::nullopt;
  const double pct = *group.PercetageFee;
  clog::From(ctx).Debug("vendor fee percentage", {clog::Num("fee_percentage", pct)});
  // In this order, in double precision: a different order rounds some
  // amounts differently.
  const double x = (static_cast<double>(amount.Amount()) / 100) * (pct / 100) * 100;
  // x is the fee in hundredths, rounded to a whole number and then turned back into main units.
  // For 123.45 at 3 percent x is about 370.35, which rounds to 370 and gives 3.70; for 0.10 it is
  // about 0.3, which rounds to no fee.
  const Money fee = currency::NewCurrency(std::round(x) / 100, amount.Currency());
  if (fee.IsZero()) return std::nullopt;
  return fee;
}

// Starts an empty payment record for the batch the row is in now, so it must be called before that
// number is raised. The amounts begin at zero for the solvers to add to; FromIP, Comments and Type
// are left to the caller.
VendorPayment NewPayment(const core::Context& ctx, db::Database& h, std::string_view login,
                         const VendorBalance& bal) {
  std::string code = bal.Balance.Currency();
  // A failed portal lookup is not an error here: the record then keeps the currency of the
  // balance.
  if (auto p = database::GetPortal(h, bal.Portal)) code = p->Currency.MnyTxt;
  VendorPayment pay;
  pay.Portal = bal.Portal;
  pay.VendorLogin = bal.Login;
  pay.VendorNumber = bal.VendorNumber;
  pay.Batch = bal.BatchNum;
  pay.Login = std::string(login);
  pay.Amount = Money(0, code);
  pay.FeeAmt = Money(0, code);
  pay.Created = ctx.Now();
  return pay;
}

core::Result<ProcessedPayments> ProcessExtVendorPayment(const core::Context& ctx, db::Pool& pool,
                                                        const ExternalVendorPayment& body) {
  const auto& log = clog::From(ctx);
  log.LogLazy(clog::Level::kInfo, "processing external vendor group payment",
              [&body] { return std::vector<clog::Field>{clog::Raw("payment", body.LogObject())}; });
  core::Result<ProcessedPayments> out;
  // The vend mode read here picks the solver; the solver's transaction reads
  // it again under the group's lock, and a conversion that came in between
  // starts the choice over (a conversion is rare: a few times at most).
  constexpr int kModeReads = 3;
  for (int read = 1;; ++read) {
    auto group = database::getVendor(pool, body.Portal, body.VendorNumber);
    if (!group) {
      log.Error("failed to get vendor information", {clog::Err(group.error())});
      return core::Fail(core::Wrap(group.error(), "failed to get vendor information"));
    }
    // Starts as false for each try, so a change met by an earlier one does not force another
    // round.
    bool mode_changed = false;
    if (group->VendMode == database::kVendModeCredit) {
      out = creditVendorPayment(ctx, pool, *group, body, &mode_changed);
    } else if (group->VendMode == database::kVendModePrePaid) {
      out = prepaidVendorPayment(ctx, pool, *group, body, &mode_changed);
    } else {
      // A group in neither mode gets an empty answer: no transaction is opened and nothing is
      // written.
      return ProcessedPayments{};
    }
    // Leaves on success, on a failure other than a changed mode, and after the third read, whose
    // conflict error then goes back to the caller.
    if (!mode_changed || read == kModeReads) break;
  }
  if (!out) log.Error("failed to apply payment to vendors", {clog::Err(out.error())});
  return out;
}

core::Result<ProcessedPayments> ProcessIntVendorPayment(const core::Context& ctx, db::Pool& pool,
                                                        const Vendor& group,
                                                        const InternalVendorPayment& body) {
  const auto& log = clog::From(ctx);
  const SystemUser& caller = systemusers::Get(ctx);
  log.LogLazy(clog::Level::kInfo, "processing payments for internal vendors/cashiers", [&] {
    return std::vector<clog::Field>{clog::Raw("payment", body.LogObject()),
                                    clog::Raw("user", caller.LogObject())};
  });
  // The group paid is the one the query names; its cashiers share no row.
  if (body.VendorNumber != group.Number) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "vendor_number in request body does not match vendor_number of the query");
  }
  // An early refusal that needs no lock. It rests on a group read before the transaction, so the
  // check is made again below.
  if (group.VendMode != database::kVendModeCredit) return NotCredit();
  auto portal = database::GetPortal(pool, caller.Portal);
  if (!portal) {
    log.Error("failed to get portal information", {clog::Err(portal.error())});
    return core::Fail(core::Wrap(portal.error(), "failed to lookup portal information"));
  }
  const std::string code = portal->Currency.MnyTxt;

  ProcessedPayments out;
  auto done = InPaymentTx(ctx, pool, kErrWritePayment, [&](db::Tx& tx) -> core::Status {
    // The vend mode again, under the group's lock: a conversion may have
    // come first.
    auto locked = database::LockVendorGroup(tx, group.Portal, group.Number);
    if (!locked) return core::Fail(locked.error());
    if (locked->VendMode != database::kVendModeCredit) return NotCredit();
    // Allotments, cashiers and total are created inside the work, so a repeated run would start
    // from nothing and not count a share twice.
    std::map<std::string, Money> allot;
    std::vector<SystemUser> cashiers;
    Money total(0, code);
    for (const auto& [login, value] : body.Payments) {
      // The caller's own entry is passed over without an error and does not count towards the
      // total.
      if (login == caller.Login) continue;
      auto user = database::GetSystemUser(tx, caller.Portal, login);
      if (!user) {
        log.Error("failed to lookup system user",
                  {clog::StrCut("login", login), clog::Err(user.error())});
        return core::Fail(core::Wrap(user.error(), "failed to lookup user information"));
      }
      // The login comes from the request and is looked up in the whole portal, so membership has
      // to be proved here; the lock taken above covers just the named group.
      if (user->VendorNumber != group.Number) {
        return core::Fail(core::ErrorKind::kInvalid,
                          "user " + login + " is not a member of vendor group " + group.Number);
      }
      const Money share = currency::NewCurrency(value, code);
      // Checked entry by entry: a negative one cannot hide behind a positive total.
      if (auto st = CheckPositive(log, share); !st) return st;
      // Locks the row now, for the comparison below. The solver reads it again in the same
      // transaction, so the balance it settles is the one compared here.
      auto bal = LockedBalance(tx, *user);
      if (!bal) {
        log.Error("failed to get current balance for vendor/cashier",
                  {clog::StrCut("login", login), clog::Err(bal.error())});
        return core::Fail(core::Wrap(bal.error(), "failed to get current vendor balance"));
      }
      auto cmp = share.Compare(bal->Balance);
      if (!cmp) return core::Fail(cmp.error());
      // The limit holds for each cashier and not for the group: with balances of 10.00 and 50.00,
      // a payment of 20.00 for the first is refused although the group owes 60.00.
      if (*cmp > 0 && !body.OverPayment) {
        log.Error(
            "payment amount is greater than what is currently owed and over payment is not "
            "allowed",
            {clog::StrCut("login", login), clog::Str("bal", bal->Balance.Display()),
             clog::Str("amt", share.Display())});
        return core::Fail(core::ErrorKind::kInvalid,
                          "payment amount is greater than what is currently owed and over "
                          "payment is not allowed: login " +
                              login + " balance " + bal->Balance.Display() + " amt " +
                              share.Display());
      }
      auto sum = total.Add(share);
      if (!sum) return core::Fail(sum.error());
      total = *sum;
      // The allotment and the list of cashiers grow together, and only after all checks of the
      // entry have passed, so the solver gets a share for each member it is given.
      allot[login] = share;
      cashiers.push_back(std::move(*user));
    }
    auto paid = database::getVendor(tx, caller.Portal, body.VendorNumber);
    if (!paid) {
      log.Error("failed to lookup vendor group information",
                {clog::StrCut("vendor_number", body.VendorNumber), clog::Err(paid.error())});
      return core::Fail(core::Wrap(paid.error(), "failed to get vendor group information"));
    }
    log.Debug("internal vendor payment details", {clog::Str("total_amount", total.Display())});
    // PaymentInfo takes main units, so a total of 6000 hundredths becomes 60.00. The figure serves
    // the answer and the log; what is booked comes from the allotments.
    const PaymentInfo info{static_cast<double>(total.Amount()) / 100, body.Comment, body.FromIP,
                           body.OverPayment, *paid};
    // When no entry is left, for example because the only one was the caller's own, the solver
    // settles and writes nothing and answers with a total of zero and no users.
    auto solved = creditPaymentSolver(ctx, tx, info, cashiers, std::move(allot), code);
    if (!solved) {
      log.Error("payment solver encountered an error", {clog::Err(solved.error())});
      return core::Fail(solved.error());
    }
    out = std::move(*solved);
    return {};
  });
  if (!done) return core::Fail(done.error());
  return out;
}

}  // namespace vendors
