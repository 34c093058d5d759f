// Requests that wait on the database do not stop the rest of the service,
// and a graceful stop ends background work cleanly: an import keeps whole
// batches, a pending delayed credit is never sent.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/connector_standin.h"
#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Header = std::pair<std::string, std::string>;

constexpr const char* kMLPP = "MultiSpeak_MLPP";

Header System() { return {"Authorization", "token system:" + ServiceOptions().system_user_token}; }

std::string Value(const std::string& sql) {
  auto row = TestDb::Get().pool().QueryRow(sql);
  if (!row) return "<" + row.error().message() + ">";
  std::string v;
  if (!row->Scan(db::OrZero(v))) return "<scan>";
  return v;
}

// Waits (bounded, generously) for a request started in the background.
HttpResult Await(std::future<HttpResult>& f, std::chrono::seconds bound = 60s) {
  if (f.wait_for(bound) != std::future_status::ready) {
    HttpResult r;
    r.error = "no answer";
    return r;
  }
  return f.get();
}

TEST(Concurrency, RequestsWaitingOnARowLockHoldUpNothingElse) {
  auto& db = TestDb::Get();
  SeedPortal(db, "e2e_cc");
  SeedUser(db, "e2e_cc", "held", "pw", "held-token", {"config"});
  db.MustExec(
      "INSERT INTO meters (portal, account, locid, id, serialnumber, com) VALUES "
      "('e2e_cc', 'A1', 'L1', 'CCM1', 'CCM1', 'none')");
  // The updates must all be waiting on the lock before it is released,
  // however slowly they arrive: each waits on it for longer than the test
  // may take to gather them and to ask the rest of the service (at the
  // service's own lock wait a slow machine ran the first ones out of their
  // runs, answered 503, before the last had arrived).
  constexpr auto kGather = 120s;
  ServiceOptions o;
  o.env = {"VANTU_LOCK_WAIT_S=250"};
  Service svc;
  ASSERT_TRUE(svc.Start(db.params(), o)) << svc.Stderr();

  // Another session holds the row that every update below writes (the
  // user's own profile).
  auto tx = db.pool().Begin();
  ASSERT_TRUE(tx) << tx.error().message();
  auto locked = (*tx)->Query(
      "SELECT login FROM systemusers WHERE portal = 'e2e_cc' AND login = 'held' FOR UPDATE");
  ASSERT_TRUE(locked) << locked.error().message();

  constexpr int kWaiting = 200;
  std::vector<std::future<HttpResult>> updates;
  for (int i = 0; i < kWaiting; ++i) {
    updates.push_back(std::async(std::launch::async, [&svc, i] {
      // Its own role and active flag as stored: only the name changes.
      return Post(svc.port(), "/systemuser/update",
                  R"({"portal":"e2e_cc","login":"held","system_role":"SysAdmin","active":true,)"
                  R"("name":"Name )" +
                      std::to_string(i) + R"("})",
                  {{"Authorization", "token held:held-token"}});
    }));
  }
  // All of them wait on the lock at once, inside the database.
  const std::string waiting = "SELECT COUNT(*) FROM information_schema.processlist WHERE db = '" +
                              db.name() + "' AND info LIKE 'UPDATE systemusers%'";
  bool all_waiting = false;
  const auto gather_until = std::chrono::steady_clock::now() + kGather;
  while (!all_waiting && std::chrono::steady_clock::now() < gather_until) {
    all_waiting = Value(waiting) == std::to_string(kWaiting);
    if (!all_waiting) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(all_waiting) << Value(waiting) << " of " << kWaiting
                           << " updates wait on the lock after " << kGather.count() << " s";

  // Meanwhile the rest of the service answers.
  auto health = std::async(std::launch::async, [&svc] { return Get(svc.port(), "/health-check"); });
  auto bad_token = std::async(std::launch::async, [&svc] {
    return Get(svc.port(), "/auth-test", {{"Authorization", "token held:not-the-token"}});
  });
  auto meter = std::async(std::launch::async, [&svc] {
    return Get(svc.port(), "/meters/get-meter?serialnumber=CCM1", {System()});
  });
  auto h = Await(health);
  auto b = Await(bad_token);
  auto m = Await(meter);
  EXPECT_EQ(h.status, 200) << h.error;
  EXPECT_EQ(b.status, 401) << b.error;
  EXPECT_EQ(m.status, 200) << m.error;
  EXPECT_NE(m.body.find(R"("serial_number":"CCM1")"), std::string::npos) << m.body;

  // Released: every waiting update is answered.
  ASSERT_TRUE((*tx)->Commit());
  int answered = 0;
  std::string other;
  for (auto& f : updates) {
    auto r = Await(f);
    if (r.status == 200 && r.body == R"({"error":0})") {
      ++answered;
    } else if (other.empty()) {
      other = std::to_string(r.status) + " " + r.body + r.error;
    }
  }
  EXPECT_EQ(answered, kWaiting) << other;
  EXPECT_EQ(
      Value("SELECT LEFT(name, 5) FROM systemusers WHERE portal = 'e2e_cc' AND login = 'held'"),
      "Name ");
}

