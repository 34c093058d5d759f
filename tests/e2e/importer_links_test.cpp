// Bulk import with links: customers and locations files that name their
// location, customer and meter, the link synchronisation, and the
// prepayment enrolment of "MultiSpeak_MLPP" meters, which reaches the
// stand-in connector only after the file has committed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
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

constexpr const char* kMLPP = "MultiSpeak_MLPP";
// Also written out as "lnk1" in several SQL texts and in the configuration section
// [ami_config.lnk1], so a new value has to be changed there too.
constexpr const char* kPortal = "lnk1";

// The 14 columns must stay in step with the values that CustomerRow writes.
constexpr const char* kCustomerHeader =
    "contract,name,phone1,phone2,sms1,sms2,email,address1,address2,city,state,postalcode,locname,"
    "serialnum\n";
// The 11 columns must stay in step with the values that LocationRow writes.
constexpr const char* kLocationHeader =
    "locname,locaddr1,locaddr2,loccity,locstate,loczip,loclat,loclong,meterinstalldate,contract,"
    "serialnum\n";

// Fixed contact data around the three values that matter for linking. Passing "unassigned" for
// locname or serial asks for no link.
std::string CustomerRow(const std::string& contract, const std::string& locname,
                        const std::string& serial) {
  return contract + ",Ann Lee,555,,555,,a@x.org,1 Main,,Town,ST,1," + locname + "," + serial + "\n";
}

// The install date goes into the row exactly as given, so a test can pass an empty text or one
// that is no date.
std::string LocationRow(const std::string& locname, const std::string& installed,
                        const std::string& contract, const std::string& serial) {
  return locname + ",1 Main,,Town,ST,1,1.5,2.5," + installed + "," + contract + "," + serial + "\n";
}

