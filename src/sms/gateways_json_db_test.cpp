// Alo Global, ELMAR, Teleios and SMSFinder (HTTP and socket modes) against
// scripted stand-ins on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/uuid.h"
#include "sms/elmar.h"
#include "sms/outbound.h"
#include "sms/smsfinder.h"
#include "support/db_fixture.h"
#include "support/fake_http_server.h"
#include "support/http_client.h"
#include "support/tcp_standin.h"

namespace sms {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::ScriptedAnswer;
using testsupport::TcpStandin;
using testsupport::TestDb;

// Each gateway gets the same base ending in /send. aloglobal and elmar-rest add their own paths to
// it, while teleios and smsfinderHttp use it as it stands.
config::SMSConfig Settings(const std::string& method, const std::string& base) {
  config::SMSConfig c;
  c.SendMethod = method;
  c.User = "AC123";
  c.Passwd = "s3cret-pass&word";
  c.APIID = "key-XYZ";
  c.From = "Utility";
  c.URL = base + "/send";
  c.RegionCode = {"US"};
  return c;
}

// The angle brackets and the ampersand in the text test JSON escaping and query encoding. Uniq is
// fixed because the socket exchange sends it as msg_id.
database::SMS Message() {
  database::SMS m;
  m.Uniq = 42;
  m.ToNum = "+1 (212) 555-0100";
  m.FromNum = "Sender 1";
  m.Reply = "Pay <R10> & top up";
  m.MomsGID = "before";
  return m;
}

// The name "p_gw" must match the portal the processor is called with in Outcomes.
core::Context Ctx(const config::SMSConfig& settings) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Coms.SMS["p_gw"] = settings;
  core::Context ctx;
  ctx.config = cfg;
  return ctx;
}

// Validate, then Send, on a new gateway of the settings.
core::Status Deliver(const config::SMSConfig& s, database::SMS& m) {
  // Goes through the word table as the service does, so a word tied to the wrong class would show
  // up in these tests too.
  auto gw = NewGateway(s.SendMethod, s);
  EXPECT_TRUE(gw) << s.SendMethod;
  // EXPECT_TRUE does not stop the function, and GoogleTest's ASSERT macros cannot be used where a
  // value is returned, so the missing gateway is handled here before it would be dereferenced.
  if (!gw) return core::Fail(core::ErrorKind::kInternal, "no gateway");
  const core::Context ctx = Ctx(s);
  // Validate rewrites the number in m, and Send then reads it from the same message.
  EXPECT_TRUE(gw->Validate(ctx, m));
  return gw->Send(ctx, m);
}

const char* kText = R"("Pay \u003cR10\u003e \u0026 top up")";

