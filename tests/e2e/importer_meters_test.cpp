// Bulk import of meters files over HTTP against the running service: new
// meters with their STS data, links, notes and opening reads; updates with
// a switch of communication type whose prepayment commands reach the
// stand-in connector only after the file has committed; the refusals that
// roll a whole file back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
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

// The seeded portal, the request's portal parameter and the leading met1 of the expected rows all
// have to agree. met2 is seeded beside it to own the meters that this portal must not touch.
constexpr const char* kPortal = "met1";
constexpr const char* kMLPP = "MultiSpeak_MLPP";
constexpr const char* kHeader =
    "serialnum,deviceid,comtype,tariff,sgc,ti,keyrev,keyexp,basedate,sts_version,maxpower,"
    "addactiveread,server,wallet,contract,locname\n";
// Both prefixes are std::string so that a test can append a row's own message with +. The expected
// body then holds the prefix, the line number and the cause as one text, compared whole.
const std::string kImportFailed = "Failed importing new records into meters table, error: ";
const std::string kUpdateFailed =
    "Failed updating records into meters table, error: failed to parse update data: ";

// One meters row; the defaults make a plain row that links nothing.
struct MeterRow {
  // This has to stay the first member: tests write MeterRow{"MK-1"}, which fills the first field
  // and leaves the defaults in the others.
  std::string serial;
  std::string com = "none";
  // Blank means no opening read at all. That differs from an unreadable value, which the import
  // cases expect to be stored as a reading of 0.
  std::string read;
  // The four STS numbers default to 1, 2, 3 and 4, so two swapped columns would show up in the
  // stored row, where kMeter expects |1|2|3|4|.
  std::string keyrev = "1";
  std::string keyexp = "2";
  std::string basedate = "3";
  std::string version = "4";
  std::string contract = "unassigned";
  std::string locname = "unassigned";
  std::string wallet = "currency";
  std::string deviceid;
  std::string tariff = "T1";
  std::string maxpower = "7.5";

  // Values are joined as they stand, without quoting, so a comma inside a field would shift every
  // later column. The sgc, ti and server cells are fixed at 600123, 01 and srv1, and kMeter
  // repeats them.
  std::string Csv() const {
    return serial + "," + deviceid + "," + com + "," + tariff + ",600123,01," + keyrev + "," +
           keyexp + "," + basedate + "," + version + "," + maxpower + "," + read + ",srv1," +
           wallet + "," + contract + "," + locname + "\n";
  }
};

// What the database holds of a meter: its row, its readings and its notes.
std::string MeterOf(const std::string& serial) {
  // CONCAT_WS leaves out NULL values together with their separator, so a column left NULL shortens
  // the text and fails the comparison, while an empty string still shows as two bars in a row. The
  // search is by serial number alone, not by portal. A missing meter is expected to come back as
  // <0 rows>.
  return QueryValue(
      "SELECT CONCAT_WS('|', portal, account, locid, id, com, tariff, subtariff, sgc, ststi, "
      "stskeyrev, stsexpnum, sts_base_date, sts_version, server, amiwallet) FROM meters WHERE "
      "serialnumber = '" +
      serial + "'");
}
std::vector<std::string> ReadsOf(const std::string& serial) {
  // The last column turns the reading's time into 1 when it lies within an hour of now, so that
  // the expected text can be constant. Ordering by uniq gives the readings in the order of their
  // keys.
  return QueryLines(
      "SELECT CONCAT_WS('|', portal, account, locid, deviceid, source, multiplier, "
      "sumforwardactive, usagediff, ABS(TIMESTAMPDIFF(MINUTE, billingtimestamp, NOW())) < 60) "
      "FROM "
      "meterreads WHERE serialnumber = '" +
      serial + "' ORDER BY uniq");
}
std::vector<std::string> NotesOf(const std::string& serial) {
  // The space after the serial number keeps MI-1 from also matching the notes of MI-10. It also
  // means that only descriptions with more text after the number are found.
  return QueryLines(
      "SELECT CONCAT_WS('|', portal, login, account, locid, lifeevent, description) FROM life "
      "WHERE description LIKE '%Meter " +
      serial + " %' ORDER BY uniq");
}

// "{S}" in a text replaced by the serial number.
std::string For(std::string text, const std::string& serial) {
  // Each pass searches again from the start until no placeholder is left, so the serial number
  // itself must not contain {S}, or the loop would not end.
  for (size_t at; (at = text.find("{S}")) != std::string::npos;) text.replace(at, 3, serial);
  return text;
}
std::vector<std::string> For(std::vector<std::string> texts, const std::string& serial) {
  // The element is a string, so this calls the overload above and not itself. The list was taken
  // by value, which leaves the case table's own texts with their placeholders for the next serial
  // number.
  for (auto& t : texts) t = For(t, serial);
  return texts;
}

