#include <gtest/gtest.h>

#include <date/date.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "clog/clog.h"
#include "config/config.h"
#include "core/context.h"
#include "database/readimports.h"
#include "db/db.h"
#include "meter/read/import.h"
#include "support/db_fixture.h"
#include "support/db_proxy.h"
#include "support/log_capture.h"

namespace meter::read {
namespace {

using testsupport::QueryValue;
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

// Meters <prefix>0 and <prefix>1 of the portal, connected.
void SeedMeters(const std::string& portal, const std::string& prefix) {
  TestDb::Get().MustExec(
      "INSERT INTO meters (portal, account, locid, id, serialnumber, com, meterstate) VALUES ('" +
      portal + "', 'unassigned', 'unassigned', '" + prefix + "0', '" + prefix + "0', 'none', " +
      "'CONNECTED'), ('" + portal + "', 'unassigned', 'unassigned', '" + prefix + "1', '" + prefix +
      "1', 'none', 'CONNECTED')");
}

// The readings of both meters, slot by slot a quarter hour apart (long
// before the seven days the plausibility rules look at), each forward
// register one kWh up a slot; the state word of slot k is states(k).
ReadFile Quarters(const std::string& portal, const std::string& prefix, int slots,
                  const std::function<std::string(int)>& states = {}) {
  const core::TimePoint start = date::sys_days(date::year(2021) / 3 / 1);
  database::MeterReads reads;
  for (int k = 0; k < slots; ++k) {
    for (int m = 0; m < 2; ++m) {
      database::MeterRead r;
      r.Portal = portal;
      r.SerialNumber = r.DeviceID = prefix + std::to_string(m);
      r.Source = "test";
      r.Multiplier = 1;
      r.BillingTimestamp = start + 15min * k;
      r.SumForwardActive = 1000.0 * (k + 1);
      if (states) r.MeterState = states(k);
      reads.push_back(r);
    }
  }
  return ReadFile::Of(reads);
}

// Limits under which no reading of these files is SUSPECT.
core::Context Ctx(const std::string& portal) {
  auto cfg = std::make_shared<config::Config>();
  config::AMIConfig limits;
  limits.ReadAvgDaysMin = 1;
  limits.ReadMaxUsage = 1000000;
  cfg->AmiConfig[portal] = limits;
  core::Context ctx;
  ctx.config = cfg;
  return ctx;
}

// The ways the database fails work under way, each put on and taken off
// again: the server out of reach, a privilege the service's user loses on
// the table, the table gone, the server made read-only.
class Causes {
 public:
  struct Cause {
    std::string name;
    db::Pool* pool;  // the pool that meets it
    std::function<void(const std::string& table, const std::string& privilege, bool on)> set;
  };

  Causes() : proxy_(TestDb::Get().params().host) {
    auto& db = TestDb::Get();
    EXPECT_TRUE(proxy_.Start());
    db::ConnParams via = proxy_.Route(db.params());
    via.connect_timeout_s = 2;
    proxied_ = std::move(*db::Pool::Open(via));
    user_ = "t_import_" + std::to_string(getpid());
    std::string grants = "CREATE OR REPLACE USER '" + user_ + "'@'localhost' IDENTIFIED BY 'pw'";
    for (const std::string& table : testsupport::QueryLines(
             "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()")) {
      grants += "; GRANT SELECT, INSERT, UPDATE, DELETE ON " + db.name() + "." + table + " TO '" +
                user_ + "'@'localhost'";
    }
    db.MustExec(grants);
    db::ConnParams as_user = db.params();
    as_user.user = user_;
    as_user.password = "pw";
    granted_ = std::move(*db::Pool::Open(as_user));
  }
  ~Causes() { (void)TestDb::Get().Exec("DROP USER IF EXISTS '" + user_ + "'@'localhost'"); }

