// The HTTP gateways against a scripted stand-in on loopback: the exact
// requests, and the outcomes written into the row by the processor.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "clog/clog.h"
#include "core/urlenc.h"
#include "outbound/http_client.h"
#include "sms/clickatell.h"
#include "sms/outbound.h"
#include "sms/synermaxx.h"
#include "sms/twilio.h"
#include "sms/ucantel.h"
#include "support/db_fixture.h"
#include "support/fake_http_server.h"
#include "support/http_client.h"
#include "support/log_capture.h"

namespace sms {
namespace {

using testsupport::FakeHttpServer;
using testsupport::ScriptedAnswer;
using testsupport::TestDb;

config::SMSConfig Settings(const std::string& method, const std::string& base) {
  config::SMSConfig c;
  c.SendMethod = method;
  c.User = "AC123";
  c.Passwd = "s3cret-pass&word";
  c.APIID = "key-XYZ";
  c.From = "Utility";
  c.URL = method == "twilio" ? base + "/" : base + "/send";  // Twilio appends the account
  // With a region set, twilio's Validate makes no lookup request, which the count of one request
  // in ExactRequests depends on. TwilioLookup empties the list to bring the lookup about.
  c.RegionCode = {"US"};
  c.ClickatellURL = base + "/messages/http/send";
  c.TwilioLookupURL = base + "/v1/PhoneNumbers/";
  return c;
}

// The number carries punctuation so that Validate has something to rewrite, and the text holds
// spaces, an ampersand and a semicolon to exercise query and form encoding. MomsGID starts as
// "before", a marker that shows later whether a gateway wrote to it.
database::SMS Message(const std::string& to = "+1 (212) 555-0100") {
  database::SMS m;
  m.Uniq = 42;
  m.ToNum = to;
  m.FromNum = "Sender 1";
  m.Reply = "Pay R10 & top up; thanks";
  m.MomsGID = "before";
  return m;
}

// Files the settings under the portal name. The tests that run the processor pass it the same
// "p_gw", so the two must stay equal for the settings to be found.
core::Context Ctx(const config::SMSConfig& settings, const std::string& portal = "p_gw") {
  auto cfg = std::make_shared<config::Config>();
  cfg->Coms.SMS[portal] = settings;
  core::Context ctx;
  ctx.config = cfg;
  return ctx;
}

// Sends the same message through four gateways and compares method, target, body and headers
// literally, so a changed parameter order or escaping fails here.
TEST(Gateways, ExactRequests) {
  FakeHttpServer srv;
  ASSERT_TRUE(srv.Start());
  // synermaxx and ucantel share the /send path, so this one reply has to satisfy both: it begins
  // with ACK for the first and contains "Accepted for delivery" for the second.
  srv.Script("/send", {"200 OK", "ACK 1;Accepted for delivery;a;b;c"});
  srv.Script("/AC123/Messages.json", {"201 Created", R"({"status":"queued"})"});
  srv.Script("/messages/http/send", {"200 OK", R"({"messages":[{"apiMessageId":"m1"}]})"});
  const std::string base = srv.URL();
  const std::string basic = testsupport::BasicAuth("AC123", "s3cret-pass&word");

  struct Case {
    std::string method;
    std::string want_method, want_target, want_body;
    std::vector<std::pair<std::string, std::string>> want_headers;  // name, value ("" absent)
  };
  // The same text and number appear in each case: spaces become +, the ampersand %26 and the
  // semicolon %3B, and "+1 (212) 555-0100" is reduced to its digits. For twilio the account in the
  // path comes from User, while From is taken from the message and not from the settings.
  const Case cases[] = {
      {"twilio",
       "POST",
       "/AC123/Messages.json",
       "Body=Pay+R10+%26+top+up%3B+thanks&From=Sender+1&To=12125550100",
       {{"Authorization", basic},
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"Accept", ""},
        {"User-Agent", ""}}},
      {"clickatell",
       "GET",
       "/messages/http/send?apiKey=key-XYZ&to=12125550100&content=Pay+R10+%26+top+up%3B+thanks",
       "",
       {{"Accept", ""}, {"Content-Type", ""}, {"Authorization", ""}}},
      {"synermaxx",
       "POST",
       "/send?company=quenlar&fullmesg=Pay+R10+%26+top+up%3B+thanks&mobilenum=12125550100&"
       "originator=key-XYZ&pass=s3cret-pass%26word&user=AC123",
       "",
       {{"Content-Length", "0"}, {"Content-Type", ""}, {"Accept", ""}}},
      {"ucantel",
       "GET",
       "/send?msisdn=12125550100&user=AC123&type=SMS&pass=s3cret-pass&word&text=Pay+R10+%26+top+"
       "up%3B+thanks",
       "",
       {{"Accept", ""}, {"Content-Type", ""}}},
  };
  for (const auto& c : cases) {
    // Requests pile up on the shared server, so they are dropped before each case to let the count
    // below cover this case alone.
    srv.ClearRequests();
    const config::SMSConfig s = Settings(c.method, base);
    auto gw = NewGateway(c.method, s);
    ASSERT_TRUE(gw) << c.method;
    database::SMS m = Message();
    const core::Context ctx = Ctx(s);
    ASSERT_TRUE(gw->Validate(ctx, m)) << c.method;
    // Validate has changed the message in place, and Send builds its request from this form of the
    // number.
    EXPECT_EQ(m.ToNum, "12125550100");
    auto st = gw->Send(ctx, m);
    // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
    // on a success.
    EXPECT_TRUE(st) << c.method << ": " << st.error().message();
    auto reqs = srv.Requests();
    // The count covers Validate as well as Send, so a lookup made on the way would show up as a
    // second request. Being an ASSERT, it also keeps reqs[0] from being read on an empty list.
    ASSERT_EQ(reqs.size(), 1u) << c.method;
    const std::string& target = c.want_target;
    EXPECT_EQ(reqs[0].method, c.want_method) << c.method;
    EXPECT_EQ(reqs[0].target, target) << c.method;
    EXPECT_EQ(reqs[0].body, c.want_body) << c.method;
    for (const auto& [name, value] : c.want_headers) {
      if (value.empty()) {
        EXPECT_FALSE(reqs[0].HasHeader(name)) << c.method << " " << name;
      } else {
        EXPECT_EQ(reqs[0].Header(name), value) << c.method << " " << name;
      }
    }
  }
}

// Without a region code, Validate asks the lookup address about the number and lets the status
// decide: 404 refuses it and 202 accepts it, even with an empty body.
TEST(Gateways, TwilioLookup) {
  FakeHttpServer srv;
  ASSERT_TRUE(srv.Start());
  srv.Script("/v1/PhoneNumbers/+123", {"404 Not Found", "nope"});
  srv.Script("/v1/PhoneNumbers/+456", {"202 Accepted", ""});
  config::SMSConfig s = Settings("twilio", srv.URL());
  s.RegionCode = {};
  struct Case {
    std::string to;
    bool debug;
    bool want;
    size_t requests;
  };
  // "(456)" loses its brackets and is looked up as +456, the path scripted to accept. The debug
  // case uses the same accepted number, so its refusal can only come from the debug setting.
  const Case cases[] = {
      {"123", false, false, 1},
      {"(456)", false, true, 1},
      {"456", true, false, 0},  // debug: refused without a lookup
  };
  for (const auto& c : cases) {
    srv.ClearRequests();
    s.TwilioDebug = c.debug;
    // Built directly and not through NewGateway, from settings whose debug switch was set just
    // before, since the gateway takes them at construction.
    twilio::SMSGateway gw(s);
    database::SMS m = Message(c.to);
    EXPECT_EQ(gw.Validate(Ctx(s), m), c.want) << c.to;
    // The number is rewritten with its plus sign even when Validate then refuses it.
    EXPECT_EQ(m.ToNum.front(), '+') << c.to;
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), c.requests) << c.to;
    if (c.requests) {
      EXPECT_EQ(reqs[0].method, "GET");
      // The plus sign goes into the path as it is, not percent-encoded.
      EXPECT_EQ(reqs[0].target, "/v1/PhoneNumbers/" + m.ToNum);
      EXPECT_EQ(reqs[0].Header("Authorization"),
                testsupport::BasicAuth("AC123", "s3cret-pass&word"));
    }
  }
  EXPECT_EQ(twilio::formatNumberTwilio("+1 (650) 253"), "+1 (650) 253");
  EXPECT_EQ(twilio::formatNumberTwilio("+12345"), "++12345");
  EXPECT_EQ(twilio::formatNumberTwilio("16502530000"), "+16502530000");
}