std::string Error(const std::string& message) {
  // The message goes into the JSON without escaping. Expected texts that contain quotes therefore
  // carry their backslashes already, as in parsing \"200\".
  return R"({"error":300,"error_message":")" + message + "\"}";
}

class ImporterMetersE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, kPortal);
    SeedPortal(db, "met2");
    SeedUser(db, kPortal, "mia", "pw", "mia-token", {"trinity"});
    // The rows the tests link to: contracts MK1 and MK2 lead to accounts MA1 and MA2, ML1 is a
    // free location found by its name, and ML2 already belongs to MA2. The contract and the
    // account number differ on purpose in the checks, so a stored MA1 shows that MK1 was looked
    // up.
    db.MustExec(
        "INSERT IGNORE INTO com (com, smart, managed) VALUES ('MultiSpeak', 1, 1), "
        "('MultiSpeak_MLPP', 1, 1), ('STS', 0, 0);"
        "INSERT INTO customers (portal, account, contract, name) VALUES "
        "('met1', 'MA1', 'MK1', 'Ann'), ('met1', 'MA2', 'MK2', 'Bo');"
        "INSERT INTO locations (portal, locid, locname, account, serialnumber) VALUES "
        "('met1', 'ML1', 'Home One', 'unassigned', 'unassigned'), "
        "('met1', 'ML2', 'Home Two', 'MA2', 'unassigned')");
    // The connector comes first because the service is given its directory as TMPDIR at start. It
    // stands in for both communication types, the one a meter is switched from and the one it is
    // switched to.
    connector_ = new ConnectorStandin();
    ASSERT_TRUE(connector_->Start({"MultiSpeak", kMLPP})) << connector_->error();
    ServiceOptions o;
    // These settings keep the wait before SETCREDIT short. The switch test sleeps 400 ms to be
    // past that delay, so a longer delay here needs a longer sleep there, or its check that
    // nothing was sent would prove nothing.
    o.extra_toml = "[ami_config.met1]\nmlpp_setcredit_delay = 1\n";
    o.env = {"TMPDIR=" + connector_->TmpDir(), "VANTU_SETCREDIT_DELAY_UNIT_MS=100"};
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params(), o)) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    // The service goes before the connector whose directory it was started with. Resetting the
    // pointers leaves no dangling ones behind, and deleting a null pointer is harmless if the
    // set-up stopped early.
    delete svc_;
    svc_ = nullptr;
    delete connector_;
    connector_ = nullptr;
  }
  static HttpResult File(const std::string& mode, const std::string& rows) {
    // The mode is the last part of the path, import or update, and both take the same header and
    // columns. The request runs as mia, which is why the expected notes carry that login.
    return Post(svc_->port(),
                "/file-importer/trinity/" + mode + "?portal=" + kPortal + "&table=meters",
                kHeader + rows, {{"Authorization", "token mia:mia-token"}});
  }
  // Rows are sent in the order given, so the row at index i stands on line i + 2 of the file.
  static HttpResult Import(const std::vector<MeterRow>& rows) {
    std::string body;
    for (const auto& r : rows) body += r.Csv();
    return File("import", body);
  }
  // The connector commands sent for a serial number, in order.
  static std::vector<std::string> Commands(const std::string& serial, size_t wait_for = 0) {
    // The deadline only bounds a failing test: when it passes, whatever was found is returned and
    // the caller's comparison reports what is missing instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<std::string> out;
    while (true) {
      // Every pass reads the connector's lines from the beginning, so the commands of the pass
      // before must be dropped or they would be counted twice.
      out.clear();
      // All lines of one type are gathered before those of the other. The result is in sending
      // order within a type, but not across the two types.
      for (const char* com : {"MultiSpeak", kMLPP}) {
        for (const auto& l : connector_->Lines(com)) {
          // The closing quote belongs to the search, so MS-1 does not pick up the commands of a
          // serial number that merely starts the same way.
          if (l.find("\"serial_number\":\"" + serial + "\"") == std::string::npos) continue;
          for (const char* c : {"ENROLLPPM", "UNENROLLPPM", "SETCREDIT"}) {
            // The quotes around the command matter: without them ENROLLPPM would also be found
            // inside UNENROLLPPM, and one removal would be listed as two commands.
            if (l.find("\"" + std::string(c) + "\"") != std::string::npos) out.push_back(c);
          }
        }
      }
      // With wait_for at 0 this returns after a single pass, which is how the tests ask whether
      // nothing has been sent so far. With a count it returns as soon as that many are there and
      // does not wait to see whether more follow; the exact comparison with the mq table covers
      // the queued ones.
      if (out.size() >= wait_for || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(20ms);
    }
  }

  static Service* svc_;
  static ConnectorStandin* connector_;
};
Service* ImporterMetersE2E::svc_ = nullptr;
ConnectorStandin* ImporterMetersE2E::connector_ = nullptr;

