// "/messaging/sms/": queuing a message and checking a number, over HTTP
// against the running service.
#include <gtest/gtest.h>

#include <string>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;

using Header = std::pair<std::string, std::string>;

// The columns of a queued row that delivery never changes, as one text.
std::string StoredRow(const std::string& uniq) {
  // The column order matters: SendQueuesRows splits this text by position. CONCAT_WS skips NULL
  // arguments, so a NULL column would shift the later ones, whereas an empty one keeps its place
  // as "||".
  auto row = TestDb::Get().pool().QueryRow(
      "SELECT CONCAT_WS('|', portal, account, serialnumber, tonum, fromnum, reply, login, type, "
      "apiid, text) FROM sms WHERE uniq = ?",
      {uniq});
  if (!row) return "<" + row.error().message() + ">";
  std::string v;
  if (!row->Scan(v)) return "<scan>";
  return v;
}

int64_t SMSRows() {
  auto row = TestDb::Get().pool().QueryRow("SELECT COUNT(*) FROM sms");
  // -1 stays when the query fails, so a failure cannot pass for an empty table.
  int64_t n = -1;
  if (row) (void)row->Scan(n);
  return n;
}

// The value of a JSON key in a flat answer ("msg_uniq":12 -> "12").
std::string JsonValue(const std::string& body, const std::string& key) {
  // The quotes and the colon belong to the search text, so "msg_id" cannot match inside a longer
  // key. The first occurrence counts; a missing key gives an empty string.
  const std::string k = "\"" + key + "\":";
  size_t p = body.find(k);
  if (p == std::string::npos) return "";
  p += k.size();
  // A quoted value runs to the next quote, with no handling of escapes. Anything else runs to the
  // next comma or brace: in {"msg_uniq":12,"msg_id":...} p stands on the 1 and e on the comma,
  // which gives "12".
  if (body[p] == '"') {
    const size_t e = body.find('"', p + 1);
    return body.substr(p + 1, e - p - 1);
  }
  const size_t e = body.find_first_of(",}", p);
  return body.substr(p, e - p);
}

// force_portal stands above the first table header because a TOML key below one belongs to that
// table. The portals differ in what the cases need: e2e_s1 has a sender, e2e_s2 has none but lists
// three regions, and e2e_nodb has settings here but is not seeded in the database.
const char* kSMSConfig = R"(force_portal = "e2e_s1"
[coms]
send_sms = true
[coms.sms.e2e_s1]
send_method = "nowhere"
from = "Util1"
region_code = ["US"]
passwd = "gateway-secret"
[coms.sms.e2e_s2]
send_method = "nowhere"
region_code = ["XX", "GB", "US"]
[coms.sms.e2e_nodb]
region_code = ["US"]
)";

class SMSE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, "e2e_s1");
    SeedPortal(db, "e2e_s2");
    SeedPortal(db, "e2e_s3");
    // The token must be the login followed by "-token", since User() builds the header that way.
    SeedUser(db, "e2e_s1", "sam", "pw", "sam-token");
    SeedUser(db, "e2e_s2", "tom", "pw", "tom-token");
    db.MustExec(
        "INSERT INTO customers (portal, account, contract, name, sms1) VALUES "
        "('e2e_s1', 'A1', 'K1', 'Ann', '5550101'), ('e2e_s2', 'B1', 'KB1', 'Bo', '5550202');"
        "INSERT INTO meters (portal, serialnumber, account, locid) VALUES "
        "('e2e_s1', 'MA1', 'A1', 'L1'), ('e2e_s2', 'MB1', 'B1', 'L2')");
    opts_.extra_toml = kSMSConfig;
    opts_.debug = true;
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params(), opts_)) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static Header System() { return {"Authorization", "token system:" + opts_.system_user_token}; }
  static Header User(const std::string& login) {
    return {"Authorization", "token " + login + ":" + login + "-token"};
  }

  static Service* svc_;
  static ServiceOptions opts_;
};
Service* SMSE2E::svc_ = nullptr;
ServiceOptions SMSE2E::opts_;

