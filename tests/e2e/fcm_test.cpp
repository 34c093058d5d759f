// Push notifications over HTTP: "/messaging/fcm/register" and
// "/messaging/fcm/send", the arrears notice's push row, and the delivery of
// queued messages to a stand-in push service.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/db_fixture.h"
#include "support/fake_http_server.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;

using Header = std::pair<std::string, std::string>;

// The credential that Call sends unless a test passes another, and the one Refusals uses when the
// body or the path, not the caller, is at fault.
Header System() { return {"Authorization", "token system:sys-token-for-tests"}; }
// The token is derived from the login, so a user must be seeded with that same pattern:
// User("fcu") gives "token fcu:fcu-token", which matches the "fcu-token" handed to SeedUser. A
// user seeded with another token could not log in through this helper.
Header User(const std::string& login) {
  return {"Authorization", "token " + login + ":" + login + "-token"};
}

// The devices of a customer, by fcmid.
std::vector<std::string> Devices(const std::string& account) {
  // The join through portals requires the device's portalID to be the customer's own portal, so a
  // device stored under a wrong portal is missing from the result. Sorting by fcmid makes the
  // expected lists independent of the order of registration.
  return QueryLines(
      "SELECT d.fcmid FROM fcmdevice d JOIN customers c ON c.uniq = d.accountID JOIN portals p "
      "ON p.uniq = d.portalID AND p.portal = c.portal WHERE c.account = '" +
      account + "' ORDER BY d.fcmid");
}

// One service and one set of rows serve the whole suite, and rows written by one test stay for the
// next: F1 still owns "d2" after the first test. Tests therefore clear what they need, or compare
// with a count taken beforehand.
class FcmRoutesE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, "e2e_fc");
    SeedPortal(db, "e2e_fc2");
    // "fcu" belongs to e2e_fc and uploads the arrears file. "fco" belongs to the other portal,
    // which is what earns it the 401 answers in Refusals.
    SeedUser(db, "e2e_fc", "fcu", "pw", "fcu-token", {"trinity"});
    SeedUser(db, "e2e_fc2", "fco", "pw", "fco-token");
    // F1 starts with fcmnotify 0, so the change to 1 on registering is visible, and with set invto
    // and lastmod values, so an unwanted write to them is visible too. The content row is the text
    // from which the arrears push body is made.
    db.MustExec(
        "INSERT INTO customers (portal, account, contract, name, email1, invto, lastmod, "
        "fcmnotify, smsnotify) VALUES "
        "('e2e_fc', 'F1', 'FK1', 'a', 'a@x.org', 'inv-a', '2020-01-02 03:04:05', 0, 0), "
        "('e2e_fc', 'F2', NULL, 'b', '', NULL, NULL, 1, 0), "
        "('e2e_fc', 'F3', NULL, 'c', '', NULL, NULL, 1, 0);"
        "INSERT INTO content (portal, contentid, lang, content, comments) VALUES "
        "('e2e_fc', 'smsarrearsissue', 'en', 'You owe [amount]', '')");
    svc_ = new Service();
    // A fatal assertion returns from this function alone, with the service's stderr as the
    // message.
    ASSERT_TRUE(svc_->Start(db.params())) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static HttpResult Call(const std::string& path, const std::string& body,
                         const Header& auth = System()) {
    return Post(svc_->port(), path, body, {auth});
  }
  static Service* svc_;
};
Service* FcmRoutesE2E::svc_ = nullptr;