// A meter-read CSV of `meters` meters with `per_meter` quarter-hour readings each.
std::string ReadsCsv(int meters, int per_meter) {
  std::string csv =
      "metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,"
      "sumforwardreactive,sumreversereactive,meterstate\n";
  csv.reserve(static_cast<size_t>(meters * per_meter) * 90);
  for (int k = 0; k < per_meter; ++k) {
    const int minutes = k * 15;
    char when[64];
    std::snprintf(when, sizeof when, "2021-%02d-%02dT%02d:%02d:00+00:00",
                  1 + minutes / (60 * 24 * 28), 1 + (minutes / (60 * 24)) % 28, (minutes / 60) % 24,
                  minutes % 60);
    for (int m = 0; m < meters; ++m) {
      char line[160];
      std::snprintf(line, sizeof line, "gs,GSM%03d,,%s,1,%d.25,0,0,0,connected\n", m, when,
                    100 + k);
      csv += line;
    }
  }
  return csv;
}

TEST(Concurrency, GracefulStopKeepsWholeImportBatchesAndDropsPendingCredit) {
  auto& db = TestDb::Get();
  SeedPortal(db, "e2e_gs");
  constexpr int kMeters = 100, kPerMeter = 600, kBatch = 1000;  // the importer's batch size
  std::string meters =
      "INSERT INTO meters (portal, account, locid, id, serialnumber, com, meterstate) VALUES ";
  for (int m = 0; m < kMeters; ++m) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "GSM%03d", m);
    meters += std::string(m ? "," : "") + "('e2e_gs', 'unassigned', 'unassigned', '" + serial +
              "', '" + serial + "', 'none', 'CONNECTED')";
  }
  db.MustExec(meters);
  db.MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('e2e_gs', 'GC1', 'Gus');"
      "INSERT INTO locations (portal, locid, serialnumber, account) VALUES "
      "('e2e_gs', 'GL1', 'GSE1', 'unassigned');"
      "INSERT INTO meters (portal, serialnumber, locid, account, com, id) VALUES "
      "('e2e_gs', 'GSE1', 'GL1', 'unassigned', 'MultiSpeak_MLPP', 'GD1')");
  ConnectorStandin connector;
  ASSERT_TRUE(connector.Start({kMLPP})) << connector.error();
  ServiceOptions o;
  // The credit waits 6000 "minutes" of 100 ms: ten minutes, far beyond the
  // stop however slowly the file is sent.
  o.extra_toml = "[ami_config.e2e_gs]\nmlpp_setcredit_delay = 6000\n";
  o.env = {"TMPDIR=" + connector.TmpDir(), "VANTU_SETCREDIT_DELAY_UNIT_MS=100"};
  Service svc;
  ASSERT_TRUE(svc.Start(db.params(), o)) << svc.Stderr();

  // An enrolment: ENROLLPPM now, SETCREDIT pending on the timer.
  auto moved =
      Post(svc.port(), "/location/move-customer",
           R"({"portal":"e2e_gs","account":"GC1","loc_id":"GL1","action":"movein"})", {System()});
  ASSERT_EQ(moved.status, 200) << moved.body;
  ASSERT_EQ(connector.WaitForLines(kMLPP, 1).size(), 1u);

  // A large import, and the interrupt right after its 202.
  auto imported = Post(svc.port(), "/meters/reads/insert?portal=e2e_gs&source=gs&format=CSV",
                       ReadsCsv(kMeters, kPerMeter), {System()});
  ASSERT_EQ(imported.status, 202) << imported.body;
  svc.Interrupt();
  EXPECT_EQ(svc.Wait(), 0) << svc.Stderr();
  EXPECT_NE(svc.Stderr().find("Server gracefully stopped"), std::string::npos) << svc.Stderr();

  // Stored rows end at a whole batch (or the whole file).
  const int stored = std::stoi(Value("SELECT COUNT(*) FROM meterreads WHERE portal = 'e2e_gs'"));
  std::printf("import stopped after %d of %d readings\n", stored, kMeters * kPerMeter);
  EXPECT_TRUE(stored % kBatch == 0 || stored == kMeters * kPerMeter) << stored;

  // The pending credit was never sent: no pipe line, no mq row.
  auto lines = connector.Lines(kMLPP);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("command":"ENROLLPPM")"), std::string::npos) << lines[0];
  EXPECT_EQ(Value("SELECT GROUP_CONCAT(command ORDER BY uniq) FROM mq WHERE id = 'GSE1'"),
            "ENROLLPPM");
}

}  // namespace
