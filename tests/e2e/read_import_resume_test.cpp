// Accepted meter-read files are never lost: a file answered 202 survives a
// crash (kill -9) and a graceful stop of the service, and the next start
// stores the rest of it, each reading once. Two files on the same meters
// end as they would one after the other, and a file waits only for the files
// on meters whose readings it may store, holding no thread while it waits.
// A file that cannot be kept leaves nothing.
// A kept file found damaged at a start is logged and set aside; the others resume.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "support/db_fixture.h"
#include "support/db_proxy.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Header = std::pair<std::string, std::string>;

Header System() { return {"Authorization", "token system:" + ServiceOptions().system_user_token}; }

std::string Value(const std::string& sql) {
  auto row = TestDb::Get().pool().QueryRow(sql);
  if (!row) return "<" + row.error().message() + ">";
  std::string v;
  if (!row->Scan(db::OrZero(v))) return "<scan>";
  return v;
}

int Count(const std::string& sql) {
  const std::string v = Value(sql);
  return v.empty() || v[0] == '<' ? -1 : std::stoi(v);
}

// Waits (bounded, generously: a sanitizer build imports slowly).
bool Eventually(const std::string& sql, const std::string& want,
                std::chrono::seconds bound = 300s) {
  for (auto until = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (Value(sql) == want) return true;
  }
  return false;
}

// Meters <prefix>00.. of the portal; readings in file order, quarter hour
// by quarter hour from slot `from`, each meter's forward register one kWh
// up per slot (so each good reading after a meter's first used 1000 Wh).
void SeedMeters(const std::string& portal, const std::string& prefix, int meters) {
  std::string sql =
      "INSERT INTO meters (portal, account, locid, id, serialnumber, com, meterstate) VALUES ";
  for (int m = 0; m < meters; ++m) {
    char serial[32];
    std::snprintf(serial, sizeof serial, "%s%02d", prefix.c_str(), m);
    sql += std::string(m ? "," : "") + "('" + portal + "', 'unassigned', 'unassigned', '" + serial +
           "', '" + serial + "', 'none', 'CONNECTED')";
  }
  TestDb::Get().MustExec(sql);
}

std::string Csv(const std::string& prefix, int meters, int from, int slots) {
  std::string csv =
      "metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,"
      "sumforwardreactive,sumreversereactive,meterstate\n";
  for (int k = from; k < from + slots; ++k) {
    const int minutes = k * 15;
    char when[64];
    std::snprintf(when, sizeof when, "2021-%02d-%02dT%02d:%02d:00+00:00",
                  1 + minutes / (60 * 24 * 28), 1 + (minutes / (60 * 24)) % 28, (minutes / 60) % 24,
                  minutes % 60);
    for (int m = 0; m < meters; ++m) {
      char line[160];
      std::snprintf(line, sizeof line, "n,%s%02d,,%s,1,%d.25,0,0,0,%s\n", prefix.c_str(), m, when,
                    100 + k, k % 2 ? "disconnected" : "connected");
      csv += line;
    }
  }
  return csv;
}

// Limits under which no reading of these files is SUSPECT. A file whose
// instance was killed is taken up once the claim of its job has lapsed:
// two seconds here.
std::string Limits(const std::string& portal) {
  return "[ami_config." + portal + "]\nread_avg_days_min = 1\nread_max_usage = 1000000\n";
}
ServiceOptions Options(const std::string& portal) {
  ServiceOptions o;
  o.extra_toml = "lease_seconds = 2\n" + Limits(portal);
  return o;
}

HttpResult Import(const Service& svc, const std::string& portal, const std::string& csv) {
  return Post(svc.port(), "/meters/reads/insert?portal=" + portal + "&source=rs&format=CSV", csv,
              {System()});
}

// Every reading of Csv(prefix, meters, 0, slots) stored once, each measured
// against the one before it, and the state words applied: the last one
// says disconnected.
void ExpectEveryReadingOnce(const std::string& portal, int meters, int slots) {
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', COUNT(*), COUNT(DISTINCT serialnumber, billingtimestamp), "
                  "SUM(usagediff), SUM(usagediff = 1000), SUM(status <> ''), "
                  "COUNT(DISTINCT serialnumber)) FROM meterreads WHERE portal = '" +
                  portal + "'"),
            std::to_string(meters * slots) + "|" + std::to_string(meters * slots) + "|" +
                std::to_string(meters * (slots - 1) * 1000) + "|" +
                std::to_string(meters * (slots - 1)) + "|0|" + std::to_string(meters));
  EXPECT_EQ(
      Value("SELECT GROUP_CONCAT(DISTINCT meterstate) FROM meters WHERE portal = '" + portal + "'"),
      "DISCONNECTED");
}