// Takes each HTTP gateway in turn through one accepted message on a shared server, clearing the
// recorded requests in between so that the indexes below start at 0.
TEST(JsonGateways, ExactRequests) {
  FakeHttpServer srv;
  ASSERT_TRUE(srv.Start());
  srv.Script("/send/auth/1/session", {"200 OK", R"({"token":"tok-1"})"});
  srv.Script("/send/sms/2/text/single", {"200 OK", R"({"messages":[{"messageId":"m1"}]})"});
  srv.Script("/send/messaging/sms", {"202 Accepted", R"({"status":"queued","messageID":"e1"})"});
  srv.Script("/send", {"200 OK", R"({"CommunicationState":1,"MessageID":"t1"})"});
  const std::string base = srv.URL();

  // Alo Global: authentication, then the send with the token.
  database::SMS m = Message();
  // One delivery makes two requests, since the token from the first is needed for the
  // Authorization header of the second.
  ASSERT_TRUE(Deliver(Settings("aloglobal", base), m));
  EXPECT_EQ(m.MomsGID, "m1");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/send/auth/1/session");
  // The ampersand in the password is escaped in the same way as the one in the message text.
  EXPECT_EQ(reqs[0].body, R"({"username":"AC123","password":"s3cret-pass\u0026word"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json;charset=UTF-8");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_EQ(reqs[1].target, "/send/sms/2/text/single");
  // The sender is From in the settings, "Utility", and not the message's own FromNum.
  EXPECT_EQ(reqs[1].body,
            std::string(R"({"from":"Utility","to":"12125550100","text":)") + kText + "}");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json;charset=UTF-8");
  EXPECT_EQ(reqs[1].Header("Authorization"), "IBSSO tok-1");
  // An empty token is still sent with its scheme word.
  srv.ClearRequests();
  srv.Script("/send/auth/1/session", {"200 OK", "{}"});
  // A fresh message is needed because the last delivery rewrote its number and its MomsGID.
  m = Message();
  ASSERT_TRUE(Deliver(Settings("aloglobal", base), m));
  reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Authorization"), "IBSSO ");

  // ELMAR: a message without an id gets a new one, sent as clientMessageID.
  srv.ClearRequests();
  m = Message();
  ASSERT_TRUE(Deliver(Settings("elmar-rest", base), m));
  // Send stores the id it made in the message, where this check and the expected body below read
  // it.
  EXPECT_TRUE(core::IsUUIDv4(m.APIID)) << m.APIID;
  EXPECT_EQ(m.MomsGID, "e1");
  reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/send/messaging/sms");
  // Two different APIID values are in play: the access token comes from the settings, while the
  // message's APIID becomes clientMessageID.
  EXPECT_EQ(reqs[0].Header("X-Auth-AccessToken"), "key-XYZ");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The id is new on every run, so the expected body is put together around the value found in m.
  EXPECT_EQ(reqs[0].body, std::string(R"({"messageText":)") + kText + R"(,"clientMessageID":")" +
                              m.APIID + R"(","toPhoneNumber":"12125550100"})");

  // Teleios: the address as given, three keys, no header of its own.
  srv.ClearRequests();
  m = Message();
  ASSERT_TRUE(Deliver(Settings("teleios", base), m));
  EXPECT_EQ(m.MomsGID, "t1");
  reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/send");
  EXPECT_EQ(
      reqs[0].body,
      std::string(R"({"Source":"Utility","Destination":"12125550100","Message":)") + kText + "}");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));

  // SMSFinder over HTTP: credentials only when both are set.
  struct Q {
    std::string user, passwd, target;
  };
  // With the password empty, the user is left out of the query as well, though it is set.
  const Q queries[] = {
      {"AC123", "s3cret-pass&word",
       "/send?user=AC123&passwd=s3cret-pass&word&to=12125550100&text=Pay+%3CR10%3E+%26+top+up"},
      {"AC123", "", "/send?&to=12125550100&text=Pay+%3CR10%3E+%26+top+up"},
  };
  for (const auto& q : queries) {
    srv.ClearRequests();
    // The id is the sixteen characters after "OK: ", so " tail" must not be stored.
    srv.Script("/send", {"200 OK", "OK: 0123456789abcdef tail"});
    config::SMSConfig s = Settings("smsfinderHttp", base);
    s.User = q.user;
    s.Passwd = q.passwd;
    m = Message();
    ASSERT_TRUE(Deliver(s, m));
    EXPECT_EQ(m.MomsGID, "0123456789abcdef");
    reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, q.target);
  }
}

// Reads the outcome back from the database as one string; a failure appears in angle brackets and
// so cannot equal an expected row.
std::string Row(int64_t uniq) {
  auto row = TestDb::Get().pool().QueryRow(
      "SELECT CONCAT_WS('|', action, error_count, momsgid) FROM sms WHERE uniq = ?", {uniq});
  if (!row) return "<" + row.error().message() + ">";
  std::string v;
  if (!row->Scan(v)) return "<scan>";
  return v;
}

