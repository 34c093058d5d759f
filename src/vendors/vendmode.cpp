/*
 * Converts a vendor group between one shared prepaid balance and a separate credit balance per
 * member. ChangeVendorVendingMode checks the request and reads the members before any transaction
 * opens, then hands both to one of two converters. Each converter does its writes in a single
 * db::InTx call, starting with LockedGroup, so a failure at any member leaves the group in its
 * former mode. Finish turns the transaction's result into the error the caller sees. The request
 * says "PostPaid" where the stored mode is database::kVendModeCredit, and the sign of a balance
 * changes its meaning with the mode: funds are positive on a prepaid group row, debt is positive
 * on a member's credit row.
 */
#include "vendors/vendmode.h"

#include <vector>

#include "clog/clog.h"
#include "core/json_writer.h"
#include "database/systemusers.h"
#include "database/vendors.h"
#include "life/life.h"
#include "systemusers/user.h"

namespace vendors {
namespace {

using currency::Money;
using database::SystemUser;

constexpr std::string_view kEvent = "vend-mode-change";
// Shared by RecordNote, both converters and Finish, so failures at different steps can reach the
// caller under the same text; the log lines tell them apart.
constexpr std::string_view kErrMode = "failed to update vendor group vending mode";
constexpr std::string_view kErrMember = "failed to update vendor information";

// The user record that addresses a group's own rows.
SystemUser GroupUser(const VendingModeChange& c) {
  SystemUser u;
  u.Portal = c.Portal;
  u.VendorNumber = c.VendorNumber;
  return u;
}

// Writes the audit note of one member through the caller's transaction, so the note is stored or
// dropped together with the limit change it describes. Failures come back wrapped in kErrMode, and
// the converters treat them like any other failed step for that member.
core::Status RecordNote(const core::Context& ctx, db::Database& tx, const VendingModeChange& c,
                        const SystemUser& member, std::string description) {
  const auto& log = clog::From(ctx);
  auto note = life::NewNote(c.Portal, member.Login, "", "", kEvent);
  if (!note) {
    log.Error("failed to create new life note", {clog::Err(note.error())});
    return core::Fail(core::Wrap(note.error(), kErrMode));
  }
  // The note was created for the member's login; this field then takes the login of the user found
  // in the context, the one making the change.
  note->Login = systemusers::Get(ctx).Login;
  note->Description = std::move(description);
  if (auto st = life::RecordLifeNote(ctx, tx, *note); !st) {
    return core::Fail(core::Wrap(st.error(), kErrMode));
  }
  return {};
}

// Reads the group locked in the transaction and refuses the mode it has.
core::Result<database::Vendor> LockedGroup(db::Database& tx, const VendingModeChange& c,
                                           std::string_view target_mode) {
  // The lock comes before the read, so the mode compared below cannot be changed by another
  // conversion that takes the same lock. Of two equal requests at once, the later one waits here
  // and is then refused as already converted.
  if (auto st = database::LockVendor(tx, c.Portal, c.VendorNumber); !st)
    return core::Fail(st.error());
  auto group = database::getVendor(tx, c.Portal, c.VendorNumber);
  if (!group) return core::Fail(core::Wrap(group.error(), "failed to lookup vendor group"));
  // target_mode is the stored word, not the one in the request: a "PostPaid" request arrives here
  // as kVendModeCredit.
  if (group->VendMode == target_mode) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "vendor group is already in vend mode " + group->VendMode);
  }
  // Both converters come through here, so both take the vendors row first and the balance rows
  // second; keeping one order stops two conversions from waiting on each other.
  if (auto st = database::LockGroupBalances(tx, *group); !st) return core::Fail(st.error());
  return group;
}

// Reads a balance row locked; a missing one is the no-rows error.
core::Result<database::VendorBalance> LockedRow(db::Database& tx, const SystemUser& user) {
  // The result has two layers: the outer one fails when the read fails, the inner one is empty
  // when there is no row. A row with Uniq 0 counts as missing too, so callers can update what they
  // get without testing it again.
  auto bal = database::GetVendorBalance(tx, user, database::Lock::kForUpdate);
  if (!bal) return core::Fail(bal.error());
  if (!*bal || (*bal)->Uniq == 0) return core::Fail(core::NoRows());
  return std::move(**bal);
}

