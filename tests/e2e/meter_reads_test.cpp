// "/meters/reads/insert" and "/meters/reads/get" over HTTP against the
// running service: CSV and JSON imports with their background task, the
// refusals, and the date rules of the read query.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;

using Header = std::pair<std::string, std::string>;

constexpr const char* kHeader =
    "metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,"
    "sumforwardreactive,sumreversereactive,meterstate\n";

std::string Value(const std::string& sql) {
  auto row = TestDb::Get().pool().QueryRow(sql);
  if (!row) return "<" + row.error().message() + ">";
  std::string v;
  if (!row->Scan(db::OrZero(v))) return "<scan>";
  return v;
}

// Waits (bounded) until the query gives the value; the import runs in the background.
bool Eventually(const std::string& sql, const std::string& want, int tries = 400) {
  for (int i = 0; i < tries; ++i) {
    if (Value(sql) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The "datetime" values of a read-query answer, sorted.
std::vector<std::string> Times(const std::string& body) {
  std::vector<std::string> out;
  const std::string key = "\"datetime\":\"";
  for (size_t pos = body.find(key); pos != std::string::npos; pos = body.find(key, pos + 1)) {
    const size_t start = pos + key.size();
    out.push_back(body.substr(start, body.find('"', start) - start));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class MeterReadsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, "e2e_r");
    SeedPortal(db, "e2e_r2");
    SeedUser(db, "e2e_r2", "rita", "pw", "rita-token");
    db.MustExec(
        "INSERT INTO com (com, smart, managed) VALUES ('E2EReadCom', 1, 1);"
        "INSERT INTO read_source (com_id, source, pull_reads) "
        "SELECT uniq, 'collector-e2e_src-1', 1 FROM com WHERE com = 'E2EReadCom';"
        "INSERT INTO meters (portal, account, locid, id, serialnumber, meterstate) VALUES "
        "('e2e_r', 'A1', 'L1', 'RK1', 'RK1', 'CONNECTED'),"
        "('e2e_r', 'A2', 'L2', 'RK2', 'RK2', 'CONNECTING'),"
        "('e2e_r', 'A3', 'L3', 'RJ2', 'RJ2', 'CONNECTED'),"
        "('e2e_r', 'A1', 'L1', 'Q1', 'Q1', 'CONNECTED'),"
        "('e2e_r', 'A4', 'L4', 'RCASE', 'RCASE', 'CONNECTED')");
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params(), opts_)) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static Header System() { return {"Authorization", "token system:" + opts_.system_user_token}; }
  static Header Rita() { return {"Authorization", "token rita:rita-token"}; }

  static Service* svc_;
  static ServiceOptions opts_;
};
Service* MeterReadsE2E::svc_ = nullptr;
ServiceOptions MeterReadsE2E::opts_;

TEST_F(MeterReadsE2E, CsvImportStoresReadsCreatesMetersAndTakesStates) {
  const std::string body = std::string(kHeader) +
                           "K1 name,RK1,,2021-05-01T10:00:00+02:00,,1.5,0,0.25,0,disconnected\n"
                           "\n"
                           "K1 name,RK1,DEV,2021-05-01T10:15:00+02:00,2,2.25,0,0,0,disconnected\n"
                           "North,RNEW1,,2021-05-01T8:00:00+00:00,x,3,0,0,0,connected\n";
  auto res = Post(svc_->port(), "/meters/reads/insert?portal=e2e_r&source=e2e_src&format=csv", body,
                  {System()});
  EXPECT_EQ(res.status, 202);
  EXPECT_EQ(res.body, R"({"error":0,"data":{"parsed_reads":3}})");
  // The last reading's state note ends the task.
  ASSERT_TRUE(Eventually("SELECT COUNT(*) FROM life WHERE serialnumber = 'RNEW1'", "1"));

  // Stored in Wh under the meter's links; e2e_r has no read limits, so any
  // usage above 0 is SUSPECT.
  EXPECT_EQ(Value("SELECT GROUP_CONCAT(CONCAT_WS('|', portal, account, locid, deviceid, source, "
                  "billingtimestamp, multiplier, sumforwardactive, sumforwardreactive, usagediff, "
                  "toubucket1wh, status) ORDER BY billingtimestamp SEPARATOR ';') FROM meterreads "
                  "WHERE serialnumber = 'RK1'"),
            "e2e_r|A1|L1|RK1|e2e_src|2021-05-01 08:00:00|1|1500|250|0|1500|;"
            "e2e_r|A1|L1|DEV|e2e_src|2021-05-01 08:15:00|2|2250|0|750|2250|SUSPECT");
  // A new meter: links "unassigned", name from the file, type from the source.
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', portal, account, locid, id, name, com, meterstate) FROM "
                  "meters WHERE serialnumber = 'RNEW1'"),
            "e2e_r|unassigned|unassigned|RNEW1|North|E2EReadCom|CONNECTED");
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', portal, account, locid, multiplier, sumforwardactive) "
                  "FROM meterreads WHERE serialnumber = 'RNEW1'"),
            "e2e_r|unassigned|unassigned|1|3000");
  EXPECT_EQ(Value("SELECT meterstate FROM meters WHERE serialnumber = 'RK1'"), "DISCONNECTED");
  // One note per change: the second reading found the state already taken.
  EXPECT_EQ(Value("SELECT GROUP_CONCAT(CONCAT_WS('|', portal, login, account, locid, lifeevent, "
                  "description)) FROM life WHERE serialnumber = 'RK1'"),
            "e2e_r|system|A1|L1|update|Updating meter state for RK1 from CONNECTED to "
            "DISCONNECTED to match read");
  EXPECT_EQ(Value("SELECT description FROM life WHERE serialnumber = 'RNEW1'"),
            "Updating meter state for RNEW1 from UNKNOWN to CONNECTED to match read");
}