  std::vector<Cause> All() {
    using Mode = testsupport::DbProxy::Mode;
    auto& db = TestDb::Get();
    auto mode = [this](Mode m) {
      return [this, m](const std::string&, const std::string&, bool on) {
        proxy_.SetMode(on ? m : Mode::kPass);
      };
    };
    return {
        {"out of reach", proxied_.get(), mode(Mode::kRefuse)},
        {"read-only", proxied_.get(), mode(Mode::kReadOnly)},
        {"privilege refused", granted_.get(),
         [this, &db](const std::string& table, const std::string& privilege, bool on) {
           db.MustExec((on ? "REVOKE " : "GRANT ") + privilege + " ON " + db.name() + "." + table +
                       (on ? " FROM '" : " TO '") + user_ + "'@'localhost'");
         }},
        {"table missing", &db.pool(),
         [&db](const std::string& table, const std::string&, bool on) {
           db.MustExec(on ? "RENAME TABLE " + table + " TO " + table + "_away"
                          : "RENAME TABLE " + table + "_away TO " + table);
         }},
    };
  }

 private:
  testsupport::DbProxy proxy_;
  std::unique_ptr<db::Pool> proxied_;
  std::string user_;
  std::unique_ptr<db::Pool> granted_;
};

// A run that the database fails after its first batch stops there: no
// batch is written after one the database did not take, the progress
// passes none of them, and a run from the progress, once the database
// answers, stores the rest: every reading once, each measured against the
// one before it.
TEST(ReadImportCauses, TheStoreStopsWhereTheDatabaseFailsItAndGoesOnFromThere) {
  Causes causes;
  int n = 0;
  for (const auto& c : causes.All()) {
    SCOPED_TRACE(c.name);
    const std::string portal = "p_rc" + std::to_string(n);
    const std::string prefix = "RC" + std::to_string(n++) + "-";
    SeedMeters(portal, prefix);
    constexpr int kSlots = 5001;  // three batches: two whole, and two readings
    constexpr size_t kTotal = 2 * kSlots;
    const ReadFile file = Quarters(portal, prefix, kSlots);
    const core::Context ctx = Ctx(portal);
    std::vector<size_t> told;
    Data first = InsertMeterReads(ctx, *c.pool, file, {}, {}, 0, [&](size_t next) {
      if (told.empty()) c.set("meterreads", "INSERT", true);
      told.push_back(next);
    });
    c.set("meterreads", "INSERT", false);
    ASSERT_TRUE(first.Stopped);
    EXPECT_TRUE(db::IsDatabaseCause(*first.Stopped)) << first.Stopped->message();
    ASSERT_FALSE(told.empty());
    const size_t from = told.back();
    EXPECT_LT(from, kTotal);
    const std::string count = "SELECT COUNT(*) FROM meterreads WHERE portal = '" + portal + "'";
    const int64_t stored = std::stoll(QueryValue(count));
    // Whole batches only (a batch is one transaction), from the first on.
    EXPECT_GE(stored, static_cast<int64_t>(from));
    EXPECT_EQ(stored % 5000, 0);

    told.clear();
    Data rest = InsertMeterReads(ctx, *c.pool, file, {}, {}, from,
                                 [&](size_t next) { told.push_back(next); });
    EXPECT_FALSE(rest.Stopped);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), kTotal);
    EXPECT_EQ(QueryValue("SELECT CONCAT_WS('/', COUNT(*), COUNT(DISTINCT serialnumber, "
                         "billingtimestamp), SUM(usagediff), SUM(status <> '')) FROM meterreads "
                         "WHERE portal = '" +
                         portal + "'"),
              std::to_string(kTotal) + "/" + std::to_string(kTotal) + "/" +
                  std::to_string(2 * (kSlots - 1) * 1000) + "/0");
  }
}

