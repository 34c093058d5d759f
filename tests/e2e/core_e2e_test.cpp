// The service process end to end: flags, start-up failures, the core routes,
// the answer headers, bad input, keep-alive, pipelining, TLS and the graceful stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "support/db_fixture.h"
#include "support/db_proxy.h"
#include "support/http_client.h"
#include "support/service.h"

namespace {

using namespace testsupport;

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

class CoreE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(TestDb::Get().params())) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static Service* svc_;
};
Service* CoreE2E::svc_ = nullptr;

TEST(Process, VersionAndFlags) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"--version", "--config", "/does/not/exist"},
       0,
       "VantuAPI version v11.10.0\n  Build date 2021-08-16\n",
       ""},
      {{"-h"}, 0, "", "Usage of"},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope"},
      {{"--config", "/does/not/exist.toml"},
       1,
       "",
       "error reading config file: open /does/not/exist.toml: no such file or directory"},
  };
  for (const auto& c : cases) {
    Service s;
    ASSERT_TRUE(s.StartRaw(c.args));
    EXPECT_EQ(s.Wait(), c.status) << c.args[0];
    if (!c.out.empty()) {
      EXPECT_EQ(s.Stdout(), c.out);
    }
    EXPECT_TRUE(Contains(s.Stderr(), c.err)) << s.Stderr();
  }
}