// Folds the outcome columns of one row into a single string such as "SENT|0|queued", so each case
// needs one comparison. CONCAT_WS keeps empty strings but skips NULLs, so an empty momsgid still
// leaves its trailing bar. A query or scan failure comes back in angle brackets, which matches no
// expected row and shows the cause in the test output.
std::string Row(int64_t uniq) {
  auto row = TestDb::Get().pool().QueryRow(
      "SELECT CONCAT_WS('|', action, error_count, momsgid) FROM sms WHERE uniq = ?", {uniq});
  if (!row) return "<" + row.error().message() + ">";
  std::string v;
  if (!row->Scan(v)) return "<scan>";
  return v;
}

// Runs the whole processor on a stored row, so the cases cover both how a gateway reads a reply
// and how that verdict is written to the database.
TEST(Gateways, Outcomes) {
  FakeHttpServer srv;
  ASSERT_TRUE(srv.Start());
  struct Case {
    std::string name, method, path;
    ScriptedAnswer answer;
    std::string row;  // action|error_count|momsgid
  };
  // twilio needs status 201: the same queued reply under 200 is an error, stored with code 0 and
  // an empty message. Its keys match in any case, and text after the first JSON value is ignored.
  // clickatell goes by the first entry instead of the HTTP status: a 400 with errorCode 0 is sent,
  // while error 105 fails although a second entry has an id. An empty and an absent list give the
  // same text. A reply that cannot be parsed leaves momsgid at "before".
  const Case cases[] = {
      {"twilio_201",
       "twilio",
       "/AC123/Messages.json",
       {"201 Created", R"({"status":"queued","error_code":null})"},
       "SENT|0|queued"},
      {"twilio_200",
       "twilio",
       "/AC123/Messages.json",
       {"200 OK", R"({"status":"queued"})"},
       "ERRORWITHRETRY|1|queued error code:0 message: "},
      {"twilio_code",
       "twilio",
       "/AC123/Messages.json",
       {"201 Created", R"({"Status":"failed","ERROR_CODE":21211,"error_message":"bad To"})"},
       "ERRORWITHRETRY|1|failed error code:21211 message: bad To"},
      {"twilio_html",
       "twilio",
       "/AC123/Messages.json",
       {"502 Bad Gateway", "<html>down</html>", "text/html"},
       "ERRORWITHRETRY|1|before"},
      {"twilio_first_value",
       "twilio",
       "/AC123/Messages.json",
       {"201 Created", R"({"status":"sent"} trailing)"},
       "SENT|0|sent"},
      {"clickatell_400_ok",
       "clickatell",
       "/messages/http/send",
       {"400 Bad Request", R"({"messages":[{"apiMessageId":"id-1","errorCode":0}]})"},
       "SENT|0|id-1"},
      {"clickatell_105",
       "clickatell",
       "/messages/http/send",
       {"200 OK",
        R"({"messages":[{"apiMessageId":"","errorCode":105,"error":"Invalid destination"},{"apiMessageId":"id-2"}]})"},
       "ERRORWITHRETRY|1|error code: 105 message: Invalid destination"},
      {"clickatell_empty",
       "clickatell",
       "/messages/http/send",
       {"200 OK", R"({"messages":[]})"},
       "ERRORWITHRETRY|1|no message entry in gateway reply"},
      {"clickatell_absent",
       "clickatell",
       "/messages/http/send",
       {"200 OK", "{}"},
       "ERRORWITHRETRY|1|no message entry in gateway reply"},
      {"clickatell_wrong_type",
       "clickatell",
       "/messages/http/send",
       {"200 OK", R"({"messages":[{"errorCode":"105"}]})"},
       "ERRORWITHRETRY|1|before"},
      {"synermaxx_ack_500",
       "synermaxx",
       "/send",
       {"500 Internal Server Error", "ACK 77"},
       "SENT|0|ACK 77"},
      {"synermaxx_blank_ack", "synermaxx", "/send", {"200 OK", " ACK"}, "ERRORWITHRETRY|1| ACK"},
      {"synermaxx_lower", "synermaxx", "/send", {"200 OK", "ack"}, "ERRORWITHRETRY|1|ack"},
      {"synermaxx_empty", "synermaxx", "/send", {"200 OK", ""}, "ERRORWITHRETRY|1|"},
      {"ucantel_fields",
       "ucantel",
       "/send",
       {"200 OK", "Accepted for delivery;A;B;C;D"},
       "SENT|0|B A C"},
      {"ucantel_202_short",
       "ucantel",
       "/send",
       {"202 Accepted", "Accepted for delivery;A"},
       "SENT|0| A "},
      {"ucantel_201",
       "ucantel",
       "/send",
       {"201 Created", "Accepted for delivery;A;B;C;D"},
       "ERRORWITHRETRY|1|before"},
      {"ucantel_lower",
       "ucantel",
       "/send",
       {"200 OK", "accepted for delivery;A;B;C"},
       "ERRORWITHRETRY|1|accepted for delivery;A;B;C"},
  };
  // The plain-text gateways follow other rules. synermaxx looks only for a leading upper-case ACK,
  // so "ACK 77" under status 500 is sent while " ACK" and "ack" fail, and the reply is stored
  // either way. ucantel wants 200 or 202 together with its phrase in the exact case; a 201 fails
  // without touching momsgid.
  for (const auto& c : cases) {
    srv.Script(c.path, c.answer);
    const config::SMSConfig s = Settings(c.method, srv.URL());
    database::SMS m = Message();
    ASSERT_TRUE(database::InsertSMS(TestDb::Get().pool(), m));
    // Marks the stored row as well as the message, so an untouched momsgid differs from one that
    // was emptied: ucantel_201 ends in "before", synermaxx_empty in nothing.
    ASSERT_TRUE(
        TestDb::Get().pool().Exec("UPDATE sms SET momsgid = 'before' WHERE uniq = ?", {m.Uniq}));
    (void)RunOutboundProcessor(Ctx(s), TestDb::Get().pool(), "p_gw", m);
    // The stored row is judged, not the processor's return value. For ucantel the fields after the
    // phrase are reordered: "A;B;C;D" is stored as "B A C", and with only A present the missing
    // ones stay empty, giving " A ".
    EXPECT_EQ(Row(m.Uniq), c.row) << c.name;
  }
}

