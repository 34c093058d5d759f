/*
 * Moves money from customers' wallets to their outstanding arrears, one account at a time.
 * ApplyAccountWalletsToArrears reads wallets and arrears totals on the pool, matches them by
 * account and reduces each balance to a planned payment. PayDownOn then works inside one
 * transaction per account: it locks the wallet, reads the arrears again, caps the plan by what it
 * finds, and writes the transaction row, the new wallet balance, the wallet movement, the ledger
 * legs and the payment rows. subSliceArerars picks the arrears that the amount reaches and
 * allocateWalletBal splits the amount over them, so both must be given the same list in the same
 * order.
 */
#include "arrears/paydown.h"

#include <chrono>
#include <set>

#include "clog/clog.h"
#include "core/context.h"
#include "database/customers.h"
#include "database/database.h"
#include "database/gl.h"
#include "database/meters.h"
#include "database/portals.h"
#include "database/transactions.h"
#include "transaction/gl.h"
#include "transaction/transaction.h"

namespace arrears {
namespace {

constexpr std::string_view kTransTypeWallet = "wallet";
// Status of the transaction row. The wallet movement carries a different word, kMovementAccepted,
// so the two are not interchangeable.
constexpr std::string_view kStatusApproved = "APPROVED";
constexpr std::string_view kMovementSpend = "SPEND";
constexpr std::string_view kMovementSource = "web";
constexpr std::string_view kMovementAccepted = "ACCEPTED";
// The whole payment is debited to this account in one leg, while kCreditCOA receives one credit
// leg per arrear paid.
constexpr std::string_view kDebitCOA = "2200";
constexpr std::string_view kCreditCOA = "1100";

// The first accounts of a table (a portal's worth of them) for a log line.
std::string BalancesLog(const accountBalances& table) {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject();
  size_t listed = 0;
  for (const auto& [account, amount] : table) {
    // The counter is compared before it is raised, so exactly kListHead accounts are written: with
    // a limit of 3, the fourth pass ends the loop. Callers log the full size of the table beside
    // this text.
    if (listed++ == clog::kListHead) break;
    w.Key(clog::AtMost(account, clog::kCutText));
    amount.WriteJson(w);
  }
  w.EndObject();
  return w.Take();
}

// Returns a reference to one of its arguments, so the result must not outlive them. On a tie, or
// when the two cannot be compared, it is the first argument; callers that may hold mixed
// currencies therefore check SameCurrency beforehand.
const currency::Money& Smaller(const currency::Money& a, const currency::Money& b) {
  auto c = a.Compare(b);
  return c && *c > 0 ? b : a;
}

// An arrear that the list holds more than once (several negative rows under
// one number) is paid once, at its oldest entry.
database::Arrears OncePerNumber(const database::Arrears& owed) {
  database::Arrears out;
  std::set<int64_t> seen;
  for (const auto& a : owed) {
    // The order of the list is kept and the first entry of a number wins, along with its amount.
    // Later steps rely on unique numbers: allocateWalletBal keys its shares by ArrearsID, so a
    // repeated number would overwrite its earlier share, and the credit loop would write that
    // share twice.
    if (seen.insert(a.ArrearsID).second) out.push_back(a);
  }
  return out;
}

}  // namespace

void accountsWithWalletAndArrears(const database::Wallets& wallets,
                                  const database::ArrearsTotals& totals,
                                  accountBalances& wallet_balances,
                                  accountBalances& arrears_balances) {
  // The keys are views and the values pointers into totals, which avoids copying; both hold only
  // while totals is left unchanged, and the map does not leave this function.
  std::map<std::string_view, const database::ArrearsTotal*> owing;
  for (const auto& t : totals) owing[t.Account] = &t;
  for (const auto& w : wallets) {
    // A wallet at or below zero has nothing to pay with. An account enters both result maps or
    // neither, so the two maps gain the same keys.
    if (!w.Balance.IsPositive()) continue;
    auto it = owing.find(w.Wallet);
    if (it == owing.end()) continue;
    wallet_balances[w.Wallet] = w.Balance;
    arrears_balances[w.Wallet] = it->second->Amount;
  }
}

void cmp(accountBalances& wallet_balances, const accountBalances& arrears_balances) {
  for (auto& [account, balance] : wallet_balances) {
    auto it = arrears_balances.find(account);
    if (it == arrears_balances.end()) continue;
    // The sign of the total is dropped so that it can be compared with a wallet balance: a wallet
    // of 50 against a total of -30 becomes a planned payment of 30, and a wallet of 20 stays 20.
    auto owed = it->second.Absolute();
    // A balance in another currency is left as it is rather than compared; PayDownOn makes its own
    // checks before money moves.
    if (!owed || !owed->SameCurrency(balance)) continue;
    balance = Smaller(balance, *owed);
  }
}

database::Arrears subSliceArerars(const database::Arrears& owed, const currency::Money& amount,
                                  currency::Money& total) {
  // The running total starts at zero in the currency of the amount, as sums and comparisons need a
  // common currency.
  total = currency::Money(0, amount.Currency());
  database::Arrears chosen;
  for (const auto& a : owed) {
    // An arrear without an amount counts as zero: it joins the chosen list but does not bring the
    // total nearer to the amount.
    auto abs = a.Amount.value_or(currency::Money(0, amount.Currency())).Absolute();
    if (abs) {
      if (auto sum = total.Add(*abs)) total = *sum;
    }
    chosen.push_back(a);
    // Tested after the arrear is added, so the one that crosses the amount is included whole. For
    // arrears of -30, -50 and -20 and an amount of 60, the total goes 30, 80 and the loop stops
    // with two chosen and a total of 80, more than the amount.
    auto reached = total.Compare(amount);
    if (reached && *reached >= 0) break;
  }
  return chosen;
}

std::map<int64_t, currency::Money> allocateWalletBal(const currency::Money& amount,
                                                     const database::Arrears& chosen) {
  // Walks the arrears in list order and takes each one's debt from what remains. With an amount of
  // 60 and debts of 30 and 50, the shares are 30 and 30, so the second arrear is paid in part. The
  // shares add up to the amount as long as the amount is no more than the chosen arrears owe
  // together, which PayDownOn ensures by capping it at their total.
  std::map<int64_t, currency::Money> shares;
  currency::Money rest = amount;
  for (const auto& a : chosen) {
    if (!rest.IsPositive()) break;
    auto owed = a.Amount.value_or(currency::Money(0, amount.Currency())).Absolute();
    if (!owed) continue;
    auto c = rest.Compare(*owed);
    if (c && *c > 0) {
      shares[a.ArrearsID] = *owed;
      if (auto left = rest.Subtract(*owed)) rest = *left;
    } else {
      // Also taken when the rest exactly equals the debt. Setting the rest to zero ends the loop
      // at the next arrear.
      shares[a.ArrearsID] = rest;
      rest = currency::Money(0, amount.Currency());
    }
  }
  return shares;
}

namespace {

// One account's payment inside its transaction. planned: the amount the run
// matched for the account; what is paid is at most the wallet's locked
// balance and what the account's listed arrears owe.
core::Status PayDownOn(const core::Context& ctx, db::Tx& tx, std::string_view portal,
                       std::string_view account, std::string_view login,
                       const currency::Money& planned, accountBalances& arrears_balances) {
  // The planned amount comes from reads made before this transaction and may be out of date, so it
  // serves only as an upper limit. Finding nothing to pay is a success that writes no rows; this
  // covers a wallet row that is gone, an empty arrears list and an emptied wallet.
  const auto& log = clog::From(ctx);
  // The wallet row first: a second run, or any other writer of the wallet
  // that locks it, waits here until this transaction ends, and the reads
  // below see what it committed.
  auto wallet = database::LockCurrencyWallet(tx, portal, account);
  if (!wallet) {
    if (wallet.error().Is(core::ErrorKind::kNoRows)) return {};
    log.Error("failed to fetch current wallet balance",
              {clog::StrCut("account", account), clog::Err(wallet.error())});
    return core::Fail(core::Wrap(wallet.error(), "failed to get currency wallet of customer"));
  }
  log.Debug("getting list of owed arrears for current account", {clog::StrCut("account", account)});
  auto listed = database::GetAllOutstandingArrearsForAccount(tx, portal, account);
  if (!listed) {
    log.Error("GetAllOutstandingArrearsForAccount failed to return arrears list for account",
              {clog::Err(listed.error())});
    return core::Fail(
        core::Wrap(listed.error(), "failed to get list of outstanding arrears for account"));
  }
  log.LogLazy(clog::Level::kDebug, "list of arrears returned", [&] {
    return std::vector<clog::Field>{clog::Count("arrears_count", listed->size()),
                                    clog::Raw("arrears", clog::LogHead(*listed))};
  });
  const database::Arrears owed = OncePerNumber(*listed);
  if (owed.empty()) {
    log.Debug("no outstanding arrears for account", {clog::StrCut("account", account)});
    return {};
  }
  // Must come before the amounts are compared: Smaller falls back to its first argument when a
  // comparison fails, which here would be the planned amount, not capped by the locked balance.
  if (!wallet->Balance.SameCurrency(planned)) {
    log.Error("failed to update wallet balace for this account",
              {clog::Raw("balance", wallet->LogObject())});
    return core::Fail(core::Error(
        core::ErrorKind::kInvalid,
        "failed to update customer currency wallet: " + std::string(currency::kErrMixedCurrency)));
  }
  // If 60 was planned but the locked wallet now holds 40, only 40 is paid.
  currency::Money amount = Smaller(planned, wallet->Balance);
  if (!amount.IsPositive()) return {};  // the wallet was emptied meanwhile
  currency::Money total;
  const database::Arrears chosen = subSliceArerars(owed, amount, total);
  arrears_balances[std::string(account)] = total;
  // Only what is allocated leaves the wallet.
  amount = Smaller(amount, total);
  log.LogLazy(clog::Level::kDebug, "updated list of arrears returned", [&] {
    return std::vector<clog::Field>{clog::Count("arrears_count", chosen.size()),
                                    clog::Raw("arrears", clog::LogHead(chosen)),
                                    clog::Str("updated total", total.Display())};
  });
  // Reached with zero when the chosen arrears add up to nothing; no transaction row is then
  // written.
  if (!amount.IsPositive()) return {};

  auto customer = database::GetCustomer(tx, portal, account);
  if (!customer) {
    log.Error("failed looking up customer in the database",
              {clog::StrCut("portal", portal), clog::Err(customer.error())});
    return core::Fail(core::Wrap(customer.error(), "failed to look up customer information"));
  }
  database::Meter meter;
  // A customer without a readable meter can still pay: the meter fields then keep their default
  // values. Only an error that loses the transaction stops the work, because the writes below
  // could no longer belong to it.
  if (auto m = database::GetMeterOfCustomer(tx, *customer); m) {
    meter = std::move(*m);
  } else if (db::LosesTransaction(m.error())) {
    log.Error("failed to fetch a meter record for the given customer", {clog::Err(m.error())});
    return core::Fail(m.error());
  } else {
    log.Warn("failed to fetch a meter record for the given customer",
             {clog::Raw("customer", customer->LogObject()), clog::Err(m.error())});
  }
  log.LogLazy(clog::Level::kDebug, "meter information returned",
              [&] { return std::vector<clog::Field>{clog::Raw("meter", meter.LogObject())}; });
  auto portal_rec = database::GetPortal(tx, customer->Portal);
  if (!portal_rec) {
    log.Error("failed to fetch portal information", {clog::Err(portal_rec.error())});
    return core::Fail(core::Wrap(portal_rec.error(), "failed to lookup portal information"));
  }
  const std::string& code = portal_rec->Currency.MnyTxt;
  // Serves as the empty side of each ledger leg, in the portal's currency.
  const currency::Money zero(0, code);

  database::Transaction t = transaction::NewTransaction(customer->Portal, login, account,
                                                        meter.LocID, meter.SerialNumber, code);
  t.Type = kTransTypeWallet;
  t.Status = kStatusApproved;
  t.Tariff = meter.Tariff;
  t.SubTariff = meter.Subtariff;
  t.Currency = code;
  // The payment goes to arrears in full, so the three amounts are equal.
  t.Paid = amount;
  t.Amount = amount;
  t.Arrears = amount;
  log.LogLazy(clog::Level::kDebug, "transaction record to be inserted",
              [&] { return std::vector<clog::Field>{clog::Raw("transaction", t.LogObject())}; });
  // Inserted before the other rows because its number ties them together: the wallet movement and
  // each payment row store it.
  auto uniq = database::InsertTransaction(tx, t);
  if (!uniq) {
    log.Error("failed to insert transaction record",
              {clog::Raw("transaction", t.LogObject()), clog::Err(uniq.error())});
    return core::Fail(core::Wrap(uniq.error(), "failed to add transaction information"));
  }

  // The amount was capped by this same locked balance, so the result does not fall below zero: 100
  // less 60 leaves 40.
  auto new_balance = wallet->Balance.Subtract(amount);
  if (!new_balance) {
    log.Error("failed to update wallet balace for this account",
              {clog::Raw("balance", wallet->LogObject()), clog::Err(new_balance.error())});
    return core::Fail(core::Wrap(new_balance.error(), "failed to update customer currency wallet"));
  }
  wallet->Portal = customer->Portal;
  wallet->Wallet = customer->Account;
  wallet->Balance = *new_balance;
  log.LogLazy(clog::Level::kDebug, "new wallet balance for this account is",
              [&] { return std::vector<clog::Field>{clog::Raw("balance", wallet->LogObject())}; });
  if (auto st = database::UpdateCurrencyWallet(tx, *wallet); !st) {
    log.Error("failed to update customers wallet balance", {clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to update customer currency wallet"));
  }

  database::WallTran movement = transaction::NewCurrencyWallTrans(
      customer->Portal, customer->Account, login, kMovementSpend, code);
  // Money leaving the wallet is recorded as a negative movement, while the ledger legs carry the
  // same sum as a positive amount.
  auto spent = amount.Negative();
  movement.Amount = spent ? *spent : zero;
  movement.Transaction = *uniq;
  movement.Status = kMovementAccepted;
  movement.Source = kMovementSource;
  movement.Desc = std::string(login) + " spent " + movement.Amount.Display() + " from wallet " +
                  customer->Account + " for trans: " + std::to_string(*uniq);
  log.LogLazy(clog::Level::kDebug, "walltrans entry to add", [&] {
    return std::vector<clog::Field>{clog::Raw("walltrans", movement.LogObject())};
  });
  if (auto st = database::InsertNewWallTrans(tx, movement); !st) {
    log.Error("failed to insert new walltrans entry",
              {clog::Raw("walltrans", movement.LogObject()), clog::Err(st.error())});
    return core::Fail(
        core::Wrap(st.error(), "failed adding currency wallet transaction information"));
  }

  // One leg object serves all the entries: it is filled from the movement, written as the debit,
  // then altered for each credit. Fields the loop does not set keep their values from here.
  database::GL leg = gl::NewWallTransGL(movement);
  leg.COA = kDebitCOA;
  leg.Debit = amount;
  leg.Credit = zero;
  log.LogLazy(clog::Level::kDebug, "debit GL entry to add",
              [&] { return std::vector<clog::Field>{clog::Raw("debit", leg.LogObject())}; });
  if (auto st = database::AddGLEntry(tx, leg); !st) {
    log.Error("failed to insert debit GL entry",
              {clog::Raw("debit GL", leg.LogObject()), clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to add GL record"));
  }

  // Splits exactly the debited amount, so the credits balance the debit: 60 debited against 30 and
  // 30 credited.
  const auto shares = allocateWalletBal(amount, chosen);
  for (const auto& a : chosen) {
    auto share = shares.find(a.ArrearsID);
    if (share == shares.end()) continue;
    leg.COA = kCreditCOA;
    // Clears the amount left over from the debit entry; otherwise the first credit leg would carry
    // both sides.
    leg.Debit = zero;
    leg.Credit = share->second;
    leg.ArrearID = a.ArrearsID;
    // Quotes the arrear's balance as listed before this payment, not the share being paid.
    leg.Description = "ArrearsID: " + std::to_string(a.ArrearsID) +
                      " Original: " + a.Amount.value_or(zero).Display();
    log.LogLazy(clog::Level::kDebug, "credit GL entry to add",
                [&] { return std::vector<clog::Field>{clog::Raw("credit", leg.LogObject())}; });
    if (auto st = database::AddGLEntry(tx, leg); !st) {
      log.Error("failed to insert credit GL entry",
                {clog::Raw("credit GL", leg.LogObject()), clog::Err(st.error())});
      return core::Fail(core::Wrap(st.error(), "failed to add GL record"));
    }
    // The payment is a row of its own under the number and type of the arrear, with a positive
    // amount against the negative debt; the arrear's existing rows are not changed here.
    database::Arrear payment;
    payment.Portal = customer->Portal;
    payment.Account = customer->Account;
    payment.ArrearsID = a.ArrearsID;
    payment.Created = std::chrono::system_clock::now();
    payment.Transaction = *uniq;
    payment.Type = a.Type;
    payment.PayPlan = database::kPayPlanPayment;
    payment.Amount = share->second;
    payment.Login = login;
    log.LogLazy(clog::Level::kDebug, "new special arrears entry to add", [&] {
      return std::vector<clog::Field>{clog::Raw("arrears", payment.LogObject())};
    });
    if (auto st = database::AddNewSpecialArrearsEntry(tx, payment); !st) {
      log.Error("failed to add new specialarrears entry", {clog::Err(st.error())});
      return core::Fail(core::Wrap(st.error(), "failed to add arrears record"));
    }
  }
  return {};
}

}  // namespace

core::Status ApplyAccountWalletsToArrears(const core::Context& ctx, db::Pool& pool,
                                          std::string_view portal, std::string_view login) {
  const auto& log = clog::From(ctx);
  log.Info("attempting to apply wallet balances towards owed arrears",
           {clog::StrCut("portal", portal)});
  log.Debug("getting list of accounts with positive wallet balances");
  // This list and the totals below are read on the pool without holding the wallets locked, so
  // they only decide which accounts to visit and how much to plan for each.
  auto wallets = database::GetPositiveCurrencyWallets(pool, portal);
  if (!wallets) {
    return core::Fail(core::Wrap(wallets.error(),
                                 "failed to get list of currency wallets with positive balances"));
  }
  log.LogLazy(clog::Level::kDebug, "accounts and wallet balances returned", [&] {
    return std::vector<clog::Field>{clog::Count("wallets_count", wallets->size()),
                                    clog::Raw("wallets", clog::LogHead(*wallets))};
  });
  log.Debug("getting list of accounts that have outstanding arrears");
  auto totals = database::GetAllArrearsBalances(pool, portal);
  if (!totals) return core::Fail(core::Wrap(totals.error(), "failed to get arrears balances"));
  log.LogLazy(clog::Level::kDebug, "accounts and arrears balances returned", [&] {
    return std::vector<clog::Field>{clog::Count("arreras_count", totals->size()),
                                    clog::Raw("arreras", clog::LogHead(*totals))};
  });

  accountBalances wallet_balances;
  accountBalances arrears_balances;
  accountsWithWalletAndArrears(*wallets, *totals, wallet_balances, arrears_balances);
  log.LogLazy(clog::Level::kDebug, "accounts to act on", [&] {
    return std::vector<clog::Field>{clog::Count("wallets_count", wallet_balances.size()),
                                    clog::Raw("wallets", BalancesLog(wallet_balances)),
                                    clog::Count("arrears_count", arrears_balances.size()),
                                    clog::Raw("arrears", BalancesLog(arrears_balances))};
  });
  // From here on wallet_balances holds planned payments, not balances.
  cmp(wallet_balances, arrears_balances);
  log.LogLazy(clog::Level::kDebug, "updated wallet balances", [&] {
    return std::vector<clog::Field>{clog::Count("wallets_count", wallet_balances.size()),
                                    clog::Raw("wallets", BalancesLog(wallet_balances)),
                                    clog::Count("arreras_count", arrears_balances.size()),
                                    clog::Raw("arreras", BalancesLog(arrears_balances))};
  });

  // Accounts are visited in the order of their account numbers as text, and the loop ends at the
  // first error.
  for (const auto& [account, amount] : wallet_balances) {
    // The work may run more than once when the transaction is retried. That is harmless to the
    // totals, as PayDownOn reads the wallet and arrears afresh and overwrites its entry in
    // arrears_balances instead of adding to it.
    auto done = database::InTx(pool, [&](db::Tx& tx) {
      return PayDownOn(ctx, tx, portal, account, login, amount, arrears_balances);
    });
    if (done) continue;
    // A failed begin is left out, even when the connection was lost, so that it reaches its own
    // case below and keeps the database's error wrapped in the message. For a transaction lost
    // during the work or the commit, only the error's kind is passed on.
    if (done.error().step != db::TxStep::kBegin && db::LosesTransaction(done.error().error)) {
      // The database ended the account's transaction (also after the
      // retries): nothing of it is stored; its own text stays in the log.
      log.Error("failed to commit the transaction to the DB", {clog::Err(done.error().error)});
      return core::Fail(done.error().error.kind(), "failed to apply payment to customer arrears");
    }
    switch (done.error().step) {
      case db::TxStep::kBegin:
        log.Error("failed to start a new database transaction", {clog::Err(done.error().error)});
        return core::Fail(
            core::Wrap(done.error().error, "failed to apply payment to customer arrears"));
      case db::TxStep::kCommit:
        log.Error("failed to commit the transaction to the DB", {clog::Err(done.error().error)});
        return core::Fail(done.error().error);
      case db::TxStep::kWork:
        return core::Fail(done.error().error);  // logged where it failed
    }
  }
  return {};
}

}  // namespace arrears
