// Several service instances on one database: every queued SMS, e-mail and
// push is delivered exactly once across them (the stand-ins count what
// arrives), an instance killed in the middle of an e-mail cycle or of a
// gateway call leaves nothing stranded and nothing sent twice, rows left
// "SENDING" by an earlier version are ended, and a periodic pass runs in one
// instance at a time, once per period, also after its holder was killed.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/connector_standin.h"
#include "support/db_fixture.h"
#include "support/fake_http_server.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"
#include "support/smtp_standin.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

constexpr int kMessages = 600;

// Starts n instances at the same time (ids inst-0, inst-1, ...) and waits
// until each answers.
std::vector<std::unique_ptr<Service>> StartInstances(int n, const ServiceOptions& base,
                                                     const std::string& tag) {
  std::vector<std::unique_ptr<Service>> out;
  for (int i = 0; i < n; ++i) {
    ServiceOptions o = base;
    o.wait_ready = false;
    o.extra_toml = "instance_id = \"" + tag + "-" + std::to_string(i) + "\"\n" + o.extra_toml;
    out.push_back(std::make_unique<Service>());
    EXPECT_TRUE(out.back()->Start(TestDb::Get().params(), o));
  }
  // Started side by side, they may take a while on a busy machine.
  for (auto& s : out) EXPECT_TRUE(s->WaitReady()) << s->Stdout();
  return out;
}

// Polls until the query reads want or the time is up; the last reading.
std::string WaitValue(const std::string& sql, const std::string& want,
                      std::chrono::seconds limit = 240s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string now;
  while (std::chrono::steady_clock::now() < until) {
    now = QueryValue(sql);
    if (now == want) break;
    std::this_thread::sleep_for(100ms);
  }
  return now;
}

// How often each marker "<tag><n>." arrived, over the texts given.
std::map<std::string, int> Arrivals(const std::vector<std::string>& texts, const std::string& tag) {
  std::map<std::string, int> seen;
  const std::regex marker(tag + "[0-9]+\\.");
  for (const auto& t : texts) {
    for (auto it = std::sregex_iterator(t.begin(), t.end(), marker); it != std::sregex_iterator();
         ++it) {
      ++seen[it->str()];
    }
  }
  return seen;
}

// Markers that did not arrive exactly once (or that no row asked for).
std::vector<std::string> NotOnce(const std::map<std::string, int>& seen, const std::string& tag,
                                 int n) {
  std::vector<std::string> bad;
  for (int i = 0; i < n; ++i) {
    const std::string m = tag + std::to_string(i) + ".";
    auto it = seen.find(m);
    const int count = it == seen.end() ? 0 : it->second;
    if (count != 1) bad.push_back(m + " x" + std::to_string(count));
  }
  if (seen.size() != static_cast<size_t>(n))
    bad.push_back("markers seen: " + std::to_string(seen.size()));
  return bad;
}

// The texts of the messages a stand-in SMTP server received whole (the
// final "." of the message text arrived).
std::vector<std::string> MailsReceived(const SmtpStandin& smtp) {
  std::vector<std::string> out;
  for (const auto& s : smtp.Sessions()) {
    const size_t data = s.find("DATA\r\n");
    if (data == std::string::npos) continue;
    const size_t end = s.find("\r\n.\r\n", data);
    if (end != std::string::npos) out.push_back(s.substr(data, end - data));
  }
  return out;
}

std::string EmailPortal(const std::string& name, const SmtpStandin& smtp) {
  return "[coms.email." + name +
         "]\nfrom_addr = \"noreply@vantu.test\"\nmail_from = \"Vantu\"\nserver = \"127.0.0.1\"\n"
         "port = " +
         std::to_string(smtp.port()) +
         "\nusername = \"mailer\"\npassword = \"pw\"\nretry_count = 3\n";
}

void QueueEmails(const std::string& portal, const std::string& tag, int first, int n) {
  std::string sql =
      "INSERT INTO email (created, status, portal, email, subject, body, retrycount) VALUES ";
  for (int i = first; i < first + n; ++i) {
    if (i > first) sql += ",";
    sql += "(NOW(6), 'SEND', '" + portal + "', 'to@vantu.test', 'S', 'body " + tag +
           std::to_string(i) + ".', 0)";
  }
  ASSERT_TRUE(TestDb::Get().MustExec(sql));
}

