// The balance of one meter as its wallet kind reads it: the steps that the
// balance of one account and meter and the bulk call share.
#pragma once

#include <optional>
#include <string_view>

#include "core/result.h"
#include "core/time.h"
#include "db/db.h"
#include "wallet/balance.h"

namespace core {
struct Context;
}
namespace database {
struct Customer;
struct Meter;
struct UnitWallet;
struct Wallet;
}  // namespace database

namespace wallet {

// Whether the portal's logic asks for money estimates of unit balances.
bool EstimatesOn(const core::Context& ctx, std::string_view portal);

// A currency meter's balance from its wallet as read.
WalletBalance FromWallet(const core::Context& ctx, const database::Wallet& w);

// A units meter's balance from its wallet as read (as_of: rounded to
// hundredths), with the estimate where the portal asks for one; fails only
// when the database failed the estimate's read.
[[nodiscard]] core::Result<WalletBalance> FromUnitWallet(const core::Context& ctx, db::Database& h,
                                                         const database::Customer& c,
                                                         const database::UnitWallet& w, bool as_of);

// One balance step; end == nullopt asks for the current balance.
[[nodiscard]] core::Result<WalletBalance> BalanceOf(const core::Context& ctx, db::Database& h,
                                                    const database::Customer& c,
                                                    const database::Meter& m,
                                                    std::optional<core::TimePoint> end);

// The zero time asks for the current balance (nullopt).
std::optional<core::TimePoint> EndOf(core::TimePoint end);

}  // namespace wallet
