// "/tariff/": scheduling, editing and removing rate plans over HTTP against
// the running service.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;
using nlohmann::json;

using Header = std::pair<std::string, std::string>;

// Plan() and the seeding of users take the portal from here, while the SQL texts below spell out
// 'e2e_rp' themselves, so a new value has to go into both.
constexpr const char* kPortal = "e2e_rp";

// One service process and one database serve the whole suite. Tests stay apart because each seeds
// tariffs under names of its own. Changes go through HTTP and the results are then read straight
// from the tables, so an answer that differs from what was stored is noticed.
class RatePlanE2E : public ::testing::Test {
 protected:
  // The second portal lets olaf present a valid token and still be refused on e2e_rp, so his 401
  // comes from the portal and not from a bad login. svc_ is set before Start is tried, which
  // leaves TearDownTestSuite an object to delete after a failed start as well.
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, kPortal);
    SeedPortal(db, "e2e_rp2");
    SeedUser(db, kPortal, "rita", "pw", "rita-token");
    SeedUser(db, "e2e_rp2", "olaf", "pw", "olaf-token");
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params(), opts_)) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  // The value has the form "token login:token" and must repeat the login and token handed to
  // SeedUser above.
  static Header Rita() { return {"Authorization", "token rita:rita-token"}; }
  static Header Olaf() { return {"Authorization", "token olaf:olaf-token"}; }

  // A tariff with current plans of tiers B1 (0.5), B2 (0.7) and A (0.1)
  // from 2020 to the end of 2099, an ended B1 plan (2010 to 2011) and
  // future plans of tiers B1 and B2 from 2100.
  static void SeedTariff(const std::string& name) {
    // The name is pasted into the SQL unescaped, so it may hold no quote. The rows' order fixes
    // their uniq order, on which the expected texts of Plans() rest. Within a tariff the rates all
    // differ, so a test can pick a plan by its rate. The future B1 plan starts one second after
    // the current one ends, while B2 has a gap of five months.
    TestDb::Get().MustExec(
        "INSERT INTO tariff (portal, tariff, description, muni) VALUES ('e2e_rp', '" + name +
        "', 'd', 'Muni" + name +
        "');"
        "INSERT INTO rateplan (portal, tariff, service, tier, rate, startdate, enddate, lastmod, "
        "units, taxable, coa, arcoa, rateplandesc) VALUES "
        "('e2e_rp', '" +
        name +
        "', 'Electricity', 'B1', 0.5, '2020-01-01 00:00:00', '2099-12-31 23:59:59', "
        "'2020-01-01 00:00:00', 'kwh', 1, 4005, 1102, 'Block 1'),"
        "('e2e_rp', '" +
        name +
        "', 'Electricity', 'B2', 0.7, '2020-01-01 00:00:00', '2099-12-31 23:59:59', "
        "'2020-01-01 00:00:00', 'kwh', 1, 4005, 1102, 'Block 2'),"
        "('e2e_rp', '" +
        name +
        "', 'Electricity', 'A', 0.1, '2020-01-01 00:00:00', '2099-12-31 23:59:59', "
        "'2020-01-01 00:00:00', 'kwh', 0, 4005, 1102, 'Fuel'),"
        "('e2e_rp', '" +
        name +
        "', 'Electricity', 'B1', 0.4, '2010-01-01 00:00:00', '2011-12-31 23:59:59', "
        "'2020-01-01 00:00:00', 'kwh', 1, 4005, 1102, NULL),"
        "('e2e_rp', '" +
        name +
        "', 'Electricity', 'B1', 0.6, '2100-01-01 00:00:00', '2110-12-31 23:59:59', "
        "'2020-01-01 00:00:00', 'kwh', 1, 4005, 1102, NULL),"
        "('e2e_rp', '" +
        name +
        "', 'Electricity', 'B2', 0.8, '2100-06-01 00:00:00', '2110-12-31 23:59:59', "
        "'2020-01-01 00:00:00', 'kwh', 1, 4005, 1102, NULL)");
  }
  // A failed query or scan comes back as text in angle brackets instead of stopping the test, so
  // the comparison that follows fails and prints the reason.
  static std::string Value(const std::string& sql) {
    auto row = TestDb::Get().pool().QueryRow(sql);
    if (!row) return "<" + row.error().message() + ">";
    std::string v;
    if (!row->Scan(db::OrZero(v))) return "<scan>";
    return v;
  }
  // The plans of the tariff as "tier rate start end" in key order.
  static std::string Plans(const std::string& name) {
    // A plan added by a test gets the highest uniq and stands last in this text whatever its
    // dates, while an edited plan keeps its place.
    return Value(
        "SELECT GROUP_CONCAT(CONCAT_WS(' ', tier, rate, startdate, enddate) ORDER BY uniq "
        "SEPARATOR '; ') FROM rateplan WHERE portal = 'e2e_rp' AND tariff = '" +
        name + "'");
  }
  // The condition goes into the statement as it is and should fit a single plan. Callers that need
  // a number use std::stoll, which throws on the bracketed text of a failed query.
  static std::string PlanID(const std::string& name, const std::string& where) {
    return Value("SELECT uniq FROM rateplan WHERE portal = 'e2e_rp' AND tariff = '" + name +
                 "' AND " + where);
  }
  // The tariff's notes as "login|account|locid|serialnumber|event|description".
  static std::vector<std::string> Notes(const std::string& name) {
    // CONCAT_WS leaves out a NULL argument together with its separator, so a note with a NULL
    // column shows one bar less and fails the comparison. Ordering by uniq puts the latest note at
    // back().
    auto rows = TestDb::Get().pool().Query(
        "SELECT CONCAT_WS('|', login, account, locid, serialnumber, lifeevent, description) "
        "FROM life WHERE portal = 'e2e_rp' AND locid = ? ORDER BY uniq",
        {name});
    std::vector<std::string> out;
    if (!rows) return {"<" + rows.error().message() + ">"};
    for (const auto& r : *rows) {
      std::string v;
      if (!r.Scan(v)) return {"<scan>"};
      out.push_back(v);
    }
    return out;
  }
  // Base body for scheduling and editing; tests add or overwrite keys with update(), and an edit
  // also needs the plan's "id". Without an end the key is left out altogether, and the service
  // then works out the end itself.
  static json Plan(const std::string& name, const std::string& tier, const std::string& start,
                   const std::string& end = "") {
    json body = {{"portal", kPortal},        {"tariff", name}, {"tier", tier},
                 {"service", "Electricity"}, {"rate", 1},      {"start_date", start}};
    if (!end.empty()) body["end_date"] = end;
    return body;
  }
  static HttpResult Schedule(const json& body, Header auth = Rita()) {
    return Post(svc_->port(), "/tariff/future/create", body.dump(), {std::move(auth)});
  }
  static HttpResult Edit(const json& body, Header auth = Rita()) {
    return Post(svc_->port(), "/tariff/current/update", body.dump(), {std::move(auth)});
  }
  static HttpResult Delete(const std::string& target, Header auth = Rita()) {
    HttpRequest req;
    req.method = "DELETE";
    req.target = target;
    req.headers = {std::move(auth)};
    return Send(svc_->port(), req);
  }

  static Service* svc_;
  static ServiceOptions opts_;
};
Service* RatePlanE2E::svc_ = nullptr;
ServiceOptions RatePlanE2E::opts_;