TEST_F(MeterReadsE2E, JsonImportTakesPortalsFromMetersAndReadings) {
  const std::string body =
      R"([{"serialnumber":"RJ1","datetime":"2021-05-02T00:00:00Z","sumforwardactive":0.5678,)"
      R"("meterstate":"connected","portal":"e2e_r","metername":"Jay"},)"
      R"({"serialnumber":"RK2","datetime":"2021-05-02T00:00:00Z","sumforwardactive":1,)"
      R"("multiplier":0,"meterstate":"connected"},)"
      R"({"SerialNumber":"RNOPORTAL","datetime":"2021-05-02T00:00:00Z","sumforwardactive":1},)"
      R"({"serialnumber":"rcase","datetime":"2021-05-02T00:00:00Z","sumforwardactive":2},)"
      R"({"serialnumber":"RJ2","sumforwardactive":5,"meterstate":"disconnected"}])";
  auto res = Post(svc_->port(), "/meters/reads/insert?source=no-such-source&format=Json&watts=1",
                  body, {System()});
  EXPECT_EQ(res.status, 202);
  EXPECT_EQ(res.body, R"({"error":0,"data":{"parsed_reads":5}})");
  ASSERT_TRUE(Eventually("SELECT COUNT(*) FROM life WHERE serialnumber = 'RJ2'", "1"));

  // A reading for "rcase" joins the history of meter "RCASE", under either spelling.
  for (const char* serial : {"RCASE", "rcase"}) {
    auto got =
        Get(svc_->port(), std::string("/meters/reads/get?serialnumber=") + serial, {System()});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(Times(got.body), std::vector<std::string>{"2021-05-02T00:00:00Z"}) << got.body;
    EXPECT_NE(got.body.find(R"("account":"A4","locid":"L4","serialnumber":"RCASE")"),
              std::string::npos)
        << got.body;
  }

  // The reading's own portal makes the meter; no read source matches: "none".
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', portal, account, name, com, meterstate) FROM meters "
                  "WHERE serialnumber = 'RJ1'"),
            "e2e_r|unassigned|Jay|none|CONNECTED");
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', portal, source, multiplier, sumforwardactive) FROM "
                  "meterreads WHERE serialnumber = 'RJ1'"),
            "e2e_r|no-such-source|1|0.5678");
  // A known meter's reading is stored under its portal; a command under way keeps its state.
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', portal, account, locid, multiplier, sumforwardactive) "
                  "FROM meterreads WHERE serialnumber = 'RK2'"),
            "e2e_r|A2|L2|1|1");
  EXPECT_EQ(Value("SELECT meterstate FROM meters WHERE serialnumber = 'RK2'"), "CONNECTING");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM life WHERE serialnumber = 'RK2'"), "0");
  // Unknown meter and no portal: nothing stored, nothing made.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM meters WHERE serialnumber = 'RNOPORTAL'"), "0");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM meterreads WHERE serialnumber = 'RNOPORTAL'"), "0");
  // No datetime: not stored, but its state word applies.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM meterreads WHERE serialnumber = 'RJ2'"), "0");
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', meterstate, (SELECT description FROM life WHERE "
                  "serialnumber = 'RJ2')) FROM meters WHERE serialnumber = 'RJ2'"),
            "DISCONNECTED|Updating meter state for RJ2 from CONNECTED to DISCONNECTED to match "
            "read");
}

