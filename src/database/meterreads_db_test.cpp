#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "database/meterreads.h"
#include "database/meters.h"
#include "db/db.h"
#include "support/db_fixture.h"
#include "support/db_proxy.h"
#include "support/seed.h"

namespace database {
namespace {

using testsupport::TestDb;
using namespace std::chrono_literals;

// Limits: "rl" average rule from 2 good readings of the week, threshold
// 1 kWh, factor 1 (150 %), at most 5 kWh; "rl_round" threshold 0, factor 1
// (100 %), the average rule always; "rl_none" has no table.
core::Context Ctx() {
  auto cfg = std::make_shared<config::Config>();
  config::AMIConfig rl;
  rl.ReadAvgDaysMin = 2;
  rl.ReadUsageThreshold = 1;
  rl.ReadMaxPerc = 150;
  rl.ReadMaxUsage = 5;
  cfg->AmiConfig["rl"] = rl;
  config::AMIConfig round;
  round.ReadMaxPerc = 100;
  cfg->AmiConfig["rl_round"] = round;
  core::Context ctx;
  ctx.config = cfg;
  return ctx;
}

// Readings whose device ID begins with kTriggerRefused are refused by a
// trigger: a refusal only the database knows, which the writer meets on the
// write.
constexpr std::string_view kTriggerRefused = "refused-by-trigger";
void RefuseByTrigger() {
  TestDb::Get().MustExec(
      "CREATE TRIGGER IF NOT EXISTS meterreads_refuse BEFORE INSERT ON meterreads FOR EACH ROW "
      "IF NEW.deviceid LIKE 'refused-by-trigger%' THEN "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by a trigger'; END IF");
}

// How a refused reading is refused: a value its column cannot hold, which
// the writer finds before the write, or a trigger's refusal.
struct Refusal {
  std::string name;
  std::string device;
  std::string says;  // in the reading's error
  bool found_before;
};
const std::vector<Refusal>& Refusals() {
  static const std::vector<Refusal> refusals = {
      {"past its column", std::string(100, 'd'), "Data too long", true},
      {"by a trigger", std::string(kTriggerRefused), "refused by a trigger", false},
  };
  return refusals;
}

// A stored reading before the steps: register, usagediff, status, hours ago.
struct Seed {
  double s;
  int64_t usagediff;
  std::string status;
  int hours_ago;
};

// One reading given to the store, at the slot-th quarter hour of the last
// day; `stored` false: dropped as a duplicate.
struct Step {
  int slot;
  double s;
  double usage_in;
  std::string status_in;
  bool stored;
  int64_t usagediff;
  std::string status;
};

struct Case {
  std::string name;
  std::string portal;
  std::vector<Seed> seeds;
  std::vector<Step> steps;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"first", "rl", {}, {{1, 1000, 0, "", true, 0, ""}}},
      // Six digits roll over: 999950 -> 30 used 80.
      {"rollover", "rl", {{999950, 0, "", 48}}, {{1, 30, 0, "", true, 80, ""}}},
      {"five-digits", "rl", {{99950, 0, "", 48}}, {{1, 30, 0, "", true, -99920, "SUSPECT"}}},
      {"three-digits", "rl", {{500, 0, "", 48}}, {{1, 100, 0, "", true, -400, "SUSPECT"}}},
      // A SUSPECT reading is not the previous one of the next.
      {"after-suspect",
       "rl",
       {{1000, 0, "", 48}},
       {{1, 500, 0, "", true, -500, "SUSPECT"},
        {2, 1200, 0, "", true, 200, ""},
        {3, 1300, 0, "", true, 100, ""}}},
      // A register of 0 keeps the usage it brings and is never measured.
      {"zero-register",
       "rl",
       {{1000, 0, "", 48}},
       {{1, 0, 0, "", true, 0, ""}, {2, 0, 7, "", true, 7, ""}}},
      // Fewer good readings than read_avg_days_min: only read_max_usage
      // counts, however far from the average.
      {"few-reads",
       "rl",
       {{1000, 10, "", 48}},
       {{1, 5000, 0, "", true, 4000, ""}, {2, 11000, 0, "", true, 6000, "SUSPECT"}}},
      // Average 1000 Wh, factor 1: 1001 is SUSPECT, 1000 is not.
      {"average",
       "rl",
       {{5000, 1000, "", 50}, {6000, 1000, "", 49}},
       {{1, 7001, 0, "", true, 1001, "SUSPECT"},
        {2, 7000, 0, "", true, 1000, ""},
        {3, 8500, 0, "", true, 1500, "SUSPECT"}}},
      // The mean is the database's four-digit decimal: 2/3 is 0.6667, so
      // 0.66668 is not above it.
      {"rounded-average",
       "rl_round",
       {{990, 0, "", 50}, {995, 1, "", 49}, {1000, 1, "", 48}},
       {{1, 1000.66668, 0, "", true, 1, ""}}},
      {"no-limits",
       "rl_none",
       {},
       {{1, 1000, 0, "", true, 0, ""}, {2, 1500, 0, "", true, 500, "SUSPECT"}}},
      // A status brought along stays; an INVALID reading is not the previous one.
      {"invalid-kept",
       "rl",
       {},
       {{1, 1000, 0, "INVALID", true, 0, "INVALID"}, {2, 1200, 0, "", true, 0, ""}}},
      // The second reading of an instant is dropped; the next is measured
      // against the first.
      {"duplicate",
       "rl",
       {{1000, 0, "", 48}},
       {{1, 1100, 0, "", true, 100, ""},
        {1, 1200, 0, "", false, 0, ""},
        {2, 1300, 0, "", true, 200, ""}}},
      // Usage 2.5 is stored as the database rounds a float: to even.
      {"half-usage", "rl", {{1000, 0, "", 48}}, {{1, 1002.5, 0, "", true, 2, ""}}},
  };
  return cases;
}

core::TimePoint SlotTime(int slot) {
  static const auto base =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() - 24h);
  return base + slot * 15min;
}

