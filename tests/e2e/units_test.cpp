// "/units/list" over HTTP against the running service.
#include <gtest/gtest.h>

#include <string>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/service.h"

namespace {

using namespace testsupport;

TEST(UnitsE2E, ListAnswers) {
  auto& db = TestDb::Get();
  Service svc;
  ServiceOptions opts;
  ASSERT_TRUE(svc.Start(db.params(), opts)) << svc.Stderr();
  const std::pair<std::string, std::string> auth{"Authorization",
                                                 "token system:" + opts.system_user_token};

  // Without credentials the route is closed.
  auto anon = Get(svc.port(), "/units/list");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, R"({"error":100,"error_message":"Invalid credentials"})");

  // Each step fills the table, then asks with a method.
  struct Step {
    std::string sql, method;
    int status;
    std::string content_type, body;
  };
  const std::string json = "application/json; charset=utf-8";
  const Step steps[] = {
      {"DELETE FROM units", "GET", 200, json, R"({"error":0,"data":null})"},
      {"INSERT INTO units (units, description) VALUES (NULL, 'no name'), ('m3', NULL)", "GET", 200,
       json, R"({"error":0,"data":null})"},
      {"INSERT INTO units (units, description) VALUES ('kWh', 'kilowatt-hours'), ('', 'blank "
       "<name>'), "
       "('gal', '')",
       "GET", 200, json,
       R"({"error":0,"data":[{"unit":"kWh","desc":"kilowatt-hours"},{"desc":"blank \u003cname\u003e"},)"
       R"({"unit":"gal"}]})"},
      {"", "POST", 405, "text/plain; charset=utf-8", "Method POST is not allowed\n"},
      {"", "get", 405, "text/plain; charset=utf-8", "Method get is not allowed\n"},
  };
  for (const auto& s : steps) {
    if (!s.sql.empty()) db.MustExec(s.sql);
    HttpRequest req;
    req.method = s.method;
    req.target = "/units/list";
    req.headers = {auth};
    auto res = Send(svc.port(), req);
    EXPECT_EQ(res.status, s.status) << s.method << " " << s.sql;
    EXPECT_EQ(res.Header("Content-Type"), s.content_type);
    EXPECT_EQ(res.body, s.body) << s.sql;
  }
}

// A table the database lacks is its failure, not the service's: answered
// as the database's, the handler's own failure logged.
TEST(UnitsE2E, FailedReadAnswersForTheDatabase) {
  auto& db = TestDb::Get();
  Service svc;
  ServiceOptions opts;
  ASSERT_TRUE(svc.Start(db.params(), opts)) << svc.Stderr();
  // The tests of one process run one after another, so the table can be
  // taken away for a moment.
  db.MustExec("RENAME TABLE units TO units_away");
  auto res =
      Get(svc.port(), "/units/list", {{"Authorization", "token system:" + opts.system_user_token}});
  db.MustExec("RENAME TABLE units_away TO units");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, R"({"error":300,"error_message":"database unavailable, try again later"})");
  EXPECT_EQ(res.Header("Status"), "503 Service Unavailable");
  EXPECT_EQ(res.Header("Retry-After"), "5");
  EXPECT_NE(svc.Stderr().find("error occurred while fetching list of units from DB"),
            std::string::npos);
}

}  // namespace
