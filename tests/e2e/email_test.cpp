// E-mail over HTTP against the running service, with stand-in SMTP servers
// on loopback: the send and validate routes and their refusals, and the
// per-portal delivery tasks (the SMTP exchange, the retry ladder and the
// pauses after temporary refusals, a server that may not receive the login).
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/mime_check.h"
#include "support/seed.h"
#include "support/service.h"
#include "support/smtp_standin.h"

namespace {

using namespace testsupport;
using Header = std::pair<std::string, std::string>;

std::string Value(const std::string& sql) {
  auto row = TestDb::Get().pool().QueryRow(sql);
  if (!row) return "<" + row.error().message() + ">";
  std::optional<std::string> v;
  if (!row->Scan(v)) return "<scan>";
  return v.value_or("NULL");
}

std::string Count(const std::string& portal) {
  return Value("SELECT COUNT(*) FROM email WHERE portal = '" + portal + "'");
}

// "status|retrycount" of a row, polled until it reads want or the time
// passes (a minute unless given); every reading seen on the way is added to seen.
std::string WaitRow(int64_t uniq, const std::string& want, std::set<std::string>* seen = nullptr,
                    std::chrono::seconds within = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + within;
  std::string now;
  while (std::chrono::steady_clock::now() < until) {
    now = Value("SELECT CONCAT_WS('|', status, retrycount) FROM email WHERE uniq = " +
                std::to_string(uniq));
    if (seen) seen->insert(now);
    if (now == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return now;
}

constexpr const char* kPassword = "s3cret-smtp-pw";

class EmailE2E : public ::testing::Test {
 protected:
  static std::string Portal(const std::string& name, int port, const std::string& server, int retry,
                            const std::string& spacing = "[]") {
    return "[coms.email." + name + "]\nfrom_addr = \"noreply@vantu.test\"\n" +
           "mail_from = \"Vantu Billing\"\nserver = \"" + server +
           "\"\nport = " + std::to_string(port) + "\nusername = \"mailer\"\npassword = \"" +
           kPassword + "\"\nretry_count = " + std::to_string(retry) +
           "\nretry_spacing = " + spacing + "\n";
  }

  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    for (const char* p : {"eml_q", "eml_a", "eml_z", "eml_two", "eml_lo2", "eml_na", "eml_grey",
                          "eml_down", "eml_drop"}) {
      SeedPortal(db, p);
      SeedUser(db, p, std::string(p) + "_u", "pw", std::string(p) + "-token");
    }
    main_ = new SmtpStandin();
    other_ = new SmtpStandin();
    lo2_ = new SmtpStandin({.address = "127.0.0.2"});
    noauth_ = new SmtpStandin({.offer_auth = false});
    grey_ = new SmtpStandin();
    ServiceOptions opts;
    opts.debug = true;
    // The stand-ins listen on ports the kernel picks, above 32767 as a rule.
    // eml_grey waits 2 s after a first temporary failure and an hour after a
    // second; eml_down's server is a port where nothing listens; eml_drop
    // tries again 1 s after a failure.
    opts.extra_toml =
        "force_portal = \"eml_q\"\n[coms]\nsend_email = true\nehlo_name = \"mail.vantu.test\"\n" +
        Portal("eml_a", main_->port(), "127.0.0.1", 1) +
        Portal("eml_z", other_->port(), "localhost", 0) +
        Portal("eml_two", other_->port(), "127.0.0.1", 3) +
        Portal("eml_lo2", lo2_->port(), "127.0.0.2", 0) +
        Portal("eml_na", noauth_->port(), "127.0.0.1", 0) +
        Portal("eml_grey", grey_->port(), "127.0.0.1", 3, "[2, 3600]") +
        Portal("eml_down", 1, "127.0.0.1", 3, "[2, 3600]") +
        Portal("eml_drop", main_->port(), "127.0.0.1", 3, "[1]");
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params(), opts)) << svc_->Stderr() << svc_->Stdout();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
    for (auto** s : {&main_, &other_, &lo2_, &noauth_, &grey_}) {
      delete *s;
      *s = nullptr;
    }
  }