TEST_F(MeterReadsE2E, ImportRefusals) {
  const std::string bad_csv =
      "failed parsing CSV meter reads file, possible incorrectly "
      "formatted JSON or CSV";
  const std::string bad_json =
      "failed parsing JSON meter reads file, possible incorrectly "
      "formatted JSON or CSV";
  const std::string row = "m,REFUSED,,2021-05-01T10:00:00+00:00,1,1,0,0,0,connected\n";
  auto err = [](int code, const std::string& msg) {
    return "{\"error\":" + std::to_string(code) + ",\"error_message\":\"" + msg + "\"}";
  };
  // A JSON file of more readings than one kept part, with a reading late in
  // it that does not decode, or a syntax fault after it.
  auto many = [](const std::string& bad) {
    std::string body = "[";
    for (int i = 0; i < 1500; ++i) {
      body += (i == 1400 ? bad
                         : std::string(R"({"serialnumber":"REFUSED","datetime":)"
                                       R"("2021-05-01T10:15:00Z","sumforwardactive":1})")) +
              ",";
    }
    return body + R"({"serialnumber":"REFUSED"}])";
  };
  struct Case {
    std::string query;
    std::string body;
    Header auth;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"portal=e2e_r&source=s&format=JSON", many(R"({"multiplier":"2"})"), System(), 400,
       err(300, bad_json)},
      {"portal=e2e_r&source=s&format=JSON", many(R"({"multiplier":2]})"), System(), 400,
       err(300, bad_json)},
      {"portal=nowhere&source=s&format=CSV", kHeader + row, System(), 400,
       err(201, "invalid portal given")},
      {"portal=e2e_r&format=CSV", kHeader + row, System(), 400,
       err(201, "missing source of meter reads")},
      {"source=s", kHeader + row, System(), 400,
       err(201, "no format or invalid format given. Valid formatns include: CSV and JSON")},
      {"source=s&format=XML", kHeader + row, System(), 400,
       err(201, "no format or invalid format given. Valid formatns include: CSV and JSON")},
      {"source=s&format=csv", "metername,serial" + std::string(kHeader).substr(22) + row, System(),
       400, err(300, bad_csv)},
      {"source=s&format=CSV", kHeader + row.substr(0, row.size() - 1) + ",extra\n", System(), 400,
       err(300, bad_csv)},
      {"source=s&format=CSV",
       kHeader + std::string("m,REFUSED,,2021-05-01T10:00:00+00:00,1,x,0,0,0,\n"), System(), 400,
       err(300, bad_csv)},
      {"source=s&format=CSV", kHeader + std::string("m,RE\"FUSED,,,1,1,0,0,0,\n"), System(), 400,
       err(300, bad_csv)},
      {"source=s&format=CSV", "", System(), 400, err(300, bad_csv)},
      {"source=s&format=json", R"([{"serialnumber":1}])", System(), 400, err(300, bad_json)},
      {"source=s&format=JSON", R"([{"serialnumber":"REFUSED","datetime":"yesterday"}])", System(),
       400, err(300, bad_json)},
      {"source=s&format=JSON", R"([{"serialnumber":"REFUSED")", System(), 400, err(300, bad_json)},
      // Times that cannot be stored, and offsets beyond 23:59, are no times.
      {"source=s&format=JSON",
       R"([{"serialnumber":"REFUSED","datetime":"2621-08-16T08:04:00-07:00"}])", System(), 400,
       err(300, bad_json)},
      {"source=s&format=JSON",
       R"([{"serialnumber":"REFUSED","datetime":"0001-01-01T00:00:00+24:00"}])", System(), 400,
       err(300, bad_json)},
      // In a CSV file such a time gives the reading the import's time.
      {"portal=e2e_r&source=s&format=CSV",
       kHeader + std::string("m,RTIME1,,2621-08-16T8:04:00-07:00,1,1,0,0,0,\n"
                             "m,RTIME2,,0001-01-01T00:00:00+24:00,1,1,0,0,0,\n"),
       System(), 202, R"({"error":0,"data":{"parsed_reads":2}})"},
      {"source=s&format=JSON", "", System(), 400, err(300, bad_json)},
      // A caller acts on its own portal only, named by the query or by a reading.
      {"portal=e2e_r&source=s&format=CSV", kHeader + row, Rita(), 401,
       err(101, "user rita not authorized to use this method")},
      {"source=s&format=JSON", R"([{"serialnumber":"REFUSED","portal":"e2e_r"}])", Rita(), 401,
       err(101, "user rita not authorized to use this method")},
      // A file of only the header is accepted with nothing in it.
      {"source=s&format=CSV", kHeader, System(), 202, R"({"error":0,"data":{"parsed_reads":0}})"},
  };
  for (const auto& c : cases) {
    auto res = Post(svc_->port(), "/meters/reads/insert?" + c.query, c.body, {c.auth});
    EXPECT_EQ(res.status, c.status) << c.query << " " << c.body;
    EXPECT_EQ(res.body, c.want) << c.query << " " << c.body;
  }
  auto get = Get(svc_->port(), "/meters/reads/insert?source=s&format=CSV", {System()});
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Method GET is not allowed for this endpoint\n");
  // Over the server's body limit: refused before the body is read.
  auto raw =
      SendRaw(svc_->port(),
              "POST /meters/reads/insert?source=s&format=CSV HTTP/1.1\r\nHost: t\r\n"
              "Authorization: token system:" +
                  opts_.system_user_token + "\r\nContent-Length: 67108865\r\n\r\n" + kHeader);
  EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 413") << raw;
  EXPECT_EQ(Value("SELECT COUNT(*) FROM meterreads WHERE serialnumber = 'REFUSED'"), "0");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM meters WHERE serialnumber = 'REFUSED'"), "0");
  EXPECT_TRUE(
      Eventually("SELECT COUNT(*) FROM meterreads WHERE serialnumber IN ('RTIME1', "
                 "'RTIME2') AND billingtimestamp BETWEEN NOW() - INTERVAL 1 DAY AND "
                 "NOW() + INTERVAL 1 DAY",
                 "2"));
}

