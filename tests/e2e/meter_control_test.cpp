// The connector's callback and the communication-type routes below
// "/meters/", over HTTP against the running service, the database and the
// stand-in connector.
#include <gtest/gtest.h>

#include <chrono>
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

constexpr const char* kMS = "MultiSpeak";
constexpr const char* kMLPP = "MultiSpeak_MLPP";
constexpr const char* kPortal = "e2e_mc";

std::string State(const std::string& serial) {
  return QueryValue("SELECT meterstate FROM meters WHERE serialnumber = '" + serial + "'");
}

std::vector<std::string> MqRows(const std::string& serial) {
  return QueryLines("SELECT CONCAT_WS('|', command, status, result) FROM mq WHERE id = '" + serial +
                    "' ORDER BY uniq");
}

std::vector<std::string> Notes(const std::string& serial) {
  return QueryLines(
      "SELECT CONCAT_WS('|', login, lifeevent, description) FROM life WHERE "
      "serialnumber = '" +
      serial + "' ORDER BY uniq");
}

std::vector<std::string> LinesFor(const ConnectorStandin& c, const std::string& com,
                                  const std::string& serial) {
  std::vector<std::string> out;
  for (auto& l : c.Lines(com)) {
    if (l.find("\"serial_number\":\"" + serial + "\"") != std::string::npos) out.push_back(l);
  }
  return out;
}

std::vector<std::string> WaitLinesFor(const ConnectorStandin& c, const std::string& com,
                                      const std::string& serial, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  auto lines = LinesFor(c, com, serial);
  while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    lines = LinesFor(c, com, serial);
  }
  return lines;
}

std::string Error(int code, const std::string& message) {
  return R"({"error":)" + std::to_string(code) + R"(,"error_message":")" + message + "\"}";
}

class MeterControlE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, kPortal);
    SeedPortal(db, "e2e_mc2");
    SeedUser(db, kPortal, "cid", "pw", "cid-token");
    db.MustExec(
        "INSERT INTO com (com, smart, managed) VALUES ('MultiSpeak', 1, 1), "
        "('MultiSpeak_MLPP', 1, 1)");
    connector_ = new ConnectorStandin();
    ASSERT_TRUE(connector_->Start({kMS, kMLPP})) << connector_->error();
    ServiceOptions o;
    o.extra_toml = "[ami_config.e2e_mc]\nmlpp_setcredit_delay = 1\n";
    o.env = {"TMPDIR=" + connector_->TmpDir(), "VANTU_SETCREDIT_DELAY_UNIT_MS=100"};
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params(), o)) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
    delete connector_;
    connector_ = nullptr;
  }
  static HttpResult PostAs(const std::string& path, const std::string& body) {
    return Post(svc_->port(), path, body, {{"Authorization", "token cid:cid-token"}});
  }
  // Connects the meters through the route; returns the request id.
  static std::string Connect(const std::vector<std::string>& serials) {
    std::string list;
    for (const auto& s : serials) list += (list.empty() ? "\"" : ",\"") + s + "\"";
    auto r = PostAs("/meters/ami-control/connect",
                    R"({"portal":"e2e_mc","serial_numbers":[)" + list + "]}");
    EXPECT_EQ(r.status, 200) << r.body;
    return QueryValue("SELECT reqid FROM mq WHERE id = '" + serials.front() +
                      "' ORDER BY uniq DESC");
  }
  static HttpResult Callback(const std::string& body, const std::string& query = "source=ami") {
    return Post(svc_->port(), "/meters/ami-control/callback?" + query, body);
  }
  static std::string Result(const std::string& req_id, const std::string& cmd,
                            const std::string& result, const std::string& entries) {
    return R"({"uuid":")" + req_id + R"(","command":")" + cmd + R"(","result":")" + result +
           R"(","data":[)" + entries + "]}";
  }

  static Service* svc_;
  static ConnectorStandin* connector_;
};
Service* MeterControlE2E::svc_ = nullptr;
ConnectorStandin* MeterControlE2E::connector_ = nullptr;