// Three instances share out 600 queued SMS (three portals, Clickatell to a
// stand-in), 600 e-mails (three portals, one SMTP stand-in) and 600 pushes
// (one device each); each arrives exactly once and every row ends "SENT",
// carrying the claim of the instance that sent it.
TEST(InstancesE2E, ThreeInstancesDeliverEachMessageOnce) {
  auto& db = TestDb::Get();
  FakeHttpServer gateway, push;
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(push.Start());
  gateway.Script("/messages/http/send",
                 {"202 Accepted", R"({"messages":[{"apiMessageId":"id","accepted":true}]})"});
  push.Script("/fcm/send",
              {"200 OK", R"({"multicast_id":1,"success":1,"failure":0,"results":[]})"});
  SmtpStandin smtp;

  std::string toml = "[coms]\nsend_sms = true\nsend_email = true\n";
  for (int p = 0; p < 3; ++p) {
    const std::string portal = "inst_m" + std::to_string(p);
    SeedPortal(db, portal);
    toml += "[coms.sms." + portal + "]\nsend_method = \"clickatell\"\napi_id = \"k\"\n" +
            "clickatell_url = \"" + gateway.URL() + "/messages/http/send\"\n" +
            "region_code = [\"US\"]\nsms_retry_window = 1\n";
    toml += EmailPortal(portal, smtp);
    std::string sms =
        "INSERT INTO sms (portal, account, action, apiid, tonum, reply, type, created) VALUES ";
    for (int i = p; i < kMessages; i += 3) {
      if (i > p) sms += ",";
      sms += "('" + portal + "', 'A', 'SEND', 'q', '2125550100', 'text s" + std::to_string(i) +
             ".', 'notify', NOW())";
    }
    ASSERT_TRUE(db.MustExec(sms));
  }
  for (int p = 0; p < 3; ++p) {
    std::string sql =
        "INSERT INTO email (created, status, portal, email, subject, body, retrycount) VALUES ";
    bool first = true;
    for (int i = p; i < kMessages; i += 3) {
      sql += std::string(first ? "" : ",") + "(NOW(6), 'SEND', 'inst_m" + std::to_string(p) +
             "', 'to@vantu.test', 'S', 'body e" + std::to_string(i) + ".', 0)";
      first = false;
    }
    ASSERT_TRUE(db.MustExec(sql));
  }
  ASSERT_TRUE(db.MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('inst_m0', 'PUSH1', 'P');"
      "INSERT INTO fcmdevice (portalID, accountID, fcmid) SELECT p.uniq, c.uniq, 'dev-1' FROM "
      "customers c JOIN portals p ON p.portal = c.portal WHERE c.account = 'PUSH1'"));
  {
    std::string sql =
        "INSERT INTO cloudmessage (portalID, accountID, action, apiid, created, title, body, "
        "lastmod) SELECT p.uniq, c.uniq, 'SEND', 'a', NOW(), 'T', CONCAT('push p', n.i, '.'), "
        "NOW() FROM customers c JOIN portals p ON p.portal = c.portal JOIN (";
    for (int i = 0; i < kMessages; ++i) {
      sql += (i ? " UNION ALL SELECT " : "SELECT ") + std::to_string(i) + (i ? "" : " AS i");
    }
    sql += ") n WHERE c.account = 'PUSH1'";
    ASSERT_TRUE(db.MustExec(sql));
  }

  ServiceOptions opts;
  opts.fcm_token = "srv-key";
  // A short lease: a row whose outcome could not be stored (a lost write)
  // is finished by its claim's take-over within the test's time.
  opts.extra_toml = "lease_seconds = 20\nfcm_url = \"" + push.URL() + "/fcm/send\"\n" + toml;
  auto instances = StartInstances(3, opts, "deliver");

  EXPECT_EQ(WaitValue("SELECT COUNT(*) FROM sms WHERE portal LIKE 'inst\\_m%' AND action = 'SENT'",
                      std::to_string(kMessages)),
            std::to_string(kMessages));
  EXPECT_EQ(WaitValue("SELECT COUNT(*) FROM email WHERE portal LIKE 'inst\\_m%' AND "
                      "status = 'SENT'",
                      std::to_string(kMessages)),
            std::to_string(kMessages));
  EXPECT_EQ(WaitValue("SELECT COUNT(*) FROM cloudmessage WHERE body LIKE 'push p%' AND "
                      "action = 'SENT'",
                      std::to_string(kMessages)),
            std::to_string(kMessages));
  std::this_thread::sleep_for(1s);  // anything sent twice would have arrived by now

  std::vector<std::string> texts;
  for (const auto& r : gateway.Requests()) texts.push_back(r.target + r.body);
  EXPECT_EQ(NotOnce(Arrivals(texts, "s"), "s", kMessages), std::vector<std::string>{});
  texts.clear();
  for (const auto& r : push.Requests()) texts.push_back(r.body);
  EXPECT_EQ(NotOnce(Arrivals(texts, "p"), "p", kMessages), std::vector<std::string>{});
  EXPECT_EQ(NotOnce(Arrivals(MailsReceived(smtp), "e"), "e", kMessages),
            std::vector<std::string>{});

  // The work was shared, and each row names the instance that claimed it.
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM sms WHERE portal LIKE 'inst\\_m%' AND "
                       "claimed_by NOT LIKE 'deliver-_ %'"),
            "0");
  EXPECT_EQ(QueryValue("SELECT COUNT(DISTINCT SUBSTRING_INDEX(claimed_by, ' ', 1)) FROM "
                       "cloudmessage WHERE body LIKE 'push p%'"),
            "3");
}