// Each case scripts its replies, runs the processor on a stored row and checks both that row and
// the number of requests made.
TEST(JsonGateways, Outcomes) {
  FakeHttpServer srv;
  ASSERT_TRUE(srv.Start());
  const std::string auth = "/send/auth/1/session", send = "/send/sms/2/text/single";
  const ScriptedAnswer auth_ok{"200 OK", R"({"token":"t"})"};
  struct Case {
    std::string name, method;
    // A list, because aloglobal needs an answer for the login and another for the send.
    std::vector<std::pair<std::string, ScriptedAnswer>> script;
    std::string row;  // action|error_count|momsgid
    // Tells where an attempt stopped: a refused aloglobal login leaves 1, as no send follows,
    // while a failure at the send leaves 2. It also shows that a failed request is not repeated
    // within the run.
    size_t requests;
  };
  // aloglobal stores the first entry's id, or on a 400 the error id and text, with blanks where
  // the reply has none. elmar-rest matches the word "failed" in its exact case and keeps the id
  // even then. teleios accepts only the integer 1 as state: a missing state, 3, 7, "1" and 1.5 all
  // fail. smsfinderHttp takes 200 and 202 and cuts the id out of the text, so "OK: 12" gives "12"
  // and a bare "OK" is sent with an empty id.
  const Case cases[] = {
      {"alo_auth_401",
       "aloglobal",
       {{auth,
         {"401 Unauthorized",
          R"({"requestError":{"serv_execpt":{"message_id":"UNAUTH","text":"bad login"}}})"}}},
       "ERRORWITHRETRY|1|error: failed to authiticate with SMS Gateway",
       1},
      {"alo_two_entries",
       "aloglobal",
       {{auth, auth_ok},
        {send, {"200 OK", R"({"messages":[{"messageId":"first"},{"messageId":"second"}]})"}}},
       "SENT|0|first",
       2},
      {"alo_400",
       "aloglobal",
       {{auth, auth_ok},
        {send,
         {"400 Bad Request",
          R"({"requestError":{"serv_execpt":{"message_id":"E1","text":"no credit"}}})"}}},
       "ERRORWITHRETRY|1|error id: E1 message: no credit",
       2},
      {"alo_400_bare",
       "aloglobal",
       {{auth, auth_ok}, {send, {"400 Bad Request", "{}"}}},
       "ERRORWITHRETRY|1|error id:  message: ",
       2},
      {"alo_no_entry",
       "aloglobal",
       {{auth, auth_ok}, {send, {"200 OK", R"({"messages":[]})"}}},
       "ERRORWITHRETRY|1|no message entry in gateway reply",
       2},
      {"alo_html",
       "aloglobal",
       {{auth, auth_ok}, {send, {"502 Bad Gateway", "<html></html>", "text/html"}}},
       "ERRORWITHRETRY|1|before",
       2},
      {"elmar_failed",
       "elmar-rest",
       {{"/send/messaging/sms",
         {"202 Accepted", R"({"status":"failed","messageID":"M9","errorMessage":"no route"})"}}},
       "ERRORWITHRETRY|1|M9",
       1},
      {"elmar_FAILED",
       "elmar-rest",
       {{"/send/messaging/sms", {"200 OK", R"({"status":"FAILED","messageID":"M8"})"}}},
       "SENT|0|M8",
       1},
      {"elmar_401",
       "elmar-rest",
       {{"/send/messaging/sms", {"401 Unauthorized", R"({"status":"denied"})"}}},
       "ERRORWITHRETRY|1|before",
       1},
      {"elmar_html",
       "elmar-rest",
       {{"/send/messaging/sms", {"500 Internal Server Error", "<html>", "text/html"}}},
       "ERRORWITHRETRY|1|before",
       1},
      {"teleios_1_no_id",
       "teleios",
       {{"/send", {"200 OK", R"({"CommunicationState":1})"}}},
       "SENT|0|",
       1},
      {"teleios_202_no_state",
       "teleios",
       {{"/send", {"202 Accepted", R"({"MessageID":"x"})"}}},
       "ERRORWITHRETRY|1|before",
       1},
      {"teleios_3",
       "teleios",
       {{"/send", {"200 OK", R"({"CommunicationState":3})"}}},
       "ERRORWITHRETRY|1|before",
       1},
      {"teleios_7",
       "teleios",
       {{"/send", {"200 OK", R"({"CommunicationState":7,"Detail":"blocked"})"}}},
       "ERRORWITHRETRY|1|before",
       1},
      {"teleios_string",
       "teleios",
       {{"/send", {"200 OK", R"({"CommunicationState":"1"})"}}},
       "ERRORWITHRETRY|1|before",
       1},
      {"teleios_fraction",
       "teleios",
       {{"/send", {"200 OK", R"({"CommunicationState":1.5})"}}},
       "ERRORWITHRETRY|1|before",
       1},
      {"teleios_400",
       "teleios",
       {{"/send", {"400 Bad Request", "{}"}}},
       "ERRORWITHRETRY|1|before",
       1},
      {"finder_202",
       "smsfinderHttp",
       {{"/send", {"202 Accepted", "OK: 0123456789abcdefXYZ", "text/plain"}}},
       "SENT|0|0123456789abcdef",
       1},
      {"finder_short",
       "smsfinderHttp",
       {{"/send", {"200 OK", "OK: 12", "text/plain"}}},
       "SENT|0|12",
       1},
      {"finder_tiny", "smsfinderHttp", {{"/send", {"200 OK", "OK", "text/plain"}}}, "SENT|0|", 1},
      {"finder_500",
       "smsfinderHttp",
       {{"/send", {"500 Internal Server Error", "down", "text/plain"}}},
       "ERRORWITHRETRY|1|before",
       1},
  };
  for (const auto& c : cases) {
    // Without this the count at the end of the loop would include earlier cases.
    srv.ClearRequests();
    for (const auto& [path, answer] : c.script) srv.Script(path, answer);
    database::SMS m = Message();
    ASSERT_TRUE(database::InsertSMS(TestDb::Get().pool(), m));
    // Puts the marker into the stored row, so that an id left alone, as in teleios_3, differs from
    // an empty one written, as in teleios_1_no_id.
    ASSERT_TRUE(
        TestDb::Get().pool().Exec("UPDATE sms SET momsgid = 'before' WHERE uniq = ?", {m.Uniq}));
    const config::SMSConfig s = Settings(c.method, srv.URL());
    (void)RunOutboundProcessor(Ctx(s), TestDb::Get().pool(), "p_gw", m);
    EXPECT_EQ(Row(m.Uniq), c.row) << c.name;
    EXPECT_EQ(srv.Requests().size(), c.requests) << c.name;
  }
}