struct ImportCase {
  std::string name;
  MeterRow row;
  // The text that follows kImportFailed, with its quotes escaped as they are in the JSON body. A
  // case with an error leaves out the members below, and the test then expects no meter, reading
  // or note.
  std::string error;  // empty: the file is imported
  std::string meter;  // the stored meter ({S}: its serial number)
  // Expected lines in the layout of ReadsOf. An empty list is a check too: it demands that no
  // reading was written.
  std::vector<std::string> reads;
  std::vector<std::string> notes;
};

// It ends in a bar so that a case only has to add the wallet. The fourth value is the device ID,
// which is expected to be the serial number when the deviceid cell is blank.
const std::string kMeter = "met1|unassigned|unassigned|{S}|none|T1|PrePaid|600123|01|1|2|3|4|srv1|";
const std::string kNote =
    "met1|mia|unassigned|unassigned|create|Meter {S} created via trinity importer";
// A case adds the reading in Wh, the usage difference and the flag for a recent time. The file
// gives kWh, so 12.5 becomes 12500|0|1.
const std::string kRead = "met1|unassigned|unassigned|{S}|initial|1|";

std::vector<ImportCase> ImportCases() {
  // Starts from the default row and applies one case's change, so that each case shows only what
  // differs from a plain meter.
  auto row = [](auto change) {
    MeterRow r;
    change(r);
    return r;
  };
  return {
      {"both links unassigned, 12.5 kWh",
       row([](MeterRow& r) { r.read = "12.5"; }),
       "",
       kMeter + "currency",
       {kRead + "12500|0|1"},
       {kNote}},
      {"no value, no read; units wallet",
       row([](MeterRow& r) { r.wallet = "units"; }),
       "",
       kMeter + "units",
       {},
       {kNote}},
      {"STS meters get no read",
       row([](MeterRow& r) {
         // The cell holds a good number here, so the empty list of readings comes from the type
         // and not from a missing value.
         r.com = "STS";
         r.read = "12.5";
       }),
       "",
       "met1|unassigned|unassigned|{S}|STS|T1|PrePaid|600123|01|1|2|3|4|srv1|currency",
       {},
       {kNote}},
      {"letters read as 0",
       row([](MeterRow& r) { r.read = "lots"; }),
       "",
       kMeter + "currency",
       {kRead + "0|0|1"},
       {kNote}},
      {"NaN reads as 0",
       row([](MeterRow& r) { r.read = "NaN"; }),
       "",
       kMeter + "currency",
       {kRead + "0|0|1"},
       {kNote}},
      {"infinity reads as 0",
       row([](MeterRow& r) { r.read = "-Inf"; }),
       "",
       kMeter + "currency",
       {kRead + "0|0|1"},
       {kNote}},
      {"7a is 0, a fraction of a Wh is kept",
       row([](MeterRow& r) {
         // Tolerance and limits in one row: the unreadable 7a and the blank keyexp are both stored
         // as 0, while -128 and 127 are the two ends of a signed 8-bit number and must pass. The
         // refusals of 200 and -129 below show the other side of that range. The read of 1.0625
         // kWh is 1062.5 Wh, so rounding to whole Wh would fail.
         r.keyrev = "7a";
         r.keyexp = "";
         r.basedate = "-128";
         r.version = "127";
         r.read = "1.0625";
         r.deviceid = "DEV-{S}";
       }),
       "",
       "met1|unassigned|unassigned|DEV-{S}|none|T1|PrePaid|600123|01|0|0|-128|127|srv1|currency",
       {"met1|unassigned|unassigned|DEV-{S}|initial|1|1062.5|0|1"},
       {kNote}},
      {"basedate 200", row([](MeterRow& r) { r.basedate = "200"; }),
       "error on line 2: strconv.ParseInt: parsing \\\"200\\\": value out of range"},
      {"sts_version -129", row([](MeterRow& r) { r.version = "-129"; }),
       "error on line 2: strconv.ParseInt: parsing \\\"-129\\\": value out of range"},
      {"keyexp beyond 64 bits", row([](MeterRow& r) { r.keyexp = "9223372036854775808"; }),
       "error on line 2: strconv.ParseInt: parsing \\\"9223372036854775808\\\": value out of "
       "range"},
      {"wallet", row([](MeterRow& r) { r.wallet = "cash"; }),
       "error on line 2: wallet field must be either \\\"currency\\\" or \\\"units\\\""},
      {"blank comtype", row([](MeterRow& r) { r.com = ""; }),
       "error on line 2: comtype field cannot be left blank"},
      {"unknown comtype", row([](MeterRow& r) { r.com = "Bogus"; }),
       "failed creating new meter: error on line 2: Bogus is not a valid com-type"},
      {"a path as comtype", row([](MeterRow& r) { r.com = "../x"; }),
       "failed creating new meter: error on line 2: ../x is not a valid com-type"},
      {"a location by name",
       row([](MeterRow& r) {
         // ML1 has no account, so the meter, its reading and its note take the location while the
         // account stays unassigned. The meter occupies the location from then on, and the joint
         // file leaves this case out.
         r.locname = "Home One";
         r.read = "1";
       }),
       "",
       "met1|unassigned|ML1|{S}|none|T1|PrePaid|600123|01|1|2|3|4|srv1|currency",
       {"met1|unassigned|ML1|{S}|initial|1|1000|0|1"},
       {"met1|mia|unassigned|ML1|create|Meter {S} created via trinity importer"}},
      {"an unknown contract", row([](MeterRow& r) { r.contract = "NOPE"; }),
       "failed to create trinity: error on line 2: failed to update account: failed to find "
       "customer account with matching account ID or contract: NOPE"},
  };
}

