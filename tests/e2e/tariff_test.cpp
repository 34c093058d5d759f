// "/tariff/": creation and the catalogue reads over HTTP against the running service.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/time.h"
#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;
using nlohmann::json;

using Header = std::pair<std::string, std::string>;

// TariffReadsE2E derives from this class and repeats its set-up, so two suites use the same svc_
// pointer in turn, each with a service process of its own. Rows stay in the tables after a test,
// which is why each test creates tariffs under names the others don't use.
class TariffE2E : public ::testing::Test {
 protected:
  // In a full run this is called twice on the same database, once for this suite and once for the
  // derived one, so the seeds have to bear repeating. tara belongs to e2e_tf and uwe to e2e_tf2;
  // e2e_tr has no user here and is read as the system user.
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, "e2e_tf");
    SeedPortal(db, "e2e_tf2");
    SeedPortal(db, "e2e_tr");
    SeedUser(db, "e2e_tf", "tara", "pw", "tara-token");
    SeedUser(db, "e2e_tf2", "uwe", "pw", "uwe-token");
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params(), opts_)) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  // The token comes from the options the service was started with, so both sides use the same one.
  static Header System() { return {"Authorization", "token system:" + opts_.system_user_token}; }
  // Relies on the seeding rule that a user's token is the login followed by "-token": "tara" gives
  // "token tara:tara-token". A user seeded with another token can't be used through this helper.
  static Header User(const std::string& login) {
    return {"Authorization", "token " + login + ":" + login + "-token"};
  }
  static HttpResult Create(const json& body, Header auth = System()) {
    return Post(svc_->port(), "/tariff/create", body.dump(), {std::move(auth)});
  }
  // Errors come back as text in angle brackets, so a failed query shows its message in the failed
  // comparison and can't pass for a value such as "0".
  static std::string Value(const std::string& sql) {
    auto row = TestDb::Get().pool().QueryRow(sql);
    if (!row) return "<" + row.error().message() + ">";
    std::string v;
    if (!row->Scan(db::OrZero(v))) return "<scan>";
    return v;
  }
  // A tariff without plans is answered with null for its list, which gives an empty result here.
  // The order of the answer is kept, because the tests check the layout's order as well as its
  // tiers.
  static std::vector<std::string> Tiers(const json& rate) {
    std::vector<std::string> out;
    if (rate.is_null()) return out;
    for (const auto& p : rate) out.push_back(p.value("tier", ""));
    return out;
  }

  static Service* svc_;
  static ServiceOptions opts_;
};
Service* TariffE2E::svc_ = nullptr;
ServiceOptions TariffE2E::opts_;

// Today 00:00:00 and today 23:59:59 twenty years on, in the machine's zone, as answered.
std::pair<std::string, std::string> TodaysPlanDates() {
  // The date is taken in the local zone first and only then turned into instants, since a local
  // day needn't begin at midnight UTC. A tariff made on 10 May 2030 gets plans from that day
  // 00:00:00 to 10 May 2050 23:59:59 local time. Formatting with a null zone gives the form the
  // answers are compared in.
  const auto* zone = core::LocateZone("Local").value_or(nullptr);
  const core::CivilTime now = core::ToCivil(std::chrono::system_clock::now(), zone);
  const auto start = core::FromCivil({now.year, now.month, now.day, 0, 0, 0, 0}, zone);
  const auto end = core::FromCivil({now.year + 20, now.month, now.day, 23, 59, 59, 0}, zone);
  return {core::FormatRFC3339In(start, nullptr), core::FormatRFC3339In(end, nullptr)};
}

