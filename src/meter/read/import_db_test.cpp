#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "meter/read/import.h"
#include "support/db_fixture.h"

namespace meter::read {
namespace {

using testsupport::TestDb;
using namespace std::chrono_literals;

// A file in reverse time order, resumed after its first batch: the batches
// go in time order, so the stored rows are the later readings, each measured
// against the one before it in time, and the progress counts whole batches.
TEST(ReadImportBatches, FileOutOfTimeOrderResumedStoresTheRestInTimeOrder) {
  auto& pool = TestDb::Get().pool();
  TestDb::Get().MustExec(
      "INSERT INTO meters (portal, account, locid, id, serialnumber, com) "
      "VALUES ('p_rib', 'unassigned', 'unassigned', 'RIB1', 'RIB1', 'none')");
  auto cfg = std::make_shared<config::Config>();
  config::AMIConfig limits;  // 10 Wh a quarter hour is well within these
  limits.ReadAvgDaysMin = 4;
  limits.ReadUsageThreshold = 10;
  limits.ReadMaxPerc = 300;
  limits.ReadMaxUsage = 50;
  cfg->AmiConfig["p_rib"] = limits;
  core::Context ctx;
  ctx.config = cfg;

  constexpr int kReads = 12001;  // two batches and one reading after the first
  const auto last = std::chrono::floor<std::chrono::minutes>(ctx.Now()) - 1h;
  database::MeterReads reads;
  for (int k = kReads - 1; k >= 0; --k) {  // the latest first
    database::MeterRead r;
    r.Portal = "p_rib";
    r.SerialNumber = r.DeviceID = "RIB1";
    r.Source = "test";
    r.Multiplier = 1;
    r.BillingTimestamp = last - std::chrono::minutes(15) * (kReads - 1 - k);
    r.SumForwardActive = 1000 + 10.0 * k;
    reads.push_back(r);
  }
  std::vector<size_t> progress;
  Data d = InsertMeterReads(ctx, pool, ReadFile::Of(reads), {}, {}, 5000,
                            [&](size_t next) { progress.push_back(next); });
  EXPECT_EQ(d.ReadsImported, kReads - 5000);
  EXPECT_EQ(progress, (std::vector<size_t>{10000, size_t{kReads}}));

  auto row = pool.QueryRow(
      "SELECT COUNT(*), MIN(sumforwardactive), SUM(usagediff), SUM(status <> '') "
      "FROM meterreads WHERE serialnumber = 'RIB1'");
  ASSERT_TRUE(row) << row.error().message();
  int64_t count = 0, usage = 0, flagged = 0;
  double lowest = 0;
  ASSERT_TRUE(row->Scan(count, lowest, usage, flagged));
  EXPECT_EQ(count, kReads - 5000);
  EXPECT_EQ(lowest, 1000 + 10.0 * 5000);       // the 5001st reading in time
  EXPECT_EQ(usage, 10 * (kReads - 1 - 5000));  // 10 Wh from each to the next
  EXPECT_EQ(flagged, 0);
}

}  // namespace
}  // namespace meter::read