  static Header As(const std::string& portal) {
    return {"Authorization", "token " + portal + "_u:" + portal + "-token"};
  }
  static Header System() { return {"Authorization", "token system:sys-token-for-tests"}; }
  static HttpResult Call(const std::string& target, Header auth) {
    return Get(svc_->port(), target, {auth});
  }
  // Queues through the route; the new row's id.
  static int64_t Queue(const std::string& portal, const std::string& query) {
    auto res = Call("/messaging/email/send?" + query, As(portal));
    EXPECT_EQ(res.status, 200) << res.body;
    std::smatch m;
    if (!std::regex_search(res.body, m, std::regex("\"Uniq\":([0-9]+)"))) return 0;
    return std::stoll(m[1]);
  }

  static Service* svc_;
  static SmtpStandin* main_;
  static SmtpStandin* other_;
  static SmtpStandin* lo2_;
  static SmtpStandin* noauth_;
  static SmtpStandin* grey_;
};
Service* EmailE2E::svc_ = nullptr;
SmtpStandin* EmailE2E::main_ = nullptr;
SmtpStandin* EmailE2E::other_ = nullptr;
SmtpStandin* EmailE2E::lo2_ = nullptr;
SmtpStandin* EmailE2E::noauth_ = nullptr;
SmtpStandin* EmailE2E::grey_ = nullptr;

// The answer's bytes: the queued record in field order, "Created" in RFC
// 3339 with the service's offset; the row holds the caller's portal and login.
TEST_F(EmailE2E, SendAnswersTheQueuedRecord) {
  auto res = Call(
      "/messaging/email/send?to=ab@cd.ef&subject=Hi%20there&body=Hello%20%3Cyou%3E"
      "&touser=ACC1",
      As("eml_q"));
  ASSERT_EQ(res.status, 200) << res.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      res.body, m,
      std::regex(R"re(\{"error":0,"data":\{"Uniq":([0-9]+),"Created":")re"
                 R"re(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)",)re"
                 R"re("Portal":"eml_q","Status":"SEND","Login":"eml_q_u","Account":"ACC1",)re"
                 R"re("Email":"ab@cd.ef","Subject":"Hi there","Body":"Hello \\u003cyou\\u003e",)re"
                 R"re("RetryCount":0\}\})re")))
      << res.body;
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', portal, status, login, account, email, subject, body, "
                  "retrycount, created IS NOT NULL) FROM email WHERE uniq = " +
                  m[1].str()),
            "eml_q|SEND|eml_q_u|ACC1|ab@cd.ef|Hi there|Hello <you>|0|1");
}

