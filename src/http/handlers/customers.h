// "/customers/": a customer's own data, unit-wallet movements and the views
// of its balances.
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// Compares the path (cut before any "?") exactly with the sub-path table; a
// wrong method gets the plain 405, an unknown path a plain 404
// "unknown endpoint requested: \"<path>\"".
void customersHandler(const Env& env, http::Request& req, http::Reply& reply);

// GET "/customers/get-customer": query portal and account (or contract).
void getCustomerDetails(const Env& env, http::Request& req, http::Reply& reply);
// GET "/customers/units": query portal, account and limit (default 30); needs "viewunit".
void customerUnitDetails(const Env& env, http::Request& req, http::Reply& reply);
// POST "/customers/set-customer-pin": {"portal","account","pin"}.
void updatePIN(const Env& env, http::Request& req, http::Reply& reply);
// POST "/customers/set-customer-email": {"portal","account","email"}.
void updateEmail(const Env& env, http::Request& req, http::Reply& reply);

// GET "/customers/get-accounts-with-positive-wallets?portal=..".
void customersWithPositiveCurrencyWall(const Env& env, http::Request& req, http::Reply& reply);

// GET "/customers/wallet/get-value?portal=..&account=..&serialnumber=..[&end_date=..]".
void customersGetWalletValue(const Env& env, http::Request& req, http::Reply& reply);

// GET "/customers/wallet/get-values?portal=..&account=A|B|..[&end_date=..]" (200 at most).
void customersGetWalletValues(const Env& env, http::Request& req, http::Reply& reply);

// GET "/customers/arrears/all-owed-arrears?portal=..": the accounts that owe.
void customersArrearsHandler(const Env& env, http::Request& req, http::Reply& reply);

// GET "/customers/arrears/get-arrears/by-type?portal=..&arrears_coa=..[&details=..]".
void customersGetArrearsByType(const Env& env, http::Request& req, http::Reply& reply);

// GET "/customers/arrears/get-arrears/for-customer?portal=..&account=..[&details=..]".
void customersGetArrearsForCust(const Env& env, http::Request& req, http::Reply& reply);

// POST "/customers/reconcile-unit-wallet": a JSON list of reported meter unit
// balances; answers at once, the comparison runs as one background task.
void unitWalletReconcile(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