// One instance is killed (SIGKILL) in the middle of an e-mail cycle; once
// its claim's lease (2 s) has ended, the two others finish its e-mails:
// every e-mail arrives exactly once, and no row stays "SENDING".
TEST(InstancesE2E, KilledInstanceEmailsAreFinishedOnceByTheOthers) {
  auto& db = TestDb::Get();
  const std::string portal = "inst_kill";
  SeedPortal(db, portal);
  SmtpStandin smtp;
  constexpr int kMails = 300;
  QueueEmails(portal, "k", 0, kMails);

  ServiceOptions opts;
  opts.extra_toml = "lease_seconds = 2\n[coms]\nsend_email = true\n" + EmailPortal(portal, smtp);
  auto victim = StartInstances(1, opts, "victim");
  // Kill it while it is sending: some e-mails out, most still to go.
  for (int i = 0; i < 600 && MailsReceived(smtp).size() < 20; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  victim[0]->Kill();
  const size_t before = MailsReceived(smtp).size();
  ASSERT_GE(before, 20u);
  ASSERT_LT(before, static_cast<size_t>(kMails)) << "the cycle ended before the kill";
  EXPECT_NE(QueryValue("SELECT COUNT(*) FROM email WHERE portal = '" + portal +
                       "' AND status = 'SENDING'"),
            "0");

  auto others = StartInstances(2, opts, "rescue");
  EXPECT_EQ(
      WaitValue("SELECT COUNT(*) FROM email WHERE portal = '" + portal + "' AND status = 'SENT'",
                std::to_string(kMails)),
      std::to_string(kMails));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(NotOnce(Arrivals(MailsReceived(smtp), "k"), "k", kMails), std::vector<std::string>{});
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM email WHERE portal = '" + portal +
                       "' AND claimed_by LIKE 'rescue-%'"),
            QueryValue("SELECT COUNT(*) FROM email WHERE portal = '" + portal +
                       "' AND claimed_by NOT LIKE 'victim-%'"));
  EXPECT_NE(QueryValue("SELECT COUNT(*) FROM email WHERE portal = '" + portal +
                       "' AND claimed_by LIKE 'rescue-%'"),
            "0");
}