// Each parameter exactly once, the unanchored address pattern and the
// whole-address check, header line breaks and control characters refused:
// the answer of each case, and a row only when it is 200.
TEST_F(EmailE2E, SendParameterRules) {
  struct Case {
    std::string query;
    int status;
    std::string body;          // whole answer
    std::string account = "";  // the stored account of a queued row
  };
  const std::string ok_rest = "&subject=s&body=b";
  const std::string no_to = R"({"error":201,"error_message":"no email address given"})";
  const std::string no_subject = R"({"error":201,"error_message":"no subject given"})";
  const std::string no_body = R"({"error":201,"error_message":"no email body given"})";
  const std::string invalid =
      R"({"error":300,"error_message":"error sending message: invalid email address"})";
  auto breaks = [](const std::string& name) {
    return R"({"error":300,"error_message":"error sending message: )" + name +
           R"( must not contain line breaks"})";
  };
  auto controls = [](const std::string& name) {
    return R"({"error":300,"error_message":"error sending message: )" + name +
           R"( must not contain control characters"})";
  };
  const Case cases[] = {
      {"subject=s&body=b", 400, no_to},
      {"to=ab@cd.ef&to=ab@cd.ef" + ok_rest, 400, no_to},
      {"to=ab@cd.ef&body=b", 400, no_subject},
      {"to=ab@cd.ef&subject=&body=b", 400, no_subject},
      {"to=ab@cd.ef&subject=s&subject=t&body=b", 400, no_subject},
      {"to=ab@cd.ef&subject=s", 400, no_body},
      {"to=ab@cd.ef&subject=s&body=", 400, no_body},
      {"to=ab@cd.ef&subject=s&body=b&body=c", 400, no_body},
      {"to=a@cd.ef" + ok_rest, 400, invalid},
      {"to=" + ok_rest, 400, invalid},
      {"to=ab@cd" + ok_rest, 400, invalid},
      {"to=ab@cd.e" + ok_rest, 400, invalid},
      {"to=ab%0A@cd.ef" + ok_rest, 400, breaks("to")},
      {"to=ab@cd.ef%0D%0ABcc:%20x@y.zz" + ok_rest, 400, breaks("to")},
      {"to=ab@cd.ef&subject=s%0D%0ABcc:%20x@y.zz&body=b", 400, breaks("subject")},
      {"to=ab@cd.ef&touser=a%0Ab" + ok_rest, 400, breaks("touser")},
      {"to=ab@cd.ef&subject=s%E2%80%A8Bcc:%20x@y.zz&body=b", 400, breaks("subject")},
      {"to=ab@cd.ef&subject=s%C2%85x&body=b", 400, breaks("subject")},
      {"to=ab@cd.ef&subject=s%E2%80%A9x&body=b", 400, breaks("subject")},
      {"to=ab@cd.ef&touser=a%C2%85b" + ok_rest, 400, breaks("touser")},
      {"to=ab@cd.ef&subject=s%00x&body=b", 400, controls("subject")},
      {"to=ab@cd.ef&subject=s%1B%5B2Jx&body=b", 400, controls("subject")},
      {"to=ab@cd.ef%00" + ok_rest, 400, controls("to")},
      // What the validate route refuses: a list, a name with the address.
      {"to=ab@cd.ef,x@evil.zz" + ok_rest, 400, invalid},
      {"to=ab@cd.ef%3Bx@evil.zz" + ok_rest, 400, invalid},
      {"to=Jo%20Bloggs%20%3Cab@cd.ef%3E" + ok_rest, 400, invalid},
      {"to=ab@cd.ef&subject=Tab%09and%20%C3%A9t%C3%A9&body=b", 200, "", "unknown"},
      {"to=ab@cd.ef&touser=A1&touser=A2" + ok_rest, 200, "", "unknown"},
      {"to=ab@cd.ef&touser=" + ok_rest, 200, "", ""},
      {"to=ab@cd.ef&touser=A9" + ok_rest, 200, "", "A9"},
      // Letters whose last byte is 0x85, the byte of NEL: х, ą, ✅, 典, Ņ.
      {"to=ab@cd.ef&subject=%D1%85%20%C4%85%20%E2%9C%85%20%E5%85%B8%20%C5%85&body=b", 200, "",
       "unknown"},
      {"to=ab@cd.ef&touser=%D1%85%C4%85%E2%9C%85%E5%85%B8%C5%85" + ok_rest, 200, "",
       "\xD1\x85\xC4\x85\xE2\x9C\x85\xE5\x85\xB8\xC5\x85"},
  };
  for (const auto& c : cases) {
    const std::string before = Count("eml_q");
    auto res = Call("/messaging/email/send?" + c.query, As("eml_q"));
    EXPECT_EQ(res.status, c.status) << c.query << " " << res.body;
    if (c.status != 200) {
      EXPECT_EQ(res.body, c.body) << c.query;
      EXPECT_EQ(Count("eml_q"), before) << c.query;
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(res.body, m, std::regex("\"Uniq\":([0-9]+)"))) << res.body;
    EXPECT_EQ(Value("SELECT account FROM email WHERE uniq = " + m[1].str()), c.account) << c.query;
  }
}

// The built-in caller queues for the force_portal portal.
TEST_F(EmailE2E, SystemCallerQueuesForTheForcedPortal) {
  auto res = Call("/messaging/email/send?to=sys@cd.ef&subject=s&body=b", System());
  ASSERT_EQ(res.status, 200) << res.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(res.body, m, std::regex("\"Uniq\":([0-9]+)")));
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', portal, login) FROM email WHERE uniq = " + m[1].str()),
            "eml_q|system");
}

