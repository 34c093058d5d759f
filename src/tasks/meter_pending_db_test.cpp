#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "config/config.h"
#include "core/context.h"
#include "core/time.h"
#include "support/connector_standin.h"
#include "support/db_fixture.h"
#include "tasks/meter_pending.h"

namespace tasks {
namespace {

using testsupport::ConnectorStandin;
using testsupport::QueryLines;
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

}  // namespace
}  // namespace tasks