// The database and the service are shared by the suite and nothing is cleaned between tests, so
// the tests use contracts, names and serial numbers of their own.
class ImporterLinksE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, kPortal);
    SeedPortal(db, "lnk2");
    SeedUser(db, kPortal, "lia", "pw", "lia-token", {"trinity"});
    // IGNORE lets these rows exist already, for example when another test in the same database has
    // inserted them. The accounts and locids of new rows are generated, so the tests read them
    // back instead of assuming a value.
    db.MustExec(
        "INSERT IGNORE INTO com (com, smart, managed) VALUES ('MultiSpeak', 1, 1), "
        "('MultiSpeak_MLPP', 1, 1);"
        "INSERT IGNORE INTO numbers (tbl, pre, num, len) VALUES ('customers', 'LA', 0, 5), "
        "('locations', 'LL', 0, 4)");
    connector_ = new ConnectorStandin();
    // Started before the service, so that the pipes have a reader by the time the first command is
    // written.
    ASSERT_TRUE(connector_->Start({"MultiSpeak", kMLPP})) << connector_->error();
    ServiceOptions o;
    // A delay of 1 with the unit of 100 ms set below makes the credit command due about 100 ms
    // later, well inside the 600 ms that the failing-file test waits.
    o.extra_toml = "[ami_config.lnk1]\nmlpp_setcredit_delay = 1\n";
    // Sharing the connector's temporary directory is how the service finds its pipes.
    o.env = {"TMPDIR=" + connector_->TmpDir(), "VANTU_SETCREDIT_DELAY_UNIT_MS=100"};
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params(), o)) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    // The service stops while the connector is still there to read, and the connector goes
    // afterwards.
    delete svc_;
    svc_ = nullptr;
    delete connector_;
    connector_ = nullptr;
  }
  // Posts a file as "lia"; mode is "import" for new rows or "update" for existing ones, and table
  // is "customers" or "locations".
  static HttpResult File(const std::string& mode, const std::string& table,
                         const std::string& body) {
    return Post(svc_->port(),
                "/file-importer/trinity/" + mode + "?portal=" + kPortal + "&table=" + table, body,
                {{"Authorization", "token lia:lia-token"}});
  }
  // A meter of the portal (or of another), linked to nothing.
  static void Meter(const std::string& serial, const std::string& com = kMLPP,
                    const std::string& portal = kPortal) {
    // The link columns hold the word "unassigned", not NULL or an empty text, when a meter has no
    // customer or location.
    TestDb::Get().MustExec(
        "INSERT INTO meters (portal, serialnumber, locid, account, com) VALUES ('" + portal +
        "', '" + serial + "', 'unassigned', 'unassigned', '" + com + "')");
  }
  // The connector collects the lines of all meters, so they are filtered by serial number. The
  // closing quote in the pattern makes the match exact: "LK-M1" does not find "LK-M10".
  static std::vector<std::string> Lines(const std::string& serial) {
    std::vector<std::string> out;
    for (auto& l : connector_->Lines(kMLPP)) {
      if (l.find("\"serial_number\":\"" + serial + "\"") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Commands arrive after the HTTP answer, so this polls until at least n lines are there. After
  // 60 seconds it returns what it has, and callers must check the size before they index.
  static std::vector<std::string> WaitLines(const std::string& serial, size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    auto lines = Lines(serial);
    while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      lines = Lines(serial);
    }
    return lines;
  }
  static std::vector<std::string> Commands(const std::string& serial) {
    std::vector<std::string> out;
    for (auto& l : Lines(serial)) {
      for (const char* c : {"\"ENROLLPPM\"", "\"UNENROLLPPM\"", "\"SETCREDIT\""}) {
        if (l.find(c) != std::string::npos) out.push_back(std::string(c).substr(1, strlen(c) - 2));
      }
    }
    return out;
  }
  // The serial number is the id of a queue row, and the order by uniq shows the order in which the
  // commands were recorded.
  static std::vector<std::string> Mq(const std::string& serial) {
    return QueryLines("SELECT CONCAT_WS('|', command, login, account) FROM mq WHERE id = '" +
                      serial + "' ORDER BY uniq");
  }

  static Service* svc_;
  static ConnectorStandin* connector_;
};
Service* ImporterLinksE2E::svc_ = nullptr;
ConnectorStandin* ImporterLinksE2E::connector_ = nullptr;

// Follows one row from the file to the meter's link, then to the two commands at the connector and
// their queue rows.
TEST_F(ImporterLinksE2E, CustomerRowEnrolsAnMLPPMeterAfterTheCommit) {
  Meter("LK-M1");
  auto res = File("import", "customers",
                  std::string(kCustomerHeader) + CustomerRow("LK-C1", "unassigned", "LK-M1"));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string account =
      QueryValue("SELECT account FROM customers WHERE contract = 'LK-C1' AND portal = 'lnk1'");
  // The link is checked as soon as the answer arrives, without waiting for the connector.
  EXPECT_EQ(QueryValue("SELECT account FROM meters WHERE serialnumber = 'LK-M1'"), account);
  auto lines = WaitLines("LK-M1", 2);
  // Fatal, because both lines are indexed below. Enrolment has to come before the credit.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"ENROLLPPM\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"SETCREDIT\""), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("\"units\""), std::string::npos) << lines[1];  // 0 units: left out
  // The commands are recorded under "system", although "lia" uploaded the file.
  EXPECT_EQ(Mq("LK-M1"), (std::vector<std::string>{"ENROLLPPM|system|" + account,
                                                   "SETCREDIT|system|" + account}));
}

TEST_F(ImporterLinksE2E, AFileFailingOnALaterRowSendsNothing) {
  Meter("LK-M2");
  const std::string body = std::string(kCustomerHeader) +
                           CustomerRow("LK-C2", "unassigned", "LK-M2") +
                           CustomerRow("LK-C2", "unassigned", "unassigned");
  auto res = File("import", "customers", body);
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_NE(res.body.find("possible duplicate customer found on line 3"), std::string::npos)
      << res.body;
  std::this_thread::sleep_for(600ms);  // past the credit delay
  EXPECT_TRUE(Lines("LK-M2").empty());
  EXPECT_TRUE(Mq("LK-M2").empty());
  // The link made by the good row is undone together with the rest of the file.
  EXPECT_EQ(QueryValue("SELECT account FROM meters WHERE serialnumber = 'LK-M2'"), "unassigned");
}

TEST_F(ImporterLinksE2E, LocationImportLinksCustomerAndMeterThenUnassignUnenrols) {
  Meter("LK-M3");
  // The customer must exist first, because the location row finds it by contract.
  ASSERT_EQ(File("import", "customers",
                 std::string(kCustomerHeader) + CustomerRow("LK-C3", "unassigned", "unassigned"))
                .status,
            200);
  const std::string account = QueryValue("SELECT account FROM customers WHERE contract = 'LK-C3'");
  // This balance has to appear as the units of the credit command; the customer row test has no
  // wallet and expects the units to be left out.
  TestDb::Get().MustExec(
      "INSERT INTO unitwallet (portal, account, units, balance) VALUES ('lnk1', '" + account +
      "', 'kWh', 12.5)");
  auto res = File("import", "locations",
                  std::string(kLocationHeader) + LocationRow("LK-L3", "", "LK-C3", "LK-M3"));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string locid = QueryValue("SELECT locid FROM locations WHERE locname = 'LK-L3'");
  // An empty install date in an import is stored as the zero date.
  EXPECT_EQ(
      QueryValue("SELECT CONCAT_WS('|', account, serialnumber, meterinstalled) FROM locations "
                 "WHERE locname = 'LK-L3'"),
      account + "|LK-M3|0000-00-00 00:00:00");
  // The meter gets both links from the one location row: the customer's account and the new locid.
  EXPECT_EQ(
      QueryValue("SELECT CONCAT_WS('|', account, locid) FROM meters WHERE serialnumber = 'LK-M3'"),
      account + "|" + locid);
  auto lines = WaitLines("LK-M3", 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("\"units\":12.5"), std::string::npos) << lines[1];

  // The customer leaves the location: the meter is unenrolled, two notes.
  res = File(
      "update", "locations",
      std::string(kLocationHeader) + LocationRow("LK-L3", "2021-08-16", "unassigned", "LK-M3"));
  ASSERT_EQ(res.status, 200) << res.body;
  // The connector keeps the two earlier lines, so the unenrolment is the third.
  lines = WaitLines("LK-M3", 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("\"UNENROLLPPM\""), std::string::npos) << lines[2];
  // Just the customer is taken off: the location keeps its meter, and the meter below keeps its
  // locid.
  EXPECT_EQ(
      QueryValue("SELECT CONCAT_WS('|', account, serialnumber) FROM locations WHERE locid = '" +
                 locid + "'"),
      "unassigned|LK-M3");
  EXPECT_EQ(
      QueryValue("SELECT CONCAT_WS('|', account, locid) FROM meters WHERE serialnumber = 'LK-M3'"),
      "unassigned|" + locid);
  // The first note describes the location and meter without a customer, the second the former
  // customer without a location or meter. Unlike the queue rows, both carry the login that
  // uploaded the file.
  EXPECT_EQ(QueryLines("SELECT CONCAT_WS('|', login, account, locid, serialnumber) FROM life WHERE "
                       "lifeevent = 'update' AND description = 'Location " +
                       locid + " updated via trinity importer' ORDER BY uniq"),
            (std::vector<std::string>{"lia|unassigned|" + locid + "|LK-M3",
                                      "lia|" + account + "|unassigned|unassigned"}));
}

// Import and update treat the same install date texts differently, so the two modes are checked
// one after the other.
TEST_F(ImporterLinksE2E, InstallDateRules) {
  ASSERT_EQ(
      File("import", "locations",
           std::string(kLocationHeader) + LocationRow("LK-D1", "", "unassigned", "unassigned") +
               LocationRow("LK-D2", "2021-08-16 10:30:00", "unassigned", "unassigned"))
          .status,
      200);
  // The underscore in LIKE stands for one character, so this finds LK-D1 and LK-D2; LK-D3 is not
  // imported until later.
  EXPECT_EQ(
      QueryLines(
          "SELECT CAST(meterinstalled AS CHAR) FROM locations WHERE locname LIKE 'LK-D_' ORDER BY "
          "locname"),
      (std::vector<std::string>{"0000-00-00 00:00:00", "2021-08-16 10:30:00"}));
  // An import text that is no date and time fails the file.
  auto res = File("import", "locations",
                  std::string(kLocationHeader) +
                      LocationRow("LK-D3", "16/08/2021", "unassigned", "unassigned"));
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.body.find("failed to create location: failed creating new location on line 2"),
            std::string::npos)
      << res.body;
  // The error answer alone would not show that the row was left out, so the table is checked as
  // well.
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM locations WHERE locname = 'LK-D3'"), "0");
  // Update: a bare date is midnight (UTC); anything else is the time of the update.
  struct Case {
    std::string text, want;
  };
  // "2021-02-30" has the right form but is no real day, so it is treated like any other unusable
  // text. A full date and time, which the import accepts, also gives the time of the update.
  const Case cases[] = {{"2021-08-16", "2021-08-16 00:00:00"},
                        {"2021-08-16 10:30:00", "now"},
                        {"", "now"},
                        {"2021-02-30", "now"},
                        {"16/08/2021", "now"}};
  for (const auto& c : cases) {
    // All cases update the same location. The first leaves 2021-08-16 in it, so the second can
    // pass only if the update writes the column again.
    res = File(
        "update", "locations",
        std::string(kLocationHeader) + LocationRow("LK-D1", c.text, "unassigned", "unassigned"));
    ASSERT_EQ(res.status, 200) << c.text << " " << res.body;
    // The exact time of the update is unknown, so "now" is accepted when the stored value is less
    // than 60 minutes from the database clock. The comparison then yields "1".
    const std::string stored =
        c.want == "now"
            ? QueryValue(
                  "SELECT ABS(TIMESTAMPDIFF(MINUTE, meterinstalled, NOW())) < 60 FROM "
                  "locations WHERE locname = 'LK-D1'")
            : QueryValue(
                  "SELECT CAST(meterinstalled AS CHAR) FROM locations WHERE locname = 'LK-D1'");
    EXPECT_EQ(stored, c.want == "now" ? "1" : c.want) << c.text;
  }
}