// Every case as a file of its own (the single-row steps), then the cases
// that link nothing together in one file (the steps for runs of rows):
// both give the same rows, and a refused file leaves nothing.
TEST_F(ImporterMetersE2E, ImportCases) {
  // Counts every case, refused ones included, so a case's position in the table decides its serial
  // number.
  int n = 0;
  std::vector<MeterRow> together;
  std::vector<const ImportCase*> together_cases;
  const std::vector<ImportCase> cases = ImportCases();
  for (const auto& c : cases) {
    MeterRow r = c.row;
    r.serial = "MI-" + std::to_string(++n);
    // The placeholder is filled in before sending, because the file must carry a real device ID,
    // such as DEV-MI-7 for the seventh case.
    r.deviceid = For(r.deviceid, r.serial);
    auto res = Import({r});
    // For a refused case the body names the cause, and the three queries then show that nothing of
    // the row was kept.
    if (!c.error.empty()) {
      EXPECT_EQ(res.status, 400) << c.name;
      EXPECT_EQ(res.body, Error(kImportFailed + c.error)) << c.name;
      EXPECT_EQ(MeterOf(r.serial), "<0 rows>") << c.name;
      EXPECT_TRUE(ReadsOf(r.serial).empty()) << c.name;
      EXPECT_TRUE(NotesOf(r.serial).empty()) << c.name;
      continue;
    }
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.body, R"({"error":0,"data":{"records_imported":1}})") << c.name;
    EXPECT_EQ(MeterOf(r.serial), For(c.meter, r.serial)) << c.name;
    EXPECT_EQ(ReadsOf(r.serial), For(c.reads, r.serial)) << c.name;
    EXPECT_EQ(NotesOf(r.serial), For(c.notes, r.serial)) << c.name;
    if (c.row.locname == "unassigned") {
      // The same case goes into the joint file under a second serial number with the same count,
      // since the MI- meter already exists and a repeat would be refused.
      r.serial = "MJ-" + std::to_string(n);
      // Taken from the case again and not from r, whose placeholder has already been replaced by
      // the MI- number.
      r.deviceid = For(c.row.deviceid, r.serial);
      together.push_back(r);
      // Kept index for index with the rows of the joint file. The pointers stay valid because
      // cases is const and lives until the end of the test.
      together_cases.push_back(&c);
    }
  }
  // The location points back at its meter as well. The location case is the fifteenth in the
  // table, hence MI-15; adding or removing a case above it changes this number.
  EXPECT_EQ(QueryValue("SELECT serialnumber FROM locations WHERE locid = 'ML1'"), "MI-15");
  // Guards against the second half testing next to nothing, should most cases come to be refused
  // or given a location.
  ASSERT_GE(together.size(), 6u);
  auto res = Import(together);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body,
            R"({"error":0,"data":{"records_imported":)" + std::to_string(together.size()) + "}}");
  // The run's meters, notes and reads take their keys in the file's order.
  std::vector<std::string> in_order, read_order;
  for (const auto& r : together) {
    in_order.push_back(r.serial);
    // Only meters that have a reading belong in the expected order: the cases without a read and
    // with type STS, MJ-2 and MJ-3, are absent. Whether the right meters have readings is settled
    // by the loop further down.
    if (!ReadsOf(r.serial).empty()) read_order.push_back(r.serial);
  }
  EXPECT_EQ(QueryLines("SELECT serialnumber FROM meters WHERE serialnumber LIKE 'MJ-%' ORDER BY "
                       "uniq"),
            in_order);
  EXPECT_EQ(QueryLines("SELECT serialnumber FROM life WHERE serialnumber LIKE 'MJ-%' ORDER BY "
                       "uniq"),
            in_order);
  EXPECT_EQ(QueryLines("SELECT serialnumber FROM meterreads WHERE serialnumber LIKE 'MJ-%' "
                       "ORDER BY uniq"),
            read_order);
  for (size_t i = 0; i < together.size(); ++i) {
    const ImportCase& c = *together_cases[i];
    const std::string& s = together[i].serial;
    EXPECT_EQ(MeterOf(s), For(c.meter, s)) << c.name;
    EXPECT_EQ(ReadsOf(s), For(c.reads, s)) << c.name;
    EXPECT_EQ(NotesOf(s), For(c.notes, s)) << c.name;
  }
  // A refusal after a run of good rows takes the run back too.
  std::vector<MeterRow> failing = {MeterRow{"MK-1"}, MeterRow{"MK-2"}, MeterRow{"MK-3"}};
  failing.back().com = "Bogus";
  res = Import(failing);
  EXPECT_EQ(res.body,
            Error(kImportFailed + "failed creating new meter: error on line 4: Bogus is not a "
                                  "valid com-type"));
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM meters WHERE serialnumber LIKE 'MK-%'"), "0");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM life WHERE description LIKE 'Meter MK-%'"), "0");
  // No comtype became a file.
  EXPECT_FALSE(std::filesystem::exists(connector_->TmpDir() + "/x"));
}