MeterRead StepRead(const Case& c, const Step& st, const std::string& serial) {
  MeterRead r;
  r.Portal = c.portal;
  r.Account = "unassigned";
  r.LocID = "unassigned";
  r.SerialNumber = serial;
  r.DeviceID = serial;
  r.Source = "test";
  r.BillingTimestamp = SlotTime(st.slot);
  r.Multiplier = 1;
  r.SumForwardActive = st.s;
  r.Usage = st.usage_in;
  r.Status = st.status_in;
  return r;
}

void SeedRows(const Case& c, const std::string& serial) {
  for (const auto& s : c.seeds) {
    TestDb::Get().MustExec(
        "INSERT INTO meterreads (portal, serialnumber, billingtimestamp, sumforwardactive, "
        "usagediff, status) VALUES ('" +
        c.portal + "', '" + serial + "', NOW() - INTERVAL " + std::to_string(s.hours_ago) +
        " HOUR, " + std::to_string(s.s) + ", " + std::to_string(s.usagediff) + ", '" + s.status +
        "')");
  }
}

struct Stored {
  double s;
  int64_t usagediff;
  std::string status;
  int64_t tou;
};

std::vector<Stored> StepRows(const std::string& serial) {
  auto rows = TestDb::Get().pool().Query(
      "SELECT sumforwardactive, usagediff, status, toubucket1wh FROM meterreads WHERE "
      "serialnumber = ? AND billingtimestamp > NOW() - INTERVAL 30 HOUR ORDER BY billingtimestamp",
      {serial});
  EXPECT_TRUE(rows.has_value());
  std::vector<Stored> out;
  if (!rows) return out;
  for (const auto& row : *rows) {
    Stored s{};
    EXPECT_TRUE(row.Scan(s.s, s.usagediff, s.status, s.tou).has_value());
    out.push_back(s);
  }
  return out;
}

void ExpectOutcome(const Case& c, const std::string& serial) {
  std::vector<const Step*> want;
  for (const auto& st : c.steps) {
    if (st.stored) want.push_back(&st);
  }
  auto got = StepRows(serial);
  ASSERT_EQ(got.size(), want.size()) << serial;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].s, want[i]->s) << serial << " row " << i;
    EXPECT_EQ(got[i].usagediff, want[i]->usagediff) << serial << " row " << i;
    EXPECT_EQ(got[i].status, want[i]->status) << serial << " row " << i;
    EXPECT_EQ(got[i].tou, static_cast<int64_t>(std::nearbyint(want[i]->s)))
        << serial << " row " << i;
  }
}

