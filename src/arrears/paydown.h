// Paying arrears down from currency wallets: every account of a portal with
// a wallet above zero and an arrears total below zero pays the smaller of
// the two out of its wallet, oldest arrear first, one database transaction
// per account.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/money.h"
#include "core/result.h"
#include "database/arrears.h"
#include "database/wallet.h"
#include "db/db.h"

namespace core {
struct Context;
}

namespace arrears {

// Account number -> amount.
using accountBalances = std::map<std::string, currency::Money>;

// Wallets above zero matched with the totals of the owing accounts, by
// account in one pass (a later entry of an account replaces an earlier
// one): the wallet balances and the arrears totals of the accounts found in
// both lists.
void accountsWithWalletAndArrears(const database::Wallets& wallets,
                                  const database::ArrearsTotals& totals,
                                  accountBalances& wallet_balances,
                                  accountBalances& arrears_balances);

// Replaces each wallet balance by the amount to pay: the smaller of it and
// what the account owes.
void cmp(accountBalances& wallet_balances, const accountBalances& arrears_balances);

// The leading part of the owed arrears (oldest first) that the amount
// reaches: up to and including the first at which the running total of the
// owed balances reaches it; all when it never does. total: that running total.
database::Arrears subSliceArerars(const database::Arrears& owed, const currency::Money& amount,
                                  currency::Money& total);

// The share of each chosen arrear (arrears number -> amount above zero):
// every arrear in full, the last one what remains of the amount.
std::map<int64_t, currency::Money> allocateWalletBal(const currency::Money& amount,
                                                     const database::Arrears& chosen);

// Pays down every matching account of the portal; login is written as the
// payer of every row. Accounts are paid one after another, each in one
// transaction on the pool that first locks the account's wallet row, so two
// runs at once never pay an arrear twice. The first failing account ends
// the run (accounts paid before stay paid). Errors: "failed to get list of
// currency wallets with positive balances: %w", "failed to get arrears
// balances: %w", and those of one account (see paydown.cpp).
[[nodiscard]] core::Status ApplyAccountWalletsToArrears(const core::Context& ctx, db::Pool& pool,
                                                        std::string_view portal,
                                                        std::string_view login);

}  // namespace arrears