// The ending of a failed conversion transaction: begin and commit failures
// read "failed to update vendor group vending mode: %w".
core::Status Finish(const clog::Logger& log, const db::TxResult& done) {
  if (done) return {};
  // Tested ahead of the switch, so a work step that failed because the transaction was lost also
  // gets the general text instead of its own. The error kind is kept for the caller.
  if (done.error().step != database::TxStep::kBegin && db::LosesTransaction(done.error().error)) {
    // The database ended the transaction (also after the retries): nothing
    // is stored; its own text stays in the log.
    log.Error("failed to commit changes to vendor", {clog::Err(done.error().error)});
    return core::Fail(done.error().error.kind(), std::string(kErrMode));
  }
  switch (done.error().step) {
    case database::TxStep::kBegin:
      log.Error("failed to start DB transaction", {clog::Err(done.error().error)});
      return core::Fail(core::Wrap(done.error().error, kErrMode));
    case database::TxStep::kCommit:
      log.Error("failed to commit changes to vendor", {clog::Err(done.error().error)});
      return core::Fail(core::Wrap(done.error().error, kErrMode));
    // The work function has already logged and wrapped its own error, so it is passed on below
    // without another log line or prefix.
    case database::TxStep::kWork:
      break;
  }
  return core::Fail(done.error().error);
}

// Replaces the members' balances with one group balance: each member loses his limit, balance row
// and payments, then the group changes mode, and last the group's own row is created and filled.
// Any failure returned from the lambda ends the whole conversion.
core::Status convertVendorGroupToPrePaid(const core::Context& ctx, db::Pool& pool,
                                         const VendingModeChange& c,
                                         const std::vector<SystemUser>& members) {
  const auto& log = clog::From(ctx);
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    auto group = LockedGroup(tx, c, database::kVendModePrePaid);
    if (!group) return core::Fail(group.error());
    // removeIndividualRecords: limits to 0, own rows and payments gone, a note each.
    for (const auto& m : members) {
      // A copy, because the work can run again when the transaction is retried: old_limit must
      // then still come from the member as first read, not from the zero set below.
      SystemUser user = m;
      const std::string old_limit = user.VendorLimit ? user.VendorLimit->Display() : "0.00";
      user.VendorLimit = Money(0, c.Balance.New.Currency());
      core::Status st = database::UpdateUser(tx, user);
      if (!st) log.Error("failed to update systemuser record", {clog::Err(st.error())});
      // st carries the first failure along. Each further step runs while st is good and assigns
      // its own outcome to it, so a failed UpdateUser skips both removals and goes straight to the
      // wrap.
      if (st && !(st = database::RemoveVendorBalance(tx, user))) {
        log.Error("failed to remove old vendorbalance record", {clog::Err(st.error())});
      }
      if (st && !(st = database::RemoveVendorPayments(tx, user))) {
        log.Error("failed to remove old vendorpayment records", {clog::Err(st.error())});
      }
      if (!st) st = core::Fail(core::Wrap(st.error(), kErrMember));
      if (st) {
        // RecordNote wraps its own errors, which is why it comes after the kErrMember wrap and not
        // before it.
        st = RecordNote(ctx, tx, c, user,
                        "Vendor Group vending mode changed to PrePaid. Old vending limit: " +
                            old_limit + ", new vending limit: 0.00");
      }
      if (!st) {
        log.Error("failed to remove individual payment and balance records for vendor group",
                  {clog::Err(st.error())});
        return core::Fail(
            core::Wrap(st.error(),
                       "failed to remove individual payment and balance records for vendor group"));
      }
    }
    group->VendMode = database::kVendModePrePaid;
    group->Limit = Money(0, group->Limit.Currency());
    if (auto st = database::UpdateVendor(tx, *group); !st) {
      log.Error("failed to update vendor group vendmode and vending limit values",
                {clog::Err(st.error())});
      return core::Fail(core::Wrap(st.error(), kErrMode));
    }
    // createPrePaidVendorBal: the group row holds New less what is owed.
    const SystemUser group_user = GroupUser(c);
    // The new row is created without an amount, then read back locked and updated. LockedGroup
    // could not have locked it, since it did not exist yet.
    core::Status st = database::CreateNewVendorBalance(tx, group_user);
    if (!st) st = core::Fail(core::Wrap(st.error(), "failed to create new vendor balance"));
    if (st) {
      auto bal = LockedRow(tx, group_user);
      if (!bal) {
        st = core::Fail(core::Wrap(bal.error(), "failed to get vendor balance"));
      } else {
        // Without Outstanding the funds are New unchanged. With New 1000.00 and Outstanding 250.00
        // the group row starts at 750.00, so what the cashiers owe is settled from the new funds.
        auto funds =
            c.Balance.Outstanding ? c.Balance.New.Subtract(*c.Balance.Outstanding) : c.Balance.New;
        if (!funds) {
          st = core::Fail(funds.error());
        } else {
          bal->Balance = *funds;
          st = database::UpdateVendorBalanceRow(tx, *bal);
        }
      }
    }
    if (!st) {
      log.Error("failed to create new prepaid vendor balance record", {clog::Err(st.error())});
      return core::Fail(core::Wrap(st.error(), "failed to create prepaid vendor balance record"));
    }
    return {};
  });
  return Finish(log, done);
}

