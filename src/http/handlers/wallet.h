// "/wallet/": wallet balance reports.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// Logs the request and serves the exact sub-paths (GET only).
void walletHandler(const Env& env, http::Request& req, http::Reply& reply);

// GET "/wallet/get-all-wallet-balances?portal=..": the accounts of the portal
// whose currency wallet is above zero, with the balance as display text.
void accountsWithPositiveWallet(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
