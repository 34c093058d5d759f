// "/wallet/": wallet balance reports and paying arrears from wallets.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// Logs the request and serves the exact sub-paths (GET only).
void walletHandler(const Env& env, http::Request& req, http::Reply& reply);

// GET "/wallet/get-all-wallet-balances?portal=..": the accounts of the portal
// whose currency wallet is above zero, with the balance as display text.
void accountsWithPositiveWallet(const Env& env, http::Request& req, http::Reply& reply);

// GET "/wallet/apply-to-arrears?portal=..": pays the owed arrears of the
// portal's accounts from their currency wallets.
void applyWalletToArrears(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