// Three instances started together: the timed disconnection runs in one of
// them, so a meter pending disconnection gets one DISCONNECT line; the
// lease row names the instance that ran it.
TEST(InstancesE2E, PeriodicPassRunsInOneInstance) {
  auto& db = TestDb::Get();
  const std::string portal = "inst_disco";
  SeedPortal(db, portal);
  ConnectorStandin connector;
  ASSERT_TRUE(connector.Start({"MultiSpeak"})) << connector.error();
  ASSERT_TRUE(db.MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('inst_disco', 'ID1', 'D');"
      "INSERT INTO meters (portal, serialnumber, locid, account, com, id, meterstate) VALUES "
      "('inst_disco', 'IDM1', 'IL1', 'ID1', 'MultiSpeak', 'D1', 'PENDINGDISCO')"));
  ServiceOptions opts;
  opts.extra_toml = "[ami_config.inst_disco]\ndisco_saturday = true\ndisco_sunday = true\n";
  opts.env = {"TMPDIR=" + connector.TmpDir(), "VANTU_PIPE_WAIT_MS=300"};
  auto instances = StartInstances(3, opts, "disco");

  auto lines = connector.WaitForLines("MultiSpeak", 1);
  std::this_thread::sleep_for(3s);  // time for a second line, were the pass run twice
  lines = connector.Lines("MultiSpeak");
  size_t disconnects = 0;
  for (const auto& l : lines) {
    if (l.find("IDM1") != std::string::npos && l.find("DISCONNECT") != std::string::npos) {
      ++disconnects;
    }
  }
  EXPECT_EQ(disconnects, 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(QueryValue("SELECT last_holder LIKE 'disco-_' FROM service_leases "
                       "WHERE name = 'meterPending'"),
            "1");
}

// How many of the requests carry the marker.
int CountMarker(const std::vector<RecordedRequest>& reqs, const std::string& marker) {
  int n = 0;
  for (const auto& r : reqs) {
    if ((r.target + r.body).find(marker) != std::string::npos) ++n;
  }
  return n;
}

