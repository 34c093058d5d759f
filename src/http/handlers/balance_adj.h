// "/file-importer/balance-adj/": balance adjustments of a portal's customers
// from a CSV file, by target (the path element after "balance-adj").
#pragma once

#include "http/handlers/env.h"

namespace handlers {

// POST "/file-importer/balance-adj/<target>[/<kind>]?portal=..[&debit=..]
// [&credit=..][&foreignkeys=..]" with the CSV file as body; needs "trinity".
// Target "arrears": new special arrears (debit code default "1100", credit
// code default "9100"); "currency" and "units" ("unitwallet", its older
// name) followed by "fund" or "debit": a currency or unit wallet batch.
void balanceAdjFileImportHandler(const Env& env, http::Request& req, http::Reply& reply);

}  // namespace handlers
