#include "transaction/reverse.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "clog/clog.h"
#include "core/json_writer.h"
#include "core/money.h"
#include "core/strconv.h"
#include "database/arrears.h"
#include "database/database.h"
#include "database/gl.h"
#include "database/systemusers.h"
#include "database/transactions.h"
#include "database/unitwallet.h"
#include "database/vendors.h"
#include "database/wallet.h"
#include "life/life.h"
#include "systemusers/user.h"

namespace transaction {
namespace {

constexpr std::string_view kReversalWord = "REVERSAL";  // type, sub-status, event, arrears type
constexpr std::string_view kReversedSubStatus = "REVERSED";
constexpr std::string_view kArrearsType = "arrears";
constexpr std::string_view kAdminLogin = "admin";

// A step that failed inside the database transaction; its cause is logged.
core::Error StepFailed() {
  return core::Error(core::ErrorKind::kInternal, std::string(kErrTryAgain));
}

// The negative of the absolute value: a positive amount negated, zero and
// negative amounts as they are. An absent amount stays absent.
core::Result<database::OptMoney> NegativeOfAbsolute(const database::OptMoney& m) {
  if (!m) return m;
  if (!m->IsPositive()) return m;
  auto neg = m->Negative();
  if (!neg) return core::Fail(neg.error());
  return database::OptMoney(*neg);
}

std::string Shown(const database::OptMoney& m) {
  return m ? m->Display() : currency::Money(0, "").Display();
}

// The reversal row of t: a copy whose money is the negative of its absolute
// value and whose energy is negated, tagged as a reversal by the user.
core::Result<database::Transaction> ReversalRow(const core::Context& ctx,
                                                const database::Transaction& t,
                                                const database::SystemUser& user, int64_t batch,
                                                std::string_view reason) {
  database::Transaction r = t;
  r.Uniq = 0;
  r.Login = user.Login;
  r.Created = ctx.Now();
  r.LastMod = ctx.Now();
  r.Type = kReversalWord;
  r.SubStatus = kReversalWord;
  r.Transaction.clear();
  r.STSToken.clear();
  r.PayInfo = std::to_string(t.Uniq);
  r.Source = t.Login;
  r.Description =
      std::to_string(t.Uniq) + " " + t.Type + " " + Shown(t.Amount) + " " + std::string(reason);
  r.BatchNum = batch;
  r.VendorNumber = user.VendorNumber;

  database::OptMoney* money[] = {&r.Paid,
                                 &r.Amount,
                                 &r.Fixed,
                                 &r.Arrears,
                                 &r.Charges,
                                 &r.Services,
                                 &r.KVADemandCharge,
                                 &r.Fuel,
                                 &r.VAT,
                                 &r.Cfw,
                                 &r.Cfng,
                                 &r.Other,
                                 &r.MgmtFee,
                                 &r.MgmtFeeTax,
                                 &r.Wallet,
                                 &r.VendorAddTransFee};
  for (auto* m : money) {
    auto v = NegativeOfAbsolute(*m);
    if (!v) return core::Fail(v.error());
    *m = std::move(*v);
  }
  for (auto& bt : r.BTs) {
    auto v = NegativeOfAbsolute(bt.Amt);
    if (!v) return core::Fail(v.error());
    bt.Amt = std::move(*v);
    bt.Wh = -bt.Wh;
  }
  for (auto& levy : r.Levy) {
    auto v = NegativeOfAbsolute(levy.Amt);
    if (!v) return core::Fail(v.error());
    levy.Amt = std::move(*v);
  }
  r.Wh = -t.Wh;
  return r;
}

// Builds and inserts the reversal row; gives its new uniq.
core::Result<int64_t> createReversalTrans(const core::Context& ctx, db::Tx& tx,
                                          const database::Transaction& t, std::string_view reason) {
  const auto& log = clog::From(ctx);
  const database::SystemUser& user = systemusers::Get(ctx);
  int64_t batch = 0;
  if (auto b = database::GetUserBatchNum(tx, user); b) {
    batch = *b;
  } else if (db::LosesTransaction(b.error())) {
    log.Error("failed to fetch the current batch number for the user", {clog::Err(b.error())});
    return core::Fail(b.error());
  } else {
    log.Error("failed to fetch the current batch number for the user", {clog::Err(b.error())});
  }
  auto row = ReversalRow(ctx, t, user, batch, reason);
  if (!row) {
    log.Error("failed to insert the reversal transaction", {clog::Err(row.error())});
    return core::Fail(core::Wrap(row.error(), "failed to reverse transaction"));
  }
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("reversal transaction details", {clog::Raw("reversal", row->LogObject())});
  }
  auto uniq = database::InsertTransaction(tx, *row);
  if (!uniq) {
    log.Error("failed to insert the reversal transaction", {clog::Err(uniq.error())});
    return core::Fail(core::Wrap(uniq.error(), "failed to reverse transaction"));
  }
  return *uniq;
}

core::Status reverseTransactionGLs(const core::Context& ctx, db::Tx& tx,
                                   const database::Transaction& t, int64_t rev_uniq,
                                   std::string_view reason) {
  const auto& log = clog::From(ctx);
  auto legs = database::GetTransactionGLs(tx, t);
  if (!legs) {
    log.Error("failed to fetch GL records for transaction", {clog::Err(legs.error())});
    return core::Fail(legs.error());
  }
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("transaction GLs found",
              {clog::Count("gls_count", legs->size()), clog::Raw("gls", clog::LogHead(*legs)),
               clog::Int("trans_uniq", t.Uniq), clog::StrCut("trans_account", t.Account)});
  }
  const std::string& login = systemusers::Get(ctx).Login;
  for (const auto& leg : *legs) {
    database::GL rev;
    rev.Portal = t.Portal;
    rev.Login = login;
    rev.Account = t.Account;
    rev.Created = ctx.Now();
    rev.Source = t.Source;
    rev.TransID = std::to_string(rev_uniq);
    rev.COA = leg.COA;
    rev.Debit = leg.Credit;
    rev.Credit = leg.Debit;
    rev.Description = reason;
    rev.ArrearID = leg.ArrearID;
    rev.Batch = leg.Batch;
    rev.Exported = leg.Exported;
    rev.ExpInvNum = leg.ExpInvNum;
    rev.ARTrans = leg.ARTrans;
    rev.VendorTrans = leg.VendorTrans;
    rev.VendorNumber = leg.VendorNumber;
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("GL reversal entry", {clog::Raw("GL", rev.LogObject())});
    }
    if (auto st = database::AddGLEntry(tx, rev); !st) {
      log.Error("failed to insert GL record",
                {clog::Raw("gl", rev.LogObject()), clog::Err(st.error())});
      return st;
    }
  }
  return {};
}