// Devices are registered through both kinds of customer key, then one is registered again and
// moved, with the table checked after each stage.
TEST_F(FcmRoutesE2E, RegisterMovesDevicesAndSetsTheFlagOnly) {
  const std::string ok = R"({"error":0})";
  // By account, then by contract: one customer, two devices.
  EXPECT_EQ(
      Call("/messaging/fcm/register", R"({"portal":"e2e_fc","account":"F1","fcmid":"d1"})").body,
      ok);
  // "FK1" is the contract of F1, not an account, so this device must join "d1" under the same
  // customer.
  EXPECT_EQ(
      Call("/messaging/fcm/register", R"({"portal":"e2e_fc","account":"FK1","fcmid":"d2"})").body,
      ok);
  // The parentheses around the vector keep the commas inside its braces from being read as
  // separate macro arguments.
  EXPECT_EQ(Devices("F1"), (std::vector<std::string>{"d1", "d2"}));
  // The flag alone was written: invto and lastmod keep their values.
  EXPECT_EQ(
      QueryValue("SELECT CONCAT_WS('|', fcmnotify, name, email1, invto, lastmod) FROM customers "
                 "WHERE account = 'F1'"),
      "1|a|a@x.org|inv-a|2020-01-02 03:04:05");
  // The same device again, then moved to another customer: one row each time.
  EXPECT_EQ(
      Call("/messaging/fcm/register", R"({"portal":"e2e_fc","account":"F1","fcmid":"d1"})").body,
      ok);
  // The count is not limited to a customer, so a second row for "d1" under any owner would show as
  // 2.
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM fcmdevice WHERE fcmid = 'd1'"), "1");
  EXPECT_EQ(
      Call("/messaging/fcm/register", R"({"portal":"e2e_fc","account":"F2","fcmid":"d1"})").body,
      ok);
  // The move takes "d1" alone; the other device of F1 stays.
  EXPECT_EQ(Devices("F1"), (std::vector<std::string>{"d2"}));
  EXPECT_EQ(Devices("F2"), (std::vector<std::string>{"d1"}));
}

// Device IDs are tokens compared byte for byte: registering "DEV-X" or "tr "
// for one customer leaves "dev-x" or "tr" of another customer where it is.
TEST_F(FcmRoutesE2E, DeviceIdsCompareExactly) {
  const std::string ok = R"({"error":0})";
  // Limits both the clean-up and the check to F2 and F3, so the devices of F1 from other tests are
  // neither deleted nor counted.
  const std::string mine =
      "accountID IN (SELECT uniq FROM customers WHERE account IN ('F2', 'F3'))";
  struct Case {
    std::string first, second;  // registered to F2, then to F3
  };
  // One pair differs in letter case and two in a trailing space, tried in both orders. A
  // comparison that ignores case or pads with spaces would take the two IDs of a pair for one
  // device.
  const Case cases[] = {{"dev-x", "DEV-X"}, {"tr", "tr "}, {"tr ", "tr"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.first + "' '" + c.second + "'");
    // Without this, the devices of the previous case would stay and add values to the GROUP_CONCAT
    // below.
    TestDb::Get().MustExec("DELETE FROM fcmdevice WHERE " + mine);
    EXPECT_EQ(Call("/messaging/fcm/register",
                   R"({"portal":"e2e_fc","account":"F2","fcmid":")" + c.first + R"("})")
                  .body,
              ok);
    // If the IDs compared as equal, this call would move F2's row to F3 and a single value would
    // be left instead of two.
    EXPECT_EQ(Call("/messaging/fcm/register",
                   R"({"portal":"e2e_fc","account":"F3","fcmid":")" + c.second + R"("})")
                  .body,
              ok);
    // HEX makes case and trailing spaces visible, and the database computes both sides. For "tr"
    // and "tr " the expected text is "7472,747220", with F2's device first through the order by
    // accountID.
    EXPECT_EQ(QueryValue("SELECT GROUP_CONCAT(HEX(fcmid) ORDER BY accountID) FROM fcmdevice "
                         "WHERE " +
                         mine),
              QueryValue("SELECT CONCAT(HEX('" + c.first + "'), ',', HEX('" + c.second + "'))"));
  }
}

