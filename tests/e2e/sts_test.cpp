// STS tokens over HTTP against the running service, with a stand-in token
// module answering the stsmq rows: the command routes, the transactions row
// and meter changes of a token, refusals and timeouts, the last-token route.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"
#include "support/sts_standin.h"

namespace {

using namespace testsupport;
using nlohmann::json;
using Header = std::pair<std::string, std::string>;
using Behaviour = STSModuleStandin::Behaviour;

// Runs a query for one value and gives it as text. A NULL becomes "NULL", so it differs from an
// empty string; GROUP_CONCAT over no rows, for example, would give "NULL". A failed query or scan
// gives its reason in angle brackets, which then shows up in the failed comparison.
std::string Value(const std::string& sql) {
  auto row = TestDb::Get().pool().QueryRow(sql);
  if (!row) return "<" + row.error().message() + ">";
  std::optional<std::string> v;
  if (!row->Scan(v)) return "<scan>";
  return v.value_or("NULL");
}

// Key data of a meter: sgc|ststi|stskeyrev|stsexpnum|sts_key_type|sts_base_date|sts_version.
std::string KeyData(const std::string& serial) {
  // CONCAT_WS skips NULL columns, so a column that became NULL would shorten the text and the
  // comparison would fail. After the upgrade in ModuleAnswers the text is "555555|03|3|200|4|5|6".
  return Value(
      "SELECT CONCAT_WS('|', sgc, ststi, stskeyrev, stsexpnum, sts_key_type, sts_base_date, "
      "sts_version) FROM meters WHERE serialnumber = '" +
      serial + "'");
}

const std::regex kFakeToken("T[0-9]{19}");

class StsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, "sts_a");
    SeedPortal(db, "sts_b");
    SeedPortal(db, "sts_fake");
    SeedUser(db, "sts_a", "alice", "pw", "alice-token");
    SeedUser(db, "sts_b", "bob", "pw", "bob-token");
    // M1 to M3 and BOOM carry full key data, which goes into their requests to the module. MS1 is
    // no STS meter and U1 belongs to no account: LastToken needs both refusals. The trigger raises
    // SQLSTATE 45000, the state for user-defined errors, and so makes the insert of a journal row
    // for BOOM fail inside the service's own statement.
    db.MustExec(
        "INSERT INTO meters (portal, account, locid, serialnumber, com, sgc, ststi, stskeyrev, "
        "stsexpnum, sts_key_type, sts_base_date, subtariff) VALUES "
        "('sts_a', 'ACC1', 'L1', 'M1', 'STS', '100001', '07', 1, 255, 2, 3, 'PrePaid'),"
        "('sts_a', 'ACC2', 'L2', 'M2', 'STS', '100002', '01', 1, 255, 2, 3, 'PrePaid'),"
        "('sts_a', 'ACC3', 'L3', 'M3', 'STS', '100003', '01', 1, 255, 2, 3, 'PrePaid'),"
        "('sts_a', 'ACC4', 'L4', 'BOOM', 'STS', '100004', '01', 1, 255, 2, 3, 'PrePaid'),"
        "('sts_a', 'ACC5', 'L5', 'MS1', 'MultiSpeak', '', '', 0, 0, 0, 0, 'PrePaid'),"
        "('sts_a', 'unassigned', 'unassigned', 'U1', 'STS', '', '', 0, 0, 0, 0, 'PrePaid'),"
        "('sts_a', 'ACC7', 'L7', 'LT1', 'STS', '', '', 0, 0, 0, 0, 'PrePaid'),"
        "('sts_b', 'BACC', 'BL', 'B1', 'STS', '200001', '01', 1, 255, 2, 3, 'PrePaid'),"
        "('sts_fake', 'FACC', 'FL', 'F1', 'STS', '300001', '01', 1, 255, 2, 3, 'PrePaid');"
        // The journal refuses the token rows of meter BOOM.
        "CREATE TRIGGER sts_boom BEFORE INSERT ON transactions FOR EACH ROW BEGIN "
        "IF NEW.serialnumber = 'BOOM' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'boom'; "
        "END IF; END");
    module_ = new STSModuleStandin(db.params());
    opts_.debug = true;  // the debug lines are checked for tokens too
    opts_.extra_toml = "[sts_config.sts_fake]\ngen_fake_tokens = true\n";
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params(), opts_)) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the service is deleted before the module that answers it.
    delete svc_;
    svc_ = nullptr;
    delete module_;
    module_ = nullptr;
  }
  static Header System() { return {"Authorization", "token system:" + opts_.system_user_token}; }
  static Header User(const std::string& login) {
    return {"Authorization", "token " + login + ":" + login + "-token"};
  }
  // The default argument is evaluated at each call, after SetUpTestSuite has filled opts_. A body
  // that is not valid JSON cannot go through here, so RefusalTexts posts its texts directly.
  static HttpResult Sts(const std::string& path, const json& body, Header auth = System()) {
    return Post(svc_->port(), path, body.dump(), {auth});
  }

  static Service* svc_;
  static ServiceOptions opts_;
  static STSModuleStandin* module_;
};
Service* StsE2E::svc_ = nullptr;
ServiceOptions StsE2E::opts_;
STSModuleStandin* StsE2E::module_ = nullptr;