// An instance is killed while the gateway and the push service hold its
// requests unanswered; once its claims' lease (2 s) has ended, another
// instance takes the rows over and records them as sent (the request may
// have gone through), without a second request. Rows whose claim lapsed
// before the call are sent by the taker; rows left "SENDING" by an earlier
// version (no lease end, no mark) are ended as given up, never sent.
TEST(InstancesE2E, MessageInFlightAtAKillIsNeverSentTwice) {
  auto& db = TestDb::Get();
  const std::string portal = "inst_doubt";
  SeedPortal(db, portal);
  FakeHttpServer gateway, push;
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(push.Start());
  ScriptedAnswer hold;
  hold.silent = true;
  gateway.Script("/messages/http/send", hold);
  push.Script("/fcm/send", hold);
  SmtpStandin smtp;

  auto sms = [&](const std::string& text, const std::string& action, const std::string& until,
                 int data_sent) {
    ASSERT_TRUE(db.MustExec(
        "INSERT INTO sms (portal, account, action, apiid, tonum, reply, type, created, lastmod, "
        "claim_until, data_sent) VALUES ('" +
        portal + "', 'A', '" + action + "', 'q', '2125550100', 'text " + text +
        "', 'notify', NOW(), NOW(), " + until + ", " + std::to_string(data_sent) + ")"));
  };
  auto pushed = [&](const std::string& text, const std::string& action, const std::string& until) {
    ASSERT_TRUE(db.MustExec(
        "INSERT INTO cloudmessage (portalID, accountID, action, apiid, created, title, body, "
        "lastmod, claim_until) SELECT p.uniq, c.uniq, '" +
        action + "', 'a', NOW(), 'T', 'push " + text + "', NOW(), " + until +
        " FROM customers c JOIN portals p ON p.portal = c.portal WHERE c.account = 'DOUBT1'"));
  };
  ASSERT_TRUE(db.MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('inst_doubt', 'DOUBT1', 'P');"
      "INSERT INTO fcmdevice (portalID, accountID, fcmid) SELECT p.uniq, c.uniq, 'dev-d' FROM "
      "customers c JOIN portals p ON p.portal = c.portal WHERE c.account = 'DOUBT1'"));
  sms("d0.", "SEND", "NULL", 0);
  pushed("d0.", "SEND", "NULL");
  // Left "SENDING" by an earlier version: no lease end, no mark.
  sms("d1.", "SENDING", "NULL", 0);
  pushed("d1.", "SENDING", "NULL");
  ASSERT_TRUE(db.MustExec(
      "INSERT INTO email (created, status, portal, email, subject, body, retrycount) VALUES "
      "(NOW(6), 'SENDING', 'inst_doubt', 'to@vantu.test', 'S', 'body d1.', 0)"));

  ServiceOptions opts;
  opts.fcm_token = "srv-key";
  opts.extra_toml = "lease_seconds = 2\nfcm_url = \"" + push.URL() +
                    "/fcm/send\"\n[coms]\nsend_sms = true\nsend_email = true\n[coms.sms." + portal +
                    "]\nsend_method = \"clickatell\"\napi_id = \"k\"\nclickatell_url = \"" +
                    gateway.URL() + "/messages/http/send\"\nregion_code = [\"US\"]\n" +
                    "sms_retry_window = 1\n" + EmailPortal(portal, smtp);
  auto first = StartInstances(1, opts, "doubt");
  for (int i = 0; i < 600 && (CountMarker(gateway.Requests(), "d0.") == 0 ||
                              CountMarker(push.Requests(), "d0.") == 0);
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(CountMarker(gateway.Requests(), "d0."), 1);
  ASSERT_EQ(CountMarker(push.Requests(), "d0."), 1);
  first[0]->Kill();
  EXPECT_EQ(QueryValue("SELECT CONCAT(action, data_sent) FROM sms WHERE reply = 'text d0.'"),
            "SENDING1");
  EXPECT_EQ(QueryValue("SELECT CONCAT(action, data_sent) FROM cloudmessage WHERE body = "
                       "'push d0.'"),
            "SENDING1");

  // The peers answer from now on; rows whose claim lapsed before the call.
  gateway.Script("/messages/http/send",
                 {"202 Accepted", R"({"messages":[{"apiMessageId":"id","accepted":true}]})"});
  push.Script("/fcm/send",
              {"200 OK", R"({"multicast_id":1,"success":1,"failure":0,"results":[]})"});
  sms("d2.", "SENDING", "UTC_TIMESTAMP(6) - INTERVAL 1 SECOND", 0);
  pushed("d2.", "SENDING", "UTC_TIMESTAMP(6) - INTERVAL 1 SECOND");
  // An e-mail whose sender had sent its text but was slower than its lease
  // (alive or not, the taker cannot tell): recorded as sent, not sent again.
  ASSERT_TRUE(db.MustExec(
      "INSERT INTO email (created, status, portal, email, subject, body, retrycount, claimed_by, "
      "claim_until, data_sent) VALUES (NOW(6), 'SENDING', 'inst_doubt', 'to@vantu.test', 'S', "
      "'body d3.', 0, 'slow-0 1', UTC_TIMESTAMP(6) - INTERVAL 1 SECOND, 1)"));
  auto second = StartInstances(1, opts, "taker");

  const std::string sms_done =
      "SELECT GROUP_CONCAT(reply, ':', action, ':', SUBSTRING_INDEX(claimed_by, ' ', 1) "
      "ORDER BY uniq) FROM sms WHERE portal = 'inst_doubt'";
  const std::string sms_want =
      "text d0.:SENT:taker-0,text d1.:INVALID:doubt-0,text d2.:SENT:taker-0";
  EXPECT_EQ(WaitValue(sms_done, sms_want, 60s), sms_want);
  const std::string push_done =
      "SELECT GROUP_CONCAT(m.body, ':', m.action ORDER BY m.uniq) FROM cloudmessage m "
      "JOIN customers c ON c.uniq = m.accountID WHERE c.account = 'DOUBT1'";
  EXPECT_EQ(WaitValue(push_done, "push d0.:SENT,push d1.:ERROR,push d2.:SENT", 60s),
            "push d0.:SENT,push d1.:ERROR,push d2.:SENT");
  const std::string email_done =
      "SELECT GROUP_CONCAT(body, ':', status, retrycount ORDER BY uniq) FROM email "
      "WHERE portal = 'inst_doubt'";
  EXPECT_EQ(WaitValue(email_done, "body d1.:ERROR1,body d3.:SENT0", 60s),
            "body d1.:ERROR1,body d3.:SENT0");
  EXPECT_NE(second[0]->Stderr().find("email sent before its claim lapsed, recorded as sent"),
            std::string::npos);
  std::this_thread::sleep_for(1s);  // anything sent twice would have arrived by now
  EXPECT_EQ(CountMarker(gateway.Requests(), "d0."), 1);
  EXPECT_EQ(CountMarker(gateway.Requests(), "d1."), 0);
  EXPECT_EQ(CountMarker(gateway.Requests(), "d2."), 1);
  EXPECT_EQ(CountMarker(push.Requests(), "d0."), 1);
  EXPECT_EQ(CountMarker(push.Requests(), "d1."), 0);
  EXPECT_EQ(CountMarker(push.Requests(), "d2."), 1);
  EXPECT_EQ(MailsReceived(smtp).size(), 0u);
  EXPECT_EQ(QueryValue("SELECT momsgid LIKE 'unconfirmed%' FROM sms WHERE reply = 'text d0.'"),
            "1");
}