// A large file is logged by its size and first bytes: no line of its
// request or of its import holds the file (here about 1 MB, one line of as
// many bytes otherwise).
TEST_F(MeterReadsE2E, ALargeFileIsNotLoggedWhole) {
  std::string body = kHeader;
  constexpr int kRows = 22000;
  // Readings that measure nothing: the import stores none of them.
  for (int i = 0; i < kRows - 1; ++i) body += "big,RBIG,,2021-05-01T10:00:00+00:00,1,0,0,0,0,\n";
  body += "TAIL-OF-THE-FILE,RBIG,,2021-05-01T10:00:00+00:00,1,0,0,0,0,\n";
  ASSERT_GT(body.size(), 1000000u);
  const size_t from = svc_->Stderr().size();
  auto res = Post(svc_->port(), "/meters/reads/insert?portal=e2e_r&source=big&format=CSV", body,
                  {System()});
  ASSERT_EQ(res.status, 202) << res.body;
  EXPECT_EQ(res.body, R"({"error":0,"data":{"parsed_reads":22000}})");
  // The import has ended once its kept file is gone.
  ASSERT_TRUE(Eventually("SELECT COUNT(*) FROM readimports WHERE total_reads = 22000", "0"));
  const std::string log = svc_->Stderr().substr(from);
  EXPECT_NE(log.find("\"raw_size\":" + std::to_string(body.size())), std::string::npos);
  EXPECT_NE(log.find("big,RBIG"), std::string::npos);  // its first bytes
  EXPECT_EQ(log.find("TAIL-OF-THE-FILE"), std::string::npos);
  EXPECT_LT(LongestLine(log), 4096u);
}