// Posts a large file, waits for its first stored rows and stops the service
// (`crash`: kill -9, else an interrupt); then a new start must store the rest.
void StopMidImportThenRestart(const std::string& portal, bool crash) {
  auto& db = TestDb::Get();
  SeedPortal(db, portal);
  constexpr int kMeters = 20, kSlots = 1000, kTotal = kMeters * kSlots;
  SeedMeters(portal, "M", kMeters);
  const std::string count = "SELECT COUNT(*) FROM meterreads WHERE portal = '" + portal + "'";

  int at_stop = 0;
  {
    Service svc;
    ASSERT_TRUE(svc.Start(db.params(), Options(portal))) << svc.Stderr();
    auto res = Import(svc, portal, Csv("M", kMeters, 0, kSlots));
    ASSERT_EQ(res.status, 202) << res.body;
    EXPECT_EQ(res.body, R"({"error":0,"data":{"parsed_reads":20000}})");
    for (auto until = std::chrono::steady_clock::now() + 120s;
         Count(count) <= 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    if (crash) {
      svc.Kill();
    } else {
      svc.Interrupt();
      EXPECT_EQ(svc.Wait(30000), 0) << svc.Stderr();
    }
    at_stop = Count(count);
    std::printf("stopped with %d of %d readings stored\n", at_stop, kTotal);
    std::fflush(stdout);
    ASSERT_GT(at_stop, 0);
    ASSERT_LT(at_stop, kTotal) << "the import ended before the stop";
    EXPECT_EQ(Count("SELECT COUNT(*) FROM readimports"), 1);
    if (!crash) {
      // The stop names what was stored and what is left.
      std::smatch m;
      const std::string err = svc.Stderr();
      ASSERT_TRUE(std::regex_search(
          err, m,
          std::regex(
              R"(meter read import stopped, the rest is kept for the next start[^\n]*"reads stored":(\d+),"reads left":(\d+))")))
          << err;
      EXPECT_EQ(std::stoi(m[1]), at_stop);
      EXPECT_EQ(std::stoi(m[2]), kTotal - at_stop);
    }
  }

  Service again;
  ASSERT_TRUE(again.Start(db.params(), Options(portal))) << again.Stderr();
  ASSERT_TRUE(Eventually("SELECT COUNT(*) FROM readimports", "0")) << again.Stderr();
  ExpectEveryReadingOnce(portal, kMeters, kSlots);
}

TEST(ReadImportResume, KillMidImportThenRestartStoresEveryReadingOnce) {
  StopMidImportThenRestart("e2e_rk", true);
}

TEST(ReadImportResume, InterruptMidImportLogsWhatRemainsAndRestartStoresTheRest) {
  StopMidImportThenRestart("e2e_ri", false);
}

TEST(ReadImportResume, TwoFilesOnOneMeterSetEqualOneAfterTheOther) {
  auto& db = TestDb::Get();
  constexpr int kMeters = 20, kSlots = 500;
  SeedPortal(db, "e2e_rs");
  SeedPortal(db, "e2e_rc");
  SeedMeters("e2e_rs", "S", kMeters);
  SeedMeters("e2e_rc", "C", kMeters);
  ServiceOptions o = Options("e2e_rs");
  o.extra_toml += Limits("e2e_rc");
  Service svc;
  ASSERT_TRUE(svc.Start(db.params(), o)) << svc.Stderr();

  // One after the other: the second file continues the first in time.
  ASSERT_EQ(Import(svc, "e2e_rs", Csv("S", kMeters, 0, kSlots)).status, 202);
  ASSERT_TRUE(Eventually("SELECT COUNT(*) FROM readimports", "0"));
  ASSERT_EQ(Import(svc, "e2e_rs", Csv("S", kMeters, kSlots, kSlots)).status, 202);
  ASSERT_TRUE(Eventually("SELECT COUNT(*) FROM readimports", "0"));

  // The same two files, the second sent while the first is being stored.
  ASSERT_EQ(Import(svc, "e2e_rc", Csv("C", kMeters, 0, kSlots)).status, 202);
  ASSERT_EQ(Import(svc, "e2e_rc", Csv("C", kMeters, kSlots, kSlots)).status, 202);
  ASSERT_TRUE(Eventually("SELECT COUNT(*) FROM readimports", "0"));

  const int rows = kMeters * 2 * kSlots;
  EXPECT_EQ(Count("SELECT SUM(usagediff) FROM meterreads WHERE portal = 'e2e_rs'"),
            kMeters * (2 * kSlots - 1) * 1000);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads WHERE portal = 'e2e_rc'"), rows);
  // Reading by reading, the same usage and status as one after the other.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM meterreads s JOIN meterreads c "
            "ON c.serialnumber = CONCAT('C', RIGHT(s.serialnumber, 2)) AND c.portal = 'e2e_rc' "
            "AND c.billingtimestamp = s.billingtimestamp AND c.usagediff = s.usagediff "
            "AND c.status = s.status WHERE s.portal = 'e2e_rs'"),
      rows);
}