// Checks the complete error texts, which the stored rows in Outcomes do not show.
TEST(JsonGateways, ErrorTexts) {
  FakeHttpServer srv;
  ASSERT_TRUE(srv.Start());
  srv.Script("/send/messaging/sms",
             {"401 Unauthorized",
              R"({"status":"denied","errorCode":"401","errorMessage":"bad \"token\"\n"})"});
  database::SMS m = Message();
  auto st = Deliver(Settings("elmar-rest", srv.URL()), m);
  ASSERT_FALSE(st);
  // The error prints the parsed reply field by field. Fields the reply lacks appear as empty
  // strings, and the quotes and line break, decoded while parsing, are escaped again.
  EXPECT_EQ(
      st.error().message(),
      R"(remote server returned with 401: 401 Unauthorized. msg: elmar.elmarData{Status:"denied", )"
      R"(MessageID:"", ClientMessageID:"", ToPhoneNumber:"", ErrorCode:"401", )"
      R"(ErrorMessage:"bad \"token\"\n"})");
  // The reply was parsed but refused for its status, and momsgid is still not written.
  EXPECT_EQ(m.MomsGID, "before");

  // The state has the right digit but the wrong JSON type, so parsing fails before the value is
  // looked at.
  srv.Script("/send", {"200 OK", R"({"CommunicationState":"1"})"});
  m = Message();
  st = Deliver(Settings("teleios", srv.URL()), m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to parse reposne body: failed to parse JSON: json: cannot unmarshal string "
            "into Go value of type int");
  srv.Script("/send", {"503 Service Unavailable", "{}"});
  // m is reused here, so this also shows that Validate accepts a number it has already reduced to
  // digits.
  st = Deliver(Settings("teleios", srv.URL()), m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "remote server returned with 503: 503 Service Unavailable");
}