TEST_F(EmailE2E, MethodsAndSubPaths) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"POST", "/messaging/email/send?to=ab@cd.ef&subject=s&body=b", 405,
       "Method POST is not allowed for this endpoint"},
      {"PUT", "/messaging/email/validate?email=ab@cd.ef", 405,
       "Method PUT is not allowed for this endpoint"},
      {"GET", "/messaging/email/send/?to=ab@cd.ef&subject=s&body=b", 404,
       "unknown endpoint requested: \"/messaging/email/send/\""},
      {"GET", "/messaging/email/", 404, "unknown endpoint requested: \"/messaging/email/\""},
      {"GET", "/messaging/email/other", 404,
       "unknown endpoint requested: \"/messaging/email/other\""},
  };
  for (const auto& c : cases) {
    const std::string before = Count("eml_q");
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    req.headers = {As("eml_q")};
    auto res = Send(svc_->port(), req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    while (!res.body.empty() && res.body.back() == '\n') res.body.pop_back();
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(Count("eml_q"), before);
  }
}

TEST_F(EmailE2E, ValidateAnswers) {
  const std::string missing = R"({"error":201,"error_message":"no email address given"})";
  const std::pair<std::string, std::string> cases[] = {
      {"", missing},
      {"?email=", missing},
      {"?email=ab@cd", R"({"error":0,"data":true})"},
      {"?email=ab@cd.ef", R"({"error":0,"data":true})"},
      {"?email=a%20b@cd.ef", R"({"error":0,"data":false})"},
      {"?email=ab@-cd.ef", R"({"error":0,"data":false})"},
      {"?email=ab@cd&email=bad", R"({"error":0,"data":true})"},
      {"?email=bad&email=ab@cd", R"({"error":0,"data":false})"},
  };
  for (const auto& [query, body] : cases) {
    auto res = Call("/messaging/email/validate" + query, As("eml_q"));
    EXPECT_EQ(res.status, body == missing ? 400 : 200) << query;
    EXPECT_EQ(res.body, body) << query;
  }
}

// The whole client side of one delivery: EHLO, the PLAIN login, the
// envelope with the parameters the server offers, the message with its
// date and id, its non-ASCII body in quoted-printable with its leading dots
// doubled and every line end (a lone LF or CR too) sent as CR LF, QUIT.
TEST_F(EmailE2E, DeliveryExchangeAndMessageBytes) {
  const int64_t id = Queue("eml_a",
                           "to=ab@cd.ef&subject=Greetings&body=line%20one%0A.dot%20line%0D%0A"
                           "%C3%A9t%C3%A9%0Dbare%20cr%0D.dot%0Alast");
  ASSERT_EQ(WaitRow(id, "SENT|0"), "SENT|0");
  // The row is stored before the QUIT may have reached the stand-in.
  std::string session;
  for (int i = 0; i < 100 && !session.ends_with("QUIT\r\n"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& s : main_->Sessions()) {
      if (s.find("RCPT TO:<ab@cd.ef>") != std::string::npos) session = s;
    }
  }
  const std::regex date(R"(\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} )"
                        R"(\d\d:\d\d:\d\d \+0000\r\n)");
  const std::regex msgid(R"(\r\nMessage-ID: <[0-9a-f-]{36}@vantu\.test>\r\n)");
  EXPECT_TRUE(std::regex_search(session, date)) << session;
  EXPECT_TRUE(std::regex_search(session, msgid)) << session;
  session = std::regex_replace(session, date, "\r\nDate: <date>\r\n");
  session = std::regex_replace(session, msgid, "\r\nMessage-ID: <id>\r\n");
  const std::string login = Base64(std::string("\0mailer\0", 8) + kPassword);
  EXPECT_EQ(session,
            "EHLO mail.vantu.test\r\n"
            "AUTH PLAIN " +
                login +
                "\r\n"
                "MAIL FROM:<noreply@vantu.test>\r\n"
                "RCPT TO:<ab@cd.ef>\r\n"
                "DATA\r\n"
                "To: ab@cd.ef\r\n"
                "From: Vantu Billing <noreply@vantu.test>\r\n"
                "Subject: Greetings\r\n"
                "Date: <date>\r\n"
                "Message-ID: <id>\r\n"
                "MIME-Version: 1.0\r\n"
                "Content-Type: text/plain; charset=UTF-8\r\n"
                "Content-Transfer-Encoding: quoted-printable\r\n"
                "\r\n"
                "line one\r\n"
                "..dot line\r\n"
                "=C3=A9t=C3=A9\r\n"
                "bare cr\r\n"
                "..dot\r\n"
                "last\r\n"
                ".\r\n"
                "QUIT\r\n");
  EXPECT_EQ(svc_->Stderr().find(kPassword), std::string::npos);
  EXPECT_EQ(svc_->Stderr().find(login), std::string::npos);
}