// Serial numbers as the registry compares them: readings of three emoji
// serial numbers make three meters, each reading under its own; readings
// whose serial number is blank as the keys compare (spaces, quoted or not)
// are skipped, nothing stored and no meter made; and the wallet value asked
// with an empty or blank serial number finds no meter, though one of a
// blank serial number is stored.
TEST_F(MeterReadsE2E, SerialNumbersAsTheRegistryComparesThem) {
  TestDb::Get().MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('e2e_r', 'RBL', 'b');"
      "INSERT INTO meters (portal, account, serialnumber, id, amiwallet) VALUES "
      "('e2e_r', 'RBL', ' ', ' ', 'currency')");
  const std::string csv = std::string(kHeader) +
                          "a,EM-\U0001F600,,2021-05-01T10:00:00+00:00,1,1,0,0,0,\n"
                          "b, ,,2021-05-01T10:00:00+00:00,1,2,0,0,0,connected\n"
                          "c,EM-\U0001F60E,,2021-05-01T10:00:00+00:00,1,3,0,0,0,\n"
                          "d,   ,,2021-05-01T10:00:00+00:00,1,4,0,0,0,\n"
                          "e,\" \",,2021-05-01T10:00:00+00:00,1,5,0,0,0,\n";
  const std::string json =
      R"([{"serialnumber":"EM-\ud83d\ude80","datetime":"2021-05-01T10:00:00Z","sumforwardactive":6},)"
      R"({"serialnumber":" ","datetime":"2021-05-01T10:00:00Z","sumforwardactive":7},)"
      R"({"serialnumber":"   ","datetime":"2021-05-01T10:00:00Z","sumforwardactive":8}])";
  for (const auto& [format, body, parsed] :
       {std::tuple{"CSV", csv, 5}, std::tuple{"JSON", json, 3}}) {
    auto res = Post(svc_->port(),
                    std::string("/meters/reads/insert?portal=e2e_r&source=em&format=") + format,
                    body, {System()});
    EXPECT_EQ(res.status, 202) << format;
    EXPECT_EQ(res.body, R"({"error":0,"data":{"parsed_reads":)" + std::to_string(parsed) + "}}")
        << format;
  }
  ASSERT_TRUE(Eventually("SELECT COUNT(*) FROM readimports", "0"))
      << Value("SELECT COUNT(*) FROM readimports");
  EXPECT_EQ(Value("SELECT GROUP_CONCAT(CONCAT_WS('|', m.serialnumber, r.sumforwardactive) ORDER BY "
                  "r.sumforwardactive) FROM meters m JOIN meterreads r ON r.serialnumber = "
                  "m.serialnumber WHERE m.portal = 'e2e_r' AND m.serialnumber LIKE 'EM-%'"),
            "EM-\U0001F600|1000,EM-\U0001F60E|3000,EM-\U0001F680|6000");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM meterreads WHERE TRIM(BOTH '\"' FROM TRIM(serialnumber)) = "
                  "'' OR source = 'em' AND sumforwardactive NOT IN (1000, 3000, 6000)"),
            "0");
  EXPECT_EQ(Value("SELECT GROUP_CONCAT(CONCAT('[', serialnumber, ']', account)) FROM meters WHERE "
                  "serialnumber = ''"),
            "[ ]RBL");
  for (const char* serial : {"", "%20", "%20%20%20"}) {
    auto res = Get(
        svc_->port(),
        std::string("/customers/wallet/get-value?portal=e2e_r&account=RBL&serialnumber=") + serial,
        {System()});
    EXPECT_EQ(res.status, 400) << serial;
    EXPECT_NE(res.body.find("failed looking up meter information: no meter found"),
              std::string::npos)
        << serial << " " << res.body;
  }
}