TEST(Process, StartupFailures) {
  auto& db = TestDb::Get();
  auto params = db.params();
  // Databases given fewer schema steps than this release ships: one whose
  // record lacks the two newest steps, one with no record at all.
  const std::string pid = std::to_string(getpid());
  // Users that lack privileges, each given table by table (so that one can
  // be left out): all four on every table of the release but those named.
  const auto tables = QueryLines(
      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME <> 'schema_files'");
  std::vector<std::string> users;
  const auto make_user = [&](const std::string& name, const std::string& grants) {
    const std::string to = " TO '" + name + "'@'localhost'";
    std::string sql = "CREATE OR REPLACE USER '" + name + "'@'localhost' IDENTIFIED BY 'pw-" +
                      name + "'" + grants;
    users.push_back(name);
    return db.MustExec(sql).has_value();
  };
  const auto on_tables = [&](const std::string& user, const std::string& privileges,
                             const std::string& except) {
    std::string sql;
    for (const auto& t : tables) {
      if (t == except) continue;
      sql +=
          "; GRANT " + privileges + " ON " + db.name() + "." + t + " TO '" + user + "'@'localhost'";
    }
    return sql;
  };
  // One that may write the record of the schema steps but not read it: a
  // refusal no wait mends (the check would wait its minute for a database
  // that cannot be read yet). One that holds nothing of the record, which
  // the catalogue then hides from it. One that may only read the record.
  // One that lacks INSERT on one table.
  const std::string writer = "t_writer_" + pid, hidden = "t_hidden_" + pid,
                    reader = "t_reader_" + pid, noinsert = "t_noinsert_" + pid;
  const std::string all = "SELECT, INSERT, UPDATE, DELETE";
  ASSERT_TRUE(make_user(writer, on_tables(writer, all, "") + "; GRANT INSERT ON " + db.name() +
                                    ".schema_files TO '" + writer + "'@'localhost'"));
  ASSERT_TRUE(make_user(hidden, on_tables(hidden, all, "")));
  ASSERT_TRUE(make_user(
      reader, "; GRANT SELECT ON " + db.name() + ".schema_files TO '" + reader + "'@'localhost'"));
  ASSERT_TRUE(make_user(noinsert, on_tables(noinsert, "SELECT, UPDATE, DELETE", "") +
                                      on_tables(noinsert, "INSERT", "transactions") +
                                      "; GRANT SELECT ON " + db.name() + ".schema_files TO '" +
                                      noinsert + "'@'localhost'"));
  // One that holds a role granting the database, but not as its default role:
  // a log-in takes the default role only.
  const std::string roled = "t_roled_" + pid, role = "t_svcrole_" + pid;
  ASSERT_TRUE(db.MustExec("CREATE OR REPLACE ROLE " + role + "; GRANT " + all + " ON " + db.name() +
                          ".* TO " + role));
  ASSERT_TRUE(make_user(roled, "; GRANT " + role + " TO '" + roled + "'@'localhost'"));
  // The text that names what a user lacks, the server's words for the first
  // refusal and the grant.
  const auto refused = [&](const std::string& user, const std::string& lacks,
                           const std::string& command, const std::string& table) {
    return "the database refused the service's user privileges it needs: " + lacks +
           " (the server: Error 1142 (42000): " + command + " command denied to user '" + user +
           "'@'localhost' for table `" + db.name() + "`.`" + table +
           "`); grant them, e.g. GRANT SELECT, INSERT, UPDATE, DELETE ON `" + db.name() +
           "`.* TO '" + user + "'@'localhost', then start the service again";
  };
  const std::string lacking = "t_lacking_" + pid, unrecorded = "t_unrecorded_" + pid;
  ASSERT_TRUE(
      db.MustExec("CREATE DATABASE " + lacking + "; CREATE DATABASE " + unrecorded +
                  "; CREATE TABLE " + lacking + ".schema_files LIKE schema_files; " +
                  "INSERT INTO " + lacking + ".schema_files SELECT * FROM schema_files " +
                  "WHERE name NOT IN ('104_email_retry_after.sql', '105_email_stamp.sql')"));
  struct Case {
    std::string name, extra;
    bool bad_db;
    std::string err;
    std::string token = ServiceOptions().system_user_token;
    std::string database = {};
    std::string user = {}, password = {};
  };
  const Case cases[] = {
      {"placeholder system token", "", false,
       "system_user_token is the placeholder \"CHANGE-ME-system-token\" of config.example.toml",
       "CHANGE-ME-system-token"},
      {"unknown key", "no_such_key = 1\n", false, "error parsing config file:"},
      {"wrong type", "debug = \"yes\"\n", false, "error parsing config file:"},
      {"cert without key", "[ssl]\ncert = \"/nonexistent.pem\"\n", false, "listen: "},
      // One party's quarter of the body budget must hold the largest body
      // held in memory (the 1 MiB buffer; a file past it waits on disk), and
      // the spool's budget a 64 MiB file.
      {"body budget below the buffer's four times", "request_body_budget = 1048576\n", false,
       "request_body_budget 1048576 is below 4194304"},
      {"spool budget below a file's four times", "spool_budget = 1048576\n", false,
       "spool_budget 1048576 is below 268435456"},
      {"spool folder missing", "spool_folder = \"/nonexistent/spool\"\n", false,
       "spool folder /nonexistent/spool: No such file or directory"},
      {"database down", "", true, ""},
      {"database lacking schema steps", "", false,
       "the database lacks schema steps of this release: 104_email_retry_after.sql, "
       "105_email_stamp.sql; apply schema/ to it with scripts/schema.sh",
       ServiceOptions().system_user_token, lacking},
      {"database without a record of its schema steps", "", false,
       "the database holds no record of the schema steps it was given (table schema_files",
       ServiceOptions().system_user_token, unrecorded},
      {"database the server does not have", "", false,
       "the database server has no database t_absent_" + pid +
           ": Error 1049 (42000): Unknown database 't_absent_" + pid +
           "'; create it and apply schema/ to it with scripts/schema.sh t_absent_" + pid,
       ServiceOptions().system_user_token, "t_absent_" + pid},
      // The server says so of a database it does not have too, to such a user.
      {"user refused the database", "", false,
       "the database refused the service's user its database: Error 1044 (42000): Access denied "
       "for user '" +
           noinsert + "'@'localhost' to database 't_absent_" + pid +
           "'; grant the user SELECT, INSERT, UPDATE and DELETE on it, or set name of "
           "[database.master]",
       ServiceOptions().system_user_token, "t_absent_" + pid, noinsert, "pw-" + noinsert},
      {"user whose role that grants the database is not its default role", "", false,
       "the database refused the service's user its database: Error 1044 (42000): Access denied "
       "for user '" +
           roled + "'@'localhost' to database '" + db.name() + "'; the user holds the role `" +
           role +
           "`, which grants it, but not as its default role, the only one a log-in takes: run "
           "SET DEFAULT ROLE `" +
           role + "` FOR '" + roled + "'@'localhost', then start the service again",
       ServiceOptions().system_user_token, "", roled, "pw-" + roled},
      {"user that may not read the record of the schema steps", "", false,
       refused(writer, "SELECT on schema_files", "SELECT", "schema_files"),
       ServiceOptions().system_user_token, "", writer, "pw-" + writer},
      {"user that holds nothing of the record of the schema steps", "", false,
       refused(hidden, "SELECT on schema_files", "SELECT", "schema_files"),
       ServiceOptions().system_user_token, "", hidden, "pw-" + hidden},
      // Every table is named, those that lack the same privileges together.
      {"user that may only read the record of the schema steps", "", false,
       "the database refused the service's user privileges it needs: SELECT, INSERT, UPDATE, "
       "DELETE on portals, systemusers, perms, userperms, life, babel, content, units, ",
       ServiceOptions().system_user_token, "", reader, "pw-" + reader},
      {"user without INSERT on one table", "", false,
       refused(noinsert, "INSERT on transactions", "INSERT", "transactions"),
       ServiceOptions().system_user_token, "", noinsert, "pw-" + noinsert},
  };
  for (const auto& c : cases) {
    auto p = params;
    if (c.bad_db) {
      p.host = "127.0.0.1";
      p.port = FreePort();
    }
    if (!c.database.empty()) p.database = c.database;
    if (!c.user.empty()) {
      p.user = c.user;
      p.password = c.password;
    }
    Service s;
    ServiceOptions o;
    o.extra_toml = c.extra;
    o.system_user_token = c.token;
    o.wait_ready = false;
    ASSERT_TRUE(s.Start(p, o));
    EXPECT_EQ(s.Wait(), 1) << c.name << ": " << s.Stderr();
    EXPECT_TRUE(Contains(s.Stderr(), c.err)) << c.name << ": " << s.Stderr();
    EXPECT_FALSE(Contains(s.Stderr(), "initial-Passw0rd")) << c.name;
    // Stopped at once: no wait for a database that cannot be read yet.
    EXPECT_FALSE(Contains(s.Stderr(), "waiting for the database")) << c.name;
    if (!c.password.empty()) {
      EXPECT_FALSE(Contains(s.Stderr(), c.password)) << c.name;
    }
  }
  db.MustExec("DROP DATABASE " + lacking + "; DROP DATABASE " + unrecorded);
  for (const auto& user : users) db.MustExec("DROP USER '" + user + "'@'localhost'");
  db.MustExec("DROP ROLE " + role);
}

// A cluster node not yet in the primary component answers the ping but no
// query: the schema check waits for it, saying so once, and the service
// starts once it joins; past the wait it stops saying that the database
// could not be read.
TEST(Process, SchemaCheckWaitsForANodeOutsideThePrimaryComponent) {
  auto& db = TestDb::Get();
  DbProxy node(db.params().host);
  ASSERT_TRUE(node.Start());
  node.SetMode(DbProxy::Mode::kNotPrimary);
  db::ConnParams via = db.params();
  via.host = "127.0.0.1";
  via.port = node.port();
  const std::string waiting = "waiting for the database to answer the check of its schema steps";
  {
    Service s;
    ServiceOptions o;
    o.wait_ready = false;
    o.env.push_back("VANTU_SCHEMA_WAIT_MS=300");
    ASSERT_TRUE(s.Start(via, o));
    EXPECT_EQ(s.Wait(), 1) << s.Stderr();
    EXPECT_TRUE(Contains(s.Stderr(),
                         "the database could not be read to check its schema steps (waited "
                         "300 ms): failed checking the schema steps of the database: Error 1047"))
        << s.Stderr();
  }
  Service s;
  ServiceOptions o;
  o.wait_ready = false;
  ASSERT_TRUE(s.Start(via, o));
  ASSERT_TRUE(s.WaitReady([&] { return Contains(s.Stderr(), waiting); }));
  node.SetMode(DbProxy::Mode::kPass);
  ASSERT_TRUE(s.WaitReady());
  const std::string log = s.Stderr();
  EXPECT_EQ(log.find(waiting), log.rfind(waiting)) << log;
}

// Start-up tells on one line what it took from the machine and the limits
// it set from that, each a field, and whether the configuration set them.
TEST(Process, StartupLogsTheLimitsItTook) {
  Service s;
  ServiceOptions o;
  o.extra_toml = "max_heavy_requests = 3\n";
  o.env = {"VANTU_IO_THREADS=3", "VANTU_MAX_CONNECTIONS=500"};
  ASSERT_TRUE(s.Start(TestDb::Get().params(), o));
  const std::string log = s.Stderr();
  const std::string msg = "\"limits taken from the machine\"";
  const size_t at = log.find(msg);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(at, log.rfind(msg)) << "one line";
  const size_t begin = log.rfind('\n', at) + 1;  // npos + 1: the first line
  const auto line = nlohmann::json::parse(log.substr(begin, log.find('\n', at) - begin));
  for (const char* key : {"cores", "memory_bytes", "body_budget_bytes", "open_files"}) {
    EXPECT_GT(line.value(key, int64_t{0}), 0) << key << ": " << line.dump();
  }
  // The memory budget holds four of the largest bodies kept in memory (the
  // buffer); the spool takes the rest, in the default folder.
  EXPECT_EQ(line.value("body_buffer_bytes", int64_t{0}), int64_t{1} << 20) << line.dump();
  EXPECT_GE(line.value("body_budget_bytes", int64_t{0}), int64_t{4} << 20) << line.dump();
  EXPECT_EQ(line.value("spool_folder", ""), "/var/tmp") << line.dump();
  EXPECT_GE(line.value("spool_budget_bytes", int64_t{0}), int64_t{4} * (64 << 20)) << line.dump();
  EXPECT_EQ(line.value("spool_budget_from", ""), "default") << line.dump();
  for (const char* key : {"cores_from", "memory_from"}) {
    const std::string from = line.value(key, "");
    EXPECT_TRUE(from == "host" || from == "cgroup limit" ||
                (from == "cpu affinity" && std::string(key) == "cores_from"))
        << key << ": " << line.dump();
  }
  EXPECT_EQ(line.value("body_budget_from", ""), "default") << line.dump();
  EXPECT_EQ(line.value("heavy_places", 0), 3) << line.dump();
  EXPECT_EQ(line.value("heavy_places_from", ""), "config") << line.dump();
  EXPECT_EQ(line.value("io_threads", 0), 3) << line.dump();
  EXPECT_EQ(line.value("max_connections", 0), 500) << line.dump();
}

TEST_F(CoreE2E, HealthCheckAnyMethod) {
  for (const char* method : {"GET", "POST", "get", "PURGE"}) {
    HttpRequest r;
    r.method = method;
    r.target = "/health-check";
    auto res = Send(svc_->port(), r);
    EXPECT_EQ(res.status, 200) << method;
    EXPECT_EQ(res.body.rfind(R"({"error":0,"data":{"alive":true,"server_time":")", 0), 0u)
        << res.body;
    auto pos = res.body.find("server_time\":\"");
    auto t = core::ParseRFC3339(res.body.substr(pos + 14, res.body.size() - pos - 14 - 3));
    EXPECT_TRUE(t) << res.body;
    EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.Header("X-Vantu-Media-Type"), "vantu.v11.10.0");
    EXPECT_EQ(res.Header("Cache-Control"), "max-age=0, private, must-revalidate");
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.Header("Status"), "200 OK");
    EXPECT_EQ(res.Header("Connection"), "keep-alive");
  }
  HttpRequest head;
  head.method = "HEAD";
  head.target = "/health-check";
  auto res = Send(svc_->port(), head);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.Header("Status"), "200 OK");
}