// The state pass stops at the first reading whose meter the database cannot
// read or change, tells that position and changes nothing after it; a run
// from there applies the rest, each change with its audit note once.
TEST(ReadImportCauses, TheStatePassStopsWhereTheDatabaseFailsItAndGoesOnFromThere) {
  Causes causes;
  int n = 0;
  // Slots 0 and 1 repeat the meters' state; from slot 2 on each one changes it.
  const auto states = [](int k) { return k < 2 || k % 2 ? "connected" : "disconnected"; };
  for (const auto& c : causes.All()) {
    SCOPED_TRACE(c.name);
    const std::string portal = "p_rs" + std::to_string(n);
    const std::string prefix = "RS" + std::to_string(n++) + "-";
    SeedMeters(portal, prefix);
    const ReadFile file = Quarters(portal, prefix, 6, states);
    const core::Context ctx = Ctx(portal);
    std::vector<size_t> told;
    c.set("meters", "UPDATE", true);
    core::Status first =
        ParseMeterState(ctx, *c.pool, file, {}, {}, 0, [&](size_t at) { told.push_back(at); });
    c.set("meters", "UPDATE", false);
    ASSERT_FALSE(first);
    EXPECT_TRUE(db::IsDatabaseCause(first.error())) << first.error().message();
    ASSERT_EQ(told.size(), 1u);
    // A cause that fails reads too stops at the first reading, one that
    // fails writes only at the first change.
    EXPECT_TRUE(told[0] == 0 || told[0] == 4) << told[0];
    const std::string state =
        "SELECT CONCAT_WS('/', GROUP_CONCAT(DISTINCT meterstate), "
        "(SELECT COUNT(*) FROM life WHERE portal = '" +
        portal + "' AND lifeevent = 'update')) FROM meters WHERE portal = '" + portal + "'";
    EXPECT_EQ(QueryValue(state), "CONNECTED/0");

    const size_t from = told[0];
    told.clear();
    core::Status rest =
        ParseMeterState(ctx, *c.pool, file, {}, {}, from, [&](size_t at) { told.push_back(at); });
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(told.back(), file.size());
    // Four changes a meter (slots 2 to 5), each noted once.
    EXPECT_EQ(QueryValue(state), "CONNECTED/8");
  }
}