// retry_count 1: a refused e-mail is tried twice, then given up.
// retry_count 0: the first failure is final.
TEST_F(EmailE2E, RetryLadder) {
  main_->Refuse("nobody@cd.ef");
  other_->Refuse("nobody@cd.ef");
  const int64_t one = Queue("eml_a", "to=nobody@cd.ef&subject=s&body=b");
  const int64_t zero = Queue("eml_z", "to=nobody@cd.ef&subject=s&body=b");
  std::set<std::string> seen;
  EXPECT_EQ(WaitRow(one, "ERROR|2", &seen), "ERROR|2");
  EXPECT_TRUE(seen.contains("ERRORWITHRETRY|1"));
  EXPECT_EQ(WaitRow(zero, "ERROR|1"), "ERROR|1");
  // Each refused attempt still ends its session with QUIT.
  for (const auto* server : {main_, other_}) {
    for (const auto& session : server->Sessions()) {
      if (session.find("RCPT TO:<nobody@cd.ef>") == std::string::npos) continue;
      EXPECT_TRUE(session.ends_with("RCPT TO:<nobody@cd.ef>\r\nQUIT\r\n")) << session;
    }
  }
  EXPECT_NE(svc_->Stderr().find("giving up on sending email"), std::string::npos);
  EXPECT_TRUE(std::regex_search(svc_->Stderr(), std::regex("error sending email[^s]")));
}

// Two waiting e-mails, the first refused: the first waits for a retry, the
// second is sent, and the cycle counts one error.
TEST_F(EmailE2E, FirstOfTwoFails) {
  other_->Refuse("first@cd.ef");
  TestDb::Get().MustExec(
      "INSERT INTO email (created, status, portal, login, account, email, subject, body) VALUES "
      "(NOW(6) - INTERVAL 2 SECOND, 'SEND', 'eml_two', 'x', 'unknown', 'first@cd.ef', 's', "
      "'b'), (NOW(6) - INTERVAL 1 SECOND, 'SEND', 'eml_two', 'x', 'unknown', 'second@cd.ef', 's', "
      "'b')");
  const std::string first = Value("SELECT uniq FROM email WHERE email = 'first@cd.ef'");
  const std::string second = Value("SELECT uniq FROM email WHERE email = 'second@cd.ef'");
  std::set<std::string> seen;
  EXPECT_EQ(WaitRow(std::stoll(second), "SENT|0"), "SENT|0");
  EXPECT_EQ(WaitRow(std::stoll(first), "ERRORWITHRETRY|1", &seen), "ERRORWITHRETRY|1");
  EXPECT_NE(svc_->Stderr().find("1 errors sending emails"), std::string::npos);
}

// A server named 127.0.0.2 (loopback, but not a name allowed a clear-text
// login) that offers no STARTTLS never receives the credentials, and a
// server that offers no AUTH receives no mail: both attempts fail.
TEST_F(EmailE2E, NoLoginInTheClearAndNoMailWithoutLogin) {
  const int64_t lo2 = Queue("eml_lo2", "to=ab@cd.ef&subject=s&body=b");
  const int64_t na = Queue("eml_na", "to=ab@cd.ef&subject=s&body=b");
  EXPECT_EQ(WaitRow(lo2, "ERROR|1"), "ERROR|1");
  EXPECT_EQ(WaitRow(na, "ERROR|1"), "ERROR|1");
  ASSERT_TRUE(lo2_->WaitSessions(1, 60000));
  ASSERT_TRUE(noauth_->WaitSessions(1, 60000));
  for (const auto& s : lo2_->Sessions()) {
    EXPECT_TRUE(s.starts_with("EHLO mail.vantu.test\r\n")) << s;
    EXPECT_EQ(s.find("AUTH"), std::string::npos) << s;
    EXPECT_EQ(s.find("MAIL"), std::string::npos) << s;
  }
  for (const auto& s : noauth_->Sessions()) {
    EXPECT_EQ(s.find("MAIL"), std::string::npos) << s;
    EXPECT_EQ(s.find("DATA"), std::string::npos) << s;
  }
}