// clickatell and ucantel carry their credentials in the query string, so an error that quoted the
// full URL would give them away. The expected texts therefore stop at the path.
TEST(Gateways, TransportFailuresHideCredentials) {
  FakeHttpServer tls;
  ASSERT_TRUE(tls.Start(true));
  // Debug output is switched on because the URL and message lines searched for at the end must be
  // in the log.
  clog::Init(true);  // debug lines too
  testsupport::LogCapture capture;
  struct Case {
    std::string method, base, want_prefix;
  };
  const Case cases[] = {
      // A certificate that does not verify: no request is made.
      {"twilio", tls.URL(),
       "failed to make request: Post \"" + tls.URL() + "/AC123/Messages.json\": "},
      {"clickatell", tls.URL(),
       "failed to make request: Get \"" + tls.URL() + "/messages/http/send\": "},
      {"synermaxx", tls.URL(), "failed to make request: Post \"" + tls.URL() + "/send\": "},
      {"ucantel", tls.URL(), "failed to make request: Get \"" + tls.URL() + "/send\": "},
      // Nothing listens.
      {"ucantel", "http://127.0.0.1:" + std::to_string(testsupport::FreePort()),
       "failed to make request: Get \"http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    // The base differs per case here: the HTTPS server, whose certificate is not trusted in this
    // test, or a port where nothing listens.
    const config::SMSConfig s = Settings(c.method, c.base);
    auto gw = NewGateway(c.method, s);
    database::SMS m = Message();
    const core::Context ctx = Ctx(s);
    ASSERT_TRUE(gw->Validate(ctx, m));
    auto st = gw->Send(ctx, m);
    ASSERT_FALSE(st) << c.method;
    const std::string text = st.error().message();
    // rfind with position 0 tests for a prefix. The reason after it is left open apart from the
    // searches for credentials below.
    EXPECT_EQ(text.rfind(c.want_prefix, 0), 0u) << text;
    EXPECT_EQ(text.find("key-XYZ"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    // An attempt that got no reply has no id or error text to store, so the marker must survive.
    EXPECT_EQ(m.MomsGID, "before") << c.method;
  }
  // The attempts failed while the connection was being set up, before any HTTP request could carry
  // credentials to the server.
  EXPECT_TRUE(tls.Requests().empty());
  // A whole run of the processor at debug level, then the log is searched.
  FakeHttpServer srv;
  ASSERT_TRUE(srv.Start());
  // Here the server is plain HTTP and the requests do go out, so the log lines written around a
  // completed exchange are covered too.
  for (const char* method : {"twilio", "clickatell", "synermaxx", "ucantel"}) {
    const config::SMSConfig s = Settings(method, srv.URL());
    database::SMS m = Message();
    ASSERT_TRUE(database::InsertSMS(TestDb::Get().pool(), m));
    (void)RunOutboundProcessor(Ctx(s), TestDb::Get().pool(), "p_gw", m);
  }
  const std::string out = capture.Take();
  // These lines must be present first; otherwise the search for secrets below would also succeed
  // on an empty log.
  EXPECT_NE(out.find("message to send"), std::string::npos);
  EXPECT_NE(out.find("clickatell url"), std::string::npos);
  EXPECT_NE(out.find("Ucantel URL"), std::string::npos);
  // Fragments are searched for instead of whole values: "s3cret" ends before the ampersand, so it
  // matches the password both raw and escaped.
  for (const char* secret : {"key-XYZ", "s3cret", "pass%26word", "QUMxMjM6"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
  }
}

// A gateway behind HTTPS that redirects to a plain http:// address: nothing
// goes out in the clear, and an answer there that would read as accepted
// never counts: the message is not SENT. Within https, a redirect that would
// resend a POST as a GET without its request (301, 302, 303) is a failed
// attempt too; 307 and 308 carry the same request on.
TEST(Gateways, Redirects) {
  // The first server speaks HTTPS and hands out the redirects; the second is plain HTTP and must
  // stay untouched.
  FakeHttpServer tls, plain;
  ASSERT_TRUE(tls.Start(true));
  ASSERT_TRUE(plain.Start());
  // Unlike in the test before, the certificate is trusted, so the connection succeeds and the
  // redirect alone decides the outcome.
  outbound::TrustForTests(tls.CertificatePEM());
  const ScriptedAnswer twilio_ok{"201 Created", R"({"status":"queued"})"};
  const ScriptedAnswer ack{"200 OK", "ACK 1;Accepted for delivery;a;b;c"};
  plain.Script("/AC123/Messages.json", twilio_ok);
  plain.Script("/messages/http/send", {"200 OK", R"({"messages":[{"apiMessageId":"m1"}]})"});
  plain.Script("/send", ack);
  // Targets within https, accepting whatever reaches them.
  tls.Script("/m/AC123/Messages.json", twilio_ok);
  // The /m prefix keeps a redirect target apart from the path first asked for, so the recorded
  // paths tell which hop a request belongs to.
  tls.Script("/m/send", ack);
  struct Case {
    std::string method, path, status_line;
    bool within_https;
    std::string row;  // action|error_count|momsgid
  };
  // All refused redirects end alike: one error counted and momsgid left alone.
  const std::string failed = "ERRORWITHRETRY|1|before";
  const Case cases[] = {
      {"twilio", "/AC123/Messages.json", "307 Temporary Redirect", false, failed},
      {"clickatell", "/messages/http/send", "302 Found", false, failed},
      {"synermaxx", "/send", "302 Found", false, failed},
      {"ucantel", "/send", "301 Moved Permanently", false, failed},
      {"twilio", "/AC123/Messages.json", "302 Found", true, failed},
      {"synermaxx", "/send", "303 See Other", true, failed},
      {"twilio", "/AC123/Messages.json", "308 Permanent Redirect", true, "SENT|0|queued"},
      {"synermaxx", "/send", "307 Temporary Redirect", true,
       "SENT|0|ACK 1;Accepted for delivery;a;b;c"},
  };
  for (const auto& c : cases) {
    // Adds method and status to each failure message in this iteration, since the checks below do
    // not name the case.
    SCOPED_TRACE(c.method + " " + c.status_line);
    tls.ClearRequests();
    // The body begins with ACK on purpose. synermaxx accepts such a reply whatever the status, so
    // the message would count as sent if the redirect answer itself were taken for the final
    // reply.
    ScriptedAnswer moved{c.status_line, "ACK moved"};
    moved.location = c.within_https ? tls.URL() + "/m" + c.path : plain.URL() + c.path;
    tls.Script(c.path, moved);
    const config::SMSConfig s = Settings(c.method, tls.URL());
    database::SMS m = Message();
    ASSERT_TRUE(database::InsertSMS(TestDb::Get().pool(), m));
    ASSERT_TRUE(
        TestDb::Get().pool().Exec("UPDATE sms SET momsgid = 'before' WHERE uniq = ?", {m.Uniq}));
    (void)RunOutboundProcessor(Ctx(s), TestDb::Get().pool(), "p_gw", m);
    EXPECT_EQ(Row(m.Uniq), c.row);
    auto reqs = tls.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.front().path, c.path);
    // A second hop shows as a last request on another path. It must occur exactly in the cases
    // that expect SENT.
    const bool followed = reqs.back().path != c.path;
    EXPECT_EQ(followed, c.row != failed);
    if (followed) {
      ASSERT_EQ(reqs.size(), 2u);
      // Both followed cases start as a POST, and 307 and 308 have to repeat method and body
      // unchanged.
      EXPECT_EQ(reqs[1].method, "POST");
      EXPECT_EQ(reqs[1].path, "/m" + c.path);
      EXPECT_EQ(reqs[1].body, reqs[0].body);
    }
  }
  // Withdraws the trust given above, so that it does not carry over into later tests.
  outbound::TrustForTests("");
  // The plain server's requests are not cleared between cases, so this one check covers the whole
  // loop.
  EXPECT_TRUE(plain.Requests().empty());
}

}  // namespace
}  // namespace sms