TEST_F(CoreE2E, RootAndRedirects) {
  auto root = Get(svc_->port(), "/no/such/path?x=1");
  EXPECT_EQ(root.status, 501);
  EXPECT_EQ(root.body, "URI or Method not implemented\n");
  EXPECT_EQ(root.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(root.HasHeader("Status"));

  auto unclean = Get(svc_->port(), "//health-check?a=b");
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.Header("Location"), "/health-check?a=b");
  EXPECT_EQ(unclean.body, "<a href=\"/health-check?a=b\">Moved Permanently</a>.\n\n");
}

TEST_F(CoreE2E, BadInputKeepsServing) {
  // Malformed request line.
  auto bad = SendRaw(svc_->port(), "NOT A REQUEST\r\n\r\n");
  EXPECT_TRUE(Contains(bad, "400 Bad Request")) << bad;
  // A body over the limit, announced by its length.
  auto big =
      SendRaw(svc_->port(),
              "POST /health-check HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\nabc");
  EXPECT_TRUE(Contains(big, "HTTP/1.1 413")) << big;
  // One header value just over what a header may hold, and a huge header block.
  std::string wide =
      "GET /health-check HTTP/1.1\r\nHost: x\r\nX-Wide: " + std::string(70 << 10, 'a') + "\r\n\r\n";
  auto wide_answer = SendRaw(svc_->port(), wide);
  EXPECT_TRUE(Contains(wide_answer, "HTTP/1.1 431")) << wide_answer.substr(0, 200);
  std::string huge =
      "GET /health-check HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n";
  auto hdr = SendRaw(svc_->port(), huge);
  EXPECT_TRUE(Contains(hdr, "HTTP/1.1 431")) << hdr.substr(0, 200);
  // A redirect to a very long path.
  auto long_path =
      SendRaw(svc_->port(), "GET //" + std::string(60 << 10, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(Contains(long_path, "HTTP/1.1 ")) << long_path.substr(0, 200);
  // A client that disconnects mid-request.
  SendRaw(svc_->port(), "POST /health-check HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc",
          100);
  EXPECT_EQ(Get(svc_->port(), "/health-check").status, 200);
}

// Whatever a client puts in its request line and headers, public or not, no
// line of the log holds it whole: a User-Agent of 50 KB of bytes that JSON
// escapes six times over, and a query of 3,000 such bytes, give lines of a
// few KiB that say how much they left out.
TEST_F(CoreE2E, ALongUserAgentOrQueryIsNotLoggedWhole) {
  const std::string agent(50000, '\xff');
  std::string portal;
  for (int i = 0; i < 3000; ++i) portal += "%FF";
  const std::pair<std::string, std::string> system = {"Authorization",
                                                      "token system:sys-token-for-tests"};
  struct Case {
    std::string target;
    bool credentials;
    int status;
    bool agent_logged;  // the route's line names the User-Agent
  };
  const Case cases[] = {
      {"/health-check?portal=" + portal, false, 200, false},
      {"/no/such/path?portal=" + portal, false, 501, true},
      {"/meters/get-meters?portal=" + portal, false, 400, true},
      {"/customers/get-customer?portal=" + portal, false, 401, false},
      {"/customers/get-customer?portal=" + portal, true, 400, true},
      {"/wallet/get-all-wallet-balances?portal=" + portal, true, 400, true},
      {"/units/list?portal=" + portal, true, 200, true},
  };
  for (const Case& c : cases) {
    const size_t from = svc_->Stderr().size();
    HttpRequest r;
    r.target = c.target;
    r.headers = {{"User-Agent", agent}};
    if (c.credentials) r.headers.push_back(system);
    const auto res = Send(svc_->port(), r);
    EXPECT_EQ(res.status, c.status) << c.target.substr(0, 40) << res.error;
    const std::string log = svc_->Stderr().substr(from);
    EXPECT_LT(LongestLine(log), 4096u) << c.target.substr(0, 40);
    EXPECT_EQ(Contains(log, "(" + std::to_string(agent.size() - 256) + " bytes more)"),
              c.agent_logged)
        << c.target.substr(0, 40);
  }
}

TEST_F(CoreE2E, PipelinedRequestsAnsweredInOrder) {
  std::string reqs;
  for (const char* path : {"/health-check", "/nope", "/health-check"}) {
    reqs += std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  reqs += "GET /nope2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto out = SendRaw(svc_->port(), reqs);
  auto a = out.find("HTTP/1.1 200");
  auto b = out.find("HTTP/1.1 501", a);
  auto c = out.find("HTTP/1.1 200", b);
  auto d = out.find("HTTP/1.1 501", c);
  EXPECT_NE(d, std::string::npos) << out;
}

// Requests answered on the work pool and requests answered at once, mixed
// on one connection: the answers still come in the order of the requests.
TEST_F(CoreE2E, PipelinedPoolAndInlineRequestsAnsweredInOrder) {
  const std::string sys =
      "Authorization: token system:" + ServiceOptions().system_user_token + "\r\n";
  std::string reqs = "GET /auth-test HTTP/1.1\r\nHost: x\r\n\r\n";            // pool: 401
  reqs += "GET /health-check HTTP/1.1\r\nHost: x\r\n\r\n";                    // inline: 200
  reqs += "GET /auth-test HTTP/1.1\r\nHost: x\r\n" + sys + "\r\n";            // pool: 200
  reqs += "GET /meters HTTP/1.1\r\nHost: x\r\n\r\n";                          // inline: 301
  reqs += "GET /auth-test HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";  // pool: 401
  auto out = SendRaw(svc_->port(), reqs, 10000);
  std::vector<std::string> statuses;
  for (size_t pos = out.find("HTTP/1.1 "); pos != std::string::npos;
       pos = out.find("HTTP/1.1 ", pos + 1)) {
    statuses.push_back(out.substr(pos + 9, 3));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"401", "200", "200", "301", "401"})) << out;
}

TEST_F(CoreE2E, ManyKeepAliveConnections) {
  constexpr int kConns = 300;
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < kConns; ++i) conns.push_back(std::make_unique<Connection>(svc_->port()));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kConns; i += 10) {
        HttpRequest r;
        r.target = "/health-check";
        if (conns[i]->Do(r).status == 200 && conns[i]->Do(r).status == 200) ok++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kConns);
}

