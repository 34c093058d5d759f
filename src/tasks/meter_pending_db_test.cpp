#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "clog/clog.h"
#include "config/config.h"
#include "core/context.h"
#include "core/time.h"
#include "support/connector_standin.h"
#include "support/db_fixture.h"
#include "support/log_capture.h"
#include "tasks/meter_pending.h"

namespace tasks {
namespace {

using testsupport::ConnectorStandin;
using testsupport::QueryLines;
using testsupport::QueryValue;
using testsupport::TestDb;

// One pass at a given time: a holiday or the deadline holds a portal's
// pending meters; the others go out, one request per communication type;
// a type whose pipe has no reader fails within the pipe wait and its meter
// stays pending without holding up the rest.
TEST(MeterPending, PassSendsWhatTheScheduleAllows) {
  auto& t = TestDb::Get();
  ConnectorStandin connector;
  ASSERT_TRUE(connector.Start({"MultiSpeak", "MultiSpeak_MLPP"})) << connector.error();
  t.MustExec(
      "INSERT INTO amical (portal, date, mode) VALUES ('tp_hol', '2021-08-16', 'NO "
      "DISCONNECTS');"
      "INSERT INTO meters (portal, serialnumber, com, meterstate) VALUES "
      "('tp_hol', 'PH1', 'MultiSpeak', 'PENDINGDISCO'), "
      "('tp_go', 'PG1', 'MultiSpeak', 'PENDINGDISCO'), "
      "('tp_go', 'PG2', 'Orphan', 'PENDINGDISCO'), "
      "('tp_go', 'PG3', 'MultiSpeak_MLPP', 'PENDINGDISCO'), "
      "('tp_go', 'PG4', 'MultiSpeak', 'PENDINGDISCO'), "
      "('tp_go', 'PG5', 'MultiSpeak', 'CONNECTED'), "
      "('tp_late', 'PL1', 'MultiSpeak', 'PENDINGDISCO'), "
      "('tp_none', 'PN1', 'MultiSpeak', 'PENDINGDISCO')");

  auto cfg = std::make_shared<config::Config>();
  cfg->AmiConfig["tp_hol"] = config::AMIConfig{};
  cfg->AmiConfig["tp_go"] = config::AMIConfig{};
  config::AMIConfig late;
  late.DiscoMode = "PENDINGDISCO";
  late.DiscoDeadline = "17:00";
  cfg->AmiConfig["tp_late"] = late;
  core::Runtime rt;
  rt.pipe_base_dir = connector.TmpDir();
  rt.pipe_wait = std::chrono::milliseconds(100);
  core::Context ctx;
  ctx.config = cfg;
  ctx.runtime = &rt;
  core::TimePoint now = core::FromCivil(core::CivilTime{2021, 8, 16, 16, 59, 0, 0}, nullptr);
  ctx.clock = [&now] { return now; };

  EXPECT_EQ(MeterPendingPass(ctx, t.pool(), nullptr), 3);
  const std::string states =
      "SELECT CONCAT(serialnumber, '=', meterstate) FROM meters WHERE portal LIKE 'tp\\_%' "
      "ORDER BY serialnumber";
  EXPECT_EQ(QueryLines(states),
            (std::vector<std::string>{"PG1=DISCONNECTING", "PG2=PENDINGDISCO", "PG3=DISCONNECTING",
                                      "PG4=DISCONNECTING", "PG5=CONNECTED", "PH1=PENDINGDISCO",
                                      "PL1=PENDINGDISCO", "PN1=PENDINGDISCO"}));
  auto ms = connector.WaitForLines("MultiSpeak", 1);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_NE(ms[0].find(R"("meter":[{"serial_number":"PG1"},{"serial_number":"PG4"}],)"
                       R"("command":"DISCONNECT"})"),
            std::string::npos)
      << ms[0];
  EXPECT_EQ(connector.WaitForLines("MultiSpeak_MLPP", 1).size(), 1u);
  EXPECT_EQ(QueryLines("SELECT CONCAT(id, '/', status, '/', result) FROM mq WHERE id = 'PG2'"),
            std::vector<std::string>{"PG2/DONE/FAIL"});

  // From the deadline on the late portal's meter goes too.
  now = core::FromCivil(core::CivilTime{2021, 8, 16, 17, 0, 0, 0}, nullptr);
  EXPECT_EQ(MeterPendingPass(ctx, t.pool(), nullptr), 1);  // PL1; PG2 fails again
  EXPECT_EQ(QueryLines("SELECT meterstate FROM meters WHERE serialnumber = 'PL1'"),
            std::vector<std::string>{"DISCONNECTING"});
  EXPECT_EQ(QueryLines("SELECT meterstate FROM meters WHERE serialnumber IN ('PH1', 'PG2', 'PN1')"),
            (std::vector<std::string>{"PENDINGDISCO", "PENDINGDISCO", "PENDINGDISCO"}));
}

// A pass that cannot use the database (its holiday check, or the rows of its
// disconnection command) decides nothing on it: no line goes out, no row or
// note stays, the meters wait in "PENDINGDISCO", and the failure is logged
// with the portal and its cause. The next pass that can takes them up.
TEST(MeterPending, APassTheDatabaseFailsSendsNothing) {
  auto& t = TestDb::Get();
  ConnectorStandin connector;
  ASSERT_TRUE(connector.Start({"MultiSpeak"})) << connector.error();
  struct Case {
    const char* table;   // renamed away during the pass
    const char* portal;  // whose meter waits
    const char* logged;
  };
  const Case cases[] = {
      {"amical", "tp_fh",
       "failed checking for an AMI holiday, no disconnects for the portal in this run"},
      {"mq", "tp_fq", "failed disconnecting pending meters, the portal waits for the next run"},
  };
  core::Runtime rt;
  rt.pipe_base_dir = connector.TmpDir();
  core::TimePoint now = core::FromCivil(core::CivilTime{2021, 8, 17, 12, 0, 0, 0}, nullptr);
  size_t lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string serial = std::string(c.portal) + "M";
    t.MustExec("INSERT INTO meters (portal, serialnumber, com, meterstate) VALUES ('" +
               std::string(c.portal) + "', '" + serial + "', 'MultiSpeak', 'PENDINGDISCO')");
    auto cfg = std::make_shared<config::Config>();
    cfg->AmiConfig[c.portal] = config::AMIConfig{};
    core::Context ctx;
    ctx.config = cfg;
    ctx.runtime = &rt;
    ctx.clock = [&now] { return now; };
    ctx.logger = clog::NewLogger("rq-pending");

    testsupport::LogCapture capture;
    t.MustExec(std::string("RENAME TABLE ") + c.table + " TO " + c.table + "_away");
    const int64_t sent = MeterPendingPass(ctx, t.pool(), nullptr);
    t.MustExec(std::string("RENAME TABLE ") + c.table + "_away TO " + c.table);
    const std::string logged = capture.Take();

    EXPECT_EQ(sent, 0);
    EXPECT_EQ(QueryValue("SELECT meterstate FROM meters WHERE serialnumber = '" + serial + "'"),
              "PENDINGDISCO");
    EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM mq WHERE id = '" + serial + "'"), "0");
    EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM life WHERE serialnumber = '" + serial + "'"), "0");
    const size_t line = logged.find(c.logged);
    ASSERT_NE(line, std::string::npos) << logged;
    const std::string text = logged.substr(line, logged.find('\n', line) - line);
    EXPECT_NE(text.find(std::string("\"portal\":\"") + c.portal + "\""), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(c.table) + "' doesn't exist"), std::string::npos) << text;

    // With the table back the next pass sends the meter: its line is the
    // first the connector gets for it.
    EXPECT_EQ(MeterPendingPass(ctx, t.pool(), nullptr), 1);
    auto got = connector.WaitForLines("MultiSpeak", ++lines);
    ASSERT_EQ(got.size(), lines);
    EXPECT_NE(got.back().find(QueryValue("SELECT reqid FROM mq WHERE id = '" + serial + "'")),
              std::string::npos)
        << got.back();
    EXPECT_EQ(QueryValue("SELECT meterstate FROM meters WHERE serialnumber = '" + serial + "'"),
              "DISCONNECTING");
  }
}

}  // namespace
}  // namespace tasks