// Replaces the group balance with one balance per member. Limits and shares are split before the
// transaction opens, so an amount that cannot be split fails with nothing locked or written. Both
// lists are matched to members by position, so the vector must keep its order and size until the
// loop ends.
core::Status convertVendorGroupToPostPaid(const core::Context& ctx, db::Pool& pool,
                                          const VendingModeChange& c,
                                          const std::vector<SystemUser>& members) {
  const auto& log = clog::From(ctx);
  auto limits = c.Balance.New.Split(static_cast<int64_t>(members.size()));
  if (!limits) {
    log.Error("failed to get new vending limits for users", {clog::Err(limits.error())});
    return core::Fail(
        core::Wrap(limits.error(), "failed to calculate new vending limits for vendor users"));
  }
  // The split works on the amount without its sign; the sign is decided once for the group and put
  // back on each share in the loop.
  auto magnitude = c.Balance.Current.Absolute();
  if (!magnitude) return core::Fail(magnitude.error());
  auto shares = magnitude->Split(static_cast<int64_t>(members.size()));
  if (!shares) return core::Fail(shares.error());
  // The group owed (Current 0 or below): each member owes his share; it held
  // funds: each member holds his share as a credit.
  const bool owed = !c.Balance.Current.IsPositive();

  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    auto group = LockedGroup(tx, c, database::kVendModeCredit);
    if (!group) return core::Fail(group.error());
    // removePrePaidVendorBalAndPmts
    const SystemUser group_user = GroupUser(c);
    // The group's row and payments go before the members' rows are created, so the same money is
    // not held in both places when the transaction commits.
    core::Status st = database::RemoveVendorBalance(tx, group_user);
    if (!st) st = core::Fail(core::Wrap(st.error(), "failed to remove vendor balance"));
    if (st) st = database::RemoveVendorPayments(tx, group_user);
    if (!st) {
      log.Error("failed to remove prepaid vendor balance and/or payment record",
                {clog::Err(st.error())});
      return core::Fail(core::Wrap(st.error(), "failed to clean up prepaid information"));
    }
    group->VendMode = database::kVendModeCredit;
    // The group keeps the undivided New as its limit, while each member below gets a part of it.
    group->Limit = c.Balance.New;
    if (auto up = database::UpdateVendor(tx, *group); !up) {
      log.Error("failed to update vendor group vendmode and vending limit values",
                {clog::Err(up.error())});
      return core::Fail(core::Wrap(up.error(), kErrMode));
    }
    // createIndividualRecords
    for (size_t i = 0; i < members.size(); ++i) {
      SystemUser user = members[i];
      user.VendorLimit = (*limits)[i];
      core::Status m = database::UpdateUser(tx, user);
      if (!m) log.Error("failed to update systemuser record", {clog::Err(m.error())});
      if (m && !(m = database::CreateNewVendorBalance(tx, user))) {
        log.Error("failed to create new vendorbalance record", {clog::Err(m.error())});
      }
      if (!m) m = core::Fail(core::Wrap(m.error(), kErrMember));
      const Money& share = (*shares)[i];
      // A zero share needs no update: the row stays as CreateNewVendorBalance made it.
      if (m && !share.IsZero()) {
        auto bal = LockedRow(tx, user);
        if (!bal) {
          log.Error("failed to lookup vendor balance information", {clog::Err(bal.error())});
          m = core::Fail(core::Wrap(bal.error(), "failed to lookup vendor balance information"));
        } else {
          // Debt is stored as positive on a member's row. With Current -90.00 and a share of 30.00
          // the row gets 30.00; with Current 90.00 the same share is written as -30.00, a credit.
          // The explicit Result gives both branches one type, as Negative can fail.
          auto value = owed ? core::Result<Money>(share) : share.Negative();
          if (value) {
            bal->Balance = *value;
            m = database::UpdateVendorBalanceRow(tx, *bal);
          } else {
            m = core::Fail(value.error());
          }
          if (!m) {
            log.Error("failed to update vendor balance information", {clog::Err(m.error())});
            m = core::Fail(core::Wrap(m.error(), "failed to update vendor balance information"));
          }
        }
      }
      if (m) {
        // The old limit is a fixed 0.00 in the text because the conversion to PrePaid sets every
        // member's limit to zero.
        m = RecordNote(ctx, tx, c, user,
                       "Vendor Group vending mode changed to PostPaid. Old vending limit: 0.00, "
                       "new vending limit: " +
                           (*limits)[i].Display());
      }
      if (!m) {
        log.Error("failed to create individual balance records for vendor group",
                  {clog::Err(m.error())});
        return core::Fail(
            core::Wrap(m.error(), "failed to create individual balance records for vendor group"));
      }
    }
    return {};
  });
  return Finish(log, done);
}

}  // namespace