// Stands between the old and the new value in a note. The description holds this HTML entity
// literally, not an arrow character.
const std::string kArrow = " &rarr; ";

// Midnight at +02:00 on 1 June 2030 is 22:00 UTC on 31 May. Rows and answer hold UTC, so the
// running B1 plan ends at 21:59:59 and the new one starts at 22:00:00, with no second left
// uncovered.
TEST_F(RatePlanE2E, SchedulingEndsTheTiersCurrentPlan) {
  SeedTariff("SCHED");
  json body = Plan("SCHED", "B1", "2030-06-01T00:00:00+02:00", "2040-01-01T00:00:00+02:00");
  // Units, codes and the tax flag repeat the seeded B1 plan and therefore stay out of the note,
  // which lists changes only. The foreign login is there to be ignored: the note must carry rita,
  // the user of the token.
  body.update({{"rate", 0.9},
               {"rate_plan_desc", "New"},
               {"taxable", true},
               {"units", "kwh"},
               {"coa", 4005},
               {"ar_coa", 1102},
               {"login", "someone-else"}});
  auto res = Schedule(body);
  ASSERT_EQ(res.status, 200) << res.body;
  const json data = json::parse(res.body)["data"];
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(std::to_string(data[0]["id"].get<int64_t>()), PlanID("SCHED", "rate = 0.9"));
  EXPECT_EQ(data[0]["start_date"], "2030-05-31T22:00:00Z");
  EXPECT_EQ(data[0]["end_date"], "2039-12-31T22:00:00Z");
  EXPECT_EQ(data[0]["rate_plan_desc"], "New");
  // The old B1 plan ends one second before the new start; B2 and A keep their dates.
  EXPECT_EQ(Plans("SCHED"),
            "B1 0.5 2020-01-01 00:00:00 2030-05-31 21:59:59; "
            "B2 0.7 2020-01-01 00:00:00 2099-12-31 23:59:59; "
            "A 0.1 2020-01-01 00:00:00 2099-12-31 23:59:59; "
            "B1 0.4 2010-01-01 00:00:00 2011-12-31 23:59:59; "
            "B1 0.6 2100-01-01 00:00:00 2110-12-31 23:59:59; "
            "B2 0.8 2100-06-01 00:00:00 2110-12-31 23:59:59; "
            "B1 0.9 2030-05-31 22:00:00 2039-12-31 22:00:00");
  // Dates of the request print in the offset they came with.
  EXPECT_EQ(
      Notes("SCHED"),
      (std::vector<std::string>{
          "rita|rita|SCHED|SCHED|tariff|SCHED new rate scheduled for tier B1: rate: "
          "0.500000" +
          kArrow + "0.900000, description: Block 1" + kArrow +
          "New, start date: 2020-01-01 00:00:00" + kArrow +
          "2030-06-01 00:00:00, end date: 2099-12-31 23:59:59" + kArrow + "2040-01-01 00:00:00"}));

  // A tier without a current plan: nothing ends, the changes count from the empty plan.
  res = Schedule(Plan("SCHED", "L3", "2031-01-01T00:00:00Z", "2032-01-01T00:00:00Z"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Value("SELECT COUNT(*) FROM rateplan WHERE tariff = 'SCHED' AND tier = 'L3'"), "1");
  // One second before the L3 start is 2030-12-31 23:59:59. A count of zero shows that no other
  // tier's plan was cut off there.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM rateplan WHERE tariff = 'SCHED' AND enddate = "
                  "'2030-12-31 23:59:59'"),
            "0");
  // The old values are those of an empty plan: a blank service, rate 0.000000 and the year-1 time.
  // The description is blank on both sides, so it isn't listed.
  EXPECT_EQ(
      Notes("SCHED").back(),
      "rita|rita|SCHED|SCHED|tariff|SCHED new rate scheduled for tier L3: service: " + kArrow +
          "Electricity, rate: 0.000000" + kArrow + "1.000000, start date: 0001-01-01 00:00:00" +
          kArrow + "2031-01-01 00:00:00, end date: 0001-01-01 00:00:00" + kArrow +
          "2032-01-01 00:00:00");
}

