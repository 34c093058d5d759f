// "/customers/reconcile-unit-wallet": the unit balances that meter-level
// prepayment meters report, compared with their accounts' unit wallets in a
// background task, the differences sent to the stand-in connector.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/connector_standin.h"
#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;

constexpr const char* kMLPP = "MultiSpeak_MLPP";
constexpr const char* kMS = "MultiSpeak";
constexpr const char* kPath = "/customers/reconcile-unit-wallet";

// The credit lines of the pipe of com that address the meter, cut to their
// command and units.
std::vector<std::string> Sent(const ConnectorStandin& c, const std::string& com,
                              const std::string& serial) {
  std::vector<std::string> out;
  for (const auto& l : c.Lines(com)) {
    if (l.find("\"serial_number\":\"" + serial + "\"") == std::string::npos) continue;
    const size_t at = l.find("\"command\"");
    out.push_back(at == std::string::npos ? l : l.substr(at));
  }
  return out;
}

class ReconcileE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, "e2e_rc");
    SeedPortal(db, "e2e_rc2");
    SeedUser(db, "e2e_rc", "rita", "pw", "rita-token");
    SeedUser(db, "e2e_rc2", "ron", "pw", "ron-token");
    connector_ = new ConnectorStandin();
    ASSERT_TRUE(connector_->Start({kMLPP, kMS})) << connector_->error();
    ServiceOptions o;
    o.env = {"TMPDIR=" + connector_->TmpDir(), "VANTU_PIPE_WAIT_MS=300"};
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params(), o)) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
    delete connector_;
    connector_ = nullptr;
  }
  static HttpResult PostAs(const std::string& login, const std::string& body) {
    const std::string token = login == "system" ? "sys-token-for-tests" : login + "-token";
    return Post(svc_->port(), kPath, body, {{"Authorization", "token " + login + ":" + token}});
  }
  // Posts the entries followed by a sentinel entry whose meter always gets a
  // credit, and waits for that credit: the entries before it have then run.
  static void RunThenSentinel(const std::string& login, const std::string& entries,
                              const std::string& sentinel_serial) {
    const std::string body = "[" + entries + (entries.empty() ? "" : ",") +
                             R"({"serial_number":")" + sentinel_serial + R"(","balance":1}])";
    const size_t before = Sent(*connector_, kMLPP, sentinel_serial).size();
    auto r = PostAs(login, body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"error":0})");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Sent(*connector_, kMLPP, sentinel_serial).size() == before &&
           std::chrono::steady_clock::now() < until) {
      connector_->WaitForLines(kMLPP, connector_->Lines(kMLPP).size() + 1,
                               std::chrono::milliseconds(50));
    }
    ASSERT_EQ(Sent(*connector_, kMLPP, sentinel_serial).size(), before + 1) << svc_->Stderr();
  }

  static Service* svc_;
  static ConnectorStandin* connector_;
};
Service* ReconcileE2E::svc_ = nullptr;
ConnectorStandin* ReconcileE2E::connector_ = nullptr;