// The name loses all its blanks and is put in capitals, so "  res low 1 " becomes RESLOW1. Type 3
// gives the blocks B1 to B3, the fuel charge puts tier A in front and levy_2 puts L2 at the end,
// which makes five plans.
TEST_F(TariffE2E, CreatesEveryRowAndAnswersThem) {
  auto res = Create({{"portal", "e2e_tf"},
                     {"name", "  res low 1 "},
                     {"desc", "Residential"},
                     {"muni", "North"},
                     {"rate", 1.25},
                     {"units", "KWh"},
                     {"type", 3},
                     {"fuel_charge", true},
                     {"levy_2", true},
                     {"taxable", true},
                     {"fixed", 2},
                     {"kva_fixed", 1}},
                    User("tara"));
  ASSERT_EQ(res.status, 200) << res.body;
  const json answer = json::parse(res.body);
  EXPECT_EQ(answer["error"], 0);
  const json& t = answer["data"];
  EXPECT_EQ(t["portal"], "e2e_tf");
  EXPECT_EQ(t["tariff"], "RESLOW1");
  EXPECT_EQ(t["desc"], "Residential");
  EXPECT_EQ(t["muni"], "North");
  EXPECT_EQ(t["meter_count"], 0);
  // The answer to a creation leaves out the tariff's own id, although each plan has one. The
  // catalogue read does give it.
  EXPECT_FALSE(t.contains("id"));
  EXPECT_EQ(Tiers(t["rate"]), (std::vector<std::string>{"A", "B1", "B2", "B3", "L2"}));
  const auto [start, end] = TodaysPlanDates();
  // Matched to the plans by position, so it has to follow the order of the tiers checked above.
  const std::vector<std::string> descs = {"Fuel Charge", "Block 1", "Block 2", "Block 3", "Levy 2"};
  for (size_t i = 0; i < t["rate"].size(); ++i) {
    const json& p = t["rate"][i];
    EXPECT_GT(p["id"].get<int64_t>(), 0);
    // The request names no service: it is derived from the units. "KWh" counts as electricity in
    // this spelling too, and the units are answered as they were typed.
    EXPECT_EQ(p["service"], "Electricity");
    EXPECT_EQ(p["rate"], 1.25);
    EXPECT_EQ(p["units"], "KWh");
    EXPECT_EQ(p["taxable"], true);
    // The codes of a plan are numbers, while those of the fixed and kVA charges below are strings
    // such as "4900".
    EXPECT_EQ(p["coa"], 4005);
    EXPECT_EQ(p["ar_coa"], 1102);
    EXPECT_EQ(p["usage_base_start"], 0);
    EXPECT_EQ(p["rate_plan_desc"], descs[i]);
    EXPECT_EQ(p["start_date"], start);
    EXPECT_EQ(p["end_date"], end);
  }
  // Keys in the record's field order.
  EXPECT_NE(
      res.body.find(
          R"("fixed":[{"portal":"e2e_tf","tariff":"RESLOW1","desc":"Fixed Charge","taxable":true,"coa":"4900","ar_coa":"1102"},)"
          R"({"portal":"e2e_tf","tariff":"RESLOW1","desc":"Fixed Charge 2","taxable":true,"coa":"4900","ar_coa":"1102"}],)"),
      std::string::npos)
      << res.body;
  ASSERT_EQ(t["kva_fixed"].size(), 1u);
  // A copy, because last_mod depends on the moment of the run. It is only checked for not being
  // the year-1 zero time and then taken out, so that the rest can be compared as a whole.
  json kva = t["kva_fixed"][0];
  EXPECT_NE(kva["last_mod"], "0001-01-01T00:00:00Z");
  kva.erase("last_mod");
  // nlohmann's json sorts the keys of an object when it dumps them, hence "levy" first and
  // "voltage" last. The order in which the service writes keys can be seen only in the raw body,
  // as checked for the fixed charges above.
  EXPECT_EQ(
      kva.dump(),
      R"({"levy":[{"ar_coa":"1110","coa":"4900","desc":"Levy 1"},{"ar_coa":"1110","coa":"4900","desc":"Levy 2"},)"
      R"({"ar_coa":"1110","coa":"4900","desc":"Levy 3"}],"phases":1,"portal":"e2e_tf","tariff":"RESLOW1","voltage":120})");

  // The rows behind the answer.
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', description, muni, tariffgroup) FROM tariff WHERE "
                  "portal = 'e2e_tf' AND tariff = 'RESLOW1'"),
            "Residential|North|");
  // The dates change with the day of the run, so only the times of day and the distance in years,
  // 20, are compared.
  EXPECT_EQ(Value("SELECT GROUP_CONCAT(CONCAT_WS('|', tier, service, rate, units, taxable, coa, "
                  "arcoa, usagebasestart, rateplandesc, TIME(startdate), TIME(enddate), "
                  "YEAR(enddate) - YEAR(startdate)) ORDER BY uniq SEPARATOR ';') FROM rateplan "
                  "WHERE portal = 'e2e_tf' AND tariff = 'RESLOW1'"),
            "A|Electricity|1.25|KWh|1|4005|1102|0|Fuel Charge|00:00:00|23:59:59|20;"
            "B1|Electricity|1.25|KWh|1|4005|1102|0|Block 1|00:00:00|23:59:59|20;"
            "B2|Electricity|1.25|KWh|1|4005|1102|0|Block 2|00:00:00|23:59:59|20;"
            "B3|Electricity|1.25|KWh|1|4005|1102|0|Block 3|00:00:00|23:59:59|20;"
            "L2|Electricity|1.25|KWh|1|4005|1102|0|Levy 2|00:00:00|23:59:59|20");
  // The empty field in "0||1" is the comment. CONCAT_WS would drop a NULL together with its bar
  // and give "0|1", so the text shows that an empty string was stored.
  EXPECT_EQ(Value("SELECT GROUP_CONCAT(CONCAT_WS('|', description, amount, comment, taxable, coa, "
                  "arcoa) ORDER BY uniq SEPARATOR ';') FROM tarifffixed WHERE portal = 'e2e_tf' "
                  "AND tariff = 'RESLOW1'"),
            "Fixed Charge|0||1|4900|1102;Fixed Charge 2|0||1|4900|1102");
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', voltage, phases, stspowermax, kvademandrating, "
                  "currentperphase, l1desc, l1amount, l1coa, l1arcoa, l2desc, l3desc, l3arcoa, "
                  "lastmod IS NOT NULL) FROM kvafixed WHERE portal = 'e2e_tf' AND tariff = "
                  "'RESLOW1'"),
            "120|1|0|0|0|Levy 1|0|4900|1110|Levy 2|Levy 3|1110|1");

  // The same name again, in any spelling, is refused and adds nothing; another portal may use it.
  auto again = Create({{"portal", "e2e_tf"}, {"name", "reslow1"}, {"desc", "x"}, {"units", "kwh"}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(
      again.body,
      R"({"error":300,"error_message":"failed to create new tariff: tariff RESLOW1 already exists",)"
      R"("data":{"rate":null,"meter_count":0}})");
  // The five plans of the first creation and no more. A refusal after some inserts, without
  // undoing them, would raise the count.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM rateplan WHERE portal = 'e2e_tf' AND tariff = 'RESLOW1'"),
            "5");
  auto elsewhere =
      Create({{"portal", "e2e_tf2"}, {"name", "reslow1"}, {"desc", "x"}, {"units", "kwh"}});
  EXPECT_EQ(elsewhere.status, 200) << elsewhere.body;
}