// Test mode: the service answers its own row with two made-up tokens, under
// either prefix, and records them; no token reaches the log in the clear.
TEST_F(StsE2E, FakeTokensEndToEnd) {
  for (const std::string prefix : {"/sts/", "/meters/coms/sts/"}) {
    // The query string and the "command" in the body are expected to have no effect: the path
    // decides, and the answer says "clear".
    auto res = Sts(prefix + "clearcredit?x=1",
                   {{"portal", "sts_fake"}, {"serial_number", "F1"}, {"command", "vend"}});
    ASSERT_EQ(res.status, 200) << res.body;
    auto body = json::parse(res.body);
    EXPECT_EQ(body["error"], 0);
    const json& d = body["data"];
    EXPECT_EQ(d["sts_command"], "clear");
    EXPECT_EQ(d["serialnumber"], "F1");
    EXPECT_FALSE(d.contains("error_message"));
    const std::string t1 = d["token1"], t2 = d["token2"];
    EXPECT_TRUE(std::regex_match(t1, kFakeToken)) << t1;
    EXPECT_TRUE(std::regex_match(t2, kFakeToken)) << t2;
    const int64_t id = d["trans_id"];
    // Zero would mean that no journal row was written, as for addcredit, and the lookup below
    // would find nothing.
    ASSERT_GT(id, 0);
    // The journal holds both tokens in one column, joined by a hyphen. A clear token records
    // neither money nor energy, hence 0.00 and 0.
    EXPECT_EQ(Value("SELECT CONCAT_WS('|', portal, account, locid, type, status, substatus, "
                    "amount, wh, source, currency, serialnumber, login, ststoken) FROM "
                    "transactions WHERE uniq = " +
                    std::to_string(id)),
              "sts_fake|FACC|FL|MGMT|APPROVED|CLEAR|0.00|0|web|FREE|F1|system|" + t1 + "-" + t2);
    EXPECT_EQ(Value("SELECT CONCAT_WS('|', status, command, token1, token2) FROM stsmq WHERE "
                    "token1 = '" +
                    t1 + "'"),
              "CREATED|clear|" + t1 + "|" + t2);
    const std::string log = svc_->Stderr();
    EXPECT_NE(log.find("handling request for /sts/"), std::string::npos);
    // The fields of the AMI route's line.
    EXPECT_NE(log.find(R"("User":"system","Method":"POST","URI":)"), std::string::npos) << log;
    EXPECT_EQ(log.find(t1), std::string::npos) << "token in the log";
    EXPECT_EQ(log.find(t2), std::string::npos) << "token in the log";
  }
}