TEST_F(ReconcileE2E, DifferencesAreSentAsUnitCredits) {
  // Each case: a customer with one meter, its wallet (none when empty), the
  // readings of that meter, the entry posted, and the credit line expected.
  struct Case {
    std::string serial, com, account, wallet;
    std::vector<std::string> reads;  // status, source, usagediff, age in hours
    std::string entry;               // the fields of the body entry besides serial_number
    std::string sent;                // the command and units of the line; empty: none
  };
  const std::string add = R"("command":"ADDCREDIT","units":)";
  const std::vector<Case> cases = {
      {"RC1",
       kMLPP,
       "RA1",
       "10.0625",
       {},
       R"("portal":"e2e_rc","account":"RA1","balance":10)",
       add + "0.063}"},
      {"RC2",
       kMLPP,
       "RA2",
       "5",
       {},
       R"("portal":"e2e_rc","account":"RA2","balance":7)",
       add + "-2}"},
      // 2 kWh of unbilled usage; suspect, zero and older readings do not count.
      {"RC3",
       kMLPP,
       "RA3",
       "10",
       {"'', 'AMI', 1500, 1", "'', 'AMI', 500, 20", "'SUSPECT', 'AMI', 9000, 2",
        "'', 'SUSPECT', 9000, 3", "'', 'AMI', 0, 4", "'', 'AMI', 9000, 60"},
       R"("portal":"e2e_rc","account":"RA3","balance":7)",
       add + "1}"},
      {"RC4", kMLPP, "RA4", "4", {}, R"("portal":"e2e_rc","account":"RA4","balance":4)", ""},
      {"RC5", kMS, "RA5", "3", {}, R"("portal":"e2e_rc","account":"RA5","balance":1)", ""},
      // Portal and account come from the meter row.
      {"RC6", kMLPP, "RA6", "6", {}, R"("balance":5.5)", add + "0.5}"},
      // The entry names an account that does not carry the meter.
      {"RC7", kMLPP, "RA7", "9", {}, R"("portal":"e2e_rc","account":"RA1","balance":1)", ""},
      // No unit wallet yet: one is made with balance 0.
      {"RC8",
       kMLPP,
       "RA8",
       "",
       {},
       R"("portal":"e2e_rc","account":"RA8","balance":2)",
       add + "-2}"},
      // A meter on no account: the customer lookup fails.
      {"RC9", kMLPP, "unassigned", "", {}, R"("balance":2)", ""},
  };
  std::string sql =
      "INSERT INTO meters (portal, serialnumber, account, locid, com, units) VALUES "
      "('e2e_rc', 'RCEND', 'RAEND', 'L', 'MultiSpeak_MLPP', 'kWh');"
      "INSERT INTO customers (portal, account, name) VALUES ('e2e_rc', 'RAEND', 'n');";
  std::string entries;
  for (const auto& c : cases) {
    sql +=
        "INSERT INTO meters (portal, serialnumber, account, locid, com, units) VALUES "
        "('e2e_rc', '" +
        c.serial + "', '" + c.account + "', 'L', '" + c.com + "', 'kWh');";
    if (c.account != "unassigned") {
      sql += "INSERT INTO customers (portal, account, name) VALUES ('e2e_rc', '" + c.account +
             "', 'n');";
    }
    if (!c.wallet.empty()) {
      sql += "INSERT INTO unitwallet (portal, account, units, balance) VALUES ('e2e_rc', '" +
             c.account + "', 'kWh', " + c.wallet + ");";
    }
    for (const auto& r : c.reads) {
      // status, source, usagediff, hours ago
      const size_t last = r.rfind(',');
      sql +=
          "INSERT INTO meterreads (portal, account, serialnumber, status, source, usagediff, "
          "billingtimestamp) VALUES ('e2e_rc', '" +
          c.account + "', '" + c.serial + "', " + r.substr(0, last) + ", NOW() - INTERVAL" +
          r.substr(last + 1) + " HOUR);";
    }
    entries += std::string(entries.empty() ? "" : ",") + R"({"serial_number":")" + c.serial +
               R"(",)" + c.entry + "}";
  }
  TestDb::Get().MustExec(sql);
  ASSERT_NO_FATAL_FAILURE(RunThenSentinel("system", entries, "RCEND"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    std::vector<std::string> want;
    if (!c.sent.empty()) want.push_back(c.sent);
    EXPECT_EQ(Sent(*connector_, c.com, c.serial), want);
    EXPECT_EQ(QueryLines("SELECT CONCAT_WS('|', command, portal, login) FROM mq WHERE id = '" +
                         c.serial + "'")
                  .size(),
              want.size());
  }
  EXPECT_EQ(QueryLines("SELECT CONCAT_WS('|', command, portal, account, login) FROM mq WHERE id = "
                       "'RC1'"),
            std::vector<std::string>{"ADDCREDIT|e2e_rc|RA1|system"});
  EXPECT_EQ(
      QueryLines("SELECT CONCAT_WS('|', lifeevent, description) FROM life WHERE serialnumber = "
                 "'RC2'"),
      std::vector<std::string>{"unit-adjustment|add-units -2.000000 units sent to meter RC2"});
  EXPECT_EQ(
      QueryLines("SELECT balance FROM unitwallet WHERE portal = 'e2e_rc' AND account = 'RA8'"),
      std::vector<std::string>{"0"});
  const std::string log = svc_->Stderr();
  EXPECT_NE(log.find("meter com-type does not support meter level pre-paid, skipping"),
            std::string::npos);
  EXPECT_NE(log.find("meter is not on the given customer account, skipping"), std::string::npos);
}