TEST_F(ImporterLinksE2E, LinkingEdgeCases) {
  Meter("LK-M5");
  // This meter belongs to the other portal, while the files in this suite are uploaded to kPortal.
  Meter("LK-X5", kMLPP, "lnk2");
  ASSERT_EQ(
      File("import", "locations",
           std::string(kLocationHeader) + LocationRow("LK-L5", "", "unassigned", "unassigned"))
          .status,
      200);
  const std::string locid = QueryValue("SELECT locid FROM locations WHERE locname = 'LK-L5'");
  struct Case {
    std::string name, row, error;
  };
  // The order matters, because both rows use the contract LK-C6: the first must fail and leave no
  // customer behind, or the second would meet a duplicate. An empty error text means the file is
  // expected to succeed.
  const Case cases[] = {
      {"another portal's meter", CustomerRow("LK-C6", "unassigned", "LK-X5"),
       "failed updating meter information on line 2"},
      {"an unknown location name", CustomerRow("LK-C6", "LK-NOPE", "LK-M5"), ""},
  };
  for (const auto& c : cases) {
    auto res = File("import", "customers", std::string(kCustomerHeader) + c.row);
    if (c.error.empty()) {
      EXPECT_EQ(res.status, 200) << c.name << res.body;
      // An unknown name resolves to no location: the meter is still linked.
      EXPECT_EQ(QueryValue("SELECT account FROM meters WHERE serialnumber = 'LK-M5'"),
                QueryValue("SELECT account FROM customers WHERE contract = 'LK-C6'"));
    } else {
      EXPECT_EQ(res.status, 400) << c.name;
      EXPECT_NE(res.body.find(c.error), std::string::npos) << c.name << res.body;
      // The customer was part of the failed file, so it must be gone, and the other portal's meter
      // must be untouched.
      EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM customers WHERE contract = 'LK-C6'"), "0");
      EXPECT_EQ(QueryValue("SELECT account FROM meters WHERE serialnumber = 'LK-X5'"),
                "unassigned");
    }
  }
  // A customer named by the location's name: linked to the location and its
  // meter through both keys; the location step runs, the meter is added.
  auto res = File("import", "customers",
                  std::string(kCustomerHeader) + CustomerRow("LK-C7", "LK-L5", "unassigned"));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string account = QueryValue("SELECT account FROM customers WHERE contract = 'LK-C7'");
  // The customer row alone is enough to write the account into the existing location.
  EXPECT_EQ(QueryValue("SELECT account FROM locations WHERE locid = '" + locid + "'"), account);
  // The location had no meter when the customer was linked, so the note names the locid but keeps
  // "unassigned" as the serial number.
  EXPECT_EQ(QueryLines("SELECT CONCAT_WS('|', account, locid, serialnumber) FROM life WHERE "
                       "lifeevent = 'create' AND account = '" +
                       account + "'"),
            (std::vector<std::string>{account + "|" + locid + "|unassigned"}));
}