TEST_F(MeterControlE2E, ConnectSuccessAppliesOnceThenReplayChangesNothing) {
  TestDb::Get().MustExec(
      "INSERT INTO meters (portal, serialnumber, locid, account, com, factor) VALUES "
      "('e2e_mc', 'MC1', 'ML1', 'unassigned', 'MultiSpeak', 2)");
  const std::string req_id = Connect({"MC1"});
  ASSERT_EQ(State("MC1"), "CONNECTING");
  const std::string body =
      Result(req_id, "CONNECT", "success",
             R"({"serial_number":"MC1","reading":1234.5,"read_timestamp":"2021-08-16T10:00:00Z",)"
             R"("meter_state":"connected"})");
  auto r = Callback(body, "portal=e2e_mc&source=ami");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(State("MC1"), "CONNECTED");
  EXPECT_EQ(MqRows("MC1"), std::vector<std::string>{"CONNECT|DONE|SUCCESS"});
  const std::vector<std::string> notes{"cid|connect|Connecting meter MC1",
                                       "|connected|Connected meter MC1"};
  EXPECT_EQ(Notes("MC1"), notes);
  const std::vector<std::string> reads{"ML1|ami|1234.5|2"};
  const std::string reads_sql =
      "SELECT CONCAT_WS('|', locid, source, sumforwardactive, multiplier) FROM meterreads "
      "WHERE serialnumber = 'MC1'";
  EXPECT_EQ(QueryLines(reads_sql), reads);

  // The same result again: refused, nothing changes.
  TestDb::Get().MustExec("UPDATE meters SET meterstate = 'UNKNOWN' WHERE serialnumber = 'MC1'");
  r = Callback(body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(State("MC1"), "UNKNOWN");
  EXPECT_EQ(Notes("MC1"), notes);
  EXPECT_EQ(QueryLines(reads_sql), reads);
}

TEST_F(MeterControlE2E, FailRestoresTheStateAndWildcardsMatchNothing) {
  TestDb::Get().MustExec(
      "INSERT INTO meters (portal, serialnumber, account, com) VALUES "
      "('e2e_mc', 'MC2', 'unassigned', 'MultiSpeak'), ('e2e_mc', 'MC3', 'unassigned', "
      "'MultiSpeak'), ('e2e_mc', 'MC4', 'unassigned', 'MultiSpeak')");
  std::string req_id = Connect({"MC2"});
  auto r = Callback(Result(req_id, "CONNECT", "fail", R"({"serial_number":"MC2"})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(State("MC2"), "DISCONNECTED");
  EXPECT_EQ(MqRows("MC2"), std::vector<std::string>{"CONNECT|DONE|FAIL"});
  EXPECT_EQ(Notes("MC2").back(), "|error|Command CONNECT reported as failed");

  // "%" and "_" in a reported serial number are no wildcards.
  req_id = Connect({"MC3", "MC4"});
  for (const char* serial : {"%", "MC_", "MC%"}) {
    r = Callback(Result(req_id, "CONNECT", "success",
                        R"({"serial_number":")" + std::string(serial) + "\"}"));
    EXPECT_EQ(r.status, 200);
  }
  for (const char* serial : {"MC3", "MC4"}) {
    EXPECT_EQ(State(serial), "CONNECTING");
    EXPECT_EQ(MqRows(serial), std::vector<std::string>{"CONNECT|INPROGRESS|"});
  }
  // A request id that the service cannot have made finds nothing either.
  r = Callback(Result("%", "CONNECT", "success", R"({"serial_number":"MC3"})"));
  EXPECT_EQ(MqRows("MC3"), std::vector<std::string>{"CONNECT|INPROGRESS|"});
  r = Callback(Result(req_id, "CONNECT", "success", R"({"serial_number":"MC3"})"));
  EXPECT_EQ(State("MC3"), "CONNECTED");
  EXPECT_EQ(MqRows("MC4"), std::vector<std::string>{"CONNECT|INPROGRESS|"});
}

TEST_F(MeterControlE2E, SwitchToAndFromPrepaymentSendsTheEnrolment) {
  TestDb::Get().MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('e2e_mc', 'MCA', 'Ann');"
      "INSERT INTO unitwallet (portal, account, units, balance) VALUES ('e2e_mc', 'MCA', "
      "'kWh', 7.5);"
      "INSERT INTO meters (portal, serialnumber, locid, account, com, id) VALUES "
      "('e2e_mc', 'MC5', 'ML5', 'MCA', 'MultiSpeak', 'D5')");
  auto r = PostAs("/meters/com-types/update-meter-coms",
                  R"({"portal":"e2e_mc","serial_number":"MC5","com_type":"MultiSpeak_MLPP"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"error":0,"data":{"meters":[{"serial_number":"MC5","com_type":"MultiSpeak_MLPP"}]}})");
  EXPECT_EQ(QueryValue("SELECT com FROM meters WHERE serialnumber = 'MC5'"), kMLPP);
  auto lines = WaitLinesFor(*connector_, kMLPP, "MC5", 2);
  ASSERT_EQ(lines.size(), 2u);
  auto ids = QueryLines("SELECT reqid FROM mq WHERE id = 'MC5' ORDER BY uniq");
  ASSERT_EQ(ids.size(), 2u);
  const std::string head = R"(","account":["MCA"],"locid":["ML5"],"meter":[{"serial_number":)"
                           R"("MC5","id":"D5"}],"command":")";
  EXPECT_EQ(lines[0], R"({"req_id":")" + ids[0] + head + R"(ENROLLPPM"})");
  EXPECT_EQ(lines[1], R"({"req_id":")" + ids[1] + head + R"(SETCREDIT","units":7.5})");
  EXPECT_EQ(Notes("MC5"),
            (std::vector<std::string>{
                "cid|comchange|com-type for meter changed from MultiSpeak to MultiSpeak_MLPP",
                "|unit-adjustment|SETCREDIT 7.500000 units sent to meter MC5"}));

  // The same type again: nothing to do.
  r = PostAs("/meters/com-types/update-meter-coms",
             R"({"portal":"e2e_mc","serial_number":"MC5","com_type":"MultiSpeak_MLPP"})");
  EXPECT_EQ(r.body, R"({"error":0,"data":{}})");
  // Back: one unenrolment through the pipe of the type the meter leaves.
  r = PostAs("/meters/com-types/update-meter-coms",
             R"({"portal":"e2e_mc","serial_number":"MC5","com_type":"MultiSpeak"})");
  EXPECT_EQ(r.status, 200) << r.body;
  lines = WaitLinesFor(*connector_, kMLPP, "MC5", 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find(R"("command":"UNENROLLPPM"})"), std::string::npos) << lines[2];
  EXPECT_TRUE(LinesFor(*connector_, kMS, "MC5").empty());
}

TEST_F(MeterControlE2E, RoutesAnswerAndRefuse) {
  TestDb::Get().MustExec(
      "INSERT INTO meters (portal, serialnumber, account, com) VALUES "
      "('e2e_mc2', 'MC6', 'unassigned', 'MultiSpeak'), ('e2e_mc2', 'MC7', 'unassigned', "
      "'STS'), ('e2e_mc', 'MC8', 'unassigned', 'MultiSpeak');"
      "INSERT INTO amical (portal, date, mode) VALUES ('e2e_mc2', '2021-08-16', 'NO "
      "DISCONNECTS')");
  const int port = svc_->port();
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  const std::string update = "/meters/com-types/update-meter-coms";
  const Case cases[] = {
      {"POST", "/meters/ami-control/callback?portal=nope&source=ami", "", 400,
       Error(200, R"(invalid portal \"nope\")")},
      {"POST", "/meters/ami-control/callback?portal=e2e_mc", "", 400,
       Error(200, "source parameter field is required")},
      {"POST", "/meters/ami-control/callback?source=ami", "not json", 200, ""},
      {"POST", "/meters/ami-control/callback?source=ami",
       R"({"uuid":"x","command":"CONNECT","result":"Success"})", 200, ""},
      {"GET", "/meters/ami-control/callback?source=ami", "", 405,
       "Method GET is not allowed for this endpoint\n"},
      {"GET", "/meters/get-meters?portal=e2e_mc2", "", 200,
       R"({"error":0,"data":{"meters":[{"serial_number":"MC6","com_type":"MultiSpeak"},)"
       R"({"serial_number":"MC7","com_type":"STS"}]}})"},
      {"GET", "/meters/get-meters?portal=e2e_mc2&com=STS", "", 200,
       R"({"error":0,"data":{"meters":[{"serial_number":"MC7","com_type":"STS"}]}})"},
      {"GET", "/meters/get-meters?portal=e2e_mc2&com=ALL", "", 200, R"({"error":0,"data":{}})"},
      {"GET", "/meters/get-meters", "", 400, Error(200, R"(invalid or no portal given \"\")")},
      {"GET", "/meters/ami-control/is-holiday?portal=e2e_mc2&date=2021-8-16", "", 200,
       R"({"error":0,"data":{"is_holiday":true}})"},
      {"GET", "/meters/ami-control/is-holiday?portal=e2e_mc&date=2021-08-16", "", 200,
       R"({"error":0,"data":{"is_holiday":false}})"},
      {"GET", "/meters/ami-control/is-holiday?portal=e2e_mc", "", 400,
       Error(201, "no date given, date must by in year-month-day format")},
      {"GET", "/meters/ami-control/is-holiday?date=2021-08-16", "", 400,
       Error(200, R"(invalid or no portal given \"\")")},
      {"POST", update, "{", 400, Error(300, "failed to read POST body")},
      {"POST", update, R"({"portal":"nope","serial_number":"MC8","com_type":"STS"})", 400,
       Error(201, "invalid portal given")},
      {"POST", update, R"({"portal":"e2e_mc","com_type":"STS"})", 400,
       Error(201, "no meter serialnumber given to update com-type for")},
      {"POST", update, R"({"portal":"e2e_mc","serial_number":"MC8"})", 400,
       Error(201, "no com-type specified to switch meter to")},
      {"POST", update, R"({"portal":"e2e_mc","serial_number":"MC8","com_type":"multispeak"})", 400,
       Error(300,
             "error occurred while updating meter com-type for requested meter invalid or "
             "unsupported com-type: multispeak")},
      {"POST", update, R"({"portal":"e2e_mc","serial_number":"NOPE","com_type":"MultiSpeak"})", 400,
       Error(300,
             "error occurred while updating meter com-type for requested meter failed "
             "fetching information for meter NOPE")},
      {"POST", update, R"({"portal":"e2e_mc","serial_number":"MC6","com_type":"STS"})", 401,
       Error(101, "user cid not authorized to use this method")},
      {"POST", "/meters/com-types/validate-mlpp", R"({"serial_number":"MC8"})", 400,
       Error(300, "failed to read POST body")},
      {"POST", "/meters/com-types/validate-mlpp", "null", 200, R"({"error":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    req.body = c.body;
    req.headers = {{"Authorization", "token cid:cid-token"}};
    auto r = Send(port, req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(QueryValue("SELECT com FROM meters WHERE serialnumber = 'MC8'"), "MultiSpeak");
  auto r = Post(port, update, R"({"portal":"e2e_mc","serial_number":"MC8","com_type":"STS"})");
  EXPECT_EQ(r.status, 401);
  auto supported = Get(port, "/meters/com-types/get-supported");
  EXPECT_EQ(supported.status, 200);
  EXPECT_NE(supported.body.find(R"("MultiSpeak_MLPP":{"com":"MultiSpeak_MLPP","smart":true,)"
                                R"("managed":true})"),
            std::string::npos)
      << supported.body;

  // The prepayment check notes a meter whose type contradicts its reported state.
  r = PostAs("/meters/com-types/validate-mlpp",
             R"([{"serial_number":"MC8","com_type_source":"multispeak","ppm_active":true},)"
             R"({"serial_number":"MC8","com_type_source":"MultiSpeak","ppm_active":true}])");
  EXPECT_EQ(r.body, R"({"error":0})");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Notes("MC8").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Notes("MC8"),
            std::vector<std::string>{
                "|com-type-mismatch|meter MC8 set to MultiSpeak, but is currently in MLPP mode"});
}

// The public callback logs a body's size and first bytes, never the whole
// body, whether it decodes or not.
TEST_F(MeterControlE2E, CallbackBodyIsNotLoggedWhole) {
  for (const std::string& body :
       {std::string(16 * 1024, 'x') + "TAIL-NOT-JSON",
        R"({"uuid":"x","command":"CONNECT","result":"Success","error_msg":")" +
            std::string(16 * 1024, 'y') + R"(TAIL-IN-JSON"})"}) {
    auto res = Post(svc_->port(), "/meters/ami-control/callback?source=ami", body);
    EXPECT_EQ(res.status, 200) << res.body;
    const std::string size = "\"body_size\":" + std::to_string(body.size());
    for (int i = 0; i < 50 && svc_->Stderr().find(size) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(svc_->Stderr().find(size), std::string::npos);
  }
  EXPECT_EQ(svc_->Stderr().find("TAIL-"), std::string::npos);
}

}  // namespace
