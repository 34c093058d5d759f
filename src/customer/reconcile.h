// Reconciliation of the unit balance that a meter-level prepayment meter
// reports with the unit wallet of its account: the difference goes to the
// meter as an "add-units" command.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "database/meters.h"

namespace core {
struct Context;
}
namespace db {
class Database;
}

namespace customer {

// The only communication type whose meters keep their own unit balance.
inline constexpr std::string_view kMeterLevelPrepaidCom = "MultiSpeak_MLPP";

// One reported balance (a body entry), or the account side of a comparison.
struct UnitBalance {
  std::string Portal;        // optional in a body entry
  std::string Account;       // account or contract number; optional
  std::string SerialNumber;  // the meter
  float Balance = 0;         // kWh
  std::string Units;         // accepted, not used

  // This balance less the other's, subtracted in 32 bits and rounded to
  // three decimals.
  float Compare(const UnitBalance& other) const;
  // {"portal","account","serial_number","balance"} (units not logged).
  std::string LogObject() const;
};
using UnitBalances = std::vector<UnitBalance>;

// The log form of a list: an array of the entries' log objects.
std::string UnitBalancesLog(const UnitBalances& list);

// Rounds to three decimals: times 1000, halves away from zero, over 1000.
double RoundThousandths(double v);

// Runs the entries in order, one at a time: only meters of the meter-level
// prepayment type, in a portal the context's caller may use, are compared;
// an entry without portal or account takes both from the meter row. Every
// failure is logged and skips its entry; a stop request ends the run
// between entries.
void ReconcileBalance(const core::Context& ctx, db::Database& h, const UnitBalances& list,
                      std::stop_token stop = {});

// Compares one entry, whose meter row is `meter`, with its account and sends
// a non-zero difference to the meter. The meter must be on the account found
// (its portal and account), else the entry is logged and skipped; so is an
// entry whose customer, meter, wallet or unbilled usage cannot be read.
void processBalences(const core::Context& ctx, db::Database& h, const UnitBalance& entry,
                     const database::Meter& meter);

}  // namespace customer