std::string VendingModeChange::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("portal", Portal)
      .Field("vendor_number", VendorNumber)
      .Field("new_vend_mode", NewVendMode)
      .Field("current_limit", Balance.Current.Display())
      .Field("new_limit", Balance.New.Display());
  // Outstanding is optional, so its key is missing from the log when the request did not give it,
  // which differs from a given zero.
  if (Balance.Outstanding) w.Field("current_outstanding", Balance.Outstanding->Display());
  w.EndObject();
  return w.Take();
}

core::Status ChangeVendorVendingMode(const core::Context& ctx, db::Pool& pool,
                                     const VendingModeChange& c) {
  const auto& log = clog::From(ctx);
  log.Info("updating vendor group vending mode", {clog::Raw("vending_mode", c.LogObject())});
  const bool to_prepaid = c.NewVendMode == "PrePaid";
  // Any other word ends in success before the database is read; the log line above is then the one
  // trace of the request.
  if (!to_prepaid && c.NewVendMode != "PostPaid") return {};

  // Read without a lock, for the currency check and the member lookup. The mode is not judged from
  // this copy; LockedGroup reads the group again under lock for that.
  auto group = database::getVendor(pool, c.Portal, c.VendorNumber);
  if (!group) {
    log.Error("failed to lookup vendor group", {clog::Err(group.error())});
    return core::Fail(core::Wrap(group.error(), "failed to lookup vendor group"));
  }
  // The figures are money of the portal (the group's limit is in its currency).
  const std::string& code = group->Limit.Currency();
  // The converters build limits from the request's currency and write them beside the group's own
  // amounts, so all given figures must match it before either one starts.
  const bool same = c.Balance.Current.Currency() == code && c.Balance.New.Currency() == code &&
                    (!c.Balance.Outstanding || c.Balance.Outstanding->Currency() == code);
  if (!same) return core::Fail(core::ErrorKind::kInvalid, std::string(currency::kErrMixedCurrency));
  // Zero is allowed. Current is not tested for sign, since a negative one is a valid case that the
  // conversion to PostPaid handles as debt.
  if (c.Balance.New.IsNegative()) {
    return core::Fail(core::ErrorKind::kInvalid, "new amount can not be negative");
  }
  auto members = database::GetUsersForVendor(pool, *group);
  if (!members) {
    log.Error("failed to get list of users for vendor group", {clog::Err(members.error())});
    return core::Fail(core::Wrap(members.error(), "failed to get list of users for vendor group"));
  }
  return to_prepaid ? convertVendorGroupToPrePaid(ctx, pool, c, *members)
                    : convertVendorGroupToPostPaid(ctx, pool, c, *members);
}

}  // namespace vendors
