// A meter's state against writers that come late: the mark a command makes
// after its line is written, and the expiry of an older request of the
// meter, never set back what the meter has reported since.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/context.h"
#include "meter/ami.h"
#include "meter/callback.h"
#include "support/connector_standin.h"
#include "support/db_fixture.h"
#include "tasks/mq_timeout.h"

namespace tasks {
namespace {

using namespace std::chrono_literals;
using testsupport::ConnectorStandin;
using testsupport::QueryValue;
using testsupport::TestDb;

constexpr const char* kPortal = "ls_p";
constexpr const char* kCom = "MultiSpeak";

// The connector's answer to a request for one meter.
std::string Answer(const std::string& req_id, const std::string& command, const std::string& result,
                   const std::string& serial) {
  return R"({"uuid":")" + req_id + R"(","command":")" + command + R"(","result":")" + result +
         R"(","data":[{"serial_number":")" + serial + R"("}]})";
}

TEST(MeterState, LateWritersKeepWhatTheMeterLastReported) {
  auto& t = TestDb::Get();
  ConnectorStandin connector;
  ASSERT_TRUE(connector.Start({kCom})) << connector.error();
  core::Runtime rt;
  rt.pipe_base_dir = connector.TmpDir();
  rt.pipe_wait = 30s;
  core::Context ctx;
  ctx.runtime = &rt;

  enum class When { kNever, kBeforeTheMark, kAfterTheCommand };
  struct Case {
    std::string name;
    std::string state;        // the meter's state to begin with
    std::string old_request;  // an unanswered request of the meter, two hours old
    std::string command;      // "CONNECT", "DISCONNECT" or none
    std::string result;       // the connector's answer to it
    When when;
    std::string want;
  };
  const Case cases[] = {
      {"a connect answered before its mark", "DISCONNECTED", "", "CONNECT", "success",
       When::kBeforeTheMark, "CONNECTED"},
      {"a connect refused before its mark", "DISCONNECTED", "", "CONNECT", "fail",
       When::kBeforeTheMark, "DISCONNECTED"},
      {"a disconnect answered before its mark", "CONNECTED", "", "DISCONNECT", "success",
       When::kBeforeTheMark, "DISCONNECTED"},
      {"a lost connect expiring after the one sent again connected", "CONNECT", "CONNECT",
       "CONNECT", "success", When::kAfterTheCommand, "CONNECTED"},
      {"a lost disconnect expiring after the one sent again disconnected", "PENDINGDISCO",
       "DISCONNECT", "DISCONNECT", "success", When::kAfterTheCommand, "DISCONNECTED"},
      {"a lost connect expiring while the one sent again is under way", "CONNECT", "CONNECT",
       "CONNECT", "", When::kNever, "CONNECTING"},
      {"a connect expiring with nothing after it", "CONNECTING", "CONNECT", "", "", When::kNever,
       "DISCONNECTED"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string serial = "LS" + std::to_string(++n);
    t.MustExec("INSERT INTO meters (portal, account, serialnumber, com, meterstate) VALUES ('" +
               std::string(kPortal) + "', 'unassigned', '" + serial + "', '" + kCom + "', '" +
               c.state + "')");
    if (!c.old_request.empty()) {
      t.MustExec("INSERT INTO mq (portal, account, id, command, requestdatetime, reqid) VALUES ('" +
                 std::string(kPortal) + "', 'unassigned', '" + serial + "', '" + c.old_request +
                 "', NOW() - INTERVAL 2 HOUR, 'lost-" + serial + "')");
    }
    std::string req_id;
    auto answer = [&] {
      auto applied = meter::Callback(ctx, t.pool(), kPortal, "test",
                                     Answer(req_id, c.command, c.result, serial));
      ASSERT_TRUE(applied) << applied.error().message();
    };
    // The answer lands between the line's write and the command's mark.
    rt.command_sent = [&](const std::string& id) {
      req_id = id;
      if (c.when == When::kBeforeTheMark) answer();
    };
    if (c.command == "CONNECT") {
      ASSERT_TRUE(meter::Connect(ctx, t.pool(), "", {serial}, kPortal, ""));
    } else if (c.command == "DISCONNECT") {
      ASSERT_TRUE(meter::Disconnect(ctx, t.pool(), "", {serial}, kPortal, "", true));
    }
    if (c.when == When::kAfterTheCommand) answer();
    (void)TimeoutRequestsPass(ctx, t.pool(), 60, 36500);
    EXPECT_EQ(QueryValue("SELECT meterstate FROM meters WHERE serialnumber = '" + serial + "'"),
              c.want);
    if (!c.command.empty()) {
      EXPECT_EQ(QueryValue("SELECT status FROM mq WHERE reqid = '" + req_id + "'"),
                c.when == When::kNever ? "INPROGRESS" : "DONE");
    }
  }
}

}  // namespace
}  // namespace tasks