// After a temporary refusal (4xx) or a server that cannot be reached, the
// next attempt waits the portal's retry_spacing (2 s, then an hour), stored
// in the row; a permanent refusal (5xx) is tried again in the next cycle.
// retry_count stays the number of retries.
TEST_F(EmailE2E, TemporaryRefusalsWaitBeforeTheNextAttempt) {
  grey_->Script("grey@cd.ef", {"451 4.7.1 greylisted, try again later"});
  grey_->Script("twice@cd.ef", {"451 4.7.1 greylisted", "452 4.2.2 mailbox full"});
  grey_->Script("bounce@cd.ef", {"550 5.1.1 no such user"});
  // A row as read: "status|retrycount|" and "NULL" when retry_after is
  // unset, with the moments retry_after names and the reading was made
  // (microseconds of the database's clock).
  struct Reading {
    std::string state;
    int64_t retry_after = 0, at = 0;
  };
  const auto read = [](int64_t uniq) {
    const std::string v = Value(
        "SELECT CONCAT_WS('|', status, retrycount, IFNULL(TIMESTAMPDIFF(MICROSECOND, "
        "'2000-01-01', retry_after), 'NULL'), TIMESTAMPDIFF(MICROSECOND, '2000-01-01', "
        "UTC_TIMESTAMP(6))) FROM email WHERE uniq = " +
        std::to_string(uniq));
    Reading r;
    const size_t at = v.rfind('|'), after = v.rfind('|', at - 1);
    if (at == std::string::npos || after == std::string::npos) return Reading{v};
    r.at = std::stoll(v.substr(at + 1));
    const std::string ra = v.substr(after + 1, at - after - 1);
    r.state = v.substr(0, after + 1) + (ra == "NULL" ? "NULL" : "");
    if (ra != "NULL") r.retry_after = std::stoll(ra);
    return r;
  };
  const int64_t queued =
      std::stoll(Value("SELECT TIMESTAMPDIFF(MICROSECOND, '2000-01-01', UTC_TIMESTAMP(6))"));
  const int64_t grey = Queue("eml_grey", "to=grey@cd.ef&subject=s&body=b");
  const int64_t twice = Queue("eml_grey", "to=twice@cd.ef&subject=s&body=b");
  const int64_t bounce = Queue("eml_grey", "to=bounce@cd.ef&subject=s&body=b");
  const int64_t down = Queue("eml_down", "to=ab@cd.ef&subject=s&body=b");
  // Every state each row goes through, polled until all have come to rest
  // (or two minutes pass). A state with retry_after set came about after
  // the reading before it and before the reading that saw it, so the pause
  // it was given lies between retry_after less those two moments.
  struct Change {
    std::string state;
    double least = 0, most = 0;  // seconds of pause given, when retry_after is set
  };
  const int64_t rows[] = {grey, twice, bounce, down};
  std::map<int64_t, std::vector<Change>> seen;
  std::map<int64_t, int64_t> last_read;
  for (const int64_t uniq : rows) last_read[uniq] = queued;
  const auto at_rest = [&seen](int64_t uniq, const std::string& prefix) {
    return !seen[uniq].empty() && seen[uniq].back().state.starts_with(prefix);
  };
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       std::chrono::steady_clock::now() < until;) {
    for (const int64_t uniq : rows) {
      const Reading now = read(uniq);
      if (seen[uniq].empty() || seen[uniq].back().state != now.state) {
        Change c{now.state};
        if (now.retry_after != 0) {
          c.least = static_cast<double>(now.retry_after - now.at) / 1e6;
          c.most = static_cast<double>(now.retry_after - last_read[uniq]) / 1e6;
        }
        seen[uniq].push_back(c);
      }
      last_read[uniq] = now.at;
    }
    if (at_rest(grey, "SENT|") && at_rest(twice, "ERRORWITHRETRY|2|") && at_rest(bounce, "SENT|") &&
        at_rest(down, "ERRORWITHRETRY|2|")) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Whether the row went through the state with a pause of the seconds
  // given (retry_after set), or with retry_after unset for a pause of 0.
  const auto went_through = [&seen](int64_t uniq, const std::string& state, double pause) {
    for (const auto& c : seen[uniq]) {
      if (pause == 0 && c.state == state + "NULL") return true;
      // The reading before may have come after the update read its clock
      // and before it committed: a second of slack above.
      if (pause > 0 && c.state == state && c.least <= pause + 0.001 && pause <= c.most + 1) {
        return true;
      }
    }
    return false;
  };
  const auto trail = [&seen](int64_t uniq) {
    std::string out;
    for (const auto& c : seen[uniq]) {
      out += c.state;
      if (c.most > 0) out += std::to_string(c.least) + "-" + std::to_string(c.most) + "s";
      out += "; ";
    }
    return out;
  };
  // The first temporary failure waits 2 s, the second an hour.
  EXPECT_TRUE(went_through(grey, "ERRORWITHRETRY|1|", 2)) << trail(grey);
  ASSERT_FALSE(seen[grey].empty());
  EXPECT_EQ(seen[grey].back().state, "SENT|1|NULL") << trail(grey);
  EXPECT_TRUE(went_through(twice, "ERRORWITHRETRY|1|", 2)) << trail(twice);
  EXPECT_TRUE(went_through(twice, "ERRORWITHRETRY|2|", 3600)) << trail(twice);
  // A refusal for good is not spaced: retried in the next cycle.
  EXPECT_TRUE(went_through(bounce, "ERRORWITHRETRY|1|", 0)) << trail(bounce);
  ASSERT_FALSE(seen[bounce].empty());
  EXPECT_EQ(seen[bounce].back().state, "SENT|1|NULL") << trail(bounce);
  // No server: a connection failure is temporary too.
  EXPECT_TRUE(went_through(down, "ERRORWITHRETRY|1|", 2)) << trail(down);
  EXPECT_TRUE(went_through(down, "ERRORWITHRETRY|2|", 3600)) << trail(down);

  // The stand-in's sessions: the greylisted address was tried again no
  // sooner than its pause, the bounced one in the next cycle.
  std::vector<std::chrono::steady_clock::time_point> grey_tries;
  const auto sessions = grey_->Sessions();
  const auto envelopes = grey_->Envelopes();
  for (size_t i = 0; i < sessions.size() && i < envelopes.size(); ++i) {
    if (sessions[i].find("RCPT TO:<grey@cd.ef>") != std::string::npos) {
      grey_tries.push_back(envelopes[i].began);
    }
    EXPECT_EQ(envelopes[i].ehlo, "mail.vantu.test");
  }
  ASSERT_EQ(grey_tries.size(), 2u);
  EXPECT_GE(grey_tries[1] - grey_tries[0], std::chrono::seconds(2));
  // twice@ was tried twice and waits; nothing more reached the server for it.
  size_t twice_tries = 0;
  for (const auto& s : sessions) twice_tries += s.find("RCPT TO:<twice@cd.ef>") != s.npos;
  EXPECT_EQ(twice_tries, 2u);
}