// Runs the socket mode against a scripted TCP peer, over IPv4 and IPv6, and compares the JSON
// objects the peer received.
TEST(SMSFinderSocket, Exchanges) {
  struct Case {
    std::string name;
    bool ipv6, creds;
    std::vector<std::string> answers;
    // An empty err means that the delivery must succeed; otherwise it is the start of the expected
    // error text.
    std::string err, momsgid;
    size_t objects;
  };
  // The first case answers the login with an arbitrary status and the message still goes out, so
  // that word is not what decides. The stored id is the "reply" value, R-1, and not the msg_id 42
  // beside it.
  const Case cases[] = {
      {"with_credentials",
       false,
       true,
       {"{\"status\":\"whatever\"}", R"({"reply":"R-1","msg_id":42})"},
       "",
       "R-1",
       2},
      {"without_credentials_v6",
       true,
       false,
       {R"({"client_id":"c","reply":"R-2","retry_num":0})"},
       "",
       "R-2",
       1},
      {"not_json", false, false, {"hello"}, "failed to parse response JSON: ", "before", 1},
  };
  for (const auto& c : cases) {
    TcpStandin peer(c.answers);
    ASSERT_TRUE(peer.Start(c.ipv6)) << c.name;
    config::SMSConfig s = Settings("smsfinder", "");
    // In this mode URL holds a bare host, with no scheme and, for IPv6, no brackets; the port
    // comes from its own setting.
    s.URL = c.ipv6 ? "::1" : "127.0.0.1";
    s.Port = std::to_string(peer.port());
    // Clearing the password alone is enough to skip the login, although User stays set.
    if (!c.creds) s.Passwd.clear();
    database::SMS m = Message();
    auto st = Deliver(s, m);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message().rfind(c.err, 0), 0u) << st.error().message();
    }
    EXPECT_EQ(m.MomsGID, c.momsgid) << c.name;
    auto got = peer.Received();
    // Two objects with credentials and one without. The check must stop the test on a mismatch,
    // since got[0] and got.back() are read next.
    ASSERT_EQ(got.size(), c.objects) << c.name;
    if (c.creds) {
      EXPECT_EQ(
          got[0],
          R"({"method":"authentication","server_password":"s3cret-pass\u0026word","client_id":"AC123"})");
    }
    // The message is the last object sent, after the login if there was one. Its msg_id is the
    // Uniq of the message.
    EXPECT_EQ(got.back(), std::string(R"({"number":"12125550100","msg":)") + kText +
                              R"(,"unicode":"5","msg_id":42})")
        << c.name;
  }
}

// Covers the two ways a peer can be missing: it goes quiet in mid-exchange, or it is not there at
// all.
TEST(SMSFinderSocket, SilentServerFailsAtTheDeadline) {
  // Short limits, so that the silence turns into a timeout quickly.
  smsfinder::SetSocketLimitsForTest(
      {std::chrono::milliseconds(2000), std::chrono::milliseconds(300)});
  TcpStandin peer({"{}", ""});  // answers the authentication, then stays silent
  ASSERT_TRUE(peer.Start());
  config::SMSConfig s = Settings("smsfinder", "");
  s.URL = "127.0.0.1";
  s.Port = std::to_string(peer.port());
  database::SMS m = Message();
  auto st = Deliver(s, m);
  ASSERT_FALSE(st);
  const std::string text = st.error().message();
  // The prefix ends before the port, which changes from run to run, so the timeout wording is
  // searched for separately.
  EXPECT_EQ(text.rfind("failed to read response body: read tcp 127.0.0.1:", 0), 0u) << text;
  EXPECT_NE(text.find(": i/o timeout"), std::string::npos) << text;
  EXPECT_EQ(m.MomsGID, "before");
  // Nothing listens: the connection fails.
  s.Port = std::to_string(testsupport::FreePort());
  st = Deliver(s, m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("failed to connect to SMSFinder: dial tcp 127.0.0.1:", 0),
            0u)
      << st.error().message();
  // The limits are set outside any one gateway, so the short ones are replaced here before later
  // tests run.
  smsfinder::SetSocketLimitsForTest({});
}

}  // namespace
}  // namespace sms