// The service of this suite is started without the key and the push URL that the delivery suite
// passes, and the rows are expected to stand at "SEND" when they are read.
TEST_F(FcmRoutesE2E, SendQueuesOneRow) {
  struct Case {
    // Spliced in just before the closing brace of the request, so a text that is not empty has to
    // start with a comma.
    std::string extra;  // priority and transaction members
    std::string priority, transaction;
  };
  // The exact text "high" is kept, while "HIGH", "low" and a missing priority all become "normal".
  // A missing transaction is stored as 0.
  const Case cases[] = {
      {"", "normal", "0"},
      {R"(,"priority":"high","transaction":12)", "high", "12"},
      {R"(,"priority":"HIGH")", "normal", "0"},
      {R"(,"priority":"low")", "normal", "0"},
  };
  for (const auto& c : cases) {
    // The request names the customer by contract "FK1", yet the answer must carry the account
    // "F1".
    auto res = Call("/messaging/fcm/send",
                    R"({"portal":"e2e_fc","account":"FK1","title":"T","body":"B")" + c.extra + "}");
    // Fatal, because the queries below would otherwise describe a row left by an earlier case.
    ASSERT_EQ(res.status, 200) << res.body;
    // The answer has arrived, so the newest row is the one this request queued, provided nothing
    // else queues messages at the same time.
    const std::string uniq = QueryValue("SELECT MAX(uniq) FROM cloudmessage");
    const std::string apiid = QueryValue("SELECT apiid FROM cloudmessage WHERE uniq = " + uniq);
    // The whole body is compared, so an added member or a changed key order fails the test. The
    // row's apiid is what callers see as msg_id.
    EXPECT_EQ(res.body, R"({"error":0,"data":{"msg_uniq":)" + uniq + R"(,"msg_id":")" + apiid +
                            R"(","account":"F1","action":"SEND"}})");
    // The apiid and the times differ from run to run, so their length and presence are checked
    // instead of their values. The second case must read "SEND|T|B|high|12|36|1|1". CONCAT_WS
    // skips NULL, so a column left NULL shortens the text and fails the comparison.
    EXPECT_EQ(QueryValue("SELECT CONCAT_WS('|', m.action, m.title, m.body, m.priority, "
                         "m.`transaction`, LENGTH(m.apiid), m.created IS NOT NULL, "
                         "m.lastmod IS NOT NULL) FROM cloudmessage m JOIN customers c ON "
                         "c.uniq = m.accountID WHERE c.account = 'F1' AND m.uniq = " +
                         uniq),
              "SEND|T|B|" + c.priority + "|" + c.transaction + "|36|1|1");
  }
}

// The push is a side effect of the arrears upload: F3 has fcmnotify 1, and the amount 12 replaces
// "[amount]" in the seeded text as "-$12.00".
TEST_F(FcmRoutesE2E, ArrearsNoticeQueuesThePush) {
  auto res = Post(svc_->port(), "/file-importer/balance-adj/arrears?portal=e2e_fc",
                  "account,startdate,amount,paid,payplan\nF3,2024-06-01,12,,\n", {User("fcu")});
  ASSERT_EQ(res.status, 200) << res.body;
  // F3 gets no other message in this suite, so the query needs no uniq to find the right row.
  EXPECT_EQ(
      QueryValue("SELECT CONCAT_WS('|', m.action, m.title, m.body, m.priority, m.`transaction`) "
                 "FROM cloudmessage m JOIN customers c ON c.uniq = m.accountID WHERE c.account = "
                 "'F3'"),
      "SEND|New arrears issued on account|You owe -$12.00|normal|0");
}