// The readings in a random order, as a file of them may come (a backfill);
// readings of one meter and instant keep their order.
MeterReads Shuffled(const MeterReads& reads, unsigned seed) {
  std::vector<size_t> order(reads.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::mt19937 rng(seed);
  std::shuffle(order.begin(), order.end(), rng);
  std::map<std::pair<std::string, core::TimePoint>, std::vector<size_t>> places, members;
  for (size_t pos = 0; pos < order.size(); ++pos) {
    const MeterRead& r = reads[order[pos]];
    places[{r.SerialNumber, r.BillingTimestamp}].push_back(pos);
    members[{r.SerialNumber, r.BillingTimestamp}].push_back(order[pos]);
  }
  for (auto& [key, at] : places) {
    auto& idx = members[key];
    std::sort(idx.begin(), idx.end());
    for (size_t k = 0; k < at.size(); ++k) order[at[k]] = idx[k];
  }
  MeterReads out;
  for (size_t i : order) out.push_back(reads[i]);
  return out;
}

// The rules, through the single insert and through the batch writer (all
// cases in one call, three times over so the meters outnumber one state
// query; the same in a random order; and one reading per call), with the
// same outcome.
TEST(MeterReadsDb, UsageRolloverAndSuspectRules) {
  auto ctx = Ctx();
  auto& pool = TestDb::Get().pool();
  const char* paths[] = {"-1", "-B0", "-B1", "-B2", "-S0", "-S1", "-S2", "-C", "-P"};
  MeterReads batch, shuffled;
  for (const auto& c : Cases()) {
    for (const char* path : paths) SeedRows(c, "rules-" + c.name + path);
    for (const auto& st : c.steps) {
      EXPECT_TRUE(InsertMeterRead(ctx, pool, StepRead(c, st, "rules-" + c.name + "-1"))) << c.name;
      for (const char* path : {"-B0", "-B1", "-B2"}) {
        batch.push_back(StepRead(c, st, "rules-" + c.name + path));
      }
      for (const char* path : {"-S0", "-S1", "-S2"}) {
        shuffled.push_back(StepRead(c, st, "rules-" + c.name + path));
      }
    }
  }
  shuffled = Shuffled(shuffled, 12);
  MeterReadWriter all(ctx, pool);
  for (const auto& st : all.Store(batch)) EXPECT_TRUE(st.has_value()) << st.error().message();
  MeterReadWriter mixed(ctx, pool);
  for (const auto& st : mixed.Store(shuffled)) EXPECT_TRUE(st.has_value()) << st.error().message();
  MeterReadWriter one(ctx, pool);
  for (const auto& c : Cases()) {
    for (const auto& st : c.steps) {
      auto res = one.Store({StepRead(c, st, "rules-" + c.name + "-C")});
      ASSERT_EQ(res.size(), 1u);
      EXPECT_TRUE(res[0].has_value()) << c.name;
    }
  }
  // Batches handed over while the one before is written: the k-th step of
  // every case in the k-th batch.
  MeterReadWriter piped(ctx, pool);
  size_t told = 0;
  for (size_t k = 0;; ++k) {
    MeterReads steps;
    for (const auto& c : Cases()) {
      if (k < c.steps.size()) steps.push_back(StepRead(c, c.steps[k], "rules-" + c.name + "-P"));
    }
    if (steps.empty()) break;
    piped.Submit(std::move(steps), [&told](const MeterReads&, std::vector<core::Status>& res) {
      ++told;
      for (const auto& st : res) EXPECT_TRUE(st.has_value()) << st.error().message();
    });
  }
  piped.Flush();
  EXPECT_EQ(told, 3u);
  for (const auto& c : Cases()) {
    for (const char* path : paths) ExpectOutcome(c, "rules-" + c.name + path);
  }
}

// A bad value is an error of its own reading, also inside a batch; the
// other readings of the batch are stored under the rules; a duplicate is
// dropped without an error.
TEST(MeterReadsDb, FailuresAreNotHiddenByTheDuplicateRule) {
  auto ctx = Ctx();
  auto& pool = TestDb::Get().pool();
  Case c{"faults", "rl", {}, {}};
  auto read = [&](int slot, double s, const std::string& device) {
    MeterRead r = StepRead(c, Step{slot, s, 0, "", true, 0, ""}, "faults-1");
    r.DeviceID = device;
    return r;
  };
  const std::string too_long(100, 'd');
  MeterReadWriter w(ctx, pool);
  auto res = w.Store({read(1, 100, "d"), read(2, 120, too_long), read(3, 150, "d")});
  ASSERT_EQ(res.size(), 3u);
  EXPECT_TRUE(res[0].has_value());
  ASSERT_FALSE(res[1].has_value());
  EXPECT_NE(res[1].error().message().find("Data too long"), std::string::npos)
      << res[1].error().message();
  EXPECT_TRUE(res[2].has_value());
  // The batch goes on from what was stored: 150 against 100.
  res = w.Store({read(4, 170, "d"), read(3, 999, "d")});
  EXPECT_TRUE(res[0].has_value() && res[1].has_value());
  auto rows = StepRows("faults-1");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].usagediff, 50);
  EXPECT_EQ(rows[2].usagediff, 20);

  EXPECT_TRUE(InsertMeterRead(ctx, pool, read(4, 500, "d")));  // duplicate: dropped
  EXPECT_FALSE(InsertMeterRead(ctx, pool, read(5, 500, too_long)));
  EXPECT_EQ(StepRows("faults-1").size(), 3u);
}