// A large file is written in runs of rows; a row refused in a later run
// takes the earlier runs back too and is named by its own line.
// A cell of megabytes that the import reads past (an unreadable opening
// read, taken as 0) is logged by its first bytes.
TEST_F(ImporterMetersE2E, ALongCellOfTheFileIsNotLoggedWhole) {
  MeterRow r{"ML-1"};
  // 1 << 20 is 1048576 characters, far beyond the 4096 allowed for a log line below, so a log that
  // repeated the cell whole could not pass.
  r.read = std::string(1 << 20, 'x');
  // The log holds the output of the whole suite. Remembering its length first limits the search to
  // what this import adds.
  const size_t from = svc_->Stderr().size();
  auto res = Import({r});
  EXPECT_EQ(res.status, 200) << res.body.substr(0, 300);
  const std::string log = svc_->Stderr().substr(from);
  // Proves that the cell was reported at all; without this, a log that said nothing would pass the
  // length check too.
  EXPECT_NE(log.find("value given for addactiveread is invalid"), std::string::npos);
  EXPECT_LT(LongestLine(log), 4096u);
}

TEST_F(ImporterMetersE2E, ARefusalInALaterRunLeavesNothing) {
  struct Case {
    std::string name;
    std::function<void(MeterRow&)> spoil;  // of the file's last row
    std::string error;
  };
  const Case cases[] = {
      {"basedate out of range", [](MeterRow& r) { r.basedate = "200"; },
       "error on line 5002: strconv.ParseInt: parsing \\\"200\\\": value out of range"},
      {"a serial number of the file twice", [](MeterRow& r) { r.serial = "mr-b-10"; },
       "failed creating new meter: error on line 5002: meter mr-b-10 already exists"},
  };
  char prefix = 'a';
  for (const auto& c : cases) {
    const std::string p = std::string("MR-") + prefix++ + "-";
    std::vector<MeterRow> rows;
    for (int i = 1; i <= 5001; ++i) {
      MeterRow r{p + std::to_string(i)};
      // Gives every row an opening read, so that the rollback has readings to undo and the count
      // of 0 in meterreads means something.
      r.read = "1.5";
      rows.push_back(r);
    }
    c.spoil(rows.back());
    auto res = Import(rows);
    EXPECT_EQ(res.status, 400) << c.name;
    EXPECT_EQ(res.body, Error(kImportFailed + c.error)) << c.name;
    EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM meters WHERE serialnumber LIKE '" + p + "%'"), "0")
        << c.name;
    EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM meterreads WHERE serialnumber LIKE '" + p + "%'"),
              "0")
        << c.name;
    EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM life WHERE description LIKE 'Meter " + p + "%'"),
              "0")
        << c.name;
  }
}

TEST_F(ImporterMetersE2E, MetersAreNeverDoubled) {
  // Written straight into the database because the importer works for met1 only in these tests.
  // The meter has another owner, yet its serial number must still count as taken.
  TestDb::Get().MustExec(
      "INSERT INTO meters (portal, serialnumber, com) VALUES ('met2', 'MD-THEIRS', 'none')");
  ASSERT_EQ(Import({MeterRow{"MD-1"}}).status, 200);
  struct Case {
    std::string name;
    std::vector<std::string> serials;
    std::string error;
  };
  // The last serial number of each list is the one refused. Any before it are good rows that must
  // disappear with the file.
  const Case cases[] = {
      {"a re-import", {"MD-1"}, "meter MD-1 already exists"},
      {"in other letters", {"md-1"}, "meter md-1 already exists"},
      {"another portal's meter", {"MD-2", "MD-THEIRS"}, "meter MD-THEIRS already exists"},
      {"twice in one file", {"MD-3", "MD-4", "md-3"}, "meter md-3 already exists"},
      {"the word for no meter", {"MD-5", "unassigned"}, "meter unassigned already exists"},
  };
  for (const auto& c : cases) {
    std::vector<MeterRow> rows;
    for (const auto& s : c.serials) rows.push_back(MeterRow{s});
    auto res = Import(rows);
    EXPECT_EQ(res.status, 400) << c.name;
    EXPECT_EQ(res.body, Error(kImportFailed + "failed creating new meter: error on line " +
                              std::to_string(c.serials.size() + 1) + ": " + c.error))
        << c.name;
  }
  // Only the two meters made before the loop are left. MD-2 to MD-5 were good rows of refused
  // files and must be absent.
  EXPECT_EQ(
      QueryLines("SELECT CONCAT(portal, ':', serialnumber) FROM meters WHERE serialnumber LIKE "
                 "'MD-%' ORDER BY uniq"),
      (std::vector<std::string>{"met2:MD-THEIRS", "met1:MD-1"}));
  // The database itself refuses a second row, whatever writes it.
  EXPECT_FALSE(
      TestDb::Get().Exec("INSERT INTO meters (portal, serialnumber) VALUES ('met2', 'Md-1')"));
}

