/*
 * Resyncs the "kWh" wallets of one portal from the list of accounts that have such movements. The
 * task hands the configured portal to a pass, which removes repeated accounts and syncs the rest
 * one after another. A failed account does not hold up the others, and the task does not report it
 * to its caller.
 */
#include "tasks/unit_wallets.h"

#include <unordered_set>

#include "clog/clog.h"
#include "config/config.h"
#include "core/context.h"
#include "database/unitwallet.h"
#include "db/db.h"
#include "tasks/background.h"

namespace tasks {
namespace {

constexpr std::string_view kUnits = "kWh";

}  // namespace

std::vector<std::string> sliceUniqMap(const std::vector<std::string>& list) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& s : list) {
    // insert tells whether the entry was new, so A, B, A gives A, B in the order first met.
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

size_t SyncUnitWalletsPass(const core::Context& ctx, db::Database& h, const std::string& portal,
                           std::stop_token stop) {
  const auto& log = clog::From(ctx);
  log.Debug("syncing unit wallets", {clog::Str("portal", portal)});
  const auto accounts = sliceUniqMap(database::AccountsWithUnitWallTrans(h, portal, kUnits));
  log.Debug("accounts to sync wallet balances for",
            {clog::Int("accounts", static_cast<int64_t>(accounts.size()))});
  size_t failed = 0;
  for (const auto& account : accounts) {
    // A stop takes effect between accounts. The count returned covers failures only, so 0 does not
    // prove that each account was reached.
    if (stop.stop_requested()) break;
    if (auto st = database::SyncUnitWallet(h, portal, account, kUnits); !st) {
      ++failed;
      log.Error("failed to sync unit wallet for customer",
                {clog::Str("portal", portal), clog::Str("account", account),
                 clog::Str("units", kUnits), clog::Err(st.error())});
    }
  }
  return failed;
}

core::Status syncUnitWallets(const Settings& s, std::stop_token stop) {
  // Built from the settings of the first call and kept for the later ones.
  static const core::Context ctx = TaskContext(s);  // one correlation ID for every pass
  if (s.db == nullptr || !s.cfg) return {};
  SyncUnitWalletsPass(ctx, *s.db, s.cfg->ForcePortal, stop);
  return {};
}

}  // namespace tasks