// The type decides the main tiers: 0 gives the time-of-use tiers T1 to T5, 1 gives the single tier
// "1", a larger n gives B1 to Bn, and a negative number gives none. The fuel charge adds A in
// front and levies come last, with levy_1 stored as plain "L".
TEST_F(TariffE2E, Layouts) {
  struct Case {
    json extra;
    std::vector<std::string> tiers;
    std::string service;
  };
  std::vector<std::string> blocks;
  for (int i = 1; i <= 127; ++i) blocks.push_back("B" + std::to_string(i));
  // 127 and -128 are the ends of a signed byte; CreationRefusals shows that 300 is refused. The
  // units choose the service: kwh and kvar give Electricity, kl gives Water and BTU gives Energy.
  // The order of the cases counts, because it makes the names LAYOUT1 to LAYOUT5, and the queries
  // after the loop ask for the first three.
  const Case cases[] = {
      {{{"type", 0}, {"fuel_charge", true}, {"levy_1", true}, {"levy_3", true}, {"units", "kwh"}},
       {"A", "T1", "T2", "T3", "T4", "T5", "L", "L3"},
       "Electricity"},
      {{{"type", 1}, {"units", "kl"}}, {"1"}, "Water"},
      {{{"type", 127}, {"units", "BTU"}}, blocks, "Energy"},
      {{{"type", -1}, {"units", "m3"}}, {}, ""},
      {{{"type", -128}, {"levy_2", true}, {"units", "kvar"}}, {"L2"}, "Electricity"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "LAYOUT" + std::to_string(++n);
    json body = {{"portal", "e2e_tf"}, {"name", name}, {"desc", "layout"}, {"rate", 2}};
    // The common keys come first and the case's own keys are merged in, so a case can also replace
    // one of them.
    body.update(c.extra);
    auto res = Create(body);
    ASSERT_EQ(res.status, 200) << c.extra.dump() << " " << res.body;
    const json t = json::parse(res.body)["data"];
    EXPECT_EQ(Tiers(t["rate"]), c.tiers) << c.extra.dump();
    // Without plans the key is still there but holds null, not an empty list, so clients must
    // accept both forms.
    if (c.tiers.empty()) {
      EXPECT_TRUE(t["rate"].is_null());
    }
    for (const auto& p : t["rate"]) {
      EXPECT_EQ(p.value("service", ""), c.service) << c.extra.dump();
      EXPECT_EQ(p["units"], c.extra["units"]);
    }
    EXPECT_EQ(
        Value("SELECT COUNT(*) FROM rateplan WHERE portal = 'e2e_tf' AND tariff = '" + name + "'"),
        std::to_string(c.tiers.size()));
  }
  // Type 1 has no description; the time-of-use tiers are named.
  EXPECT_EQ(Value("SELECT CONCAT('[', rateplandesc, ']') FROM rateplan WHERE tariff = 'LAYOUT2'"),
            "[]");
  EXPECT_EQ(Value("SELECT rateplandesc FROM rateplan WHERE tariff = 'LAYOUT1' AND tier = 'T5'"),
            "Time of Use 5");
  EXPECT_EQ(Value("SELECT rateplandesc FROM rateplan WHERE tariff = 'LAYOUT3' AND tier = 'B127'"),
            "Block 127");
  // 127 fixed charges, the last one numbered; none for 0 or a negative count.
  auto many = Create({{"portal", "e2e_tf"},
                      {"name", "MANYFIXED"},
                      {"desc", "d"},
                      {"units", "kwh"},
                      {"type", -1},
                      {"fixed", 127},
                      {"kva_fixed", -3}});
  ASSERT_EQ(many.status, 200) << many.body;
  const json m = json::parse(many.body)["data"];
  EXPECT_EQ(m["fixed"].size(), 127u);
  // Index 126 is the 127th charge. The first one is called "Fixed Charge" without a number, and
  // numbering starts with "Fixed Charge 2".
  EXPECT_EQ(m["fixed"][126]["desc"], "Fixed Charge 127");
  // A tariff without kVA charges has no such key at all, unlike the plan list, which is then null.
  EXPECT_FALSE(m.contains("kva_fixed"));
  EXPECT_EQ(Value("SELECT COUNT(*) FROM tarifffixed WHERE tariff = 'MANYFIXED'"), "127");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM kvafixed WHERE tariff = 'MANYFIXED'"), "0");
}

// Each refusal is compared with its whole body, and the tables are searched afterwards. The names
// X and LONGX are used by refused requests only, so a single row under them means that something
// was written before the refusal.
TEST_F(TariffE2E, CreationRefusals) {
  const std::string read_fail = R"({"error":300,"error_message":"failed to read POST body"})";
  const std::string no_name = R"({"error":201,"error_message":"tariff name is required"})";
  // Only the word and the width vary: too_long("name", 64) gives the message "tariff name is
  // longer than 64 characters" with error 201.
  auto too_long = [](const std::string& what, int width) {
    return R"({"error":201,"error_message":"tariff )" + what + " is longer than " +
           std::to_string(width) + R"( characters"})";
  };
  // 65 characters once the blanks are gone; 65 two-byte characters.
  std::string long_name = " " + std::string(60, 'l') + " \t lllll ";
  std::string long_accented;
  // Each of these letters takes two bytes in UTF-8, so the name has 65 characters in 130 bytes.
  for (int i = 0; i < 65; ++i) long_accented += "\u00e9";
  struct Case {
    std::string body;
    Header auth;
    int status;
    std::string answer;
  };
  // The cases show the order of the checks: decoding the body, then portal, name, description and
  // units. "nowhere" comes with an empty name and still gets the portal message, and an empty name
  // beside an empty description is reported for the name. Type 300 and a count sent as a string
  // already fail while decoding.
  const Case cases[] = {
      {R"({"portal":"e2e_tf","name":"X","desc":"d","units":"kwh","type":300})", System(), 400,
       read_fail},
      {R"({"portal":"e2e_tf","name":"X","desc":"d","units":"kwh","fixed":"2"})", System(), 400,
       read_fail},
      {R"({"portal":"e2e_tf",)", System(), 400, read_fail},
      {R"({"portal":"nowhere","name":"","desc":""})", System(), 400,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {R"({"portal":"e2e_tf","name":"","desc":""})", System(), 400, no_name},
      // A name of blanks only would be stored under the empty name.
      {R"({"portal":"e2e_tf","name":" \t\n ","desc":"d","units":"kwh"})", System(), 400, no_name},
      {R"({"portal":"e2e_tf","name":"X","desc":"","units":"kwh"})", System(), 400,
       R"({"error":201,"error_message":"tariff description is required"})"},
      {R"({"portal":"e2e_tf","name":"X","desc":"d"})", System(), 400,
       R"({"error":201,"error_message":"tariff units is required"})"},
      // Texts longer than their columns: refused before anything is written,
      // without the database's message; the name counts as normalised.
      {json{{"portal", "e2e_tf"}, {"name", long_name}, {"desc", "d"}, {"units", "kwh"}}.dump(),
       System(), 400, too_long("name", 64)},
      {json{{"portal", "e2e_tf"}, {"name", long_accented}, {"desc", "d"}, {"units", "kwh"}}.dump(),
       System(), 400, too_long("name", 64)},
      {json{{"portal", "e2e_tf"},
            {"name", "LONGX"},
            {"desc", std::string(256, 'd')},
            {"units", "kwh"}}
           .dump(),
       System(), 400, too_long("description", 255)},
      {json{{"portal", "e2e_tf"},
            {"name", "LONGX"},
            {"desc", "d"},
            {"muni", std::string(129, 'm')},
            {"units", "kwh"}}
           .dump(),
       System(), 400, too_long("municipality", 128)},
      {json{{"portal", "e2e_tf"}, {"name", "LONGX"}, {"desc", "d"}, {"units", std::string(17, 'k')}}
           .dump(),
       System(), 400, too_long("units", 16)},
      // A caller of another portal.
      {R"({"portal":"e2e_tf","name":"X","desc":"d","units":"kwh"})", User("uwe"), 401,
       R"({"error":101,"error_message":"user uwe not authorized to use this method"})"},
  };
  for (const auto& c : cases) {
    // The body is sent as text, since one case is broken JSON that a json value couldn't hold.
    auto res = Post(svc_->port(), "/tariff/create", c.body, {c.auth});
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.answer) << c.body;
  }
  // The pattern is in capitals because that is how names are normalised. CHAR_LENGTH counts
  // characters, where LENGTH would count bytes and report accented names as too long.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM tariff WHERE tariff IN ('', 'X', 'LONGX') OR "
                  "CHAR_LENGTH(tariff) > 64 OR tariff LIKE 'LLLL%'"),
            "0");
  // Has to run before the creation further down, whose name begins with the same accented letters
  // and is meant to be stored.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM rateplan WHERE tariff IN ('LONGX') OR tariff LIKE "
                  "'LLLL%' OR tariff LIKE '\u00c9\u00c9%'"),
            "0");
  // 64 characters fit, however many bytes they take.
  long_accented.resize(long_accented.size() - 2);
  // Cutting two bytes took off exactly one letter, which leaves 64 characters in 128 bytes. A
  // limit counted in bytes would refuse this name.
  auto res = Post(
      svc_->port(), "/tariff/create",
      json{{"portal", "e2e_tf"}, {"name", long_accented}, {"desc", "d"}, {"units", "kwh"}}.dump(),
      {System()});
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Value("SELECT CHAR_LENGTH(tariff) FROM tariff WHERE portal = 'e2e_tf' AND tariff "
                  "LIKE '\u00c9\u00c9%'"),
            "64");
}

