// "/meters/": the dispatcher and get-meter over HTTP against the running service.
#include <gtest/gtest.h>

#include <string>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;

using Header = std::pair<std::string, std::string>;

// The get-meter data of a lookup that failed: every key, all empty or zero.
constexpr const char* kEmptyMeter =
    R"({"portal":"","loc_id":"","account":"","id":"","serial_number":"","name":"","com":"","tariff":"",)"
    R"("subtariff":"","type_id":"","status_type_id":"","service_status":0,"sgc":"","kva_demand_rating":0,)"
    R"("vendable":0,"meter_location":"","misc_data":"","meter_state":"","installer":"","units":"","factor":0,)"
    R"("phases":0,"ststi":"","sts_key_rev":0,"sts_exp_num":0,"sts_base_date":0,"sts_version":0,)"
    R"("disco_profile":"","breaker":"","comments":"","created":"0001-01-01T00:00:00Z",)"
    R"("last_mod":"0001-01-01T00:00:00Z","type":"","form_factor":"","wiring":"","current_per_phase":0,)"
    R"("voltage_per_phase":0,"frequency":0,"ami_wallet":""})";

class MetersE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, "e2e_m");
    SeedPortal(db, "e2e_m2");
    AllowSharedSerials(db);  // E2E-DUP in two portals
    SeedUser(db, "e2e_m2", "bob", "pw", "bob-token");
    // A stored user that happens to be named "system": an ordinary user of e2e_m2.
    SeedUser(db, "e2e_m2", "system", "sys-pw", "");
    // A name with characters that JSON escapes, NULL texts and times, a
    // whole-number factor, and STS date and version that reads leave at 0.
    db.MustExec(
        "INSERT INTO meters (portal, locid, account, id, serialnumber, name, com, tariff, sgc, "
        "miscdata, "
        "meterstate, factor, ststi, stskeyrev, stsexpnum, sts_base_date, sts_version, comments, "
        "created, lastmod, "
        "voltageperphase, frequency, amiwallet) VALUES ('e2e_m', 'L1', 'A1', 'DEV-E1', 'E2E-1', "
        "CONCAT('Main <b> & \"q\" ', CHAR(92), ' ', _utf8mb4 x'E280A8', ' ', _utf8mb4 x'C3A9'), "
        "'none', NULL, "
        "'600123', NULL, 'CONNECTED', 2, '01', 1, 255, 5, 4, NULL, '2021-03-04 05:06:07', NULL, "
        "230, 50, 'units');"
        "INSERT INTO meters (portal, serialnumber, name) VALUES ('e2e_m2', 'E2E-2', 'bob meter');"
        // One serial number in two portals, the other portal's row first.
        "INSERT INTO meters (portal, serialnumber, name) VALUES ('e2e_m', 'E2E-DUP', 'theirs');"
        "INSERT INTO meters (portal, serialnumber, name) VALUES ('e2e_m2', 'E2E-DUP', 'ours');"
        // Another component left the key revision NULL.
        "INSERT INTO meters (portal, serialnumber, name, stskeyrev) VALUES "
        "('e2e_m', 'E2E-NULLREV', 'n', NULL)");
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params(), opts_)) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
    // Other suites of this process count the users named "system".
    TestDb::Get().MustExec("DELETE FROM systemusers WHERE portal = 'e2e_m2' AND login = 'system'");
  }
  static Header System() { return {"Authorization", "token system:" + opts_.system_user_token}; }
  static Header Bob() { return {"Authorization", "token bob:bob-token"}; }
  static Header StoredSystem() { return {"Authorization", BasicAuth("system", "sys-pw")}; }

  static Service* svc_;
  static ServiceOptions opts_;
};
Service* MetersE2E::svc_ = nullptr;
ServiceOptions MetersE2E::opts_;

TEST_F(MetersE2E, GetMeterJsonByteForByte) {
  auto res = Get(svc_->port(), "/meters/get-meter?serialnumber=E2E-1", {System()});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(
      res.body,
      "{\"error\":0,\"data\":{\"portal\":\"e2e_m\",\"loc_id\":\"L1\",\"account\":\"A1\",\"id\":"
      "\"DEV-E1\","
      "\"serial_number\":\"E2E-1\",\"name\":\"Main \\u003cb\\u003e \\u0026 \\\"q\\\" \\\\ \\u2028 "
      "\xC3\xA9\","
      "\"com\":\"none\",\"tariff\":\"\",\"subtariff\":\"PrePaid\",\"type_id\":\"\",\"status_type_"
      "id\":\"\","
      "\"service_status\":0,\"sgc\":\"600123\",\"kva_demand_rating\":0,\"vendable\":1,\"meter_"
      "location\":\"\","
      "\"misc_data\":\"\",\"meter_state\":\"CONNECTED\",\"installer\":\"\",\"units\":\"kWh\","
      "\"factor\":2,"
      "\"phases\":1,\"ststi\":\"01\",\"sts_key_rev\":1,\"sts_exp_num\":255,\"sts_base_date\":0,"
      "\"sts_version\":0,\"disco_profile\":\"Default\",\"breaker\":\"\",\"comments\":\"\","
      "\"created\":\"2021-03-04T05:06:07Z\",\"last_mod\":\"0001-01-01T00:00:00Z\",\"type\":\"\","
      "\"form_factor\":\"\",\"wiring\":\"\",\"current_per_phase\":0,\"voltage_per_phase\":230,"
      "\"frequency\":50,\"ami_wallet\":\"units\"}}");
}