TEST_F(FcmRoutesE2E, Refusals) {
  struct Case {
    std::string method, path, body;
    Header auth;
    int status;
    // A part that must occur in the answer, not the complete body.
    std::string want;
  };
  // Builds the error object in the service's key order: err(201, "device ID is required") gives
  // {"error":201,"error_message":"device ID is required"}.
  const auto err = [](int code, const std::string& text) {
    return R"({"error":)" + std::to_string(code) + R"(,"error_message":")" + text + R"("})";
  };
  // Where several things are missing, the expected text shows which check comes first: a body with
  // just the portal "nowhere" is refused for the portal, not for the account. A transaction given
  // as the string "12" makes the whole body unreadable, so it gets error 200 although the account
  // is missing as well.
  const Case cases[] = {
      {"POST", "/messaging/fcm/register", "nope", System(), 400,
       err(200, "failed to read JSON from request body")},
      {"POST", "/messaging/fcm/register", R"({"portal":"nowhere","account":"F1","fcmid":"x"})",
       System(), 400, err(201, "invalid portal given")},
      {"POST", "/messaging/fcm/register", R"({"portal":"e2e_fc","fcmid":"x"})", System(), 400,
       err(201, "customer account number is required")},
      {"POST", "/messaging/fcm/register", R"({"portal":"e2e_fc","account":"F1"})", System(), 400,
       err(201, "device ID is required")},
      {"POST", "/messaging/fcm/register", R"({"portal":"e2e_fc","account":"NOPE","fcmid":"x"})",
       System(), 400, err(300, "failed registering device")},
      {"POST", "/messaging/fcm/register", R"({"portal":"e2e_fc","account":"F1","fcmid":"x"})",
       User("fco"), 401, err(101, "user fco not authorized to use this method")},
      {"POST", "/messaging/fcm/send", R"({"portal":"e2e_fc","transaction":"12"})", System(), 400,
       err(200, "failed to read JSON from request body")},
      {"POST", "/messaging/fcm/send", R"({"portal":"nowhere"})", System(), 400,
       err(201, "invalid portal given")},
      {"POST", "/messaging/fcm/send", R"({"portal":"e2e_fc","title":"T","body":"B"})", System(),
       400, err(201, "customer account number is required")},
      {"POST", "/messaging/fcm/send", R"({"portal":"e2e_fc","account":"F1","body":"B"})", System(),
       400, err(201, "message title is required")},
      {"POST", "/messaging/fcm/send", R"({"portal":"e2e_fc","account":"F1","title":"T"})", System(),
       400, err(201, "message body is required")},
      {"POST", "/messaging/fcm/send",
       R"({"portal":"e2e_fc","account":"NOPE","title":"T","body":"B"})", System(), 400,
       R"({"error":300,"error_message":"failed to queue message for delivery","data":{"msg_uniq":0,"msg_id":"","account":"","action":""}})"},
      {"POST", "/messaging/fcm/send",
       R"({"portal":"e2e_fc","account":"F1","title":"T","body":"B"})", User("fco"), 401,
       err(101, "user fco not authorized to use this method")},
      {"GET", "/messaging/fcm/send", "", System(), 405,
       "Method GET is not allowed for this endpoint"},
      {"POST", "/messaging/fcm/other", "{}", System(), 404,
       "unknown endpoint requested: \"/messaging/fcm/other\""},
  };
  // Earlier tests leave rows in both tables, so the counts are compared with this starting point
  // and not with zero.
  const std::string before = QueryValue("SELECT COUNT(*) FROM cloudmessage") + "/" +
                             QueryValue("SELECT COUNT(*) FROM fcmdevice");
  for (const auto& c : cases) {
    // Built by hand, since Call can send just POST requests and the method varies here.
    HttpRequest req;
    req.method = c.method;
    req.target = c.path;
    req.body = c.body;
    req.headers = {c.auth};
    auto res = Send(svc_->port(), req);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body;
    EXPECT_NE(res.body.find(c.want), std::string::npos) << c.path << " " << res.body;
  }
  // One comparison after the loop covers all cases: no refused request may have added or removed a
  // message or a device.
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM cloudmessage") + "/" +
                QueryValue("SELECT COUNT(*) FROM fcmdevice"),
            before);
}