// Two requests can both find the name free before either has inserted it, so a check beforehand
// isn't enough. The later one then fails at its insert and must still get the 400 and the message
// of an ordinary duplicate.
TEST_F(TariffE2E, TwoCreationsAtOnce) {
  auto& db = TestDb::Get();
  SeedPortal(db, "e2e_tc");
  // Timing decides which request wins and where the other one fails, so the race is run five
  // times. Each round needs a fresh name, or both requests would meet the tariff of the round
  // before.
  for (int round = 0; round < 5; ++round) {
    const std::string name = "RACE" + std::to_string(round);
    // Each thread writes an element of its own and the results are read only after both joins, so
    // no lock is needed.
    HttpResult results[2];
    std::thread a([&] {
      results[0] = Create({{"portal", "e2e_tc"},
                           {"name", name},
                           {"desc", "d"},
                           {"units", "kwh"},
                           {"type", 5},
                           {"fixed", 3}});
    });
    std::thread b([&] {
      results[1] = Create({{"portal", "e2e_tc"},
                           {"name", name},
                           {"desc", "d"},
                           {"units", "kwh"},
                           {"type", 5},
                           {"fixed", 3}});
    });
    a.join();
    b.join();
    // Two successes would mean a duplicate tariff, and none would mean that the requests knocked
    // each other out. Both bodies are printed, as either may hold the reason.
    const int ok = (results[0].status == 200) + (results[1].status == 200);
    EXPECT_EQ(ok, 1) << results[0].body << " / " << results[1].body;
    for (const auto& r : results) {
      if (r.status == 200) continue;
      EXPECT_EQ(r.status, 400);
      // Whether it met the other's row at its check or at its insert.
      EXPECT_NE(r.body.find("\"failed to create new tariff: tariff " + name + " already exists\""),
                std::string::npos)
          << r.body;
    }
    EXPECT_EQ(
        Value("SELECT COUNT(*) FROM tariff WHERE portal = 'e2e_tc' AND tariff = '" + name + "'"),
        "1");
    // Type 5 makes five plans and the request asks for three fixed charges. Counts of 1, 5 and 3
    // are those of a single creation, so the refused request has left no rows of its own behind.
    EXPECT_EQ(
        Value("SELECT COUNT(*) FROM rateplan WHERE portal = 'e2e_tc' AND tariff = '" + name + "'"),
        "5");
    EXPECT_EQ(Value("SELECT COUNT(*) FROM tarifffixed WHERE portal = 'e2e_tc' AND tariff = '" +
                    name + "'"),
              "3");
  }
}