// Whether the peer of the loopback TCP socket fd has read every byte sent
// to it: its end of the connection (in /proc/net/tcp) holds none unread.
// Until then it may not even have taken the connection.
bool ReadByPeer(int fd) {
  sockaddr_in me{}, peer{};
  socklen_t len = sizeof me;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) != 0) return false;
  len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", ntohs(peer.sin_port));
  std::snprintf(remote, sizeof remote, "0100007F:%04X", ntohs(me.sin_port));
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    if (!(fields >> slot >> from >> to >> state >> queues)) continue;
    if (from != local || to != remote) continue;
    const size_t colon = queues.find(':');
    return colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) == 0;
  }
  return false;
}

// Opens a request with a body that is only half sent, and waits until the
// service has read what was sent: the request is then in flight.
int OpenHalfRequest(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  std::string head = "POST /health-check HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345";
  if (write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ReadByPeer(fd)) {
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fd;
}

TEST(GracefulStop, RequestInFlightFinishes) {
  Service s;
  ASSERT_TRUE(s.Start(TestDb::Get().params())) << s.Stderr();
  Connection idle(s.port());  // an idle keep-alive connection does not hold the stop
  int fd = OpenHalfRequest(s.port());
  ASSERT_GE(fd, 0);
  s.Interrupt();
  // The listener closes: new connections are refused.
  bool refused = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!refused && std::chrono::steady_clock::now() < until) {
    refused = Get(s.port(), "/health-check").status != 200;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(refused);
  ASSERT_EQ(write(fd, "67890", 5), 5);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_TRUE(Contains(answer, "HTTP/1.1 200")) << answer;
  EXPECT_TRUE(Contains(answer, "Connection: close")) << answer;
  EXPECT_EQ(s.Wait(), 0) << s.Stderr();
  EXPECT_TRUE(Contains(s.Stderr(), "Shutting down server...")) << s.Stderr();
  EXPECT_TRUE(Contains(s.Stderr(), "Server gracefully stopped")) << s.Stderr();
}

TEST(GracefulStop, RequestPastDeadlineEndsWithStatus1) {
  Service s;
  ASSERT_TRUE(s.Start(TestDb::Get().params())) << s.Stderr();
  int fd = OpenHalfRequest(s.port());
  ASSERT_GE(fd, 0);
  s.Interrupt();
  s.Interrupt();  // a second interrupt changes nothing
  EXPECT_EQ(s.Wait(), 1) << s.Stderr();
  close(fd);
  EXPECT_TRUE(Contains(s.Stderr(), "HTTP server shutdown: context deadline exceeded"))
      << s.Stderr();
  EXPECT_FALSE(Contains(s.Stderr(), "Server gracefully stopped"));
}

TEST(Tls, ServesHttpsAndSurvivesBadHandshake) {
  char tmpl[] = "/tmp/vantu-tls-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " + dir +
      "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Service s;
  ServiceOptions o;
  o.extra_toml = "[ssl]\ncert = \"" + dir + "/cert.pem\"\nkey = \"" + dir + "/key.pem\"\n";
  o.wait_ready = false;
  ASSERT_TRUE(s.Start(TestDb::Get().params(), o));
  std::string curl = "curl -sk --max-time 5 -o " + dir +
                     "/out https://127.0.0.1:" + std::to_string(s.port()) + "/health-check";
  ASSERT_TRUE(s.WaitReady([&curl] { return std::system(curl.c_str()) == 0; }));
  std::ifstream in(dir + "/out");
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body.rfind(R"({"error":0,"data":{"alive":true)", 0), 0u) << body;
  // Plain HTTP to the TLS port: a broken handshake.
  SendRaw(s.port(), "GET /health-check HTTP/1.1\r\nHost: x\r\n\r\n", 1000);
  EXPECT_EQ(std::system(curl.c_str()), 0);
  s.Interrupt();
  EXPECT_EQ(s.Wait(), 0);
}

}  // namespace