// The module's answers: what each command queues, records and changes.
TEST_F(StsE2E, ModuleAnswers) {
  // The answers are scripted by serial number: behaviour, first token, second token. An empty
  // second token means that the answer has one token.
  module_->Set("M1", {Behaviour::kTokens, "11112222333344445555", ""});
  module_->Set("NEW9", {Behaviour::kTokens, "66667777888899990000", "12341234123412341234"});

  // A free issue of 1234 Wh queues 1.2 kWh and records 1234 Wh; one token alone.
  auto res = Sts("/sts/freeissue", {{"portal", "sts_a"}, {"serial_number", "M1"}, {"units", 1234}},
                 User("alice"));
  ASSERT_EQ(res.status, 200) << res.body;
  auto d = json::parse(res.body)["data"];
  EXPECT_EQ(d["token1"], "11112222333344445555");
  EXPECT_FALSE(d.contains("token2"));
  // The energy is the requested 1234 Wh, not the rounded amount that was queued; account and
  // location come from the meter's row.
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', type, substatus, wh, ststoken, login, account, locid) "
                  "FROM transactions WHERE uniq = " +
                  std::to_string(d["trans_id"].get<int64_t>())),
            "MGMT|FREE|1234|11112222333344445555|alice|ACC1|L1");
  // The queue takes kWh with one decimal, so 1234 / 1000 = 1.234 becomes 1.2. The request gave no
  // key data: these values are M1's own, with ti "07" queued as the number 7.
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', amount, ti, sgc, krn, ken, key_type, base_date) FROM "
                  "stsmq WHERE command = 'issue'"),
            "1.2|7|100001|1|255|2|3");

  // A credit token is not recorded in the journal.
  res = Sts("/sts/addcredit", {{"portal", "sts_a"}, {"serial_number", "M1"}, {"units", 500}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json::parse(res.body)["data"]["trans_id"], 0);
  // The one row is that of the free issue above, so this check has to stay between that step and
  // the next one that writes to the journal.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM transactions WHERE serialnumber = 'M1'"), "1");

  // Max power: the limit goes to the meter; the row records no energy.
  res = Sts("/sts/maxpower", {{"portal", "sts_a"}, {"serial_number", "M1"}, {"units", 1500}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Value("SELECT stspowermax FROM meters WHERE serialnumber = 'M1'"), "1.5");
  EXPECT_EQ(Value("SELECT amount FROM stsmq WHERE command = 'maxpower'"), "1500");
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', substatus, wh) FROM transactions WHERE substatus = "
                  "'MAXPOWER'"),
            "MAXPOWER|0");

  // The token identifier time runs a minute ahead per recent answered request.
  EXPECT_EQ(Value("SELECT TIMESTAMPDIFF(MINUTE, request_dt, tid) FROM stsmq WHERE command = "
                  "'maxpower'"),
            "2");

  // Switching to postpayment changes the meter's subtariff.
  res = Sts("/sts/topostpaid", {{"portal", "sts_a"}, {"serial_number", "M1"}});
  ASSERT_EQ(res.status, 200) << res.body;
  // The meter was seeded as PrePaid, so the value shows that the change was written.
  // FailedJournalRowUndoesTheMeterChange relies on this same step to prove its rollback.
  EXPECT_EQ(Value("SELECT subtariff FROM meters WHERE serialnumber = 'M1'"), "Arrears");

  // A key change for a meter the registry does not hold is still queued,
  // with the request's own data and the zero token identifier time.
  res = Sts("/sts/keychange", {{"portal", "sts_a"},
                               {"serial_number", "NEW9"},
                               {"sgc", "999999"},
                               {"ti", "02"},
                               {"krn", 2},
                               {"ken", 254},
                               {"key_type", 1},
                               {"base_date", 4}});
  ASSERT_EQ(res.status, 200) << res.body;
  d = json::parse(res.body)["data"];
  EXPECT_EQ(d["token2"], "12341234123412341234");
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', tid, ti, krn) FROM stsmq WHERE edsn = 'NEW9'"),
            "0000-00-00 00:00:00|2|2");
  // With no meter row to copy from, account and location both fall back to "unassigned"; a key
  // change records no energy.
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', account, locid, ststoken, substatus, wh) FROM "
                  "transactions WHERE serialnumber = 'NEW9'"),
            "unassigned|unassigned|66667777888899990000-12341234123412341234|STSKEYCHANGE|0");

  // An accepted upgrade stores the new key data and version 6 and clears the meter's rows.
  res = Sts("/sts/upgrade", {{"portal", "sts_a"},
                             {"serial_number", "M1"},
                             {"sgc", "555555"},
                             {"ti", "03"},
                             {"krn", 3},
                             {"ken", 200},
                             {"key_type", 4},
                             {"base_date", 5},
                             {"units", 10}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(KeyData("M1"), "555555|03|3|200|4|5|6");
  // The upgrade deletes M1's queue rows, so the checks above that read them, those for issue and
  // maxpower, have to come before it.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM stsmq WHERE edsn = 'M1'"), "0");
  EXPECT_EQ(Value("SELECT wh FROM transactions WHERE substatus = 'STSUPGRADE'"), "10");
}

// A refusal and a silent module: the row is marked FAILED, nothing else is
// written, the answer names the meter and carries the cause.
TEST_F(StsE2E, RefusalAndTimeoutLeaveTheMeter) {
  // M2 is refused with the reason "bad sgc", which must reach the caller in the answer. M3 gets no
  // reply, so the service's own time limit has to end the wait.
  module_->Set("M2", {Behaviour::kRefuse, "Error: 12", "bad sgc"});
  module_->Set("M3", {Behaviour::kSilent, "", ""});
  // Each value differs from the meters' seeded key data, so if one of them were written despite
  // the failure, KeyData() would change.
  const json keychange = {{"portal", "sts_a"}, {"sgc", "777777"}, {"ti", "09"},    {"krn", 9},
                          {"ken", 9},          {"key_type", 9},   {"base_date", 9}};
  struct Case {
    std::string serial;
    std::string error_message;  // prefix
  };
  const Case cases[] = {
      {"M2",
       "invalid parameters passed to prism module, verify SGC, TI, KRN for the meter before "
       "attempting again. error reason: bad sgc"},
      {"M3", "failed getting token response: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    const std::string before = KeyData(c.serial);
    json body = keychange;
    body["serial_number"] = c.serial;
    auto res = Sts("/sts/keychange", body);
    EXPECT_EQ(res.status, 400) << c.serial;
    auto env = json::parse(res.body);
    EXPECT_EQ(env["error"], 300);
    EXPECT_EQ(env["error_message"], "failed generating key change tokens for meter " + c.serial);
    // The whole object is compared, so a token1 field or a trans_id other than 0 would fail too.
    EXPECT_EQ(env["data"], json({{"trans_id", 0},
                                 {"sts_command", "keychange"},
                                 {"serialnumber", c.serial},
                                 {"error_message", c.error_message}}));
    // complete_dt is set for a failure as well; IS NOT NULL gives 1 or 0, hence "FAILED|1".
    EXPECT_EQ(Value("SELECT CONCAT_WS('|', status, complete_dt IS NOT NULL) FROM stsmq WHERE "
                    "edsn = '" +
                    c.serial + "'"),
              "FAILED|1");
    EXPECT_EQ(KeyData(c.serial), before);
    EXPECT_EQ(Value("SELECT COUNT(*) FROM transactions WHERE serialnumber = '" + c.serial + "'"),
              "0");
  }
}

// The meter's new parameters and the journal row stand or fall together.
TEST_F(StsE2E, FailedJournalRowUndoesTheMeterChange) {
  // The module does deliver a token here; what fails is the journal row, stopped by the trigger on
  // BOOM.
  module_->Set("BOOM", {Behaviour::kTokens, "55556666777788889999", ""});
  auto res = Sts("/sts/toprepaid", {{"portal", "sts_a"}, {"serial_number", "BOOM"}});
  ASSERT_EQ(res.status, 400) << res.body;
  auto env = json::parse(res.body);
  EXPECT_EQ(env["error_message"], "failed generating toprepaid token for meter BOOM");
  // Compared by its start alone, because the text may go on with the cause of the failed insert.
  EXPECT_EQ(env["data"]["error_message"].get<std::string>().rfind(
                "failed to insert tokens into transactions table", 0),
            0u);
  EXPECT_FALSE(env["data"].contains("token1"));
  // The meter is already PrePaid, so the first request could not show whether its change was
  // undone. This one would set "Arrears", as it does for M1; finding "PrePaid" afterwards proves
  // the rollback.
  res = Sts("/sts/topostpaid", {{"portal", "sts_a"}, {"serial_number", "BOOM"}});
  ASSERT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(Value("SELECT subtariff FROM meters WHERE serialnumber = 'BOOM'"), "PrePaid");
  // Both requests had an answer from the module, yet their queue rows end as FAILED because the
  // journal row could not be written.
  EXPECT_EQ(Value("SELECT GROUP_CONCAT(status) FROM stsmq WHERE edsn = 'BOOM'"), "FAILED,FAILED");
}

// A read the token needs that fails for the database (the meter's account
// and location for its journal row, the count of its recent requests for its
// identifier time) fails the token: answered as the database's failure (503
// with Retry-After), no journal row without them, no request queued without
// its time. Once the reads work, the token is recorded with both.
TEST_F(StsE2E, AReadThatFailsFailsTheToken) {
  TestDb::Get().MustExec(
      "INSERT INTO meters (portal, account, locid, serialnumber, com, sgc, ststi, stskeyrev, "
      "stsexpnum, sts_key_type, sts_base_date, subtariff) VALUES "
      "('sts_a', 'ACC8', 'L8', 'M8', 'STS', '100008', '01', 1, 255, 2, 3, 'PrePaid')");
  // The module is ready to answer for M8, so a failure in the loop comes from the database read
  // and not from a missing token.
  module_->Set("M8", {Behaviour::kTokens, "12121212121212121212", ""});
  struct Case {
    const char* read;
    const char* table;
    const char* column;  // renamed away during the request
    const char* queued;  // the meter's queue rows after it
  };
  // The queue text accumulates over the loop. The first request is queued and fails, leaving one
  // FAILED row; the second fails before it is queued, so the same single row is expected and not
  // "FAILED,FAILED".
  const Case cases[] = {
      {"the meter's account and location", "meters", "locid", "FAILED"},
      {"the meter's recent requests", "stsmq", "token_time", "FAILED"},
  };
  auto& db = TestDb::Get();
  const json clear = {{"portal", "sts_a"}, {"serial_number", "M8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    const std::string alter = std::string("ALTER TABLE ") + c.table + " RENAME COLUMN ";
    // Renaming the column makes a statement that names it fail, while the server and the other
    // columns of the table keep answering.
    db.MustExec(alter + c.column + " TO " + c.column + "_away");
    auto res = Sts("/sts/clearcredit", clear);
    // Restored before any check, so that the queries below and the next case find the usual
    // schema.
    db.MustExec(alter + c.column + "_away TO " + c.column);
    EXPECT_EQ(res.status, 503) << res.body;
    EXPECT_EQ(res.Header("Retry-After"), "5");
    EXPECT_EQ(res.body, R"({"error":300,"error_message":"database unavailable, try again later"})");
    EXPECT_EQ(Value("SELECT COUNT(*) FROM transactions WHERE serialnumber = 'M8'"), "0");
    EXPECT_EQ(Value("SELECT GROUP_CONCAT(status ORDER BY uniq) FROM stsmq WHERE edsn = 'M8'"),
              c.queued);
  }
  auto res = Sts("/sts/clearcredit", clear);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', account, locid, substatus) FROM transactions WHERE "
                  "serialnumber = 'M8'"),
            "ACC8|L8|CLEAR");
}

// The checks before a token is asked for, in their order; nothing is queued.
TEST_F(StsE2E, RefusalTexts) {
  struct Case {
    std::string path;
    std::string body;
    Header auth;
    int status;
    std::string answer;
  };
  // The cases show the order of the checks. An unknown portal is reported before the unknown
  // command "bogus", and so is a missing serial number; the command comes after these. Command
  // names are case-sensitive, so KeyChange is refused. With several key fields missing, SGC is
  // named first. Units of 0 count as not given. In the last case bob names his own portal, but M1
  // belongs to sts_a, so he is refused all the same.
  const Case cases[] = {
      {"/sts/clearcredit", "{", System(), 400,
       R"({"error":200,"error_message":"failed to read JSON from request body"})"},
      {"/sts/clearcredit", R"({"portal":"nope","serial_number":"M1"})", System(), 400,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {"/sts/bogus", R"({"portal":"nope","serial_number":"M1"})", System(), 400,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {"/sts/bogus", R"({"portal":"sts_a"})", System(), 400,
       R"({"error":201,"error_message":"no meter serialnumber given"})"},
      {"/sts/", R"({"portal":"sts_a","serial_number":"M1"})", System(), 400,
       R"({"error":300,"error_message":"invalid STS command "})"},
      {"/sts/KeyChange", R"({"portal":"sts_a","serial_number":"M1"})", System(), 400,
       R"({"error":300,"error_message":"invalid STS command KeyChange"})"},
      {"/sts/keychange",
       R"({"portal":"sts_a","serial_number":"M1","sgc":"1","ti":"1","krn":1,"key_type":1,"base_date":1})",
       System(), 400, R"({"error":201,"error_message":"no new KEN geven"})"},
      {"/sts/keychange", R"({"portal":"sts_a","serial_number":"M1","ti":"1","krn":1})", System(),
       400, R"({"error":201,"error_message":"no new SGC given"})"},
      {"/sts/keychange",
       R"({"portal":"sts_a","serial_number":"M1","sgc":"1","ti":"1","krn":1,"ken":1,"base_date":1})",
       System(), 400, R"({"error":201,"error_message":"no new KeyType geven"})"},
      {"/meters/coms/sts/addcredit", R"({"portal":"sts_a","serial_number":"M1"})", System(), 400,
       R"({"error":201,"error_message":"no unit value given"})"},
      {"/sts/freeissue", R"({"portal":"sts_a","serial_number":"M1","units":0})", System(), 400,
       R"({"error":201,"error_message":"no unit value given"})"},
      // A caller acts only on its own portal and its meters.
      {"/sts/clearcredit", R"({"portal":"sts_a","serial_number":"M1"})", User("bob"), 401,
       R"({"error":101,"error_message":"user bob not authorized to use this method"})"},
      {"/sts/clearcredit", R"({"portal":"sts_b","serial_number":"M1"})", User("bob"), 401,
       R"({"error":101,"error_message":"user bob not authorized to use this method"})"},
  };
  for (const auto& c : cases) {
    auto res = Post(svc_->port(), c.path, c.body, {c.auth});
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(res.body, c.answer) << c.path << " " << c.body;
  }
  auto get = Get(svc_->port(), "/sts/clearcredit", {System()});
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Method GET is not allowed for this endpoint\n");
  // Counts the whole table, so the test needs a queue in which other tests have left no rows.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM stsmq"), "0");
}

// The newest token of a meter, its refusals and tenant isolation.
TEST_F(StsE2E, LastToken) {
  // The second row is the one to be found. The third is newer but has an empty token, and the
  // fourth is the newest but was made for account OTHER, while LT1 belongs to ACC7.
  TestDb::Get().MustExec(
      "INSERT INTO transactions (portal, account, serialnumber, created, ststoken, wh) VALUES "
      "('sts_a', 'ACC7', 'LT1', '2021-01-01 00:00:00', '11111111111111111111', 2125),"
      "('sts_a', 'ACC7', 'LT1', '2021-01-02 00:00:00', '22222222222222222222', 1234),"
      "('sts_a', 'ACC7', 'LT1', '2021-01-03 00:00:00', '', 999),"
      "('sts_a', 'OTHER', 'LT1', '2021-01-04 00:00:00', '33333333333333333333', 1)");
  struct Case {
    std::string query;
    Header auth;
    int status;
    std::string answer;
  };
  // Units are given in kWh with two decimals: 1234 Wh becomes 1.23. MS1, U1 and M2 fail on
  // different conditions: not an STS meter, no account, no token in the journal. In the last
  // answer the ID is empty because the query gave none.
  const Case cases[] = {
      {"serialnumber=LT1", System(), 200,
       R"({"error":0,"data":{"serial_number":"LT1","token":"22222222222222222222","units":1.23}})"},
      {"serialnumber=LT1", User("alice"), 200,
       R"({"error":0,"data":{"serial_number":"LT1","token":"22222222222222222222","units":1.23}})"},
      {"serialnumber=LT1", User("bob"), 401,
       R"({"error":101,"error_message":"user bob not authorized to use this method"})"},
      {"", System(), 400, R"({"error":200,"error_message":"no meter given"})"},
      {"serialnumber=MS1", System(), 500,
       R"({"error":300,"error_message":"meter is not an STS meter"})"},
      {"serialnumber=U1", System(), 500,
       R"({"error":300,"error_message":"meter is not attached to a customer acocunt"})"},
      {"serialnumber=M2", System(), 500,
       R"({"error":300,"error_message":"failed looking up last transaction: no previous transaction with STS token for account and meter"})"},
      {"serialnumber=NOPE", System(), 500,
       R"({"error":300,"error_message":"failed looking up meter information no meter found with serial number: NOPE or ID: "})"},
  };
  for (const auto& c : cases) {
    auto res = Get(svc_->port(), "/meters/get-last-sts-token?" + c.query, {c.auth});
    EXPECT_EQ(res.status, c.status) << c.query;
    EXPECT_EQ(res.body, c.answer) << c.query;
  }
}

}  // namespace