TEST_F(ReconcileE2E, CallersActOnTheirOwnPortalOnly) {
  TestDb::Get().MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('e2e_rc', 'RO1', 'n'), "
      "('e2e_rc2', 'RO2', 'n');"
      "INSERT INTO meters (portal, serialnumber, account, locid, com, units) VALUES "
      "('e2e_rc', 'RO1M', 'RO1', 'L', 'MultiSpeak_MLPP', 'kWh'), "
      "('e2e_rc2', 'RO2M', 'RO2', 'L', 'MultiSpeak_MLPP', 'kWh')");
  auto r = PostAs("ron", R"([{"portal":"e2e_rc","account":"RO1","serial_number":"RO1M"}])");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body,
            R"({"error":101,"error_message":"user ron not authorized to use this method"})");
  // Without a portal the meter decides: one of another portal is skipped.
  ASSERT_NO_FATAL_FAILURE(
      RunThenSentinel("ron", R"({"serial_number":"RO1M","balance":3})", "RO2M"));
  EXPECT_TRUE(Sent(*connector_, kMLPP, "RO1M").empty());
  // The portal's own user reaches it.
  ASSERT_NO_FATAL_FAILURE(RunThenSentinel("rita", "", "RO1M"));
}

TEST_F(ReconcileE2E, BodiesThatAreNotAListOfEntries) {
  const std::string bad = R"({"error":201,"error_message":"failed to read JSON body"})";
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"serial_number":"X","balance":1})", 400, bad},
      {R"([{"serial_number":"X","balance":"1"}])", 400, bad},
      {R"("X")", 400, bad},
      {R"([{"serial_number":"X")", 400, bad},
      {"", 400, bad},
      {"[]", 200, R"({"error":0})"},
  };
  for (const auto& c : cases) {
    auto r = PostAs("rita", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  auto g = Get(svc_->port(), kPath, {{"Authorization", "token rita:rita-token"}});
  EXPECT_EQ(g.status, 405);
}

// A usage that cannot be read (here its table is gone for a moment) is no
// usage of 0: the entry is skipped and logged, nothing is sent or queued for
// it, and the run goes on with the next entry.
TEST_F(ReconcileE2E, AUsageThatCannotBeReadSendsNothing) {
  auto& db = TestDb::Get();
  db.MustExec(
      "INSERT INTO meters (portal, serialnumber, account, locid, com, units) VALUES "
      "('e2e_rc', 'RU1', 'RUA1', 'L', 'MultiSpeak_MLPP', 'kWh');"
      "INSERT INTO customers (portal, account, name) VALUES ('e2e_rc', 'RUA1', 'n');"
      "INSERT INTO unitwallet (portal, account, units, balance) VALUES ('e2e_rc', 'RUA1', 'kWh', "
      "10)");
  // The entry after it names no meter: its failed lookup is logged once the
  // first entry is done.
  const std::string last = R"("meter":"RU-NONE")";
  db.MustExec("RENAME TABLE meterreads TO meterreads_away");
  auto r =
      PostAs("system", R"([{"portal":"e2e_rc","account":"RUA1","serial_number":"RU1","balance":3},)"
                       R"({"serial_number":"RU-NONE","balance":1}])");
  EXPECT_EQ(r.status, 200) << r.body;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (svc_->Stderr().find(last) == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    connector_->WaitForLines(kMLPP, connector_->Lines(kMLPP).size() + 1,
                             std::chrono::milliseconds(50));
  }
  db.MustExec("RENAME TABLE meterreads_away TO meterreads");
  const std::string log = svc_->Stderr();
  ASSERT_NE(log.find(last), std::string::npos) << log;
  EXPECT_NE(log.find("failed to fetch any unbilled usage on meter"), std::string::npos);
  // Lines go out only after their request rows: none was written.
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM mq WHERE id = 'RU1'"), "0");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM life WHERE serialnumber = 'RU1'"), "0");
  // Once the usage reads, the difference goes out (the meter reports 1).
  ASSERT_NO_FATAL_FAILURE(RunThenSentinel("system", "", "RU1"));
  EXPECT_EQ(Sent(*connector_, kMLPP, "RU1"),
            std::vector<std::string>{R"("command":"ADDCREDIT","units":9})"});
}

}  // namespace