// The trigger lets the first two kVA charges through. At the third it counts two rows already
// there and sets the portal to NULL, which makes the insert fail. The failure thus comes late,
// with rows of the tariff already written that have to be undone.
TEST_F(TariffE2E, FailureOnTheThirdKvaChargeLeavesNothing) {
  auto& db = TestDb::Get();
  // The third kVA charge of KVAFAIL cannot be written (its portal becomes NULL).
  db.MustExec(
      "CREATE TRIGGER kvafixed_third_fails BEFORE INSERT ON kvafixed FOR EACH ROW "
      "SET NEW.portal = IF(NEW.tariff = 'KVAFAIL' AND (SELECT COUNT(*) FROM kvafixed k WHERE "
      "k.tariff = 'KVAFAIL') >= 2, NULL, NEW.portal)");
  // The name is stored as KVAFAIL, the one the trigger looks for, so charges of other tariffs keep
  // their portal. Three kVA charges are the fewest that reach the failing insert.
  auto res = Create({{"portal", "e2e_tf"},
                     {"name", "kvafail"},
                     {"desc", "d"},
                     {"units", "kwh"},
                     {"type", 2},
                     {"fixed", 2},
                     {"kva_fixed", 3}});
  // The trigger belongs to a table that other tests write to, so it is dropped before the checks.
  db.MustExec("DROP TRIGGER kvafixed_third_fails");
  EXPECT_EQ(res.status, 400);
  // The database's own message stays in the log.
  EXPECT_NE(
      res.body.find(
          R"x("error_message":"failed to create new tariff: failed to insert tariff kVa fixed charge(s)",)x"),
      std::string::npos)
      << res.body;
  // A failed creation answers with the data of an empty tariff, so the caller doesn't get parts of
  // one that was rolled back.
  EXPECT_NE(res.body.find(R"("data":{"rate":null,"meter_count":0}})"), std::string::npos);
  // These are the tables a creation fills, and a row left in one of them would block or distort a
  // later attempt under the same name.
  for (const char* table : {"tariff", "rateplan", "tarifffixed", "kvafixed"}) {
    EXPECT_EQ(Value(std::string("SELECT COUNT(*) FROM ") + table + " WHERE tariff = 'KVAFAIL'"),
              "0")
        << table;
  }
}

// Plans made on 29 February run to the same day twenty years on, or to
// 1 March when that year has no 29 February (the service's clock injected).
TEST(TariffClockE2E, CreationOn29February) {
  // Uses no fixture, because each case needs a service started with another clock.
  auto& db = TestDb::Get();
  SeedPortal(db, "e2e_tl");
  // The expected end is written out rather than worked out as the year plus twenty. 2048 has a 29
  // February; 2100 has none, since a century year is a leap year only when it divides by 400, so
  // that end moves to 1 March.
  const struct {
    std::string now;
    int start_year;
    int end_year, end_month, end_day;
  } cases[] = {
      {"2028-02-29T12:00:00Z", 2028, 2048, 2, 29},
      {"2080-02-29T12:00:00Z", 2080, 2100, 3, 1},
  };
  const auto* zone = core::LocateZone("Local").value_or(nullptr);
  int n = 0;
  for (const auto& c : cases) {
    ServiceOptions opts;
    // The time is passed in the environment and so has to be set before Start. The service is
    // local to the loop, which gives each case a fresh process with its own clock.
    opts.env = {"VANTU_TEST_NOW=" + c.now};
    Service svc;
    ASSERT_TRUE(svc.Start(db.params(), opts)) << svc.Stderr();
    // Type 1 makes a single plan, so rate[0] below is the whole list.
    const json body = {{"portal", "e2e_tl"},
                       {"name", "LEAP" + std::to_string(++n)},
                       {"desc", "d"},
                       {"units", "kwh"},
                       {"type", 1}};
    auto res = Post(svc.port(), "/tariff/create", body.dump(),
                    {{"Authorization", "token system:" + opts.system_user_token}});
    ASSERT_EQ(res.status, 200) << res.body;
    const json plan = json::parse(res.body)["data"]["rate"][0];
    // The instant is first turned into a local date, as in TodaysPlanDates(), because plans run
    // from local midnight to 23:59:59 local time.
    const core::CivilTime today = core::ToCivil(core::ParseRFC3339(c.now).value(), zone);
    const auto start = core::FromCivil({c.start_year, today.month, today.day, 0, 0, 0, 0}, zone);
    const auto end = core::FromCivil({c.end_year, c.end_month, c.end_day, 23, 59, 59, 0}, zone);
    EXPECT_EQ(plan["start_date"], core::FormatRFC3339In(start, nullptr)) << c.now;
    EXPECT_EQ(plan["end_date"], core::FormatRFC3339In(end, nullptr)) << c.now;
  }
}