core::Status reverseTransactionSA(const core::Context& ctx, db::Tx& tx,
                                  const database::Transaction& t, int64_t rev_uniq,
                                  std::string_view reason) {
  const auto& log = clog::From(ctx);
  auto rows = database::ArrearsForTrans(tx, t);
  database::Arrears list;
  if (rows) {
    list = std::move(*rows);
  } else if (!rows.error().Is(core::ErrorKind::kNoRows)) {
    log.Error("failed to fetch to list of all arrears for transaction", {clog::Err(rows.error())});
    return core::Fail(rows.error());
  }
  const std::string& login = systemusers::Get(ctx).Login;
  for (const auto& a : list) {
    database::Arrear rev;
    rev.Portal = a.Portal;
    rev.Account = a.Account;
    rev.SerialNumber = a.SerialNumber;
    rev.ArrearsID = a.ArrearsID;
    rev.Created = ctx.Now();
    rev.Transaction = rev_uniq;
    rev.Type = database::kArrearsTypeReversal;
    rev.PayPlan = a.PayPlan;
    auto amount = NegativeOfAbsolute(a.Amount);
    if (!amount) {
      log.Error("failed to reverse special arrears entry", {clog::Err(amount.error())});
      return core::Fail(amount.error());
    }
    rev.Amount = std::move(*amount);
    rev.Comment = reason;
    rev.Login = login;
    rev.StartDate = a.StartDate;
    rev.InterestCharged = a.InterestCharged;
    rev.MgmtFeeable = a.MgmtFeeable;
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("special arrears reversal entry", {clog::Raw("sa", rev.LogObject())});
    }
    if (auto st = database::AddNewSpecialArrearsEntry(tx, rev); !st) {
      log.Error("failed to reverse special arrears entry", {clog::Err(st.error())});
      return st;
    }
  }
  return {};
}