TEST_F(SMSE2E, SendQueuesRows) {
  struct Case {
    std::string name, query;
    Header auth;
    // portal|account|serialnumber|tonum|fromnum|reply|login|type (apiid and the defaults follow)
    std::string stored;
  };
  // In the queries %2B is a plus sign and + a space, so "%2B1+(650)+253-0000" is stored as "+1
  // (650) 253-0000", not reduced to digits. The contract K1 resolves to account A1, a given serial
  // number wins over the account's meter, and an unknown account is kept as given with no serial
  // number. In the last case the row goes to e2e_s2 while the sender remains Util1, which the
  // settings give to e2e_s1.
  const Case cases[] = {
      {"account", "account=A1&phoneNumber=%2B1+(650)+253-0000&messageText=hi+there", User("sam"),
       "e2e_s1|A1|MA1|+1 (650) 253-0000|Util1|hi there|sam|notify"},
      {"contract", "account=K1&phoneNumber=5550101&messageText=x", User("sam"),
       "e2e_s1|A1|MA1|5550101|Util1|x|sam|notify"},
      {"given_serial", "account=A1&serialnumber=OTHER&phoneNumber=1&messageText=x", User("sam"),
       "e2e_s1|A1|OTHER|1|Util1|x|sam|notify"},
      {"unknown_account", "account=NOPE&phoneNumber=1&messageText=x", User("sam"),
       "e2e_s1|NOPE||1|Util1|x|sam|notify"},
      {"phone_in_portal", "phoneNumber=5550101&messageText=x", User("sam"),
       "e2e_s1|A1|MA1|5550101|Util1|x|sam|notify"},
      // Another portal's customer is not looked up for an ordinary caller.
      {"phone_other_portal", "phoneNumber=5550202&messageText=x", User("sam"),
       "e2e_s1|unassigned||5550202|Util1|x|sam|notify"},
      // A portal whose settings have no sender leaves it empty.
      {"no_sender", "phoneNumber=5550202&messageText=x", User("tom"),
       "e2e_s2|B1|MB1|5550202||x|tom|notify"},
      // "system" acts in force_portal and finds customers of any portal.
      {"system_force_portal", "account=A1&phoneNumber=9&messageText=x", System(),
       "e2e_s1|A1|MA1|9|Util1|x|system|notify"},
      {"system_phone_any_portal", "phoneNumber=5550202&messageText=x", System(),
       "e2e_s2|B1|MB1|5550202|Util1|x|system|notify"},
  };
  for (const auto& c : cases) {
    auto res = Get(svc_->port(), "/messaging/sms/send?" + c.query, {c.auth});
    ASSERT_EQ(res.status, 200) << c.name << ": " << res.body;
    const std::string uniq = JsonValue(res.body, "msg_uniq");
    const std::string stored = StoredRow(uniq);
    // The expected text is a prefix: the id that follows is made by the service and known here
    // only from the answer.
    EXPECT_EQ(stored.substr(0, c.stored.size()), c.stored) << c.name;
    const std::string apiid = JsonValue(res.body, "msg_id");
    EXPECT_EQ(apiid.size(), 36u) << c.name;
    // The closing "|" comes from the text column, which must be an empty string: CONCAT_WS would
    // drop a NULL together with its separator.
    EXPECT_EQ(stored.substr(c.stored.size()), "|" + apiid + "|") << c.name;
    // The answer repeats the row.
    const auto fields = [&](int i) {
      // Skips i separators, then cuts at the next one. For "e2e_s1|A1|MA1|..." and i = 1, a
      // becomes 7 and the cut at 9 leaves "A1".
      size_t a = 0;
      for (int k = 0; k < i; ++k) a = stored.find('|', a) + 1;
      return stored.substr(a, stored.find('|', a) - a);
    };
    const std::string want = "{\"error\":0,\"data\":{\"msg_uniq\":" + uniq + ",\"msg_id\":\"" +
                             apiid + "\",\"account\":\"" + fields(1) + "\",\"serial_number\":\"" +
                             fields(2) + "\",\"action\":\"SEND\",\"to_num\":\"" + fields(3) +
                             "\",\"from_num\":\"" + fields(4) + "\"}}";
    EXPECT_EQ(res.body, want) << c.name;
  }
  EXPECT_EQ(svc_->Stderr().find("gateway-secret"), std::string::npos);
}