// A catalogue of portal e2e_tr: current tariffs in three munis, one whose
// plans have ended and one whose plans lie ahead; charges of its own and of
// every portal; meters on one tariff.
class TariffReadsE2E : public TariffE2E {
 protected:
  // This hides the base class's function of the same name and GoogleTest calls only this one, so
  // the base has to be called here for the portals and the service. The tear-down is inherited.
  static void SetUpTestSuite() {
    TariffE2E::SetUpTestSuite();
    // RESA carries most of the checks: an ended plan at 0.4, a current one at 0.5 and future ones
    // at 0.6 and 0.7. Of its six meters TR1 and TR2 count. The others have the account
    // "unassigned", an empty account, vendable 0 or another portal, which gives the meter_count of
    // 2 expected below.
    TestDb::Get().MustExec(
        "INSERT INTO tariff (portal, tariff, description, muni) VALUES "
        "('e2e_tr', 'RESA', 'Res A', 'North'), ('e2e_tr', 'RESB', 'Res B', 'South'),"
        "('e2e_tr', 'COMM', 'Comm', 'Northgate'), ('e2e_tr', 'OLD', 'Old', 'North'),"
        "('e2e_tr', 'NEXT', 'Next', 'North'), ('e2e_tr', 'PCT', 'Pct', 'Mid%town');"
        "INSERT INTO rateplan (portal, tariff, service, tier, rate, startdate, enddate, lastmod, "
        "units, taxable, coa, arcoa, rateplandesc) VALUES "
        "('e2e_tr', 'RESA', 'Electricity', 'B1', 0.5, '2020-01-01 00:00:00', '2099-12-31 "
        "23:59:59', "
        "'2020-01-01 00:00:00', 'kwh', 1, 4005, 1102, 'Block 1'),"
        "('e2e_tr', 'RESA', 'Electricity', 'B1', 0.4, '2015-01-01 00:00:00', '2019-12-31 "
        "23:59:59', "
        "'2020-01-01 00:00:00', 'kwh', 1, 4005, 1102, NULL),"
        "('e2e_tr', 'RESA', 'Electricity', 'B1', 0.6, '2100-01-01 00:00:00', '2110-12-31 "
        "23:59:59', "
        "'2020-01-01 00:00:00', 'kwh', 1, 4005, 1102, NULL),"
        "('e2e_tr', 'RESA', 'Electricity', 'B2', 0.7, '2100-01-01 00:00:00', '2101-12-31 "
        "23:59:59', "
        "'2020-01-01 00:00:00', 'kwh', 1, 4005, 1102, NULL),"
        "('e2e_tr', 'RESB', 'Electricity', '1', 1, '2020-01-01 00:00:00', '2099-12-31 23:59:59', "
        "'2020-01-01 00:00:00', 'kwh', 0, 4005, 1102, NULL),"
        "('e2e_tr', 'COMM', 'Electricity', '1', 1, '2020-01-01 00:00:00', '2099-12-31 23:59:59', "
        "'2020-01-01 00:00:00', 'kwh', 0, 4005, 1102, NULL),"
        "('e2e_tr', 'PCT', 'Electricity', '1', 1, '2020-01-01 00:00:00', '2099-12-31 23:59:59', "
        "'2020-01-01 00:00:00', 'kwh', 0, 4005, 1102, NULL),"
        "('e2e_tr', 'OLD', 'Electricity', '1', 1, '2010-01-01 00:00:00', '2011-12-31 23:59:59', "
        "'2020-01-01 00:00:00', 'kwh', 0, 4005, 1102, NULL),"
        "('e2e_tr', 'NEXT', 'Electricity', '1', 1, '2100-01-01 00:00:00', '2111-12-31 23:59:59', "
        "'2020-01-01 00:00:00', 'kwh', 0, 4005, 1102, NULL);"
        "INSERT INTO tarifffixed (portal, tariff, description, amount, comment, taxable, coa, "
        "arcoa) "
        "VALUES ('*', 'RESA', 'Everyone', 2.5, NULL, 0, '4900', '1102'),"
        "('e2e_tr', 'RESA', 'Own', 1, 'c', 1, '4900', '1102');"
        "INSERT INTO kvafixed (portal, tariff, voltage, phases, l1desc, l1amount) VALUES "
        "('e2e_tr', 'RESA', 230, 3, 'Levy 1', 0.25);"
        "INSERT INTO meters (portal, serialnumber, id, account, tariff, vendable) VALUES "
        "('e2e_tr', 'TR1', 'D1', 'A1', 'RESA', 1), ('e2e_tr', 'TR2', 'D2', 'A2', 'RESA', 1),"
        "('e2e_tr', 'TR3', 'D3', 'unassigned', 'RESA', 1), ('e2e_tr', 'TR4', 'D4', '', 'RESA', 1),"
        "('e2e_tr', 'TR5', 'D5', 'A5', 'RESA', 0), ('e2e_tr2', 'TR6', 'D6', 'A6', 'RESA', 1)");
  }
  // The query is added after the portal, so it has to be empty or begin with "&". An error status
  // becomes a name in angle brackets, and null data becomes an empty list.
  static std::vector<std::string> Names(const std::string& query) {
    auto res = Get(svc_->port(), "/tariff/all/get?portal=e2e_tr" + query, {System()});
    std::vector<std::string> out;
    if (res.status != 200) return {"<" + std::to_string(res.status) + " " + res.body + ">"};
    const json data = json::parse(res.body)["data"];
    if (data.is_null()) return out;
    for (const auto& t : data) out.push_back(t["tariff"]);
    return out;
  }
};

