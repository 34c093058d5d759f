// Bulk wallet balances: GetBulkWalletBalances over every account of a portal
// (six workers on the executor, the service's own code), beside one SQL
// statement computing the same per-meter balances. Prints accounts/s; asserts
// nothing.
//
//   bench_bulk_balances <socket> <database> <portal> [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/executor.h"
#include "db/db.h"
#include "wallet/balance.h"

namespace {

constexpr std::string_view kAccounts = "SELECT account FROM customers WHERE portal = ?";
// The same sums in one statement: every meter of every account with the
// currency wallet balance (0 when the wallet row is missing).
constexpr std::string_view kOneStatement =
    "SELECT c.account, m.serialnumber, IFNULL(w.balance, 0) FROM customers c "
    "JOIN meters m ON m.portal = c.portal AND m.account = c.account "
    "LEFT JOIN wallet w ON w.portal = c.portal AND w.wallet = c.account "
    "WHERE c.portal = ? AND m.amiwallet = 'currency'";

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <socket> <database> <portal> [runs]\n", argv[0]);
    return 2;
  }
  const std::string portal = argv[3];
  const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
  db::ConnParams p;
  p.host = argv[1];
  p.port = 0;
  p.user = "root";
  p.database = argv[2];
  p.time_zone = "UTC";
  p.pool_size = 16;
  auto pool = db::Pool::Open(p);
  if (!pool) {
    std::fprintf(stderr, "pool: %s\n", pool.error().message().c_str());
    return 1;
  }
  auto rows = (*pool)->Query(kAccounts, {portal});
  if (!rows) {
    std::fprintf(stderr, "accounts: %s\n", rows.error().message().c_str());
    return 1;
  }
  std::vector<std::string> accounts;
  for (const auto& row : *rows) {
    std::string a;
    if (row.Scan(a)) accounts.push_back(std::move(a));
  }
  core::Executor ex(core::Executor::Options{});
  core::Runtime rt;
  rt.executor = &ex;
  core::Context ctx;
  ctx.config = std::make_shared<config::Config>();
  ctx.runtime = &rt;
  double best_service = 0, best_sql = 0;
  for (int i = 1; i <= runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto list = wallet::GetBulkWalletBalances(ctx, **pool, portal, accounts, core::kZeroTime);
    const double secs = Seconds(start);
    if (!list) {
      std::fprintf(stderr, "bulk: %s\n", list.error().message().c_str());
      return 1;
    }
    const double rate = static_cast<double>(list->size()) / secs;
    best_service = std::max(best_service, rate);
    std::printf("GetBulkWalletBalances run %d: %zu accounts in %.3f s = %.0f accounts/s\n", i,
                list->size(), secs, rate);
  }
  for (int i = 1; i <= runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto sums = (*pool)->Query(kOneStatement, {portal});
    const double secs = Seconds(start);
    if (!sums) {
      std::fprintf(stderr, "sql: %s\n", sums.error().message().c_str());
      return 1;
    }
    const double rate = static_cast<double>(accounts.size()) / secs;
    best_sql = std::max(best_sql, rate);
    std::printf("one SQL statement run %d: %zu rows for %zu accounts in %.3f s = %.0f accounts/s\n",
                i, sums->size(), accounts.size(), secs, rate);
  }
  std::printf("best: service %.0f accounts/s, one statement %.0f accounts/s, ratio %.1f%%\n",
              best_service, best_sql, 100.0 * best_service / best_sql);
  (void)ex.Stop(core::Executor::Steady::now() + std::chrono::seconds(5));
  return 0;
}