// Two instances, each with a queue of its own, get consecutive files of the
// same meters at once, X (to the first) accepted before Y (to the second).
// X's store is held back: an open transaction of the test holds the key of
// one of its readings, so Y's job reaches its store first. Y waits for X,
// and the rows (usage and status, reading by reading) are those of the two
// files stored one after the other on one instance.
TEST(ReadImportResume, FilesOnOneMeterThroughTwoInstancesGoInTheOrderAccepted) {
  auto& db = TestDb::Get();
  constexpr int kMeters = 20, kSlots = 150;
  SeedPortal(db, "e2e_ra");  // one after the other
  SeedPortal(db, "e2e_rb");  // at once, through two instances
  SeedMeters("e2e_ra", "A", kMeters);
  SeedMeters("e2e_rb", "B", kMeters);
  auto options = [](const char* id) {
    ServiceOptions o = Options("e2e_ra");
    o.extra_toml = "instance_id = \"" + std::string(id) + "\"\n" + o.extra_toml + Limits("e2e_rb");
    return o;
  };
  Service one, two;
  ASSERT_TRUE(one.Start(db.params(), options("order-1"))) << one.Stderr();
  ASSERT_TRUE(two.Start(db.params(), options("order-2"))) << two.Stderr();
  const std::string kept = "SELECT COUNT(*) FROM readimports";

  ASSERT_EQ(Import(one, "e2e_ra", Csv("A", kMeters, 0, kSlots)).status, 202);
  ASSERT_TRUE(Eventually(kept, "0"));
  ASSERT_EQ(Import(one, "e2e_ra", Csv("A", kMeters, kSlots, kSlots)).status, 202);
  ASSERT_TRUE(Eventually(kept, "0"));

  auto hold = db.pool().Begin();
  ASSERT_TRUE(hold) << hold.error().message();
  ASSERT_TRUE(
      (*hold)->Exec("INSERT INTO meterreads (portal, serialnumber, billingtimestamp) "
                    "VALUES ('e2e_rb', 'B00', '2021-01-01 00:00:00')"));
  ASSERT_EQ(Import(one, "e2e_rb", Csv("B", kMeters, 0, kSlots)).status, 202);
  ASSERT_EQ(Import(two, "e2e_rb", Csv("B", kMeters, kSlots, kSlots)).status, 202);
  // Y has reached its store: it waits for X, or (were the order kept in one
  // process only) it has stored everything.
  const std::string waits = "meter read import waits for an earlier file on its meters";
  for (auto until = std::chrono::steady_clock::now() + 120s;
       two.Stderr().find(waits) == std::string::npos && Value(kept) != "1" &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE((*hold)->Rollback());
  ASSERT_TRUE(Eventually(kept, "0")) << one.Stderr() << two.Stderr();

  const int rows = kMeters * 2 * kSlots;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads WHERE portal = 'e2e_rb'"), rows);
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM meterreads a JOIN meterreads b "
            "ON b.serialnumber = CONCAT('B', RIGHT(a.serialnumber, 2)) AND b.portal = 'e2e_rb' "
            "AND b.billingtimestamp = a.billingtimestamp AND b.usagediff = a.usagediff "
            "AND b.status = a.status WHERE a.portal = 'e2e_ra'"),
      rows);
  EXPECT_NE(two.Stderr().find(waits), std::string::npos);
}