// The lists come in order of municipality: Mid%town, North, Northgate, South, hence PCT first and
// RESB last. OLD and NEXT don't appear because they have no plan running now.
TEST_F(TariffReadsE2E, Catalogue) {
  using V = std::vector<std::string>;
  // searchfor is a pattern for a whole name or municipality: RES finds nothing, RES% (sent as
  // RES%25) finds two, and North finds RESA but not COMM in Northgate. selectmuni matches inside
  // the municipality, so "orth" finds both. With the two together a tariff must satisfy each.
  const struct {
    std::string query;
    V names;
  } cases[] = {
      {"", {"PCT", "RESA", "COMM", "RESB"}},
      {"&searchfor=RES%25", {"RESA", "RESB"}},
      {"&searchfor=RES", {}},
      {"&searchfor=COMM", {"COMM"}},
      {"&searchfor=North", {"RESA"}},
      {"&searchfor=RES%25&selectmuni=Sou%25", {"RESB"}},
      {"&selectmuni=North", {"RESA", "COMM"}},
      {"&selectmuni=orth", {"RESA", "COMM"}},
      {"&selectmuni=%25", {"PCT", "RESA", "COMM", "RESB"}},  // the wildcard is the feature
      {"&selectmuni=nowhere", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(c.query), c.names) << c.query;

  auto res = Get(svc_->port(), "/tariff/all/get?portal=e2e_tr&searchfor=RESA", {System()});
  ASSERT_EQ(res.status, 200);
  // Empty fields are left out: the charge "Everyone" has no comment and no taxable key, and levies
  // without values show as {}, still three in number. That charge is stored for portal '*' but
  // answered under e2e_tr. A kVA charge without a lastmod gets the year-1 time. The ids are
  // assigned by the database and so are read from the tables.
  EXPECT_EQ(
      res.body,
      R"({"error":0,"data":[{"id":)" + Value("SELECT uniq FROM tariff WHERE tariff = 'RESA'") +
          R"(,"portal":"e2e_tr","tariff":"RESA","desc":"Res A","muni":"North","rate":[{"id":)" +
          Value("SELECT uniq FROM rateplan WHERE tariff = 'RESA' AND rate = 0.5") +
          R"(,"service":"Electricity","tier":"B1","rate":0.5,"start_date":"2020-01-01T00:00:00Z",)"
          R"("end_date":"2099-12-31T23:59:59Z","last_mod":"2020-01-01T00:00:00Z","usage_base_start":0,)"
          R"("rate_plan_desc":"Block 1","units":"kwh","taxable":true,"coa":4005,"ar_coa":1102}],)"
          R"("fixed":[{"id":)" +
          Value("SELECT uniq FROM tarifffixed WHERE description = 'Everyone'") +
          R"(,"portal":"e2e_tr","tariff":"RESA","desc":"Everyone","amount":2.5,"coa":"4900","ar_coa":"1102"},)"
          R"({"id":)" +
          Value("SELECT uniq FROM tarifffixed WHERE description = 'Own'") +
          R"(,"portal":"e2e_tr","tariff":"RESA","desc":"Own","amount":1,"comment":"c","taxable":true,"coa":"4900","ar_coa":"1102"}],)"
          R"("kva_fixed":[{"id":)" +
          Value("SELECT uniq FROM kvafixed WHERE tariff = 'RESA'") +
          R"(,"portal":"e2e_tr","tariff":"RESA","voltage":230,"phases":3,"levy":[{"desc":"Levy 1","amount":0.25},{},{}],)"
          R"("last_mod":"0001-01-01T00:00:00Z"}],"meter_count":2}]})");
}

TEST_F(TariffReadsE2E, PeriodsAndStartDates) {
  // The expected rates are in no special order; both sides are sorted before they are compared.
  const struct {
    std::string path;
    std::vector<double> rates;
  } periods[] = {
      {"/tariff/current/get", {0.5}},
      {"/tariff/historical/get", {0.4}},
      {"/tariff/future/get", {0.7, 0.6}},
  };
  for (const auto& p : periods) {
    auto res = Get(svc_->port(), p.path + "?portal=e2e_tr&tariff=RESA", {User("tara")});
    // tara belongs to e2e_tf: another portal's tariffs are not hers to read.
    EXPECT_EQ(res.status, 401) << p.path;
    // The portal is given twice, and finding RESA shows that the first value is the one used.
    res = Get(svc_->port(), p.path + "?portal=e2e_tr&tariff=RESA&portal=e2e_tf", {System()});
    ASSERT_EQ(res.status, 200) << p.path << " " << res.body;
    const json t = json::parse(res.body)["data"];
    std::vector<double> rates;
    for (const auto& plan : t["rate"]) rates.push_back(plan["rate"]);
    std::sort(rates.begin(), rates.end());
    std::vector<double> want = p.rates;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rates, want) << p.path;
    // Meters and fixed charges belong to the tariff and not to a period, so these numbers stay the
    // same for all three paths.
    EXPECT_EQ(t["meter_count"], 2) << p.path;
    EXPECT_EQ(t["fixed"].size(), 2u) << p.path;
  }
  // A tariff whose plans have all ended is not in the catalogue but is found.
  auto old = Get(svc_->port(), "/tariff/historical/get?portal=e2e_tr&tariff=OLD", {System()});
  ASSERT_EQ(old.status, 200);
  EXPECT_EQ(json::parse(old.body)["data"]["rate"].size(), 1u);

  // Starts are compared as instants: 02:00 at +02:00 is midnight UTC and finds both plans from
  // 2100. The plus sign is sent as %2B, because a bare one in a query string reads as a blank. A
  // start that fits no plan is a success with no plans, while a date without time, without offset
  // or with a blank for the T is refused.
  const struct {
    std::string start;
    int status;
    size_t plans;
  } starts[] = {
      {"2100-01-01T00:00:00Z", 200, 2},
      {"2100-01-01T02:00:00%2B02:00", 200, 2},
      {"2100-01-01T00:00:00.000Z", 200, 2},
      {"2100-01-01T00:00:01Z", 200, 0},  // one second off every start
      {"2020-01-01T00:00:00.5%2B02:00", 200, 0},
      {"2100-01-01", 400, 0},
      {"2100-01-01T00:00:00", 400, 0},
      {"2100-01-01%2000:00:00Z", 400, 0},
  };
  for (const auto& s : starts) {
    auto res = Get(svc_->port(),
                   "/tariff/all/by-start-date/get?portal=e2e_tr&tariff=RESA&start_date=" + s.start,
                   {System()});
    EXPECT_EQ(res.status, s.status) << s.start << " " << res.body;
    if (s.status != 200) {
      EXPECT_EQ(res.body, R"({"error":201,"error_message":"failed to parse given start date"})");
      continue;
    }
    const json rate = json::parse(res.body)["data"]["rate"];
    // When no plan starts at the given moment the list is null, which counts as zero plans.
    EXPECT_EQ(rate.is_null() ? 0 : rate.size(), s.plans) << s.start;
  }
}