// Readings whose device ID begins "refused-by-trigger" are refused by a
// trigger: a refusal only the database knows, met on the write.
void RefuseByTrigger() {
  TestDb::Get().MustExec(
      "CREATE TRIGGER IF NOT EXISTS meterreads_refuse BEFORE INSERT ON meterreads FOR EACH ROW "
      "IF NEW.deviceid LIKE 'refused-by-trigger%' THEN "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by a trigger'; END IF");
}

// A batch that the database refuses for a value of one reading (a
// trigger's refusal) is halved until that reading is tried on its own;
// when the database fails that try, the run stops there (the readings
// before it stored, none after it), and once it answers, the one reading
// is skipped alone (logged) and every other is stored once.
TEST(ReadImportCauses, AValueTheDatabaseRefusesIsSkippedAloneOnceItAnswers) {
  auto& tdb = TestDb::Get();
  testsupport::DbProxy proxy(tdb.params().host);
  ASSERT_TRUE(proxy.Start());
  db::ConnParams via = proxy.Route(tdb.params());
  auto pool = db::Pool::Open(via);
  ASSERT_TRUE(pool);
  SeedMeters("p_rv", "RV-");
  database::MeterReads reads;
  (void)Quarters("p_rv", "RV-", 40).Each(0, [&](size_t, database::MeterReads& part) {
    reads.insert(reads.end(), part.begin(), part.end());
    return true;
  });
  RefuseByTrigger();
  reads[31].DeviceID = "refused-by-trigger";
  const ReadFile file = ReadFile::Of(reads);
  // The lookup of the reading tried on its own loses its connection.
  proxy.StatementsOf("SELECT sumforwardactive, usagediff, billingtimestamp FROM");
  proxy.SetMode(testsupport::DbProxy::Mode::kDropAtStatement);
  const core::Context ctx = Ctx("p_rv");
  Data first = InsertMeterReads(ctx, **pool, file);
  ASSERT_TRUE(first.Stopped);
  EXPECT_TRUE(db::IsDatabaseCause(*first.Stopped)) << first.Stopped->message();
  EXPECT_GE(proxy.statements_dropped(), 1);
  // Slots 0 to 15 of RV-0, 0 to 14 of RV-1: the readings before it in time.
  EXPECT_EQ(QueryValue("SELECT CONCAT_WS('/', COUNT(*), SUM(deviceid = 'RV-1')) FROM meterreads "
                       "WHERE portal = 'p_rv'"),
            "31/15");

  proxy.SetMode(testsupport::DbProxy::Mode::kPass);
  Data rest = InsertMeterReads(ctx, **pool, file);
  EXPECT_FALSE(rest.Stopped);
  EXPECT_EQ(rest.ReadsImported, 79);
  EXPECT_EQ(QueryValue("SELECT CONCAT_WS('/', COUNT(*), SUM(deviceid = 'RV-1')) FROM meterreads "
                       "WHERE portal = 'p_rv'"),
            "79/39");
}

// Refused readings scattered through a batch of a file, in time order or
// not: values their columns cannot hold (a device ID past its width or not
// UTF-8, a register whose usage no BIGINT holds, a status past its width)
// and refusals only the database knows (a trigger's). Each refused reading
// is skipped alone and logged once with its row in the file; every other
// is stored once, measured against the good reading before it in time.
TEST(ReadImportBatches, RefusedReadingsScatteredThroughABatchAreSkippedAloneWithTheirRows) {
  RefuseByTrigger();
  const std::vector<std::function<void(database::MeterRead&)>> refusals = {
      [](database::MeterRead& r) { r.DeviceID = std::string(65, 'd'); },
      [](database::MeterRead& r) { r.DeviceID = "d\xC3"; },
      [](database::MeterRead& r) { r.SumForwardActive = 1e20; },
      [](database::MeterRead& r) { r.Status = std::string(17, 'S'); },
      [](database::MeterRead& r) { r.DeviceID = "refused-by-trigger"; },
  };
  for (const bool shuffled : {false, true}) {
    SCOPED_TRACE(shuffled ? "out of time order" : "in time order");
    const std::string portal = shuffled ? "p_rfs" : "p_rft";
    const std::string prefix = shuffled ? "RFS-" : "RFT-";
    SeedMeters(portal, prefix);
    constexpr int kSlots = 1500;  // 3,000 readings: one batch
    database::MeterReads reads;
    (void)Quarters(portal, prefix, kSlots).Each(0, [&](size_t, database::MeterReads& part) {
      reads.insert(reads.end(), part.begin(), part.end());
      return true;
    });
    if (shuffled) {
      // Each meter's readings latest first: the batch is put in time order.
      std::stable_sort(reads.begin(), reads.end(), [](const auto& a, const auto& b) {
        return a.BillingTimestamp > b.BillingTimestamp;
      });
    }
    // One in 50, each kind in turn; the first reading of each meter stays good.
    std::set<size_t> refused;
    for (size_t i = 7, n = 0; i < reads.size(); i += 50, ++n) {
      if (shuffled ? i >= reads.size() - 2 : i < 2) continue;
      refusals[n % refusals.size()](reads[i]);
      refused.insert(i);
    }
    // What each meter stores: its good readings in time order, each
    // measured against the one before it.
    std::map<std::string, std::vector<std::pair<double, int64_t>>> want;
    {
      std::vector<size_t> good;
      for (size_t i = 0; i < reads.size(); ++i) {
        if (!refused.contains(i)) good.push_back(i);
      }
      std::stable_sort(good.begin(), good.end(), [&](size_t a, size_t b) {
        return reads[a].BillingTimestamp < reads[b].BillingTimestamp;
      });
      for (size_t i : good) {
        auto& rows = want[reads[i].SerialNumber];
        const double s = reads[i].SumForwardActive;
        rows.emplace_back(s, rows.empty() ? 0 : static_cast<int64_t>(s - rows.back().first));
      }
    }
    core::Context ctx = Ctx(portal);
    ctx.logger = clog::NewLogger("rq-refused");
    testsupport::LogCapture capture;
    const Data d = InsertMeterReads(ctx, TestDb::Get().pool(), ReadFile::Of(reads));
    const std::string logged = capture.Take();
    EXPECT_FALSE(d.Stopped);
    EXPECT_EQ(d.ReadsImported, static_cast<int64_t>(reads.size() - refused.size()));
    for (const auto& [serial, rows] : want) {
      SCOPED_TRACE(serial);
      std::vector<std::pair<double, int64_t>> got;
      auto stored = TestDb::Get().pool().Query(
          "SELECT sumforwardactive, usagediff FROM meterreads WHERE serialnumber = ? "
          "ORDER BY billingtimestamp",
          {serial});
      ASSERT_TRUE(stored) << stored.error().message();
      for (const auto& row : *stored) {
        double s = 0;
        int64_t usagediff = 0;
        ASSERT_TRUE(row.Scan(s, usagediff));
        got.emplace_back(s, usagediff);
      }
      EXPECT_EQ(got, rows);
    }
    // The rows logged as refused: each refused reading's row once.
    std::multiset<size_t> rows;
    for (size_t at = logged.find("failed inserting read into meterreads table");
         at != std::string::npos;
         at = logged.find("failed inserting read into meterreads table", at + 1)) {
      const std::string line = logged.substr(at, logged.find('\n', at) - at);
      const size_t row = line.find("\"row\":");
      ASSERT_NE(row, std::string::npos) << line;
      rows.insert(std::stoul(line.substr(row + 6)) - 1);
    }
    EXPECT_EQ(rows, std::multiset<size_t>(refused.begin(), refused.end()));
  }
}

// A meter's state against writers that come late: the meter keeps the
// state it last reported. Here, the job of a kept file whose claim another
// instance took over (its own instance paused past the lease) while the
// meters reported "connected" since: taken over just before its first
// write, or just before its second batch is written (the stale job's
// claim check is the hook). It stores no reading after the takeover and
// applies no state word (no note); the job holding the claim now stores
// the rest once.
TEST(MeterStateAgainstLateWriters, AJobPastItsLeaseWritesNothing) {
  struct Case {
    std::string name;
    int writes_before;  // writes of the stale job before the takeover
  };
  const Case cases[] = {{"taken over before it writes", 0},
                        {"taken over after its first batch", 1}};
  auto& pool = TestDb::Get().pool();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string portal = "p_lw" + std::to_string(n);
    const std::string prefix = "LW" + std::to_string(n++) + "-";
    SeedMeters(portal, prefix);
    constexpr int kSlots = 2501;  // two batches
    const ReadFile file = Quarters(portal, prefix, kSlots, [](int) { return "disconnected"; });
    database::MeterReads all;
    (void)file.Each(0, [&](size_t, database::MeterReads& part) {
      all.insert(all.end(), part.begin(), part.end());
      return true;
    });
    const database::Claim stale = database::NewClaim("paused", 60s);
    const database::Claim taker = database::NewClaim("other", 60s);
    auto id = database::InsertReadImport(pool, database::ReadImport{}, all, stale);
    ASSERT_TRUE(id) << id.error().message();
    int writes = 0;
    const database::WriteGuard stale_guard = [&](db::Database& tx, std::optional<int64_t>) {
      if (writes++ == c.writes_before) {
        auto taken = database::ClaimReadImport(pool, *id, stale.by, false, taker);
        EXPECT_TRUE(taken && *taken);
      }
      return database::HoldReadImport(tx, *id, stale);
    };
    const core::Context ctx = Ctx(portal);
    std::vector<size_t> told;
    Data d = InsertMeterReads(
        ctx, pool, file, {}, {}, 0, [&](size_t next) { told.push_back(next); }, {}, stale_guard);
    EXPECT_TRUE(d.Lost);
    EXPECT_FALSE(d.Stopped);
    const size_t stored = 5000 * static_cast<size_t>(c.writes_before);
    EXPECT_EQ(told, stored ? std::vector<size_t>{stored} : std::vector<size_t>{});
    const std::string count = "SELECT COUNT(*) FROM meterreads WHERE portal = '" + portal + "'";
    EXPECT_EQ(QueryValue(count), std::to_string(stored));

    core::Status states = ParseMeterState(ctx, pool, file, {}, {}, 0, {}, stale_guard);
    ASSERT_FALSE(states);
    EXPECT_TRUE(database::IsNotOurs(states.error())) << states.error().message();
    const std::string state =
        "SELECT CONCAT_WS('/', GROUP_CONCAT(DISTINCT meterstate), "
        "(SELECT COUNT(*) FROM life WHERE portal = '" +
        portal + "')) FROM meters WHERE portal = '" + portal + "'";
    EXPECT_EQ(QueryValue(state), "CONNECTED/0");

    const database::WriteGuard taker_guard = [&](db::Database& tx, std::optional<int64_t>) {
      return database::HoldReadImport(tx, *id, taker);
    };
    Data rest = InsertMeterReads(ctx, pool, file, {}, {}, stored, {}, {}, taker_guard);
    EXPECT_FALSE(rest.Lost);
    EXPECT_EQ(QueryValue("SELECT CONCAT_WS('/', COUNT(*), COUNT(DISTINCT serialnumber, "
                         "billingtimestamp)) FROM meterreads WHERE portal = '" +
                         portal + "'"),
              std::to_string(2 * kSlots) + "/" + std::to_string(2 * kSlots));
    EXPECT_TRUE(database::DeleteReadImport(pool, *id));
  }
}