// Delivery: a service with a server key and the push task, against the stand-in.
class FcmDeliveryE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, "e2e_fd");
    // The deliveries use a customer apiece, so devices left by one of them cannot receive the
    // message of another.
    db.MustExec(
        "INSERT INTO customers (portal, account, name) VALUES ('e2e_fd', 'P1', 'a'), "
        "('e2e_fd', 'P2', 'b'), ('e2e_fd', 'P3', 'c'), ('e2e_fd', 'P4', 'd'), "
        "('e2e_fd', 'P5', 'e'), ('e2e_fd', 'P6', 'f')");
    push_ = new FakeHttpServer();
    // The push server has to run before the service starts, because its URL goes into the
    // service's configuration.
    ASSERT_TRUE(push_->Start());
    ServiceOptions opts;
    // Has to come back in the request header as "key=srv-key" and must be absent from the log; the
    // first delivery test checks both.
    opts.fcm_token = "srv-key";
    opts.extra_toml = "fcm_url = \"" + push_->URL() + "/fcm/send\"\n";
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params(), opts)) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    // The service goes first, so that it does not try to deliver to a server that is already gone.
    delete svc_;
    svc_ = nullptr;
    delete push_;
    push_ = nullptr;
  }
  // Writes the rows directly instead of calling the register route, which lets a test store an
  // empty ID. Inside this fixture the name hides the free function Devices. The IDs are inserted
  // one at a time, in the order in which the tests expect them to be tried.
  static void Devices(const std::string& account, const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      TestDb::Get().MustExec(
          "INSERT INTO fcmdevice (portalID, accountID, fcmid) SELECT p.uniq, c.uniq, '" + id +
          "' FROM customers c JOIN portals p ON p.portal = c.portal WHERE c.account = '" + account +
          "'");
    }
  }
  // Queues one message and waits for its final status.
  static std::string Deliver(const std::string& account) {
    // Requests() then covers this delivery alone, which the counts in the tests depend on.
    push_->ClearRequests();
    auto res =
        Post(svc_->port(), "/messaging/fcm/send",
             R"({"portal":"e2e_fd","account":")" + account + R"(","title":"T","body":"B <1>"})",
             {System()});
    // The angle brackets turn a refused request into a text that equals no status, so the caller's
    // comparison fails and prints the body.
    if (res.status != 200) return "<" + res.body + ">";
    const std::string uniq = QueryValue("SELECT MAX(uniq) FROM cloudmessage");
    std::string action;
    // At most 200 rounds of 50 ms, about 10 seconds. If the message is still waiting by then, its
    // current status is returned and the caller's comparison fails.
    for (int i = 0; i < 200; ++i) {
      action = QueryValue("SELECT action FROM cloudmessage WHERE uniq = " + uniq);
      if (action != "SEND" && action != "SENDING") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A run over several devices passes through the status of each: let it end.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Read again after the pause, because the value that ended the loop may belong to an earlier
    // device: for P2 it can be "SENT" before the second device turns it into "ERROR".
    return QueryValue("SELECT action FROM cloudmessage WHERE uniq = " + uniq);
  }
  // Carries HTTP status 200 even for a refusal, since the push service reports a refused device
  // inside the JSON body.
  static ScriptedAnswer Reply(const std::string& body) { return ScriptedAnswer{"200 OK", body}; }
  static std::string Ok() {
    return R"({"multicast_id":1,"success":1,"failure":0,"results":[{"message_id":"m"}]})";
  }
  static std::string Refused(const std::string& code) {
    return R"({"multicast_id":1,"success":0,"failure":1,"results":[{"error":")" + code + R"("}]})";
  }
  // Ordered by uniq, so the devices come back in the order they were inserted, unlike the sorted
  // list of the free function Devices.
  static std::vector<std::string> Stored(const std::string& account) {
    return QueryLines(
        "SELECT d.fcmid FROM fcmdevice d JOIN customers c ON c.uniq = d.accountID WHERE "
        "c.account = '" +
        account + "' ORDER BY d.uniq");
  }

  static Service* svc_;
  static FakeHttpServer* push_;
};
Service* FcmDeliveryE2E::svc_ = nullptr;
FakeHttpServer* FcmDeliveryE2E::push_ = nullptr;

TEST_F(FcmDeliveryE2E, RequestAndDeadDevices) {
  Devices("P1", {"dev-a", "dev-b"});
  // The answers are used in order: "dev-a" is refused as unregistered and "dev-b" accepted. A dead
  // device must not stop the run.
  push_->ScriptSequence("/fcm/send", {Reply(Refused("NotRegistered")), Reply(Ok())});
  EXPECT_EQ(Deliver("P1"), "SENT");
  auto reqs = push_->Requests();
  // Fatal, because reqs[0] is read below.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/fcm/send");
  EXPECT_EQ(reqs[0].Header("Authorization"), "key=srv-key");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(
      reqs[0].body,
      R"({"to":"dev-a","priority":"normal","notification":{"title":"T","body":"B \u003c1\u003e","icon":"/images/icons/icon-40x40.png","click_action":"/"}})");
  EXPECT_EQ(Stored("P1"), (std::vector<std::string>{"dev-b"}));
  // The key never reaches the log.
  EXPECT_EQ(svc_->Stderr().find("srv-key"), std::string::npos);

  // The last device decides; a temporary refusal keeps the device.
  Devices("P2", {"dev-c", "dev-d"});
  // The reverse of the first script: success comes first and the refusal last, so the message ends
  // as "ERROR" although one device got it.
  push_->ScriptSequence("/fcm/send", {Reply(Ok()), Reply(Refused("Unavailable"))});
  EXPECT_EQ(Deliver("P2"), "ERROR");
  EXPECT_EQ(Stored("P2"), (std::vector<std::string>{"dev-c", "dev-d"}));
  // A dead device alone: removed, "ERROR".
  Devices("P3", {"dev-e"});
  push_->ScriptSequence("/fcm/send", {Reply(Refused("NotRegistered"))});
  EXPECT_EQ(Deliver("P3"), "ERROR");
  EXPECT_EQ(Stored("P3"), std::vector<std::string>{});
}