TEST_F(TariffReadsE2E, DispatchAndRefusals) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  // Paths must match exactly, including letter case and the lack of a closing slash. The method is
  // judged before the parameters: a POST to /tariff/current/get without a portal gets 405, not the
  // portal message. HEAD isn't served in place of GET, and its answer has no body, as HTTP
  // requires. The start-date read checks for a tariff, then for a start, and only then looks the
  // tariff up.
  const Case cases[] = {
      {"GET", "/tariff/all/get/", 404, "unknown endpoint requested: \"/tariff/all/get/\"\n"},
      {"GET", "/tariff/", 404, "unknown endpoint requested: \"/tariff/\"\n"},
      {"GET", "/tariff/ALL/get", 404, "unknown endpoint requested: \"/tariff/ALL/get\"\n"},
      {"POST", "/tariff/current/get", 405, "Method POST is not allowed for this endpoint\n"},
      {"HEAD", "/tariff/current/get?portal=e2e_tr&tariff=RESA", 405, ""},
      {"GET", "/tariff/create", 405, "Method GET is not allowed for this endpoint\n"},
      {"GET", "/tariff/move-meters", 405, "Method GET is not allowed for this endpoint\n"},
      {"GET", "/tariff/current/get?portal=nowhere", 400,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {"GET", "/tariff/future/get?portal=e2e_tr", 400,
       R"({"error":201,"error_message":"tariff is required"})"},
      {"GET", "/tariff/current/get?portal=e2e_tr&tariff=NONE", 400,
       R"({"error":300,"error_message":"failid to get tariff information"})"},
      {"GET", "/tariff/all/by-start-date/get?portal=e2e_tr&start_date=2100-01-01T00:00:00Z", 400,
       R"({"error":201,"error_message":"no tariff specified"})"},
      {"GET", "/tariff/all/by-start-date/get?portal=e2e_tr&tariff=RESA", 400,
       R"({"error":201,"error_message":"no start data for tariff was specified"})"},
      {"GET",
       "/tariff/all/by-start-date/get?portal=e2e_tr&tariff=NONE&start_date=2100-01-01T00:00:00Z",
       400, R"({"error":300,"error_message":"failed getting tariff"})"},
      {"GET", "/tariff/all/get?portal=e2e_tf2", 200, R"({"error":0,"data":null})"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    req.headers = {System()};
    auto res = Send(svc_->port(), req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
  // Without the closing slash the route table redirects.
  auto bare = Get(svc_->port(), "/tariff", {System()});
  // The redirect itself is checked and not where it leads: "/tariff/" is an unknown endpoint, as
  // the second case above shows.
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.Header("Location"), "/tariff/");
}

}  // namespace