// No connector reads the pipes: the file still commits, the bounded pipe
// failure is logged and the enrolment's mq row is closed as failed.
TEST(ImporterLinksNoConnectorE2E, TheFileCommitsAndTheFailureIsLogged) {
  // This test stands outside the fixture because it needs a service with another environment, so
  // it repeats the seeding it depends on.
  auto& db = TestDb::Get();
  SeedPortal(db, kPortal);
  SeedUser(db, kPortal, "lia", "pw", "lia-token", {"trinity"});
  db.MustExec(
      "INSERT IGNORE INTO com (com, smart, managed) VALUES ('MultiSpeak_MLPP', 1, 1);"
      "INSERT IGNORE INTO numbers (tbl, pre, num, len) VALUES ('customers', 'LA', 0, 5);"
      "INSERT INTO meters (portal, serialnumber, locid, account, com) VALUES "
      "('lnk1', 'LK-N1', 'unassigned', 'unassigned', 'MultiSpeak_MLPP')");
  ConnectorStandin silent;  // its TMPDIR, but no pipe and no reader
  ServiceOptions o;
  // The wait for a pipe is cut to 200 ms, so that both commands fail well before the deadline
  // below.
  o.env = {"TMPDIR=" + silent.TmpDir(), "VANTU_PIPE_WAIT_MS=200"};
  // Declared after the connector object, so it is destroyed first, while the temporary directory's
  // owner still exists.
  Service svc;
  ASSERT_TRUE(svc.Start(db.params(), o)) << svc.Stderr();
  auto res = Post(svc.port(), "/file-importer/trinity/import?portal=lnk1&table=customers",
                  std::string(kCustomerHeader) + CustomerRow("LK-CN", "unassigned", "LK-N1"),
                  {{"Authorization", "token lia:lia-token"}});
  // The upload succeeds without any connector, since the commands are sent after the commit and
  // their failure does not reach the caller.
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM customers WHERE contract = 'LK-CN'"), "1");
  auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<std::string> mq;
  while (std::chrono::steady_clock::now() < deadline) {
    mq = QueryLines(
        "SELECT CONCAT_WS('|', command, status, result) FROM mq WHERE id = 'LK-N1' "
        "ORDER BY uniq");
    // The credit row is the second and the last to be closed, so the loop ends there. On a timeout
    // the comparison below fails and shows the rows as they stood.
    if (mq.size() == 2 && mq[1] == "SETCREDIT|DONE|FAIL") break;
    std::this_thread::sleep_for(50ms);
  }
  // The credit command gets its own row and result even though the enrolment before it has failed.
  EXPECT_EQ(mq, (std::vector<std::string>{"ENROLLPPM|DONE|FAIL", "SETCREDIT|DONE|FAIL"}));
  EXPECT_NE(svc.Stderr().find("failed opening pipe file for writing"), std::string::npos);
}

}  // namespace