// Holds, in an open transaction of the test, the key of the reading of
// `serial` at 2021-01-01 00:00 (slot 0 of Csv): the job that stores that
// reading waits on it until the test lets it go.
std::unique_ptr<db::Tx> HoldReading(const std::string& portal, const std::string& serial) {
  auto hold = TestDb::Get().pool().Begin();
  EXPECT_TRUE(hold) << hold.error().message();
  if (!hold) return nullptr;
  EXPECT_TRUE(
      (*hold)->Exec("INSERT INTO meterreads (portal, serialnumber, billingtimestamp) VALUES (?, ?, "
                    "'2021-01-01 00:00:00')",
                    {portal, serial}));
  return std::move(*hold);
}

// A portal's user puts one reading of another portal's meter into a long
// file of its own meters: that reading is skipped, and the file is not
// ordered on that meter, so the other portal's own reading of it is stored
// while the long file is still at work (held on one of its own readings).
TEST(ReadImportResume, AnotherPortalsFileDoesNotHoldAPortalsOwnReadings) {
  auto& db = TestDb::Get();
  SeedPortal(db, "e2e_o1");
  SeedPortal(db, "e2e_o2");
  SeedUser(db, "e2e_o2", "olga", "pw", "olga-token");
  SeedMeters("e2e_o1", "OA", 1);
  SeedMeters("e2e_o2", "OB", 20);
  ServiceOptions o = Options("e2e_o1");
  o.extra_toml += Limits("e2e_o2");
  Service svc;
  ASSERT_TRUE(svc.Start(db.params(), o)) << svc.Stderr();

  auto hold = HoldReading("e2e_o2", "OB00");
  ASSERT_TRUE(hold);
  const std::string theirs =
      Csv("OB", 20, 0, 50) + "n,OA00,,2021-01-01T05:00:00+00:00,1,7,0,0,0,\n";
  auto res = Post(svc.port(), "/meters/reads/insert?portal=e2e_o2&source=rs&format=CSV", theirs,
                  {{"Authorization", "token olga:olga-token"}});
  ASSERT_EQ(res.status, 202) << res.body;
  res = Import(svc, "e2e_o1", Csv("OA", 1, 0, 1));
  ASSERT_EQ(res.status, 202) << res.body;
  const std::string own = "SELECT COUNT(*) FROM meterreads WHERE serialnumber = 'OA00'";
  const bool stored = Eventually(own, "1", 60s);
  const std::string at_work = Value("SELECT COUNT(*) FROM readimports WHERE login = 'olga'");
  ASSERT_TRUE((*hold).Rollback());
  EXPECT_TRUE(stored) << "the portal's own reading waited for the other portal's file";
  EXPECT_EQ(at_work, "1") << "the other portal's file was no longer at work";
  ASSERT_TRUE(Eventually("SELECT COUNT(*) FROM readimports", "0")) << svc.Stderr();
  EXPECT_EQ(Count(own), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads WHERE portal = 'e2e_o2'"), 20 * 50);
}

// Two hundred files on one meter wait behind a first file whose store is
// held: they hold no thread each (the service's threads stay within a few
// of what it had before they came), and once the first ends they are stored
// one after the other in the order they were accepted.
TEST(ReadImportResume, WaitingFilesHoldNoThreads) {
  auto& db = TestDb::Get();
  SeedPortal(db, "e2e_rw");
  SeedMeters("e2e_rw", "W", 1);
  Service svc;
  ASSERT_TRUE(svc.Start(db.params(), Options("e2e_rw"))) << svc.Stderr();
  auto threads = [&svc] {
    const std::string dir = "/proc/" + std::to_string(svc.pid()) + "/task";
    return std::distance(std::filesystem::directory_iterator(dir),
                         std::filesystem::directory_iterator());
  };

  auto hold = HoldReading("e2e_rw", "W00");
  ASSERT_TRUE(hold);
  ASSERT_EQ(Import(svc, "e2e_rw", Csv("W", 1, 0, 1)).status, 202);
  constexpr int kWaiting = 200;
  const auto before = threads();
  for (int k = 1; k <= kWaiting; ++k) {
    auto res = Import(svc, "e2e_rw", Csv("W", 1, k, 1));
    ASSERT_EQ(res.status, 202) << k << ": " << res.body;
  }
  const auto after = threads();
  const std::string kept = Value("SELECT COUNT(*) FROM readimports");
  ASSERT_TRUE((*hold).Rollback());
  std::printf("threads: %ld before %d waiting files, %ld with them\n", static_cast<long>(before),
              kWaiting, static_cast<long>(after));
  std::fflush(stdout);
  EXPECT_EQ(kept, std::to_string(kWaiting + 1));
  EXPECT_LE(after, before + 16) << "waiting files hold threads";
  ASSERT_TRUE(Eventually("SELECT COUNT(*) FROM readimports", "0")) << svc.Stderr();
  // In order: each reading measured against the one before it.
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', COUNT(*), SUM(usagediff = 1000), SUM(status <> '')) "
                  "FROM meterreads WHERE portal = 'e2e_rw'"),
            std::to_string(kWaiting + 1) + "|" + std::to_string(kWaiting) + "|0");
}

