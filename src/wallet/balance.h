// Wallet balances: the meter's wallet kind ("currency" or "units") decides
// which wallet carries its balance; balances of one account and meter
// (current or as of an end time), of many accounts at once, and the list of
// accounts whose currency wallet is above zero.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "core/money.h"
#include "core/result.h"
#include "db/db.h"

namespace core {
struct Context;
}
namespace database {
struct Customer;
struct Meter;
}  // namespace database

namespace wallet {

// The balance of one meter's wallet; every field left out of JSON when empty.
struct WalletBalance {
  std::optional<currency::Money> CurrWall;  // "currency" meters
  double UnitWall = 0;                      // "units" meters
  std::string Units;
  std::string EstAmt;  // display text of the money estimate

  void WriteJson(core::JsonWriter& w) const;
  std::string LogObject() const;
};

// The balances of one account: meter serial number -> balance.
struct Balance {
  std::string Account;
  std::map<std::string, WalletBalance, std::less<>> Meter;
  std::optional<core::Error> Error;  // a failed account inside the bulk call; never written

  void WriteJson(core::JsonWriter& w) const;
  std::string LogObject() const;
};
using Balances = std::vector<Balance>;

// An empty list is null.
void WriteBalances(core::JsonWriter& w, const Balances& list);

struct WalletEntry {
  std::string Account;
  std::string Balance;  // display text
};

// The result record of the wallet operations.
struct Data {
  int64_t Imported = 0;
  std::vector<WalletEntry> Wallets;

  void WriteJson(core::JsonWriter& w) const;
};

// The meter's current balance. Errors: "failed to get currency wallet
// information: %w", "failed to get unit wallet information: %w", and for an
// estimate whose read the database failed "failed to estimate currency value
// of unit wallet: %w" (any other failed estimate is only logged).
[[nodiscard]] core::Result<WalletBalance> GetCurrentBalanceByMeter(const core::Context& ctx,
                                                                   db::Database& h,
                                                                   const database::Customer& c,
                                                                   const database::Meter& m);

// The meter's balance as of end (unit balance rounded to hundredths).
// Errors: "failed to get currency wallet for customer: %w",
// "failed to get unit wallet for customer %w".
[[nodiscard]] core::Result<WalletBalance> getBalaceByMeterToDate(const core::Context& ctx,
                                                                 db::Database& h,
                                                                 const database::Customer& c,
                                                                 const database::Meter& m,
                                                                 core::TimePoint end);

// One account (or contract) and meter (serial number or ID) of the portal;
// the zero end time asks for the current balance. The meter is looked for in
// the portal first, by its serial number, then by its device ID, and only
// then among other portals' meters (database::GetMeter with the portal as
// home). Errors: "failed looking up customer information: %w", "failed
// looking up meter information: %w", the balance's.
[[nodiscard]] core::Result<Balance> GetWalletBal(const core::Context& ctx, db::Database& h,
                                                 std::string_view portal, std::string_view account,
                                                 std::string_view meter, core::TimePoint end);

// The balances of every meter of each account, computed by six workers; the
// names are sorted and repeated and empty names dropped first. The results
// come in completion order; the first failed account fails the call. A read
// the database failed (IsDatabaseCause), on any worker's thread, fails the
// call (kUnavailable) and is noted as the caller's trouble.
[[nodiscard]] core::Result<Balances> GetBulkWalletBalances(const core::Context& ctx,
                                                           db::Database& h, std::string_view portal,
                                                           std::vector<std::string> accounts,
                                                           core::TimePoint end);

// The balances of one account as a bulk call's worker computes it on its
// own, one read at a time: Account is the name as given, a failure is in
// Error ("failed looking up account %s on portal %s", "failed fetching list
// of meters on account %s", "failed to get meter details for meter %s"); a
// meter whose wallet read fails for a reason of its own has an empty
// balance, one whose read the database failed fails the account ("failed
// fetching balance information for account %s").
Balance getBalaceInfoForAccount(const core::Context& ctx, db::Database& h, std::string_view portal,
                                const std::string& name, core::TimePoint end);

// Sorts the list and drops repeated names.
std::vector<std::string> filterAccountList(std::vector<std::string> list);

// The accounts of the portal whose currency wallet is above zero.
// Error: "failed getting wallet information: %w".
[[nodiscard]] core::Result<Data> AccountsWithPositveWallets(const core::Context& ctx,
                                                            db::Database& h,
                                                            std::string_view portal);

// The same accounts handed to each one at a time while they are read, none
// kept; the same error (also after entries went to each); a failure of each
// ends the read and comes back unchanged.
[[nodiscard]] core::Status AccountsWithPositveWalletsEach(
    const core::Context& ctx, db::Database& h, std::string_view portal,
    const std::function<core::Status(const WalletEntry&)>& each);

}  // namespace wallet