// Batches handed over while the one before is written, one of them with a
// refused reading: found before the write, or on the write (the batch is
// then stored in parts, and the batch planned meanwhile is planned again
// from what was stored). Its good readings are stored once, the bad one
// reported, the next batches measured against what was stored, and a
// reading already in a batch being written is found as a duplicate. Each
// batch is told once, in order.
TEST(MeterReadsDb, PipelinedBatchesStoreEachReadingOnce) {
  auto ctx = Ctx();
  auto& pool = TestDb::Get().pool();
  Case c{"piped", "rl", {}, {}};
  RefuseByTrigger();
  for (const Refusal& how : Refusals()) {
    SCOPED_TRACE(how.name);
    const std::string one = "piped-" + std::to_string(how.found_before) + "-1";
    const std::string two = "piped-" + std::to_string(how.found_before) + "-2";
    auto read = [&](const std::string& serial, int slot, double s, const std::string& device) {
      MeterRead r = StepRead(c, Step{slot, s, 0, "", true, 0, ""}, serial);
      r.DeviceID = device;
      return r;
    };
    const std::vector<MeterReads> batches = {
        {read(one, 1, 100, "d"), read(two, 1, 500, "d"), read(one, 2, 110, "d"),
         read(one, 3, 120, "d")},
        {read(one, 4, 130, "d"), read(two, 4, 510, "d"), read(one, 5, 140, how.device)},
        {read(one, 6, 160, "d"), read(two, 6, 530, "d"), read(one, 7, 170, "d")},
        {read(one, 7, 999, "d"), read(one, 8, 200, "d"), read(two, 8, 540, "d")},
    };
    MeterReadWriter w(ctx, pool);
    std::vector<std::vector<core::Status>> told;
    for (const auto& b : batches) {
      w.Submit(b, [&told](const MeterReads&, std::vector<core::Status>& res) {
        told.push_back(std::move(res));
      });
    }
    w.Flush();
    ASSERT_EQ(told.size(), batches.size());
    for (size_t b = 0; b < told.size(); ++b) {
      ASSERT_EQ(told[b].size(), batches[b].size()) << b;
      for (size_t k = 0; k < told[b].size(); ++k) {
        const bool bad = batches[b][k].DeviceID == how.device;
        EXPECT_EQ(told[b][k].has_value(), !bad) << b << " " << k;
        if (bad && !told[b][k]) {
          EXPECT_NE(told[b][k].error().message().find(how.says), std::string::npos)
              << told[b][k].error().message();
        }
      }
    }
    std::vector<std::pair<double, int64_t>> got;
    for (const auto& r : StepRows(one)) got.emplace_back(r.s, r.usagediff);
    EXPECT_EQ(got,
              (std::vector<std::pair<double, int64_t>>{
                  {100, 0}, {110, 10}, {120, 10}, {130, 10}, {160, 30}, {170, 10}, {200, 30}}));
    got.clear();
    for (const auto& r : StepRows(two)) got.emplace_back(r.s, r.usagediff);
    EXPECT_EQ(got,
              (std::vector<std::pair<double, int64_t>>{{500, 0}, {510, 10}, {530, 20}, {540, 10}}));
  }
}

// A writer that the database failed (here: out of reach) writes nothing
// more, even once the database answers again: each reading after it is
// measured against the one before it in time, so none may be stored before
// the one that was not; it fails with the database's error, and a new
// writer goes on from what is stored.
TEST(MeterReadsDb, AWriterTheDatabaseFailedWritesNoMore) {
  auto ctx = Ctx();
  auto& tdb = TestDb::Get();
  testsupport::DbProxy proxy(tdb.params().host);
  ASSERT_TRUE(proxy.Start());
  db::ConnParams via = proxy.Route(tdb.params());
  auto pool = db::Pool::Open(via);
  ASSERT_TRUE(pool);
  Case c{"stall", "rl", {}, {}};
  auto read = [&](int slot, double s) {
    return StepRead(c, Step{slot, s, 0, "", true, 0, ""}, "stall-1");
  };
  MeterReadWriter w(ctx, **pool);
  auto res = w.Store({read(1, 100), read(2, 110)});
  EXPECT_TRUE(res[0] && res[1]);
  proxy.SetMode(testsupport::DbProxy::Mode::kRefuse);
  res = w.Store({read(3, 120), read(4, 130)});
  proxy.SetMode(testsupport::DbProxy::Mode::kPass);
  for (const auto& st : res) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(db::IsDatabaseCause(st.error())) << st.error().message();
  }
  res = w.Store({read(5, 140)});
  ASSERT_FALSE(res[0]);
  EXPECT_TRUE(db::IsDatabaseCause(res[0].error())) << res[0].error().message();
  EXPECT_EQ(StepRows("stall-1").size(), 2u);

  MeterReadWriter again(ctx, **pool);
  res = again.Store({read(3, 120), read(4, 130), read(5, 140)});
  EXPECT_TRUE(res[0] && res[1] && res[2]);
  std::vector<int64_t> usage;
  for (const auto& r : StepRows("stall-1")) usage.push_back(r.usagediff);
  EXPECT_EQ(usage, (std::vector<int64_t>{0, 10, 10, 10, 10}));
}