// A command marks a meter after the state pass looked it up and before it
// writes: the reading's state word does not set the command's mark back.
// The pass looks meter 0 up at its first reading (already connected: no
// write), the command is marked while it writes meter 1's change (the hook
// is that write's claim check), then meter 0's next reading comes.
TEST(MeterStateAgainstLateWriters, AReadingDoesNotUndoACommandMarkedMeanwhile) {
  auto& pool = TestDb::Get().pool();
  const std::string portal = "p_lwcmd";
  const std::string prefix = "LWC-";
  SeedMeters(portal, prefix);
  database::MeterReads reads;
  for (const auto& [m, word] :
       {std::pair{0, "connected"}, {1, "disconnected"}, {0, "disconnected"}}) {
    database::MeterRead r;
    r.Portal = portal;
    r.SerialNumber = r.DeviceID = prefix + std::to_string(m);
    r.MeterState = word;
    reads.push_back(r);
  }
  const ReadFile file = ReadFile::Of(reads);
  int writes = 0;
  const database::WriteGuard command_meanwhile = [&](db::Database&,
                                                     std::optional<int64_t>) -> core::Result<bool> {
    if (writes++ == 0) {
      TestDb::Get().MustExec("UPDATE meters SET meterstate = 'CONNECT' WHERE serialnumber = '" +
                             prefix + "0'");
    }
    return true;
  };
  ASSERT_TRUE(ParseMeterState(Ctx(portal), pool, file, {}, {}, 0, {}, command_meanwhile));
  EXPECT_EQ(QueryValue("SELECT GROUP_CONCAT(meterstate ORDER BY serialnumber) FROM meters "
                       "WHERE portal = '" +
                       portal + "'"),
            "CONNECT,DISCONNECTED");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM life WHERE portal = '" + portal + "'"), "1");
}

}  // namespace
}  // namespace meter::read