// A party that has as many files kept and not yet stored as its bound is
// refused its next file (429 naming its backlog, with Retry-After), nothing
// kept; another portal's file is accepted and stored meanwhile; once the
// backlog is stored the party's files are accepted again.
TEST(ReadImportResume, APartyPastItsBacklogIsAskedToWait) {
  auto& db = TestDb::Get();
  SeedPortal(db, "e2e_bl1");
  SeedPortal(db, "e2e_bl2");
  SeedMeters("e2e_bl1", "BL", 1);
  SeedMeters("e2e_bl2", "BM", 1);
  ServiceOptions o = Options("e2e_bl1");
  o.extra_toml = "read_backlog_files = 3\n" + o.extra_toml + Limits("e2e_bl2");
  Service svc;
  ASSERT_TRUE(svc.Start(db.params(), o)) << svc.Stderr();

  auto hold = HoldReading("e2e_bl1", "BL00");
  ASSERT_TRUE(hold);
  for (int k = 0; k < 3; ++k) {
    auto res = Import(svc, "e2e_bl1", Csv("BL", 1, k, 1));
    ASSERT_EQ(res.status, 202) << k << ": " << res.body;
  }
  auto refused = Import(svc, "e2e_bl1", Csv("BL", 1, 3, 1));
  // A client that sends again at once is refused again; the refusals of a
  // moment are logged once, not a line each.
  constexpr int kResent = 5;
  int refused_again = 0;
  for (int n = 0; n < kResent; ++n) {
    if (Import(svc, "e2e_bl1", Csv("BL", 1, 3, 1)).status == 429) ++refused_again;
  }
  const std::string kept = Value("SELECT COUNT(*) FROM readimports WHERE party = 'portal e2e_bl1'");
  auto other = Import(svc, "e2e_bl2", Csv("BM", 1, 0, 1));
  const bool other_stored =
      Eventually("SELECT COUNT(*) FROM meterreads WHERE portal = 'e2e_bl2'", "1", 60s);
  ASSERT_TRUE((*hold).Rollback());
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_NE(refused.body.find("portal e2e_bl1 has 3 files"), std::string::npos) << refused.body;
  EXPECT_FALSE(refused.Header("Retry-After").empty());
  EXPECT_EQ(kept, "3") << "the refused file was kept";
  EXPECT_EQ(refused_again, kResent);
  const std::string log = svc.Stderr();
  size_t lines = 0;
  for (size_t at = log.find("its party's backlog is full"); at != std::string::npos;
       at = log.find("its party's backlog is full", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LT(lines, static_cast<size_t>(kResent)) << "a refusal logged a line each";
  EXPECT_EQ(other.status, 202) << other.body;
  EXPECT_TRUE(other_stored) << "another portal's file waited for the full backlog";
  ASSERT_TRUE(Eventually("SELECT COUNT(*) FROM readimports", "0")) << svc.Stderr();
  // Sent again as a client does after Retry-After (a refusal is kept for a
  // moment without a count).
  HttpResult again;
  for (int n = 0; n < 50; ++n) {
    again = Import(svc, "e2e_bl1", Csv("BL", 1, 3, 1));
    if (again.status != 429) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(again.status, 202) << again.body;
  ASSERT_TRUE(Eventually("SELECT COUNT(*) FROM readimports", "0")) << svc.Stderr();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads WHERE portal = 'e2e_bl1'"), 4);
}

// The database fails the job of an accepted file while the service runs:
// its table gone (an operator's mistake, mended), the server out of reach
// for a while (a restart), or answering but read-only (a failover onto a
// replica). The job stops where it is, keeping the rest, and the same
// service goes on once the database takes its writes: every reading stored
// once, every state word applied, without a restart. The file is planned
// and logged once ("processing meter reads"), and "taken up again" is
// logged only once a write of it has succeeded.
TEST(ReadImportResume, TheRunningServiceGoesOnOnceTheDatabaseAnswers) {
  auto& db = TestDb::Get();
  DbProxy proxy(db.params().host);
  ASSERT_TRUE(proxy.Start());
  db::ConnParams via = proxy.Route(db.params());
  constexpr int kMeters = 10, kSlots = 300;
  struct Case {
    const char* name;
    const char* portal;
    const char* prefix;  // of its meters
    std::function<void()> before, during, after;
  };
  const Case cases[] = {
      {"table missing",
       "e2e_rt",
       "T",
       [&] { db.MustExec("RENAME TABLE meterreads TO meterreads_away"); },
       {},
       [&] { db.MustExec("RENAME TABLE meterreads_away TO meterreads"); }},
      {"out of reach",
       "e2e_ro",
       "U",
       {},
       [&] { proxy.SetMode(DbProxy::Mode::kRefuse); },
       [&] { proxy.SetMode(DbProxy::Mode::kPass); }},
      {"read-only",
       "e2e_rr",
       "V",
       {},
       [&] { proxy.SetMode(DbProxy::Mode::kReadOnly); },
       [&] { proxy.SetMode(DbProxy::Mode::kPass); }},
  };
  ServiceOptions o;
  o.extra_toml = "lease_seconds = 10\n";
  for (const Case& c : cases) {
    SeedPortal(db, c.portal);
    SeedMeters(c.portal, c.prefix, kMeters);
    o.extra_toml += Limits(c.portal);
  }
  Service svc;
  ASSERT_TRUE(svc.Start(via, o)) << svc.Stderr();
  size_t seen = 0;  // of the log
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string count =
        "SELECT COUNT(*) FROM meterreads WHERE portal = '" + std::string(c.portal) + "'";
    if (c.before) c.before();
    ASSERT_EQ(Import(svc, c.portal, Csv(c.prefix, kMeters, 0, kSlots)).status, 202);
    if (c.during) {
      for (auto until = std::chrono::steady_clock::now() + 120s;
           Count(count) <= 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
      }
      c.during();
      ASSERT_EQ(Count("SELECT COUNT(*) FROM readimports"), 1) << "the import ended before";
    }
    // The job says why it stopped and what it keeps.
    const std::regex stopped(
        R"(meter read import stopped by the database, the rest is kept until it answers[^\n]*"reads left":\d+,"states left":[1-9])");
    for (auto until = std::chrono::steady_clock::now() + 120s;
         !std::regex_search(svc.Stderr().substr(seen), stopped) &&
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(std::regex_search(svc.Stderr().substr(seen), stopped)) << svc.Stderr();
    std::this_thread::sleep_for(1500ms);  // the database stays away a while
    const std::string again = "meter read import taken up again";
    EXPECT_EQ(svc.Stderr().find(again, seen), std::string::npos) << "before any write";
    c.after();
    ASSERT_TRUE(Eventually("SELECT COUNT(*) FROM readimports", "0")) << svc.Stderr();
    ExpectEveryReadingOnce(c.portal, kMeters, kSlots);
    const std::string log = svc.Stderr().substr(seen);
    EXPECT_NE(log.find(again), std::string::npos);
    const std::regex processing("processing meter reads");
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), processing),
                            std::sregex_iterator()),
              1)
        << log;
    seen = svc.Stderr().size();
  }
}