// A batch of 1,000 readings (four meters, 10 Wh a quarter hour) with one
// refused reading, first, in the middle or last in time: that reading
// fails alone and every other is stored once, each measured against the one
// stored before it. A value its column cannot hold is found before the
// write: the batch costs the statements of the same batch clean (counted on
// the way to the server). A refusal only the database knows is found by
// halving, in some ten transactions, where storing each reading on its own
// takes three statements a reading.
TEST(MeterReadsDb, ARefusedReadingIsFoundByHalving) {
  auto ctx = Ctx();
  auto& tdb = TestDb::Get();
  testsupport::DbProxy proxy(tdb.params().host);
  ASSERT_TRUE(proxy.Start());
  auto pool = db::Pool::Open(proxy.Route(tdb.params()));
  ASSERT_TRUE(pool);
  constexpr int kMeters = 4, kSlots = 250;
  const auto start = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()) -
                     72h;  // inside the week the plausibility rules look at
  auto batch = [&](const std::string& prefix) {
    MeterReads reads;
    for (int k = 0; k < kSlots; ++k) {
      for (int m = 0; m < kMeters; ++m) {
        MeterRead r;
        r.Portal = "rl";
        r.Account = r.LocID = "unassigned";
        r.SerialNumber = r.DeviceID = prefix + std::to_string(m);
        r.Source = "test";
        r.Multiplier = 1;
        r.BillingTimestamp = start + 15min * k;
        r.SumForwardActive = 1000 + 10.0 * k;
        reads.push_back(r);
      }
    }
    return reads;
  };
  RefuseByTrigger();
  int clean = 0;  // the statements of the batch clean, once the pool is warm
  for (const std::string prefix : {"halve-warm-", "halve-clean-"}) {
    MeterReadWriter w(ctx, **pool);
    const int before = proxy.statements();
    for (const auto& st : w.Store(batch(prefix))) ASSERT_TRUE(st);
    clean = proxy.statements() - before;
  }
  for (const Refusal& how : Refusals()) {
    for (const int bad : {0, 517, kMeters * kSlots - 1}) {
      SCOPED_TRACE(how.name + " at " + std::to_string(bad));
      const std::string prefix =
          "halve" + std::to_string(how.found_before) + "-" + std::to_string(bad) + "-";
      MeterReads reads = batch(prefix);
      reads[bad].DeviceID = how.device;
      // Each stored reading against the one before it of its meter.
      std::map<std::string, std::vector<std::pair<double, int64_t>>> want;
      std::map<std::string, double> last;
      for (int i = 0; i < static_cast<int>(reads.size()); ++i) {
        if (i == bad) continue;
        const MeterRead& r = reads[i];
        auto prev = last.find(r.SerialNumber);
        const double usage = prev == last.end() ? 0 : r.SumForwardActive - prev->second;
        want[r.SerialNumber].emplace_back(r.SumForwardActive, static_cast<int64_t>(usage));
        last[r.SerialNumber] = r.SumForwardActive;
      }

      MeterReadWriter w(ctx, **pool);
      const int before = proxy.statements();
      auto res = w.Store(reads);
      const int statements = proxy.statements() - before;
      ASSERT_EQ(res.size(), reads.size());
      for (size_t i = 0; i < res.size(); ++i) {
        EXPECT_EQ(res[i].has_value(), static_cast<int>(i) != bad) << i;
      }
      ASSERT_FALSE(res[bad]);
      EXPECT_NE(res[bad].error().message().find(how.says), std::string::npos)
          << res[bad].error().message();
      if (how.found_before) {
        EXPECT_EQ(statements, clean);
      } else {
        EXPECT_LE(statements, 80);
      }
      std::cout << "statements for a batch with one reading refused " << how.name << " at " << bad
                << ": " << statements << " (clean: " << clean << ")\n";
      for (int m = 0; m < kMeters; ++m) {
        const std::string serial = prefix + std::to_string(m);
        auto rows = tdb.pool().Query(
            "SELECT sumforwardactive, usagediff, status FROM meterreads WHERE serialnumber = ? "
            "ORDER BY billingtimestamp",
            {serial});
        ASSERT_TRUE(rows) << rows.error().message();
        std::vector<std::pair<double, int64_t>> got;
        for (const auto& row : *rows) {
          double sfa = 0;
          int64_t usagediff = 0;
          std::string status;
          ASSERT_TRUE(row.Scan(sfa, usagediff, status));
          EXPECT_EQ(status, "") << serial;
          got.emplace_back(sfa, usagediff);
        }
        EXPECT_EQ(got, want[serial]) << serial;
      }
    }
  }
}