// The reply's keys match in any letter case; a reply whose values are not
// of the reply's types cannot be read and is not repeated. The log tells
// each outcome.
TEST_F(FcmDeliveryE2E, ReplyKeysInAnyCaseAndTheDeliveryLog) {
  // The fixture's customers end at P6, so this test adds its own.
  TestDb::Get().MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('e2e_fd', 'P7', 'g'), "
      "('e2e_fd', 'P8', 'h'), ('e2e_fd', 'P9', 'i')");
  struct Case {
    std::string account, device, reply, status;
    size_t requests;
    std::vector<std::string> devices_after;
    std::string logged;
  };
  // The first reply has no results list and still counts as sent. In the last, 1.0 does not fit an
  // integer field: the message fails after one request, and the device stays because nothing said
  // it was dead.
  const Case cases[] = {
      {"P7",
       "dev-h",
       R"({"Success":1,"Failure":0})",
       "SENT",
       1,
       {"dev-h"},
       "attempting delivery of FCM"},
      {"P8",
       "dev-i",
       R"({"SUCCESS":0,"failure":1,"Results":[{"Error":"NotRegistered"}]})",
       "ERROR",
       1,
       {},
       "unregistering invalid device"},
      {"P9",
       "dev-j",
       R"({"success":1.0})",
       "ERROR",
       1,
       {"dev-j"},
       "failed to send FCM to device dev-j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account + " " + c.reply);
    Devices(c.account, {c.device});
    push_->ScriptSequence("/fcm/send", {Reply(c.reply)});
    EXPECT_EQ(Deliver(c.account), c.status);
    EXPECT_EQ(push_->Requests().size(), c.requests);
    EXPECT_EQ(Stored(c.account), c.devices_after);
    EXPECT_NE(svc_->Stderr().find(c.logged), std::string::npos);
  }
  // The wrapped error of a device whose send failed.
  EXPECT_NE(svc_->Stderr().find("failed to send FCM to device: json: cannot unmarshal number 1.0"),
            std::string::npos);
}

// Contrast with an unreadable reply, which is not repeated: a 503 is tried again until the
// attempts run out.
TEST_F(FcmDeliveryE2E, RepetitionsAndInvalidMessages) {
  Devices("P4", {"dev-f", "dev-g"});
  push_->ScriptSequence("/fcm/send", {ScriptedAnswer{"503 Service Unavailable", ""}});
  EXPECT_EQ(Deliver("P4"), "ERROR");
  auto reqs = push_->Requests();
  EXPECT_EQ(reqs.size(), 4u);  // four attempts on the first device; the second is not tried
  // Confirms that the four requests are repetitions for "dev-f" and not a mix of both devices.
  for (const auto& r : reqs) EXPECT_NE(r.body.find("dev-f"), std::string::npos);
  EXPECT_NE(svc_->Stderr().find("503 error: 503 Service Unavailable"), std::string::npos);
  // No device; an empty device ID: "INVALID" without a request.
  push_->Script("/fcm/send", Reply(Ok()));
  // The scripted answer is a success, so a request sent by mistake would end as "SENT" and be
  // noticed.
  EXPECT_EQ(Deliver("P5"), "INVALID");
  Devices("P6", {""});
  EXPECT_EQ(Deliver("P6"), "INVALID");
  EXPECT_EQ(push_->Requests().size(), 0u);
}

}  // namespace