// A file kept whose answer was lost (the commit reached the database, its
// answer did not: the caller hears that the outcome is unknown) has no job
// any more; the running service takes it up and stores it.
TEST(ReadImportResume, AFileKeptWithoutAnAnswerIsTakenUpWhileTheServiceRuns) {
  auto& db = TestDb::Get();
  DbProxy proxy(db.params().host);
  ASSERT_TRUE(proxy.Start());
  db::ConnParams via = proxy.Route(db.params());
  SeedPortal(db, "e2e_rl");
  SeedMeters("e2e_rl", "L", 4);
  Service svc;
  ASSERT_TRUE(svc.Start(via, Options("e2e_rl"))) << svc.Stderr();
  proxy.CommitsOf("INSERT INTO readimports");
  proxy.SetMode(DbProxy::Mode::kDropAtCommit);
  auto res = Import(svc, "e2e_rl", Csv("L", 4, 0, 300));
  proxy.SetMode(DbProxy::Mode::kPass);
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_NE(res.body.find("the outcome of this request is unknown"), std::string::npos) << res.body;
  ASSERT_TRUE(Eventually("SELECT COUNT(*) FROM readimports", "0")) << svc.Stderr();
  ExpectEveryReadingOnce("e2e_rl", 4, 300);
}

// A file that cannot be kept is answered 500, and no job stores a reading
// of it or creates a meter.
TEST(ReadImportResume, FileThatCannotBeKeptLeavesNothing) {
  auto& db = TestDb::Get();
  SeedPortal(db, "e2e_rn");
  SeedMeters("e2e_rn", "N", 2);
  Service svc;
  ASSERT_TRUE(svc.Start(db.params(), Options("e2e_rn"))) << svc.Stderr();
  // Two known meters and two the registry lacks (the job would create them).
  const std::string csv = Csv("N", 4, 0, 300);
  db.MustExec("ALTER TABLE readimportparts ADD CONSTRAINT keep_none CHECK (part < 0)");
  auto res = Import(svc, "e2e_rn", csv);
  EXPECT_EQ(res.status, 500) << res.body;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads WHERE portal = 'e2e_rn'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM meters WHERE portal = 'e2e_rn'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM readimports"), 0);

  db.MustExec("ALTER TABLE readimportparts DROP CONSTRAINT keep_none");
  ASSERT_EQ(Import(svc, "e2e_rn", csv).status, 202);
  ASSERT_TRUE(Eventually("SELECT COUNT(*) FROM readimports", "0")) << svc.Stderr();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads WHERE portal = 'e2e_rn'"), 4 * 300);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM meters WHERE portal = 'e2e_rn'"), 4);
}