// The writer refuses before the write exactly what the server refuses, at
// each edge of each column the insert writes: a reading stored alone by
// InsertMeterRead (the server decides) and the same reading given to the
// writer meet the same outcome, and where the writer can tell the refusal
// it never sends the row (its error is its own, not the server's). A NaN
// bound to a BIGINT is left to the server.
TEST(MeterReadsDb, TheWriterRefusesBeforeTheWriteWhatTheServerRefuses) {
  auto ctx = Ctx();
  auto& pool = TestDb::Get().pool();
  const std::string w64(64, 'w');
  constexpr double kTwo63 = 9223372036854775808.0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Edge {
    std::string name;
    std::function<void(MeterRead&)> set;
    bool stored;
    bool found_before;  // when refused
  };
  auto device = [](std::string v) { return [v](MeterRead& r) { r.DeviceID = v; }; };
  auto usage = [](double v) {
    return [v](MeterRead& r) {
      r.SumForwardActive = 0;  // the usage it brings is written
      r.Usage = v;
    };
  };
  std::string four(64 * 4, '\0');
  for (size_t i = 0; i < four.size(); i += 4) four.replace(i, 4, "\xF0\x9F\x98\x80");
  const std::vector<Edge> edges = {
      {"text at its width", device(w64), true, true},
      {"text past its width", device(w64 + "w"), false, true},
      {"ASCII white space past the width", device(w64 + " \t\n\v\f\r"), true, true},
      {"a control past the width", device(w64 + "\x1F"), false, true},
      {"a no-break space past the width", device(w64 + "\xC2\xA0"), false, true},
      {"four-byte characters at the width", device(four), true, true},
      {"four-byte characters past the width", device(four + "\xF0\x9F\x98\x80"), false, true},
      {"a NUL", device(std::string("a\0b", 3)), true, true},
      {"UTF-8 cut short", device("ab\xC3"), false, true},
      {"an overlong form", device("\xE0\x80\x80"), false, true},
      {"a surrogate", device("\xED\xA0\x80"), true, true},
      {"U+10FFFF", device("\xF4\x8F\xBF\xBF"), true, true},
      {"past U+10FFFF", device("\xF4\x90\x80\x80"), false, true},
      {"portal past its width", [&](MeterRead& r) { r.Portal = w64 + "p"; }, false, true},
      {"account past its width", [&](MeterRead& r) { r.Account = w64 + "a"; }, false, true},
      {"source past its width", [&](MeterRead& r) { r.Source = w64 + "s"; }, false, true},
      {"status at its width", [](MeterRead& r) { r.Status = std::string(16, 'S'); }, true, true},
      {"status past its width", [](MeterRead& r) { r.Status = std::string(17, 'S'); }, false, true},
      {"an infinite multiplier", [&](MeterRead& r) { r.Multiplier = inf; }, false, true},
      {"a NaN register", [&](MeterRead& r) { r.SumReverseActive = nan; }, false, true},
      {"a register below every float", [&](MeterRead& r) { r.SumReverseReactive = -inf; }, false,
       true},
      {"usage 2^63, taken as the largest", usage(kTwo63), true, true},
      {"usage past 2^63", usage(std::nextafter(kTwo63, inf)), false, true},
      {"usage -2^63", usage(-kTwo63), true, true},
      {"usage below -2^63", usage(std::nextafter(-kTwo63, -inf)), false, true},
      {"usage 10^20", usage(1e20), false, true},
      {"usage NaN", usage(nan), true, false},
      {"a register past the BIGINT of toubucket1wh",
       [](MeterRead& r) { r.SumForwardActive = 1e19; }, false, true},
      {"a register within it", [](MeterRead& r) { r.SumForwardActive = 9.2e18; }, true, true},
  };
  MeterReadWriter w(ctx, pool);
  for (size_t n = 0; n < edges.size(); ++n) {
    const Edge& e = edges[n];
    SCOPED_TRACE(e.name);
    MeterRead r;
    r.Portal = "rl";
    r.Account = r.LocID = "unassigned";
    r.DeviceID = "d";
    r.Source = "test";
    r.Multiplier = 1;
    r.BillingTimestamp = core::FromCivil(core::CivilTime{2021, 5, 1, 0, 0, 0, 0}, nullptr);
    r.SumForwardActive = 1000;
    e.set(r);
    r.SerialNumber = "edge-" + std::to_string(n) + "-alone";
    const core::Status alone = InsertMeterRead(ctx, pool, r);
    r.SerialNumber = "edge-" + std::to_string(n) + "-writer";
    const auto res = w.Store({r});
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(alone.has_value(), e.stored) << (alone ? "" : alone.error().message());
    EXPECT_EQ(res[0].has_value(), e.stored) << (res[0] ? "" : res[0].error().message());
    if (!res[0]) {
      // The server's errors begin "Error <number> (<state>)".
      EXPECT_EQ(res[0].error().message().rfind("Error ", 0) != 0, e.found_before)
          << res[0].error().message();
      EXPECT_FALSE(db::IsDatabaseCause(res[0].error())) << res[0].error().message();
    }
    EXPECT_EQ(testsupport::QueryValue("SELECT COUNT(*) FROM meterreads WHERE serialnumber = '" +
                                      r.SerialNumber + "'"),
              e.stored ? "1" : "0");
  }
}