// A reading whose field is most of the file (here a serial number of 1 MB)
// makes no line of the file's size either: the file is refused for it (no
// column holds it), and its lines name the field, not its bytes.
TEST_F(MeterReadsE2E, ALongFieldOfAReadingIsNotLoggedWhole) {
  const std::string serial(1 << 20, 's');
  const std::string body =
      std::string(kHeader) + "one," + serial + ",D1,2021-05-01T10:00:00+00:00,1,5,0,0,0,\n";
  const size_t from = svc_->Stderr().size();
  auto res = Post(svc_->port(), "/meters/reads/insert?portal=e2e_r&source=long&format=CSV", body,
                  {System()});
  ASSERT_EQ(res.status, 400) << res.body;
  const std::string log = svc_->Stderr().substr(from);
  EXPECT_LT(LongestLine(log), 4096u);
  EXPECT_NE(log.find("record on line 2: serialnumber is longer than 64 characters"),
            std::string::npos);
}

// With debug on, the import's debug lines give the file's readings as their
// count and first entries: a file of 5,000 readings stored makes no line past
// the log's bound (it made three lines of a couple of MB each).
TEST_F(MeterReadsE2E, ADebugImportLogsNoLinePastTheBound) {
  constexpr int kRows = 5000;
  TestDb::Get().MustExec(
      "INSERT INTO meters (portal, account, locid, id, serialnumber, meterstate) VALUES "
      "('e2e_r', 'A9', 'L9', 'RDBG', 'RDBG', 'CONNECTED')");
  std::string body = kHeader;
  for (int i = 0; i < kRows; ++i) {
    char row[128];
    std::snprintf(row, sizeof row,
                  "dbg,RDBG,,2021-06-%02dT%02d:%02d:00+00:00,1,%d,0,0,0,connected\n", 1 + i / 1440,
                  i / 60 % 24, i % 60, i + 1);
    body += row;
  }
  ServiceOptions opts = opts_;
  opts.debug = true;
  Service debug;
  ASSERT_TRUE(debug.Start(TestDb::Get().params(), opts)) << debug.Stderr();
  auto res = Post(debug.port(), "/meters/reads/insert?portal=e2e_r&source=dbg&format=CSV", body,
                  {System()});
  ASSERT_EQ(res.status, 202) << res.body;
  // Stored in full; the wait is generous, as storing takes a while on a busy machine.
  ASSERT_TRUE(Eventually("SELECT COUNT(*) FROM meterreads WHERE serialnumber = 'RDBG'",
                         std::to_string(kRows), 2400));
  ASSERT_TRUE(Eventually("SELECT COUNT(*) FROM readimports", "0", 2400));
  const std::string log = debug.Stderr();
  for (const char* line :
       {"contents of reads", "processing meter reads", "updating meterstate for meters"}) {
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_NE(log.substr(at, log.find('\n', at) - at).find("\"count\":5000"), std::string::npos)
        << line;
  }
  EXPECT_LT(LongestLine(log), 16u << 10);
}