// A failure of a resync inside the reversal's transaction: a warning, unless
// it lost the transaction, which then fails the reversal (nothing after it
// would belong to the transaction any more), or the balance is one the
// column cannot hold, which refuses the reversal (never its rows kept with
// a balance that is not their sum).
core::Status SyncFailed(const core::Context& ctx, std::string_view msg, const core::Error& err) {
  const auto& log = clog::From(ctx);
  if (db::LosesTransaction(err)) {
    log.Error(msg, {clog::Err(err)});
    return core::Fail(err);
  }
  if (db::IsOutOfRangeValue(err)) {
    log.Error(msg, {clog::Err(err)});
    return core::Fail(core::ErrorKind::kInvalid,
                      "the reversal would take a wallet past what a wallet holds: value out of "
                      "range");
  }
  log.Warn(msg, {clog::Err(err)});
  return {};
}

core::Status reverseTransactionWT(const core::Context& ctx, db::Tx& tx,
                                  const database::Transaction& t, int64_t rev_uniq,
                                  std::string_view reason) {
  const auto& log = clog::From(ctx);
  auto moves = database::WallTransForTransaction(tx, t);
  if (!moves) {
    log.Error("failed to fetch list of wallet transaction records", {clog::Err(moves.error())});
    return core::Fail(moves.error());
  }
  // Every wallet the reversal writes to is locked before its first movement,
  // in one order: the customer's, and any other that a movement went to.
  std::set<std::pair<std::string, std::string>> wallets{{t.Portal, t.Account}};
  for (const auto& m : *moves) wallets.emplace(m.Portal, m.Wallet);
  for (const auto& [portal, wallet] : wallets) {
    if (auto st = database::LockCurrencyWalletRows(tx, portal, wallet); !st) {
      log.Error("failed to lock the customers currency wallet", {clog::Err(st.error())});
      return st;
    }
  }
  const std::string& login = systemusers::Get(ctx).Login;
  for (const auto& m : *moves) {
    database::WallTran rev;
    rev.Portal = m.Portal;
    rev.Wallet = m.Wallet;
    rev.Target = m.Target;
    rev.Login = login;
    rev.Created = ctx.Now();
    rev.Type = kReversalWord;
    rev.CCNum = m.CCNum;
    rev.Source = m.Source;
    rev.Status = m.Status;
    rev.AuthCode = m.AuthCode;
    rev.Transaction = rev_uniq;
    auto amount = m.Amount.Negative();
    if (!amount) {
      log.Error("failed to insert walltrans reversal entry", {clog::Err(amount.error())});
      return core::Fail(amount.error());
    }
    rev.Amount = std::move(*amount);
    rev.Desc = reason;
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("wallet transaction reversal entry", {clog::Raw("wt", rev.LogObject())});
    }
    if (auto st = database::InsertNewWallTrans(tx, rev); !st) {
      log.Error("failed to insert walltrans reversal entry", {clog::Err(st.error())});
      return st;
    }
  }
  for (const auto& [portal, wallet] : wallets) {
    if (auto st = database::SyncCurrencyWallet(tx, portal, wallet); !st) {
      if (auto failed = SyncFailed(ctx, "failed to sync the customers currency wallet", st.error());
          !failed) {
        return failed;
      }
    }
  }
  return {};
}