// A device ID never names another meter's serial number (of any portal, as
// the database compares them): the serial number would always win and the
// device ID name nothing. Such a row fails its file by its line, whether
// the meter is new (alone, in a run of plain rows, or after the row that
// makes that serial number) or updated; its own serial number is no other's.
TEST_F(ImporterMetersE2E, ADeviceIDThatIsAnotherMetersSerialNumberIsRefused) {
  TestDb::Get().MustExec(
      "INSERT INTO meters (portal, serialnumber, id, com) VALUES "
      "('met2', 'MV-THEIRS', 'MV-THEIRS', 'none'), ('met1', 'MV-OWN', 'MV-OWN', 'none')");
  // Returns the finished CSV line, so a case can join several rows with + and send them to either
  // mode.
  auto row = [](const std::string& serial, const std::string& deviceid) {
    MeterRow r{serial};
    r.deviceid = deviceid;
    return r.Csv();
  };
  const std::string taken = " is the serial number of another meter";
  struct Case {
    std::string name, mode, rows, want;
  };
  // The cases run in order against the same meters. The refused update of MV-OWN comes before the
  // accepted one, and the final query shows that its device ID was left alone. In the third case
  // MV-5 exists only within the file being imported, so the check has to see rows that are not
  // committed yet.
  const Case cases[] = {
      {"another portal's serial number", "import", row("MV-1", "MV-THEIRS"),
       Error(kImportFailed + "failed creating new meter: error on line 2: device ID MV-THEIRS" +
             taken)},
      {"in a run of plain rows, in other letters", "import",
       row("MV-2", "") + row("MV-3", "") + row("MV-4", "mv-theirs"),
       Error(kImportFailed + "failed creating new meter: error on line 4: device ID mv-theirs" +
             taken)},
      {"the serial number of an earlier row of the file", "import",
       row("MV-5", "") + row("MV-6", "MV-5"),
       Error(kImportFailed + "failed creating new meter: error on line 3: device ID MV-5" + taken)},
      {"an update", "update", row("MV-OWN", "MV-THEIRS"),
       Error(kUpdateFailed + "error on line 2: device ID MV-THEIRS" + taken)},
      {"its own serial number in other letters", "import", row("MV-7", "mv-7"),
       R"({"error":0,"data":{"records_imported":1}})"},
      {"an update to its own serial number", "update", row("MV-OWN", "MV-OWN"),
       R"({"error":0,"data":{"records_updated":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = File(c.mode, c.rows);
    EXPECT_EQ(res.body, c.want);
  }
  // Of the imported rows only MV-7 remains, and its device ID is kept in the letters of the file,
  // mv-7, although it equals the serial number when case is ignored.
  EXPECT_EQ(QueryLines("SELECT CONCAT(portal, ':', serialnumber, ':', id) FROM meters WHERE "
                       "serialnumber LIKE 'MV-%' ORDER BY uniq"),
            (std::vector<std::string>{"met2:MV-THEIRS:MV-THEIRS", "met1:MV-OWN:MV-OWN",
                                      "met1:MV-7:mv-7"}));
}

// A prepaid meter given a customer: taken out of any location, then
// enrolled with its credit, only after the commit.
TEST_F(ImporterMetersE2E, ImportedMLPPMeterIsEnrolledAfterTheCommit) {
  MeterRow r{"MP-1"};
  r.com = kMLPP;
  // The contract is looked up and the account is what gets stored: MK1 becomes MA1 in the meter,
  // its note, its reading and the commands queued for the customer.
  r.contract = "MK1";
  r.read = "2";
  auto res = Import({r});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(
      QueryValue("SELECT CONCAT_WS('|', account, locid) FROM meters WHERE serialnumber = 'MP-1'"),
      "MA1|unassigned");
  EXPECT_EQ(NotesOf("MP-1"),
            (std::vector<std::string>{
                "met1|mia|MA1|unassigned|create|Meter MP-1 created via trinity importer"}));
  EXPECT_EQ(ReadsOf("MP-1"),
            (std::vector<std::string>{"met1|MA1|unassigned|MP-1|initial|1|2000|0|1"}));
  // The response can arrive before the commands do, so this waits for all three before comparing,
  // which also lets the mq rows below be read afterwards.
  EXPECT_EQ(Commands("MP-1", 3),
            (std::vector<std::string>{"UNENROLLPPM", "ENROLLPPM", "SETCREDIT"}));
  // The removal is queued for the account unassigned and the two commands after it for MA1, so
  // each command carries the account that belongs to its own step.
  EXPECT_EQ(QueryLines("SELECT CONCAT_WS('|', command, account) FROM mq WHERE id = 'MP-1' ORDER BY "
                       "uniq"),
            (std::vector<std::string>{"UNENROLLPPM|unassigned", "ENROLLPPM|MA1", "SETCREDIT|MA1"}));
}

TEST_F(ImporterMetersE2E, UpdateCases) {
  // Each starting row serves a step below: MU-1 belongs to no portal, MU-THEIRS to another one,
  // and MU-2 is linked to both a customer and a location. Tariffs and power limits are set to
  // values that show whether an update wrote them.
  TestDb::Get().MustExec(
      "INSERT INTO meters (portal, serialnumber, id, com, account, locid, tariff, stspowermax) "
      "VALUES ('unassigned', 'MU-1', 'MU-1', 'none', 'unassigned', 'unassigned', 'T0', 3), "
      "('met2', 'MU-THEIRS', 'MU-THEIRS', 'none', 'unassigned', 'unassigned', 'T0', 0), "
      "('met1', 'MU-2', 'DEV2', 'none', 'MA2', 'ML2', 'T2', 5), "
      "('met1', 'MU-3', 'MU-3', 'MultiSpeak', 'unassigned', 'unassigned', 'T3', 0)");
  TestDb::Get().MustExec("UPDATE locations SET serialnumber = 'MU-2' WHERE locid = 'ML2'");

  // An "unassigned" meter is adopted; empty maxpower and tariff are stored.
  MeterRow adopt{"MU-1"};
  adopt.tariff = "";
  adopt.maxpower = "";
  auto res = File("update", adopt.Csv());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"error":0,"data":{"records_updated":1}})");
  // The empty tariff shows as two bars in a row, since CONCAT_WS drops NULL but keeps an empty
  // string. The blank maxpower turns the stored 3 into 0.
  EXPECT_EQ(QueryValue("SELECT CONCAT_WS('|', portal, id, tariff, stspowermax, sts_base_date, "
                       "sts_version, com) FROM meters WHERE serialnumber = 'MU-1'"),
            "met1|MU-1||0|3|4|none");

  // Another portal's meter is not found.
  res = File("update", MeterRow{"MU-THEIRS"}.Csv());
  // The message ends after the last colon because the row's device ID is blank.
  EXPECT_EQ(res.body,
            Error(kUpdateFailed +
                  "error on line 2: no meter found with serial number: MU-THEIRS or ID: "));
  EXPECT_EQ(
      QueryValue("SELECT CONCAT(portal, tariff) FROM meters WHERE serialnumber = 'MU-THEIRS'"),
      "met2T0");

  // The same values, its account number and location ID, its own type:
  // nothing counted, the note still written.
  MeterRow same{"MU-2"};
  same.deviceid = "DEV2";
  same.tariff = "T2";
  same.maxpower = "5";
  same.contract = "MA2";
  same.locname = "ML2";
  // Brings the remaining columns to the defaults of MeterRow, so that the update below finds
  // nothing to change. If a default changes, this statement has to follow, or the row would be
  // counted as updated.
  TestDb::Get().MustExec(
      "UPDATE meters SET sgc = '600123', ststi = '01', stskeyrev = 1, stsexpnum = 2, "
      "sts_base_date = 3, sts_version = 4, server = 'srv1', amiwallet = 'currency' WHERE "
      "serialnumber = 'MU-2'");
  res = File("update", same.Csv());
  // With nothing changed the count is left out of data altogether; it is not sent as 0.
  EXPECT_EQ(res.body, R"({"error":0,"data":{}})");
  // Its customer by contract re-links it and counts.
  same.contract = "MK2";
  res = File("update", same.Csv());
  EXPECT_EQ(res.body, R"({"error":0,"data":{"records_updated":1}})");
  // One note comes from the update that was not counted and one from the relinking, so notes are
  // no measure of the number of updated records.
  EXPECT_EQ(NotesOf("MU-2"),
            (std::vector<std::string>{"met1|mia|MA2|ML2|update|Meter MU-2 updated",
                                      "met1|mia|MA2|ML2|update|Meter MU-2 updated"}));

  // Contract "unassigned": the customer leaves; a second note on it.
  same.contract = "unassigned";
  res = File("update", same.Csv());
  EXPECT_EQ(res.body, R"({"error":0,"data":{"records_updated":1}})");
  EXPECT_EQ(
      QueryValue("SELECT CONCAT_WS('|', account, locid) FROM meters WHERE serialnumber = 'MU-2'"),
      "unassigned|ML2");
  auto notes = NotesOf("MU-2");
  // Stops the test here if notes are missing, because the next lines index into the list.
  ASSERT_EQ(notes.size(), 4u);
  // The third note records the meter as it now stands, at ML2 without a customer. The fourth goes
  // to MA2, the customer it left, and carries no location; it is the single one whose serialnumber
  // column reads unassigned.
  EXPECT_EQ(notes[2], "met1|mia|unassigned|ML2|update|Meter MU-2 updated");
  EXPECT_EQ(notes[3], "met1|mia|MA2|unassigned|update|Meter MU-2 updated");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM life WHERE description = 'Meter MU-2 updated' AND "
                       "serialnumber = 'unassigned'"),
            "1");

  // An unknown type fails the row and changes nothing.
  MeterRow bogus{"MU-1"};
  bogus.com = "Bogus";
  // A valid new tariff beside the bad type shows whether the row is written in part. The tariff
  // was emptied earlier in this test, so the query must still give an empty tariff followed by
  // none.
  bogus.tariff = "TX";
  res = File("update", bogus.Csv());
  EXPECT_EQ(res.body, Error(kUpdateFailed + "error on line 2: Bogus is not a valid com-type"));
  EXPECT_EQ(QueryValue("SELECT CONCAT(tariff, com) FROM meters WHERE serialnumber = 'MU-1'"),
            "none");
}

