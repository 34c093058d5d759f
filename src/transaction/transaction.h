// Records of the money journal that the service's own writers fill in.
#pragma once

#include <string_view>

#include "core/time.h"
#include "database/transactions.h"
#include "database/wallet.h"

namespace transaction {

// The source of every row made here.
inline constexpr std::string_view kSourceAPI = "api";

// A blank row for the writers to fill and insert: ten block tiers and three
// levies of zero, the sixteen money fields zero in the given code, created
// and lastmod now (two readings of the clock), the five identifying texts
// from the arguments and source "api"; everything else empty or zero (the
// text Currency too: the code only tags the money values).
database::Transaction NewTransaction(std::string_view portal, std::string_view login,
                                     std::string_view account, std::string_view locid,
                                     std::string_view serial_number, std::string_view code);

// A blank currency-wallet movement for the writers to fill and insert:
// portal, account, login and type as given, amount 0 in the given code,
// created now; everything else empty or zero.
database::WallTran NewCurrencyWallTrans(std::string_view portal, std::string_view account,
                                        std::string_view login, std::string_view type,
                                        std::string_view code);

}  // namespace transaction