// CHECKS2 is seeded for the lookup by municipality and to give the pattern "CHECKS%" two tariffs
// to match.
TEST_F(RatePlanE2E, SchedulingChecks) {
  SeedTariff("CHECKS");
  SeedTariff("CHECKS2");
  const std::string failed = R"({"error":300,"error_message":"failed creating rate plans"})";
  const std::string start = "2035-01-01T00:00:00Z";
  struct Case {
    std::string tier, service, end;
    bool ok;
  };
  // B1 with Electricity is accepted in the test above, so "b1" and "electricity" fail on letter
  // case alone. B3 comes twice: refused with an end equal to the start, then accepted when the end
  // is one second later.
  const Case cases[] = {
      {"b1", "Electricity", "", false},
      {"B9", "Electricity", "", false},
      {"T1", "Electricity", "", false},
      {"B1", "electricity", "", false},
      {"B8", "Electricity", "", true},
      {"L3", "Electricity", "", true},
      {"B3", "Electricity", start, false},                  // end equal to start
      {"B3", "Electricity", "2035-01-01T00:00:01Z", true},  // one second after
  };
  for (const auto& c : cases) {
    json body = Plan("CHECKS", c.tier, start, c.end);
    body["service"] = c.service;
    auto res = Schedule(body);
    if (c.ok) {
      EXPECT_EQ(res.status, 200) << c.tier << " " << c.service << " " << res.body;
    } else {
      EXPECT_EQ(res.status, 400) << c.tier << " " << c.service;
      EXPECT_EQ(res.body, failed) << c.tier << " " << c.service;
    }
  }
  // The loop uses one start date for all cases and no seeded plan has it, so this lists just what
  // the loop created: the three accepted plans and nothing from the five refusals.
  EXPECT_EQ(Value("SELECT GROUP_CONCAT(tier ORDER BY uniq) FROM rateplan WHERE tariff = 'CHECKS' "
                  "AND startdate = '2035-01-01 00:00:00'"),
            "B8,L3,B3");
  // A tariff named by its municipality gets the plan under its own name.
  auto by_muni = Schedule(Plan("MuniCHECKS2", "B4", start));
  EXPECT_EQ(by_muni.status, 200) << by_muni.body;
  EXPECT_EQ(Value("SELECT tariff FROM rateplan WHERE tier = 'B4'"), "CHECKS2");

  const std::string read_fail = R"({"error":300,"error_message":"failed to read POST body"})";
  struct Refusal {
    std::string body;
    Header auth;
    int status;
    std::string answer;
  };
  // The bodies show the order of the checks. "nowhere" is refused for its portal although all else
  // is missing too, and NOPE without a start is refused for the start, so that comes before the
  // tariff is looked up. Olaf's body lacks tier and service, yet he gets 401 and not the 400 for a
  // bad plan.
  const Refusal refusals[] = {
      {R"({"portal":"e2e_rp","tariff":"CHECKS","start_date":"2035-01-01"})", Rita(), 400,
       read_fail},
      {R"({"portal":"e2e_rp","tariff":"CHECKS","rate":"1"})", Rita(), 400, read_fail},
      {R"({"portal":"nowhere"})", Rita(), 400,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {R"({"portal":"e2e_rp","start_date":"2035-01-01T00:00:00Z"})", Rita(), 400,
       R"({"error":201,"error_message":"no tariff specified"})"},
      {R"({"portal":"e2e_rp","tariff":"NOPE"})", Rita(), 400,
       R"({"error":201,"error_message":"no start time specified"})"},
      {R"({"portal":"e2e_rp","tariff":"NOPE","start_date":"2035-01-01T00:00:00Z"})", Rita(), 400,
       failed},
      // A name matching two tariffs through a wildcard, or none.
      {R"({"portal":"e2e_rp","tariff":"%","tier":"B1","service":"Electricity","start_date":"2035-01-01T00:00:00Z"})",
       Rita(), 400, failed},
      {R"({"portal":"e2e_rp","tariff":"CHECKS%","tier":"B1","service":"Electricity","start_date":"2035-01-01T00:00:00Z"})",
       Rita(), 400, failed},
      {R"({"portal":"e2e_rp","tariff":"CHECKS","start_date":"2035-01-01T00:00:00Z"})", Olaf(), 401,
       R"({"error":101,"error_message":"user olaf not authorized to use this method"})"},
  };
  for (const auto& r : refusals) {
    auto res = Post(svc_->port(), "/tariff/future/create", r.body, {r.auth});
    EXPECT_EQ(res.status, r.status) << r.body;
    EXPECT_EQ(res.body, r.answer) << r.body;
  }
}

// 2100 is no leap year, so twenty years after 29 February 2080 is 1 March 2100. The row holds
// 08:00 UTC for the requested 10:00 at +02:00, and the note shows 10:00.
TEST_F(RatePlanE2E, DefaultEndTwentyYearsOnInTheStartsOffset) {
  SeedTariff("LEAPRP");
  auto res = Schedule(Plan("LEAPRP", "A", "2080-02-29T10:00:00+02:00"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Value("SELECT CONCAT(startdate, ' ', enddate) FROM rateplan WHERE tariff = 'LEAPRP' "
                  "AND tier = 'A' AND startdate > '2050-01-01'"),
            "2080-02-29 08:00:00 2100-03-01 08:00:00");
  EXPECT_NE(
      Notes("LEAPRP").back().find("end date: 2099-12-31 23:59:59" + kArrow + "2100-03-01 10:00:00"),
      std::string::npos)
      << Notes("LEAPRP").back();
}

// The end of B1 moves forward to 2099-06-30 23:59:59, and the future B1 plan follows to 2099-07-01
// 00:00:00, again one second later. The future B2 plan stays in June 2100 because only the edited
// plan's tier is adjusted.
TEST_F(RatePlanE2E, EditingMovesTheTiersFuturePlans) {
  SeedTariff("EDIT");
  const std::string id = PlanID("EDIT", "tier = 'B1' AND rate = 0.5");
  json body = Plan("EDIT", "B1", "2020-01-01T00:00:00Z", "2099-06-30T23:59:59Z");
  // Units and coa differ from the stored values so that the answer can show they are ignored.
  // Rate, description and tax flag repeat what is stored, which leaves the end date as the only
  // change for the note.
  body.update({{"id", std::stoll(id)},
               {"rate", 0.5},
               {"rate_plan_desc", "Block 1"},
               {"taxable", true},
               {"units", "other"},
               {"coa", 1}});
  auto res = Edit(body);
  ASSERT_EQ(res.status, 200) << res.body;
  const json plan = json::parse(res.body)["data"];
  EXPECT_EQ(plan["end_date"], "2099-06-30T23:59:59Z");
  EXPECT_EQ(plan["units"], "kwh");  // units and codes stay as stored
  EXPECT_EQ(plan["coa"], 4005);
  EXPECT_EQ(Plans("EDIT"),
            "B1 0.5 2020-01-01 00:00:00 2099-06-30 23:59:59; "
            "B2 0.7 2020-01-01 00:00:00 2099-12-31 23:59:59; "
            "A 0.1 2020-01-01 00:00:00 2099-12-31 23:59:59; "
            "B1 0.4 2010-01-01 00:00:00 2011-12-31 23:59:59; "
            "B1 0.6 2099-07-01 00:00:00 2110-12-31 23:59:59; "
            "B2 0.8 2100-06-01 00:00:00 2110-12-31 23:59:59");
  EXPECT_EQ(
      Notes("EDIT"),
      (std::vector<std::string>{"rita|rita|EDIT|EDIT|tariff|EDIT updated current rate for tier B1: "
                                "end date: 2099-12-31 23:59:59" +
                                kArrow + "2099-06-30 23:59:59"}));

  // The same values again write nothing.
  const std::string lastmod = Value("SELECT MAX(lastmod) FROM rateplan WHERE tariff = 'EDIT'");
  // MAX(lastmod) covers all plans of the tariff, so a future plan written again without need would
  // show up as well.
  res = Edit(body);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Notes("EDIT").size(), 1u);
  EXPECT_EQ(Value("SELECT MAX(lastmod) FROM rateplan WHERE tariff = 'EDIT'"), lastmod);

  // Only a current plan can be edited.
  body["id"] = std::stoll(PlanID("EDIT", "tier = 'B2' AND rate = 0.8"));
  // This end differs from the stored one, so an edit let through would have something to write and
  // would leave a second note.
  body["end_date"] = "2099-01-01T00:00:00Z";
  res = Edit(body);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"error":300,"error_message":"failed updating rate plan"})");
  EXPECT_EQ(Notes("EDIT").size(), 1u);
}