TEST_F(ImporterMetersE2E, UpdateSwitchToMLPPSendsAfterTheCommitOnly) {
  // Both meters start with the old type and customer MA1. MS-2 first serves as the meter that no
  // command may reach, and is switched only at the end.
  TestDb::Get().MustExec(
      "INSERT INTO meters (portal, serialnumber, id, com, account, locid) VALUES "
      "('met1', 'MS-1', 'MS-1', 'MultiSpeak', 'MA1', 'unassigned'), "
      "('met1', 'MS-2', 'MS-2', 'MultiSpeak', 'MA1', 'unassigned')");
  // A later row fails: nothing is sent and the type stays.
  MeterRow first{"MS-1"};
  first.com = kMLPP;
  first.contract = "MA1";
  MeterRow later = first;
  later.serial = "MS-NONE";
  auto res = File("update", first.Csv() + later.Csv());
  EXPECT_EQ(res.body, Error(kUpdateFailed +
                            "error on line 3: no meter found with serial number: MS-NONE or ID: "));
  std::this_thread::sleep_for(400ms);  // past the credit delay
  // Called without a count, so it looks once and returns. The sleep before it gives a wrongly sent
  // command time to arrive.
  EXPECT_TRUE(Commands("MS-1").empty());
  EXPECT_EQ(QueryValue("SELECT com FROM meters WHERE serialnumber = 'MS-1'"), "MultiSpeak");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM mq WHERE id = 'MS-1'"), "0");

  // The file alone commits: the switch enrols the meter, then its credit.
  res = File("update", first.Csv());
  EXPECT_EQ(res.body, R"({"error":0,"data":{"records_updated":1}})");
  EXPECT_EQ(QueryValue("SELECT com FROM meters WHERE serialnumber = 'MS-1'"), kMLPP);
  // A switch sends no UNENROLLPPM first, unlike the import of a new prepaid meter with a customer.
  EXPECT_EQ(Commands("MS-1", 2), (std::vector<std::string>{"ENROLLPPM", "SETCREDIT"}));
  EXPECT_EQ(QueryLines("SELECT command FROM mq WHERE id = 'MS-1' ORDER BY uniq"),
            (std::vector<std::string>{"ENROLLPPM", "SETCREDIT"}));
  EXPECT_TRUE(Commands("MS-2").empty());

  // A switch in a row that also gives the meter another customer enrols
  // it, and credits it, for the customer it ends with.
  MeterRow moved{"MS-2"};
  moved.com = kMLPP;
  // The meter belongs to MA1 until this file, and MK2 is the contract of MA2. Commands built from
  // the row as it was before the update would carry MA1 and fail the last check.
  moved.contract = "MK2";
  res = File("update", moved.Csv());
  EXPECT_EQ(res.body, R"({"error":0,"data":{"records_updated":1}})");
  EXPECT_EQ(
      QueryValue("SELECT CONCAT_WS('|', com, account) FROM meters WHERE serialnumber = 'MS-2'"),
      std::string(kMLPP) + "|MA2");
  EXPECT_EQ(Commands("MS-2", 2), (std::vector<std::string>{"ENROLLPPM", "SETCREDIT"}));
  EXPECT_EQ(QueryLines("SELECT CONCAT_WS('|', command, account) FROM mq WHERE id = 'MS-2' ORDER BY "
                       "uniq"),
            (std::vector<std::string>{"ENROLLPPM|MA2", "SETCREDIT|MA2"}));
}

}  // namespace