TEST_F(SMSE2E, RefusalsWriteNothing) {
  const std::string bad = "text/plain; charset=utf-8";
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // The second case lacks both parameters and gets the phone number error, so that check comes
  // first. An empty messageText counts as none.
  const Case cases[] = {
      {"GET", "/messaging/sms/send?messageText=x", 400,
       R"({"error":201,"error_message":"no phone number given"})"},
      {"GET", "/messaging/sms/send", 400,
       R"({"error":201,"error_message":"no phone number given"})"},
      {"GET", "/messaging/sms/send?phoneNumber=1&messageText=", 400,
       R"({"error":201,"error_message":"no message text given"})"},
      {"POST", "/messaging/sms/send?phoneNumber=1&messageText=x", 405,
       "Method POST is not allowed for this endpoint\n"},
      {"GET", "/messaging/sms/sendx?phoneNumber=1&messageText=x", 404,
       "unknown endpoint requested: \"/messaging/sms/sendx\"\n"},
      {"GET", "/messaging/sms/", 404, "unknown endpoint requested: \"/messaging/sms/\"\n"},
      {"PUT", "/messaging/sms/validate", 405, "Method PUT is not allowed for this endpoint\n"},
  };
  // Compared with the count after the loop, not with zero, as SendQueuesRows may have left rows in
  // the table.
  const int64_t before = SMSRows();
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    req.headers = {System()};
    auto res = Send(svc_->port(), req);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
  }
  EXPECT_EQ(SMSRows(), before);
  auto anon = Get(svc_->port(), "/messaging/sms/send?phoneNumber=1&messageText=x");
  EXPECT_EQ(anon.status, 401);
}

TEST_F(SMSE2E, Validate) {
  struct Case {
    std::string query;
    Header auth;
    int status;
    std::string body;
  };
  // An accepted number comes back as its digits alone, with no country code added: "650.253.0000"
  // gives "6502530000". e2e_s3 is a portal without settings and e2e_nodb has settings but no
  // portal, so they are refused at different checks, with 300 and 201.
  const Case cases[] = {
      {"portal=e2e_s1&phoneNumber=%2B1+(650)+253-0000", User("sam"), 200,
       R"({"error":0,"data":"16502530000"})"},
      // Unknown and non-matching regions first, then the one that accepts it.
      {"portal=e2e_s2&phoneNumber=650.253.0000", User("tom"), 200,
       R"({"error":0,"data":"6502530000"})"},
      {"portal=e2e_s1&phoneNumber=123", User("sam"), 400,
       R"({"error":300,"error_message":"failed to validate phone number: failed to validate given )"
       R"(phone number: \"123\" does not appear to be a valid phone number","data":""})"},
      // A portal without SMS settings accepts no number.
      {"portal=e2e_s3&phoneNumber=6502530000", System(), 400,
       R"({"error":300,"error_message":"failed to validate phone number: failed to validate given )"
       R"(phone number: \"6502530000\" does not appear to be a valid phone number","data":""})"},
      {"portal=e2e_nodb&phoneNumber=6502530000", System(), 400,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {"phoneNumber=6502530000", System(), 400,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {"portal=e2e_s1", System(), 400, R"({"error":201,"error_message":"no phone number given"})"},
      // Another portal's check is refused after the portal check.
      {"portal=e2e_s2&phoneNumber=6502530000", User("sam"), 401,
       R"({"error":101,"error_message":"user sam not authorized to use this method"})"},
      {"portal=nowhere&phoneNumber=6502530000", User("sam"), 400,
       R"({"error":201,"error_message":"invalid portal given"})"},
  };
  for (const auto& c : cases) {
    auto res = Get(svc_->port(), "/messaging/sms/validate?" + c.query, {c.auth});
    EXPECT_EQ(res.status, c.status) << c.query;
    EXPECT_EQ(res.body, c.body) << c.query;
  }
}

// Starts its own service with default options instead of using the suite's, since send_sms must
// not be set.
TEST(SMSE2EOff, SendWithoutSendSMS) {
  auto& db = TestDb::Get();
  Service svc;
  ServiceOptions opts;
  ASSERT_TRUE(svc.Start(db.params(), opts)) << svc.Stderr();
  const Header sys{"Authorization", "token system:" + opts.system_user_token};
  // Without parameters the answer is the same, which shows that the setting is checked before the
  // phone number.
  for (const char* q : {"", "?phoneNumber=1&messageText=x"}) {
    auto res = Get(svc.port(), std::string("/messaging/sms/send") + q, {sys});
    EXPECT_EQ(res.status, 400) << q;
    EXPECT_EQ(res.body,
              R"({"error":300,"error_message":"system not configured to send SMS messages"})");
  }
  // An absolute count, so the table has to be empty when the test starts.
  EXPECT_EQ(SMSRows(), 0);
  // The check does not depend on send_sms.
  SeedPortal(db, "e2e_off");
  // The portal was seeded after the service started and is still found; an unknown one would get
  // "invalid portal given" with the same status 400, hence the check on the text below.
  auto res = Get(svc.port(), "/messaging/sms/validate?portal=e2e_off&phoneNumber=1", {sys});
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.body.find("does not appear to be a valid phone number"), std::string::npos);
}

}  // namespace