TEST_F(RatePlanE2E, Removals) {
  SeedTariff("REMOVE");
  const std::string base = "/tariff/historical/delete?portal=e2e_rp&tariff=REMOVE&rateplan=";
  auto res = Delete(base + PlanID("REMOVE", "rate = 0.4"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"error":0})");
  EXPECT_EQ(Notes("REMOVE"), (std::vector<std::string>{
                                 "rita|rita|REMOVE|REMOVE|tariff|REMOVE historical tier B1 for "
                                 "0.400000 start date 2010-01-01 end date 2011-12-31 removed"}));
  // The running plan must also survive the refusal: Plans() further down still lists B1 at 0.5.
  res = Delete(base + PlanID("REMOVE", "rate = 0.5"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(
      res.body,
      R"({"error":300,"error_message":"failed to delete rateplan: can not remove current or future rate plans"})");
  res = Delete(base + "abc");
  EXPECT_EQ(res.body, R"({"error":201,"error_message":"invalid rateplan ID given"})");
  res = Delete("/tariff/historical/delete?portal=e2e_rp&tariff=REMOVE&rateplan=1", Olaf());
  EXPECT_EQ(res.status, 401);

  // No plan ID is given: one request removes the future plans of every tier, here B1 from January
  // and B2 from June 2100.
  const std::string future = "/tariff/future/delete?portal=e2e_rp&tariff=REMOVE";
  res = Delete(future);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"error":0})");
  EXPECT_EQ(Plans("REMOVE"),
            "B1 0.5 2020-01-01 00:00:00 2099-12-31 23:59:59; "
            "B2 0.7 2020-01-01 00:00:00 2099-12-31 23:59:59; "
            "A 0.1 2020-01-01 00:00:00 2099-12-31 23:59:59");
  // One note covers both removed plans and names the earlier of their two starts.
  EXPECT_EQ(Notes("REMOVE").back(),
            "rita|rita|REMOVE|REMOVE|tariff|REMOVE future rates scheduled for 2100-01-01 removed");
  // Nothing left to remove: success, no note.
  res = Delete(future);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Notes("REMOVE").size(), 2u);
  res = Delete("/tariff/future/delete?portal=e2e_rp&tariff=NOPE");
  EXPECT_EQ(
      res.body,
      R"({"error":300,"error_message":"failed to delete future rates: failed to get tariff information: no tariff found"})");
}