// Three instances with a 300 ms pass period run the timed disconnection
// for several periods: each meter pending disconnection, also one that
// becomes pending between passes, gets one DISCONNECT line. The instance
// that ran the last pass is killed and the passes go on in another; a lease
// left held by a dead instance is taken over once it ends.
TEST(InstancesE2E, LeasedPassRunsOncePerPeriodAndOutlivesItsHolder) {
  auto& db = TestDb::Get();
  const std::string portal = "inst_period";
  SeedPortal(db, portal);
  ConnectorStandin connector;
  ASSERT_TRUE(connector.Start({"MultiSpeak"})) << connector.error();
  auto pending = [&](const std::string& serial) {
    ASSERT_TRUE(db.MustExec(
        "INSERT INTO meters (portal, serialnumber, locid, account, com, id, meterstate) VALUES "
        "('inst_period', '" +
        serial + "', 'PL-" + serial + "', 'PA1', 'MultiSpeak', 'D-" + serial +
        "', 'PENDINGDISCO')"));
  };
  auto disconnects = [&](const std::string& serial) {
    int n = 0;
    for (const auto& l : connector.Lines("MultiSpeak")) {
      if (l.find(serial) != std::string::npos && l.find("DISCONNECT") != std::string::npos) ++n;
    }
    return n;
  };
  auto wait_disconnect = [&](const std::string& serial) {
    for (int i = 0; i < 300 && disconnects(serial) == 0; ++i) {
      std::this_thread::sleep_for(100ms);
    }
  };
  ASSERT_TRUE(db.MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('inst_period', 'PA1', 'D')"));
  pending("PPM1");
  ServiceOptions opts;
  opts.extra_toml =
      "lease_seconds = 2\n[ami_config.inst_period]\ndisco_saturday = true\ndisco_sunday = true\n";
  opts.env = {"TMPDIR=" + connector.TmpDir(), "VANTU_PIPE_WAIT_MS=300", "VANTU_PASS_PERIOD_MS=300"};
  auto instances = StartInstances(3, opts, "period");
  const std::string runs =
      "SELECT CAST(taken AS CHAR) FROM service_leases WHERE name = 'meterPending'";

  wait_disconnect("PPM1");
  // A meter that becomes pending later is taken by a later pass.
  pending("PPM2");
  wait_disconnect("PPM2");
  const std::string taken = QueryValue(runs);
  std::this_thread::sleep_for(3s);  // ten periods: a line sent twice would show
  EXPECT_NE(QueryValue(runs), taken) << "no pass ran after the start";

  // The instance that ran the last pass dies; the passes go on elsewhere.
  const std::string last =
      QueryValue("SELECT last_holder FROM service_leases WHERE name = 'meterPending'");
  ASSERT_EQ(last.rfind("period-", 0), 0u) << last;
  const int victim = last.back() - '0';
  ASSERT_TRUE(victim >= 0 && victim < 3) << last;
  instances[victim]->Kill();
  pending("PPM3");
  wait_disconnect("PPM3");

  // A lease held by an instance that died during its pass (its end still
  // ahead) is taken over once it has ended.
  ASSERT_TRUE(db.MustExec(
      "UPDATE service_leases SET holder = 'ghost', until = UTC_TIMESTAMP(6) + INTERVAL 2 SECOND "
      "WHERE name = 'meterPending'"));
  pending("PPM4");
  wait_disconnect("PPM4");
  std::this_thread::sleep_for(1s);
  for (const std::string serial : {"PPM1", "PPM2", "PPM3", "PPM4"}) {
    EXPECT_EQ(disconnects(serial), 1)
        << serial << " " << ::testing::PrintToString(connector.Lines("MultiSpeak"));
  }
  const std::string now_last =
      QueryValue("SELECT last_holder FROM service_leases WHERE name = 'meterPending'");
  EXPECT_EQ(now_last.rfind("period-", 0), 0u) << now_last;
  EXPECT_NE(now_last, last);
}

}  // namespace