TEST_F(MetersE2E, GetMeterAnswers) {
  const std::string missing =
      std::string(R"({"error":300,"error_message":"failed fetching meter information","data":)") +
      kEmptyMeter + "}";
  struct Case {
    std::string target;
    Header auth;
    int status;
    std::string body;  // empty: a meter answer that holds `found`
    std::string found = R"("serial_number":"E2E-2")";
  };
  const Case cases[] = {
      // The portal test comes before the serial-number test.
      {"/meters/get-meter?portal=nowhere", System(), 400,
       R"({"error":201,"error_message":"invalid or no portal given"})"},
      {"/meters/get-meter?portal=e2e_m", System(), 400,
       R"({"error":201,"error_message":"no serialnumber given for meter lookup"})"},
      {"/meters/get-meter?serialnumber=NOPE", System(), 400, missing},
      // The system login reads a meter of any portal, whatever portal it names.
      {"/meters/get-meter?portal=e2e_m&serialnumber=E2E-2", System(), 200, ""},
      // Other callers read their own portal's meters only.
      {"/meters/get-meter?serialnumber=E2E-2", Bob(), 200, ""},
      // Another portal's meter is answered as a missing one, and a serial
      // number in two portals finds the caller's own meter.
      {"/meters/get-meter?serialnumber=E2E-1", Bob(), 400, missing},
      {"/meters/get-meter?serialnumber=E2E-DUP", Bob(), 200, "", R"("portal":"e2e_m2")"},
      {"/meters/get-meter?serialnumber=E2E-DUP", System(), 200, "", R"("portal":"e2e_m")"},
      // A NULL key revision reads as 0.
      {"/meters/get-meter?serialnumber=E2E-NULLREV", System(), 200, "",
       R"("ststi":"","sts_key_rev":0,"sts_exp_num":0,)"},
      {"/meters/get-meter?portal=e2e_m&serialnumber=E2E-2", Bob(), 401,
       R"({"error":101,"error_message":"user bob not authorized to use this method"})"},
      // A stored user named "system" is no built-in login.
      {"/meters/get-meter?serialnumber=E2E-1", StoredSystem(), 400, missing},
      {"/meters/get-meter?portal=e2e_m&serialnumber=E2E-1", StoredSystem(), 401,
       R"({"error":101,"error_message":"user system not authorized to use this method"})"},
      {"/meters/get-meter?serialnumber=E2E-2", StoredSystem(), 200, ""},
      {"/meters/get-meter?serialnumber=unassigned", Bob(), 200,
       std::string(R"({"error":0,"data":)") +
           std::string(kEmptyMeter)
               .replace(std::string(kEmptyMeter).find(R"("serial_number":"")"), 18,
                        R"("serial_number":"unassigned")") +
           "}"},
  };
  for (const auto& c : cases) {
    auto res = Get(svc_->port(), c.target, {c.auth});
    EXPECT_EQ(res.status, c.status) << c.target << " " << res.body;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << c.target;
    } else {
      EXPECT_NE(res.body.find(c.found), std::string::npos) << c.target << " " << res.body;
    }
  }
}

TEST_F(MetersE2E, Dispatcher) {
  const std::string plain = "text/plain; charset=utf-8";
  struct Case {
    std::string method, target;
    bool auth;
    int status;
    std::string content_type, body;
  };
  const Case cases[] = {
      {"GET", "/meters/get-meter/?serialnumber=E2E-1", true, 404, plain,
       "unknown endpoint requested: \"/meters/get-meter/\"\n"},
      {"GET", "/meters/Get-Meter?serialnumber=E2E-1", true, 404, plain,
       "unknown endpoint requested: \"/meters/Get-Meter\"\n"},
      {"POST", "/meters/get-meter", true, 405, plain,
       "Method POST is not allowed for this endpoint\n"},
      {"GET", "/meters/get-meter?serialnumber=E2E-1", false, 401, "application/json; charset=utf-8",
       R"({"error":100,"error_message":"Invalid credentials"})"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    if (c.auth) req.headers = {System()};
    auto res = Send(svc_->port(), req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.Header("Content-Type"), c.content_type) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
  }
  // The public meter paths reach the dispatcher without credentials.
  for (const char* path : {"/meters/get-meters", "/meters/com-types/get-supported",
                           "/meters/ami-control/is-holiday", "/meters/ami-control/callback"}) {
    auto res = Get(svc_->port(), path);
    EXPECT_NE(res.status, 401) << path;
    EXPECT_NE(res.status, 501) << path;
  }
}

}  // namespace
