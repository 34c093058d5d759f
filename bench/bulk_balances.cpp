// Bulk wallet balances: GetBulkWalletBalances over every account of a portal
// (six workers on the executor, the service's own code), beside one SQL
// statement computing the same per-meter balances. The two run in turns, one
// of each per pair, so that both meet the same load of the machine. Prints
// accounts/s, each pair's ratio and the CPU time of this process and of the
// database server per run; asserts nothing.
//
//   bench_bulk_balances <socket> <database> <portal> [pairs] [server pid file]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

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

// CPU seconds (user + system) of this process.
double OwnCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of another process (0 when it cannot be read).
double CpuOf(long pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Run {
  double rate = 0, own_ms = 0, server_ms = 0;
};

template <class F>
Run Measure(size_t accounts, long server, F&& f) {
  const double own = OwnCpu(), srv = CpuOf(server);
  const auto start = std::chrono::steady_clock::now();
  f();
  const double secs = Seconds(start);
  return Run{static_cast<double>(accounts) / secs, 1000 * (OwnCpu() - own),
             1000 * (CpuOf(server) - srv)};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <socket> <database> <portal> [pairs] [server pid file]\n",
                 argv[0]);
    return 2;
  }
  // The allocator set up as the service sets it (main.cpp): four arenas,
  // buffers of 1 MiB and more mapped on their own.
  mallopt(M_ARENA_MAX, 4);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const std::string portal = argv[3];
  const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
  long server = 0;
  if (argc > 5) std::ifstream(argv[5]) >> server;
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
  // One untimed pair first: connections opened, statements prepared, pages warm.
  (void)wallet::GetBulkWalletBalances(ctx, **pool, portal, accounts, core::kZeroTime);
  (void)(*pool)->Query(kOneStatement, {portal});
  std::vector<double> ratios;
  double best_service = 0, best_sql = 0;
  for (int i = 1; i <= runs; ++i) {
    size_t got = 0;
    bool failed = false;
    const Run a = Measure(accounts.size(), server, [&] {
      auto list = wallet::GetBulkWalletBalances(ctx, **pool, portal, accounts, core::kZeroTime);
      if (!list) {
        std::fprintf(stderr, "bulk: %s\n", list.error().message().c_str());
        failed = true;
        return;
      }
      got = list->size();
    });
    if (failed) return 1;
    size_t sums_rows = 0;
    const Run b = Measure(accounts.size(), server, [&] {
      auto sums = (*pool)->Query(kOneStatement, {portal});
      if (!sums) {
        std::fprintf(stderr, "sql: %s\n", sums.error().message().c_str());
        failed = true;
        return;
      }
      sums_rows = sums->size();
    });
    if (failed) return 1;
    best_service = std::max(best_service, a.rate);
    best_sql = std::max(best_sql, b.rate);
    ratios.push_back(a.rate / b.rate);
    std::printf(
        "pair %d: GetBulkWalletBalances %zu accounts %.0f accounts/s (CPU %.0f ms here, %.0f ms "
        "server); one statement %zu rows %.0f accounts/s (CPU %.0f ms here, %.0f ms server); "
        "ratio %.2f\n",
        i, got, a.rate, a.own_ms, a.server_ms, sums_rows, b.rate, b.own_ms, b.server_ms,
        a.rate / b.rate);
  }
  std::printf(
      "median pair ratio %.2f; best: service %.0f accounts/s, one statement %.0f accounts/s, "
      "ratio %.2f\n",
      Median(ratios), best_service, best_sql, best_service / best_sql);
  (void)ex.Stop(core::Executor::Steady::now() + std::chrono::seconds(5));
  return 0;
}