// The connection is cut right after the server took the text, before its
// answer: the e-mail is rightly sent again, and the second copy is the same
// message, byte for byte: the Date and Message-ID of its first attempt
// (stored on the row), so the recipient's reader and store fold the two.
TEST_F(EmailE2E, ResentAfterALostAnswerIsTheSameMessage) {
  main_->DropAfterText("resent@cd.ef");
  const int64_t id =
      Queue("eml_drop", "to=resent@cd.ef&subject=Your%20bill&body=Dear%20customer%0A.%0ABye");
  std::set<std::string> seen;
  EXPECT_EQ(WaitRow(id, "SENT|1", &seen), "SENT|1");
  EXPECT_TRUE(seen.contains("ERRORWITHRETRY|1"));
  std::vector<std::string> copies;
  for (const auto& m : main_->Messages()) {
    if (m.starts_with("To: resent@cd.ef\r\n")) copies.push_back(m);
  }
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0], copies[1]);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(copies[1], m, std::regex("\r\nMessage-ID: ([^\r]*)\r\n")))
      << copies[1];
  EXPECT_EQ(Value("SELECT message_id FROM email WHERE uniq = " + std::to_string(id)), m[1].str());
  const MessageWant want{.from_name = "Vantu Billing",
                         .from_addr = "noreply@vantu.test",
                         .to = "resent@cd.ef",
                         .subject = "Your bill",
                         .body = "Dear customer\n.\nBye",
                         .seven_bit = true};
  const auto faults = MessageFaults({{copies[0], want}, {copies[1], want}});
  for (const auto& f : faults) EXPECT_EQ(f, "");
}

}  // namespace