// Several refused readings in one batch of 2,000 (four meters; k readings
// spread over it): each fails alone, every other is stored once, measured
// against the one stored before it. Values their columns cannot hold are
// found before the write: the batch costs the statements of the batch
// clean, and no more bytes, however large k is. For a refusal only the
// database knows the search costs statements that grow with k log n, and
// rows sent that stay within a logarithm of the batch per reading however
// large k is (rows measured as the bytes of the statements sent, against
// those of the same batch stored clean: some 6, 9 and 13 times for k = 4,
// 16, 64), where trying the whole rest of the batch again after each
// refused reading sent some k/2 + 3 times the batch (19 and 71 times for
// k = 16 and 64).
TEST(MeterReadsDb, SeveralRefusedReadingsCostALogarithmOfTheBatchEach) {
  auto ctx = Ctx();
  auto& tdb = TestDb::Get();
  testsupport::DbProxy proxy(tdb.params().host);
  ASSERT_TRUE(proxy.Start());
  auto pool = db::Pool::Open(proxy.Route(tdb.params()));
  ASSERT_TRUE(pool);
  constexpr int kMeters = 4, kSlots = 500, kReads = kMeters * kSlots;
  const double log_n = std::log2(static_cast<double>(kReads));
  const auto start = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()) -
                     72h;  // inside the week the plausibility rules look at
  auto batch = [&](const std::string& prefix) {
    MeterReads reads;
    for (int k = 0; k < kSlots; ++k) {
      for (int m = 0; m < kMeters; ++m) {
        MeterRead r;
        r.Portal = "rl";
        r.Account = r.LocID = "unassigned";
        r.SerialNumber = r.DeviceID = prefix + std::to_string(m);
        r.Source = "test";
        r.Multiplier = 1;
        r.BillingTimestamp = start + 15min * k;
        r.SumForwardActive = 1000 + 10.0 * k;
        reads.push_back(r);
      }
    }
    return reads;
  };
  // What the batch costs clean, once the pool is warm.
  int64_t clean_bytes = 0;
  int clean_statements = 0;
  for (const std::string prefix : {"warm-", "clean-"}) {
    MeterReadWriter w(ctx, **pool);
    const int64_t before = proxy.statement_bytes();
    const int statements_before = proxy.statements();
    auto res = w.Store(batch(prefix));
    clean_bytes = proxy.statement_bytes() - before;
    clean_statements = proxy.statements() - statements_before;
    for (const auto& st : res) ASSERT_TRUE(st);
  }
  RefuseByTrigger();
  for (const Refusal& how : Refusals()) {
    for (const int k : {4, 16, 64}) {
      SCOPED_TRACE(how.name + ", " + std::to_string(k));
      // As long as "clean-": the bytes sent compare row for row.
      char prefix[16];
      std::snprintf(prefix, sizeof prefix, "r%d-%02d-", how.found_before ? 1 : 0, k);
      MeterReads reads = batch(prefix);
      std::vector<bool> bad(kReads, false);
      for (int j = 0; j < k; ++j) {
        const int at = (2 * j + 1) * kReads / (2 * k) + j % 3;  // spread, off the halving points
        bad[at] = true;
        reads[at].DeviceID = how.device;
      }
      MeterReadWriter w(ctx, **pool);
      const int statements_before = proxy.statements();
      const int64_t bytes_before = proxy.statement_bytes();
      auto res = w.Store(reads);
      const int statements = proxy.statements() - statements_before;
      const double rows_ratio =
          static_cast<double>(proxy.statement_bytes() - bytes_before) / clean_bytes;
      ASSERT_EQ(res.size(), reads.size());
      for (int i = 0; i < kReads; ++i) EXPECT_EQ(res[i].has_value(), !bad[i]) << i;
      std::cout << k << " readings refused " << how.name << " in " << kReads << ": " << statements
                << " statements (clean: " << clean_statements << "), " << rows_ratio
                << " times the bytes of the batch clean\n";
      if (how.found_before) {
        EXPECT_EQ(statements, clean_statements);
        EXPECT_LE(rows_ratio, 1.0);
      } else {
        EXPECT_LE(statements, 10 * k * log_n + 20);
        EXPECT_LE(rows_ratio, 1.5 * log_n);
      }
      // Each stored reading against the one stored before it of its meter.
      for (int m = 0; m < kMeters; ++m) {
        const std::string serial = prefix + std::to_string(m);
        std::vector<int64_t> want;
        double last = -1;
        for (int i = m; i < kReads; i += kMeters) {
          if (bad[i]) continue;
          want.push_back(last < 0 ? 0 : static_cast<int64_t>(reads[i].SumForwardActive - last));
          last = reads[i].SumForwardActive;
        }
        auto rows = tdb.pool().Query(
            "SELECT usagediff FROM meterreads WHERE serialnumber = ? ORDER BY billingtimestamp",
            {serial});
        ASSERT_TRUE(rows) << rows.error().message();
        std::vector<int64_t> got;
        for (const auto& row : *rows) {
          int64_t usagediff = 0;
          ASSERT_TRUE(row.Scan(usagediff));
          got.push_back(usagediff);
        }
        EXPECT_EQ(got, want) << serial;
      }
    }
  }
}