core::Status reverseTransactionUWT(const core::Context& ctx, db::Tx& tx,
                                   const database::Transaction& t, int64_t rev_uniq,
                                   std::string_view reason) {
  const auto& log = clog::From(ctx);
  auto moves = database::UnitWallTransForTransaction(tx, t);
  if (!moves) {
    log.Error("failed to fetch list of unit wallet transactions", {clog::Err(moves.error())});
    return core::Fail(moves.error());
  }
  // The wallets the negated movements go to (whatever the sale's own units
  // column says), each locked, or made, before its first movement, in one order.
  using WalletKey = std::tuple<std::string, std::string, std::string>;
  std::set<WalletKey> wallets;
  for (const auto& m : *moves) wallets.emplace(m.Portal, m.Account, m.Units);
  for (const auto& [portal, account, units] : wallets) {
    if (auto st = database::LockUnitWallet(tx, portal, account, units); !st) {
      log.Error("failed to lock unit wallet", {clog::Err(st.error())});
      return st;
    }
  }
  const std::string& login = systemusers::Get(ctx).Login;
  for (const auto& m : *moves) {
    database::UnitWalletTrans rev;
    rev.Portal = m.Portal;
    rev.Account = m.Account;
    rev.Target = m.Target;
    rev.Login = login;
    rev.Created = ctx.Now();
    rev.Type = kReversalWord;
    rev.Transaction = std::to_string(rev_uniq);
    rev.Amount = -m.Amount;
    rev.Units = m.Units;
    rev.Description = reason;
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("wallet transaction reversal entry", {clog::Raw("u", rev.LogObject())});
    }
    if (auto st = database::AddNewUnitWalletTrans(tx, rev); !st) {
      log.Error("failed to reverse unit wallet transaction entries", {clog::Err(st.error())});
      return st;
    }
  }
  // The wallet of the sale's units is resynced as well, as it always was.
  if (!t.Units.empty()) wallets.emplace(t.Portal, t.Account, t.Units);
  for (const auto& [portal, account, units] : wallets) {
    if (auto st = database::SyncUnitWallet(tx, portal, account, units); !st) {
      if (auto failed = SyncFailed(ctx, "failed to sync unit wallet balance", st.error());
          !failed) {
        return failed;
      }
    }
  }
  return {};
}

// The seller of a sale whose reversal moves a vendor balance, with the
// seller's vendor group locked: its vendors row, then every balance row of
// the group, the one order of every writer of a group's money (payments,
// returns, vend-mode conversions), so a conversion of the group can neither
// delete the balance row read below nor change the vend mode under it. For
// any other sale: no seller, nothing locked.
core::Result<std::optional<database::SystemUser>> LockSellersGroup(const core::Context& ctx,
                                                                   db::Tx& tx,
                                                                   const database::Transaction& t) {
  const auto& log = clog::From(ctx);
  if (!updateVendorBalance(t.Type)) return std::optional<database::SystemUser>();
  auto seller = database::GetSystemUser(tx, t.Portal, t.Login);
  if (!seller) {
    log.Error(
        "failed to lookup info for user that preformed the transaction",
        {clog::StrCut("portal", t.Portal), clog::Str("login", t.Login), clog::Err(seller.error())});
    return core::Fail(seller.error());
  }
  if (auto group = database::LockVendorGroup(tx, t.Portal, seller->VendorNumber); !group) {
    log.Error("failed to fetch vendor balance", {clog::Err(group.error())});
    return core::Fail(group.error());
  }
  return std::optional<database::SystemUser>(std::move(*seller));
}