// A rate changed by a direct statement (as the bulk fuel-charge change makes
// it) while an edit waits for the plans is kept: the edit reads the plans
// only once it holds them.
TEST_F(RatePlanE2E, EditKeepsARateChangedMeanwhile) {
  SeedTariff("RACE");
  // The plan changed meanwhile belongs to B2 while the edit is on B1. An edit that wrote back
  // plans read too early would replace the 9 with 0.8.
  const std::string b2_future = PlanID("RACE", "tier = 'B2' AND rate = 0.8");
  auto tx = TestDb::Get().pool().Begin();
  ASSERT_TRUE(tx);
  // The update locks the row until the commit below, which is what makes the edit wait.
  ASSERT_TRUE((*tx)->Exec("UPDATE rateplan SET rate = 9 WHERE uniq = ?", {std::stoll(b2_future)}));

  json body = Plan("RACE", "B1", "2020-01-01T00:00:00Z", "2099-06-30T23:59:59Z");
  body.update({{"id", std::stoll(PlanID("RACE", "tier = 'B1' AND rate = 0.5"))},
               {"rate", 0.55},
               {"rate_plan_desc", "Block 1"},
               {"taxable", true}});
  HttpResult res;
  std::thread edit([&] { res = Edit(body); });
  // Half a second lets the request reach the locked row. A slower request would read after the
  // commit and give the same plans, so the pause decides how much the test shows, not whether it
  // passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE((*tx)->Commit());
  // The thread writes res, so it may be read only after the join.
  edit.join();
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Plans("RACE"),
            "B1 0.55 2020-01-01 00:00:00 2099-06-30 23:59:59; "
            "B2 0.7 2020-01-01 00:00:00 2099-12-31 23:59:59; "
            "A 0.1 2020-01-01 00:00:00 2099-12-31 23:59:59; "
            "B1 0.4 2010-01-01 00:00:00 2011-12-31 23:59:59; "
            "B1 0.6 2099-07-01 00:00:00 2110-12-31 23:59:59; "
            "B2 9 2100-06-01 00:00:00 2110-12-31 23:59:59");
}