// Kept rows damaged outside the service: a part with a bit of no field, and
// parts whose readings do not add up to the file's total, are set aside
// (logged, left as they are); a part of no readings holds nothing, and the
// file around it resumes.
TEST(ReadImportResume, DamagedKeptFilesAreSetAsideTheOthersResume) {
  auto& db = TestDb::Get();
  // Three readings of zero time (stored: none; the file still ends).
  const std::string three = "UNHEX('0201000000')";
  db.MustExec(
      "INSERT INTO readimports (id, rqid, login, total_reads) VALUES (1, 'r1', 'system', 1), "
      "(2, 'r2', 'system', 3), (3, 'r3', 'system', 4)");
  db.MustExec(
      "INSERT INTO readimportparts (import_id, part, data) VALUES "
      "(1, 0, UNHEX('02FFFFFFFF01')), (2, 0, UNHEX('02')), (2, 1, " +
      three + "), (3, 0, " + three + ")");
  Service svc;
  ASSERT_TRUE(svc.Start(db.params())) << svc.Stderr();
  ASSERT_TRUE(Eventually("SELECT GROUP_CONCAT(id ORDER BY id) FROM readimports", "1,3", 60s))
      << svc.Stderr();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM readimportparts WHERE import_id IN (1, 3)"), 2);
  // File 3 is set aside by its own job, which may start after file 2 ended
  // (its row was held by another step when the first pass came to it: a
  // later pass takes it up), so its line may come after the rows say so.
  const auto set_aside = [&](const char* id) {
    return std::regex_search(
        svc.Stderr(),
        std::regex(std::string(R"(failed resuming meter read import[^\n]*"import":)") + id +
                   R"([^\n]*malformed kept meter reads)"));
  };
  for (int i = 0; i < 600 && !(set_aside("1") && set_aside("3")); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  for (const char* id : {"1", "3"}) EXPECT_TRUE(set_aside(id)) << id << ": " << svc.Stderr();
  EXPECT_EQ(Get(svc.port(), "/health-check").status, 200);
}

}  // namespace