// The seller's balance moves back by the amount of the sale: a "Credit"
// cashier owes that much less; a "PrePaid" group's funds, which the sale
// lowered, rise by it again. The seller's group is locked (LockSellersGroup),
// so the row read is the one of the group's vend mode and stays there. The
// change is an increment in the database, so no other writer's change of the
// row is lost, and a balance row that is not there fails the reversal.
core::Status reverseVenderBalance(const core::Context& ctx, db::Tx& tx,
                                  const database::Transaction& t,
                                  const std::optional<database::SystemUser>& seller) {
  const auto& log = clog::From(ctx);
  if (!seller) return {};
  auto bal = database::GetVendorBalance(tx, *seller, database::Lock::kForUpdate);
  if (!bal) {
    log.Error("failed to fetch vendor balance", {clog::Err(bal.error())});
    return core::Fail(bal.error());
  }
  if (!*bal) return {};  // a group of neither vend mode keeps no balance
  const currency::Money amount = t.Amount.value_or(currency::Money(0, (*bal)->Balance.Currency()));
  if (!amount.SameCurrency((*bal)->Balance)) {
    const core::Error err(
        core::ErrorKind::kInvalid,
        "currency mismatch: " + (*bal)->Balance.Currency() + " and " + amount.Currency());
    log.Error("failed to update vendor's current balance", {clog::Err(err)});
    return core::Fail(err);
  }
  // GetVendorBalance names the group row of a "PrePaid" group with login "*".
  const bool prepaid = (*bal)->Login == database::kGroupBalanceLogin;
  currency::Money delta = amount;
  if (!prepaid) {
    auto neg = amount.Negative();
    if (!neg) {
      log.Error("failed to update vendor's current balance", {clog::Err(neg.error())});
      return core::Fail(neg.error());
    }
    delta = *neg;
  }
  if (auto st = database::AddToVendorBalanceRow(tx, (*bal)->Uniq, delta); !st) {
    log.Error("failed to update vendor balance", {clog::Err(st.error())});
    return st;
  }
  return {};
}

}  // namespace

std::string ReverseTrans::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("portal", Portal)
      .Field("transaction_id", ID)
      .Field("life_note", LifeNote)
      .EndObject();
  return w.Take();
}

void ReversedTran::WriteJson(core::JsonWriter& w) const {
  w.BeginObject()
      .Field("id", ID)
      .Field("account", Account)
      .Field("type", Type)
      .Field("original_created", OrigCreated)
      .Field("amount", Amount)
      .EndObject();
}

bool updateVendorBalance(std::string_view type) {
  return std::find(std::begin(nonRevesalTransTypes), std::end(nonRevesalTransTypes), type) ==
         std::end(nonRevesalTransTypes);
}

core::Status verifyTransaction(const core::Context& ctx, std::string_view portal,
                               const database::Transaction& t) {
  const auto& log = clog::From(ctx);
  if (portal != t.Portal) {
    log.Error("portal does not match transaction",
              {clog::StrCut("portal_param", portal), clog::StrCut("trans_portal", t.Portal)});
    return core::Fail(core::ErrorKind::kInvalid, "portal does not match transaction record");
  }
  const std::string& login = systemusers::Get(ctx).Login;
  if (t.Login == login && login != kAdminLogin) {
    log.Warn("attempt to reverse own transaction detected");
    return core::Fail(core::ErrorKind::kInvalid, "reversing ones own transactions is not allowed");
  }
  if (t.Type == kArrearsType) {
    log.Warn("attempt to reverse an arrears transaction detected");
    return core::Fail(core::ErrorKind::kInvalid, "arrears transactions can only be written off");
  }
  if (t.Type == kReversalWord || t.SubStatus == kReversedSubStatus) {
    log.Warn(
        "attempt to reverse a already reversed transaction, or reverse a reversal transaction "
        "detected");
    return core::Fail(core::ErrorKind::kConflict,
                      "reversal transactions and Reversed transactions can not be reversed");
  }
  return {};
}