// A note whose failure lost the transaction (here a deadlock reported by a
// trigger, on every run of the change) fails the change and leaves nothing:
// the database is busy, not the caller at fault (503). Any other note
// failure is logged and the change commits without its note.
TEST_F(RatePlanE2E, NoteFailures) {
  SeedTariff("NOTELOST");
  SeedTariff("NOTEFAIL");
  auto& db = TestDb::Get();
  // MySQL reports a deadlock as error 1213 with state 40001 and rolls back the victim's
  // transaction. State 45000 is the one for errors raised by user code and leaves the transaction
  // open. Notes carry the tariff's name in locid, which selects the failure.
  db.MustExec(
      "CREATE TRIGGER life_note_fails BEFORE INSERT ON life FOR EACH ROW BEGIN "
      "IF NEW.locid = 'NOTELOST' THEN SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, "
      "MESSAGE_TEXT = 'Deadlock found when trying to get lock'; END IF; "
      "IF NEW.locid = 'NOTEFAIL' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no notes'; "
      "END IF; END");
  const std::string before = Plans("NOTELOST");
  auto lost = Schedule(Plan("NOTELOST", "B1", "2030-01-01T00:00:00Z"));
  auto failed = Schedule(Plan("NOTEFAIL", "B1", "2030-01-01T00:00:00Z"));
  // The trigger sits on the shared life table, so it goes as soon as both answers are in, ahead of
  // the checks.
  db.MustExec("DROP TRIGGER life_note_fails");
  EXPECT_EQ(lost.status, 503);
  EXPECT_EQ(lost.Header("Retry-After"), "5");
  EXPECT_EQ(lost.body, R"({"error":300,"error_message":"database busy, try again later"})");
  // Had the running B1 plan been shortened before the note failed, and not restored, it would show
  // here.
  EXPECT_EQ(Plans("NOTELOST"), before);
  EXPECT_EQ(failed.status, 200) << failed.body;
  EXPECT_EQ(Value("SELECT COUNT(*) FROM rateplan WHERE tariff = 'NOTEFAIL' AND startdate = "
                  "'2030-01-01 00:00:00'"),
            "1");
  EXPECT_TRUE(Notes("NOTEFAIL").empty());
}

}  // namespace