TEST_F(MeterReadsE2E, ReadQueryDateRules) {
  TestDb::Get().MustExec(
      "INSERT INTO meterreads (portal, account, locid, serialnumber, deviceid, source, "
      "billingtimestamp, lastmod, sumforwardactive, usagediff) VALUES "
      "('e2e_r', 'A1', 'L1', 'Q1', 'Q1', 'hes', '2021-03-01 00:00:00', '2021-03-05 00:00:00', "
      "1000, 0),"
      "('e2e_r', 'A1', 'L1', 'Q1', 'Q1', 'hes', '2021-03-01 12:00:00', NULL, 1500, 500),"
      "('e2e_r', 'A1', 'L1', 'Q1', 'Q1', 'hes', '2021-03-02 00:00:00', NULL, 1700, 200),"
      "('e2e_r', 'A1', 'L1', 'Q1', 'Q1', 'hes', '2021-03-03 08:00:00', NULL, 1800, 100),"
      "('e2e_r2', 'A1', 'L1', 'Q1', 'Q1', 'hes', '2021-03-01 06:00:00', NULL, 1200, 200)");
  const std::vector<std::string> all = {"2021-03-01T00:00:00Z", "2021-03-01T12:00:00Z",
                                        "2021-03-02T00:00:00Z", "2021-03-03T08:00:00Z"};
  struct Case {
    std::string query;
    std::vector<std::string> times;
  };
  const Case cases[] = {
      {"serialnumber=Q1", all},
      // Dates are midnight UTC: the "to" day adds only its first instant.
      {"serialnumber=Q1&from=2021-03-01&to=2021-03-01", {all[0]}},
      {"serialnumber=Q1&from=2021-03-01&to=2021-03-02", {all[0], all[1], all[2]}},
      {"serialnumber=Q1&to=2021-03-01", all},
      {"serialnumber=Q1&from=2021-03-01T00:00:00&to=2021-03-01", all},
      {"serialnumber=Q1&from=Monday", all},
      {"serialnumber=Q1&from=2021-03-02", {all[2], all[3]}},
      {"serialnumber=Q1&from=2021-03-02&to=2021-3-04", {all[2], all[3]}},
      // The meter's own portal and serial number choose the readings.
      {"serialnumber=Q1&portal=e2e_r2&from=2021-03-03", {all[3]}},
      {"serialnumber=Q1&deviceid=RK1&from=2021-03-03&to=2021-03-04", {all[3]}},
  };
  for (const auto& c : cases) {
    auto res = Get(svc_->port(), "/meters/reads/get?" + c.query, {System()});
    EXPECT_EQ(res.status, 200) << c.query;
    EXPECT_EQ(Times(res.body), c.times) << c.query << " " << res.body;
  }
  auto one = Get(svc_->port(), "/meters/reads/get?serialnumber=Q1&from=2021-03-01&to=2021-03-01",
                 {System()});
  EXPECT_EQ(one.body, R"({"error":0,"data":[{"portal":"e2e_r","account":"A1","locid":"L1",)"
                      R"("serialnumber":"Q1","datetime":"2021-03-01T00:00:00Z","multiplier":1,)"
                      R"("deviceid":"Q1","source":"hes","lastmod":"2021-03-05T00:00:00Z",)"
                      R"("sumforwardactive":1000}]})");

  struct Answer {
    std::string query;
    Header auth;
    int status;
    std::string body;
  };
  const Answer answers[] = {
      {"serialnumber=NOPE", System(), 200, R"({"error":0,"data":null})"},
      {"portal=e2e_r", System(), 400,
       R"({"error":201,"error_message":"no meter serialnumber given to fetch reads for"})"},
      {"portal=nowhere&serialnumber=Q1", System(), 400,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {"serialnumber=Q1", Rita(), 401,
       R"({"error":101,"error_message":"user rita not authorized to use this method"})"},
  };
  for (const auto& a : answers) {
    auto res = Get(svc_->port(), "/meters/reads/get?" + a.query, {a.auth});
    EXPECT_EQ(res.status, a.status) << a.query;
    EXPECT_EQ(res.body, a.body) << a.query;
  }
}

}  // namespace