TEST(MeterReadsDb, ReadsByMeterAndDateRange) {
  auto& db = TestDb::Get();
  db.MustExec(
      "INSERT INTO meterreads (portal, account, locid, serialnumber, deviceid, source, "
      "billingtimestamp, sumforwardactive, usagediff, xml) VALUES "
      "('rd', 'A1', 'L1', 'rd-1', 'D1', 'hes', '2021-03-01 00:00:00', 1000, 0, NULL), "
      "('rd', 'A1', 'L1', 'rd-1', 'D1', 'hes', '2021-03-01 12:00:00', 1500, 500, '<x/>'), "
      "('rd', 'A1', 'L1', 'rd-1', 'D1', 'hes', '2021-03-02 00:00:00', 1700, 200, NULL), "
      "('other', 'A1', 'L1', 'rd-1', 'D1', 'hes', '2021-03-01 06:00:00', 1200, 200, NULL)");
  Meter m;
  m.Portal = "rd";
  m.SerialNumber = "rd-1";
  auto all = GetAllMeterReads(db.pool(), m);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 3u);
  auto day = [](int d, int h) {
    return core::FromCivil(core::CivilTime{2021, 3, d, h, 0, 0, 0}, nullptr);
  };
  auto range = GetAllMeterReadsDateRange(db.pool(), m, day(1, 0), day(2, 0));
  ASSERT_TRUE(range);
  EXPECT_EQ(range->size(), 3u);
  range = GetAllMeterReadsDateRange(db.pool(), m, day(1, 1), day(1, 12));
  ASSERT_TRUE(range);
  ASSERT_EQ(range->size(), 1u);
  const MeterRead& r = (*range)[0];
  core::JsonWriter w;
  r.WriteJson(w);
  EXPECT_EQ(
      w.str(),
      std::string(R"({"portal":"rd","account":"A1","locid":"L1","serialnumber":"rd-1",)") +
          R"("datetime":"2021-03-01T12:00:00Z","multiplier":1,"deviceid":"D1","source":"hes",)" +
          R"("lastmod":")" + core::FormatRFC3339(r.LastMod) +
          R"(","sumforwardactive":1500,"usagediff":500,"xml":"\u003cx/\u003e"})");
  m.SerialNumber = "rd-none";
  auto none = GetAllMeterReads(db.pool(), m);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The import's bulk registry lookup answers as the single one, past the
// statement's 64 serial numbers too.
TEST(MeterReadsDb, MeterLinksInBulkAsOneByOne) {
  auto& db = TestDb::Get();
  testsupport::AllowSharedSerials(db);  // lk-1 in two portals
  db.MustExec(
      "INSERT INTO meters (portal, account, locid, id, serialnumber) VALUES "
      "('lk', 'A1', 'L1', 'lk-1', 'lk-1'), ('lk', '', 'L2', 'LK-2', 'LK-2'),"
      "('lk2', 'A9', 'L9', 'lk-1b', 'lk-1')");
  std::vector<std::string> serials;
  for (int i = 0; i < 70; ++i) serials.push_back("lk-none-" + std::to_string(i));
  for (const char* s : {"lk-1", "lk-2", "lk-none-0", "LK-1"}) serials.push_back(s);
  auto bulk = GetAccountLocIDFromMeters(db.pool(), serials);
  ASSERT_EQ(bulk.size(), serials.size());
  for (size_t i = 0; i < serials.size(); ++i) {
    auto one = GetAccountLocIDFromMeter(db.pool(), serials[i]);
    ASSERT_EQ(bulk[i].has_value(), one.has_value()) << serials[i];
    if (!one) {
      EXPECT_TRUE(bulk[i].error().Is(core::ErrorKind::kNoRows)) << serials[i];
      continue;
    }
    EXPECT_EQ(bulk[i]->Portal + "|" + bulk[i]->Account + "|" + bulk[i]->LocID + "|" +
                  bulk[i]->SerialNumber,
              one->Portal + "|" + one->Account + "|" + one->LocID + "|" + one->SerialNumber)
        << serials[i];
  }
  EXPECT_EQ(bulk[71]->Account, "unassigned");
  // The meter's own spelling of its serial number.
  EXPECT_EQ(bulk[71]->SerialNumber, "LK-2");
  EXPECT_EQ(bulk[73]->SerialNumber, "lk-1");
}

}  // namespace
}  // namespace database