core::Result<ReversedTran> Reverse(const core::Context& ctx, db::Pool& pool,
                                   const ReverseTrans& req) {
  const auto& log = clog::From(ctx);
  const database::SystemUser& user = systemusers::Get(ctx);
  log.Info("reversing transaction",
           {clog::Raw("transaction", req.LogObject()), clog::Str("login", user.Login)});

  auto read = database::GetTransaction(pool, req.ID);
  if (!read) {
    log.Error("failed to lookup transaction details", {clog::Err(read.error())});
    return core::Fail(core::Wrap(read.error(), "failed to lookup transaction details"));
  }
  if (auto st = verifyTransaction(ctx, req.Portal, *read); !st) return core::Fail(st.error());

  // The row as it stands once locked; the tests are made again on it, so a
  // reversal that committed in the meantime is seen.
  database::Transaction t;
  std::optional<core::Error> refused;
  // Read committed: what is read once a lock is held (the seller's vend mode
  // and balance row under the group's lock) is what the last writer
  // committed, not a snapshot taken before the lock was granted. Every row
  // this reversal changes is locked before it is read or written.
  auto done = database::InTx(pool, db::Isolation::kReadCommitted, [&](db::Tx& tx) -> core::Status {
    refused.reset();  // the work may run again after a deadlock
    auto locked = database::LockTransaction(tx, req.ID);
    if (!locked) {
      log.Error("failed to lookup transaction details", {clog::Err(locked.error())});
      return core::Fail(locked.error());
    }
    t = std::move(*locked);
    if (auto st = verifyTransaction(ctx, req.Portal, t); !st) {
      refused = st.error();
      return st;
    }
    auto seller = LockSellersGroup(ctx, tx, t);
    if (!seller) return core::Fail(seller.error());
    auto note = life::NewNote(req.Portal, t.Account, "", "", kReversalWord);
    if (!note) {
      log.Error("failed to make the audit note", {clog::Err(note.error())});
      return core::Fail(note.error());
    }
    note->Login.clear();
    note->Description = std::to_string(t.Uniq) + " " + t.Type + " " + Shown(t.Amount) + "/" +
                        Shown(t.Arrears) + "/" + Shown(t.Other) + " reversed by " + user.Login +
                        ": " + req.LifeNote;
    if (auto st = life::RecordLifeNote(ctx, tx, *note); !st) {
      log.Error("failed to record the audit note", {clog::Err(st.error())});
      return st;
    }
    auto rev_uniq = createReversalTrans(ctx, tx, t, req.LifeNote);
    if (!rev_uniq) return core::Fail(rev_uniq.error());
    if (auto st = database::ReverseTransaction(tx, t.Uniq); !st) {
      log.Error("failed to mark the transaction reversed", {clog::Err(st.error())});
      return st;
    }
    if (auto st = reverseTransactionGLs(ctx, tx, t, *rev_uniq, req.LifeNote); !st) return st;
    if (auto st = reverseTransactionSA(ctx, tx, t, *rev_uniq, req.LifeNote); !st) return st;
    if (auto st = reverseTransactionWT(ctx, tx, t, *rev_uniq, req.LifeNote); !st) {
      if (!db::IsDatabaseCause(st.error()) && core::IsOutOfRange(st.error())) refused = st.error();
      return st;
    }
    if (auto st = reverseTransactionUWT(ctx, tx, t, *rev_uniq, req.LifeNote); !st) return st;
    return reverseVenderBalance(ctx, tx, t, *seller);
  });
  if (!done) {
    switch (done.error().step) {
      case database::TxStep::kBegin:
        log.Error("failed to start DB transaction", {clog::Err(done.error().error)});
        break;
      case database::TxStep::kWork:
        if (refused) return core::Fail(*refused);
        break;
      case database::TxStep::kCommit:
        log.Error("failed committing the transaction", {clog::Err(done.error().error)});
        break;
    }
    return core::Fail(StepFailed());
  }
  return ReversedTran{t.Uniq, t.Account, t.Type, t.Created, Shown(t.Amount)};
}

}  // namespace transaction
