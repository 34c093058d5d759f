// The daily resync of the force_portal portal's "kWh" unit wallets.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "core/result.h"

namespace core {
struct Context;
}
namespace db {
class Database;
}

namespace tasks {

struct Settings;

// The list without repeated entries, each kept at its first place.
std::vector<std::string> sliceUniqMap(const std::vector<std::string>& list);

// One pass: resyncs the "kWh" wallet of every account of the portal that has
// such movements, in turn; a failed account is logged and skipped. Returns the
// number of accounts that failed.
size_t SyncUnitWalletsPass(const core::Context& ctx, db::Database& h, const std::string& portal,
                           std::stop_token stop = {});

// The periodic task (at start, then 24 hours after the end of each pass),
// with one logger for the life of the process.
core::Status syncUnitWallets(const Settings& s, std::stop_token stop);

}  // namespace tasks
