// "/tariff/": charge editing, the fuel charge, removing empty tariffs and
// moving meters over HTTP against the running service.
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

// Separator between the old and the new value in a note. Notes carry it as an HTML entity with a
// space on each side, so a value changed to empty leaves a note that ends in this text, trailing
// space included.
const std::string kArrow = " &rarr; ";

// Shared fixture for tests that drive one running service over HTTP and then read the database
// directly. Rows are not cleared between tests here, so each test uses tariff names and serial
// numbers of its own; reusing one would disturb counts and GROUP_CONCAT results elsewhere. Mona is
// seeded for e2e_tm and Nils for e2e_tm2, while e2e_tmf gets no user and is worked on with the
// system token.
class TariffUpkeepE2E : public ::testing::Test {
 protected:
  // Portals are seeded before the users that belong to them, and both before the service starts,
  // so its first request already finds them.
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    for (const char* p : {"e2e_tm", "e2e_tm2", "e2e_tmf"}) SeedPortal(db, p);
    SeedUser(db, "e2e_tm", "mona", "pw", "mona-token");
    SeedUser(db, "e2e_tm2", "nils", "pw", "nils-token");
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params(), opts_)) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  // The token comes from the same opts_ that Start() received, so the header matches what the
  // running service was configured with.
  static Header System() { return {"Authorization", "token system:" + opts_.system_user_token}; }
  static Header Mona() { return {"Authorization", "token mona:mona-token"}; }
  static Header Nils() { return {"Authorization", "token nils:nils-token"}; }

  // Returns the first column of the first row as text. A failed query or scan comes back as text
  // in angle brackets, so a comparison with the expected value fails and shows the cause. Callers
  // that pass the result to std::stoll get an exception in that case.
  static std::string Value(const std::string& sql) {
    auto row = TestDb::Get().pool().QueryRow(sql);
    if (!row) return "<" + row.error().message() + ">";
    std::string v;
    if (!row->Scan(db::OrZero(v))) return "<scan>";
    return v;
  }
  // Notes of the portal about a key (locid) as "login|account|locid|serialnumber|description".
  static std::vector<std::string> Notes(const std::string& portal, const std::string& locid) {
    // Ordering by uniq puts the newest note last, which is why tests use back() for the latest
    // edit. CONCAT_WS skips NULL arguments together with their separator, so a NULL column would
    // shift the fields after it instead of showing as an empty one.
    auto rows = TestDb::Get().pool().Query(
        "SELECT CONCAT_WS('|', login, account, locid, serialnumber, description) FROM life "
        "WHERE portal = ? AND locid = ? AND lifeevent = 'tariff' ORDER BY uniq",
        {portal, locid});
    std::vector<std::string> out;
    // A failure becomes a single bracketed entry, not an empty list, so a check that no notes
    // exist cannot pass because the query broke.
    if (!rows) return {"<" + rows.error().message() + ">"};
    for (const auto& r : *rows) {
      std::string v;
      if (!r.Scan(v)) return {"<scan>"};
      out.push_back(v);
    }
    return out;
  }
  static HttpResult PostJson(const std::string& path, const json& body, Header auth) {
    return Post(svc_->port(), path, body.dump(), {std::move(auth)});
  }
  // Takes the body as raw text, not as a json object, so tests can send a bare null or a wrongly
  // typed field exactly as written.
  static HttpResult DeleteJson(const std::string& body, Header auth = Mona()) {
    HttpRequest req;
    req.method = "DELETE";
    req.target = "/tariff/delete-empty";
    req.headers = {std::move(auth)};
    req.body = body;
    return Send(svc_->port(), req);
  }
  // Both tariffs are looked up in e2e_tm, whoever calls; passing Nils() therefore makes a request
  // against a portal that is not his.
  static HttpResult Move(const std::string& from, const std::string& to, Header auth = Mona()) {
    return PostJson("/tariff/move-meters",
                    {{"portal", "e2e_tm"}, {"from_tariff", from}, {"to_tariff", to}},
                    std::move(auth));
  }
  // Names are pasted into the SQL between quotes, so they must not contain a quote themselves.
  static void SeedTariffs(const std::string& portal, const std::vector<std::string>& names) {
    for (const auto& n : names) {
      TestDb::Get().MustExec("INSERT INTO tariff (portal, tariff, description, muni) VALUES ('" +
                             portal + "', '" + n + "', 'd', '')");
    }
  }

  // Static because the suite-level setup and teardown have no test object; every test of the suite
  // talks to this one process.
  static Service* svc_;
  static ServiceOptions opts_;
};
Service* TariffUpkeepE2E::svc_ = nullptr;
ServiceOptions TariffUpkeepE2E::opts_;

// Edits one charge step by step, so the steps depend on each other: each expected note or row
// builds on the state the previous request left behind.
TEST_F(TariffUpkeepE2E, FixedChargeEdits) {
  SeedTariffs("e2e_tm", {"FIXT", "OTHERT"});
  // Three rows for three cases: a charge of the caller's portal, one under portal '*' that applies
  // to every portal, and one on a different tariff. The distinct descriptions are how the
  // generated uniq values are found again.
  TestDb::Get().MustExec(
      "INSERT INTO tarifffixed (portal, tariff, description, amount, comment, taxable, coa, arcoa) "
      "VALUES ('e2e_tm', 'FIXT', 'Own', 5, 'c', 1, '4900', '1102'),"
      "('*', 'FIXT', 'Everyone', 2.5, NULL, 0, '4900', '1102'),"
      "('e2e_tm', 'OTHERT', 'Other', 1, NULL, 0, '4900', '1102')");
  const std::string own = Value("SELECT uniq FROM tarifffixed WHERE description = 'Own'");
  // Only the amount and coa differ from the stored row. The coa of 9999 is there to show that it
  // comes back in the answer but is not written.
  json body = {{"id", std::stoll(own)}, {"portal", "e2e_tm"}, {"tariff", "FIXT"},
               {"desc", "Own"},         {"amount", 7.5},      {"comment", "c"},
               {"taxable", true},       {"coa", "9999"},      {"ar_coa", "1102"}};
  auto res = PostJson("/tariff/fixed/update", body, Mona());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"error":0,"data":{"id":)" + own +
                          R"(,"portal":"e2e_tm","tariff":"FIXT","desc":"Own","amount":7.5,)"
                          R"("comment":"c","taxable":true,"coa":"9999","ar_coa":"1102"}})");
  const std::string row_sql =
      "SELECT CONCAT_WS('|', description, amount, IFNULL(comment, 'NULL'), taxable, coa, arcoa) "
      "FROM tarifffixed WHERE uniq = " +
      own;
  // The amount went from 5 to 7.5, while coa is still 4900 despite the 9999 in the request and in
  // the answer.
  EXPECT_EQ(Value(row_sql), "Own|7.5|c|1|4900|1102");
  // Notes about the tariff itself use its name as both locid and serialnumber, and the login as
  // account. Amounts are printed with six decimals here, unlike the 7.5 in the JSON, and the
  // ignored coa is not mentioned.
  EXPECT_EQ(Notes("e2e_tm", "FIXT"),
            (std::vector<std::string>{"mona|mona|FIXT|FIXT|FIXT updated monthly fixed charge: "
                                      "amount: 5.000000" +
                                      kArrow + "7.500000"}));

  // The same request again changes nothing and notes nothing.
  res = PostJson("/tariff/fixed/update", body, Mona());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Notes("e2e_tm", "FIXT").size(), 1u);

  // A comment left out is cleared.
  body.erase("comment");
  res = PostJson("/tariff/fixed/update", body, Mona());
  EXPECT_EQ(res.status, 200);
  // The cleared comment is stored as an empty string, not as NULL: the query would print NULL as
  // the word 'NULL', but there is nothing between the bars.
  EXPECT_EQ(Value(row_sql), "Own|7.5||1|4900|1102");
  EXPECT_EQ(Notes("e2e_tm", "FIXT").back(),
            "mona|mona|FIXT|FIXT|FIXT updated monthly fixed charge: comment: c" + kArrow);

  // The id of another tariff's charge.
  body["id"] = std::stoll(Value("SELECT uniq FROM tarifffixed WHERE description = 'Other'"));
  // The id exists, but the body still names FIXT while the charge belongs to OTHERT. Id and tariff
  // have to match, otherwise the charge counts as missing.
  res = PostJson("/tariff/fixed/update", body, Mona());
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"error":300,"error_message":"fixed charge does not exist","data":{}})");

  // A charge of every portal: only the built-in caller may change it.
  const std::string every = Value("SELECT uniq FROM tarifffixed WHERE description = 'Everyone'");
  // Comment, taxable and coa are left out. The stored comment is NULL and taxable is 0, so leaving
  // them out is no change and the later note lists the amount alone.
  json shared = {{"id", std::stoll(every)},
                 {"portal", "e2e_tm"},
                 {"tariff", "FIXT"},
                 {"desc", "Everyone"},
                 {"amount", 3}};
  res = PostJson("/tariff/fixed/update", shared, Mona());
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body,
            R"({"error":101,"error_message":"user mona not authorized to use this method"})");
  EXPECT_EQ(Value("SELECT amount FROM tarifffixed WHERE uniq = " + every), "2.5");
  res = PostJson("/tariff/fixed/update", shared, System());
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Value("SELECT amount FROM tarifffixed WHERE uniq = " + every), "3");
  // The note is filed under e2e_tm, the portal named in the request, although the charge row
  // itself belongs to '*'.
  EXPECT_EQ(Notes("e2e_tm", "FIXT").back(),
            "system|system|FIXT|FIXT|FIXT updated monthly fixed charge: amount: 2.500000" + kArrow +
                "3.000000");

  // Another portal's caller, and the checks before the operation.
  const struct {
    // All are sent as Nils, and the answers fix the order of the checks. An unknown portal without
    // a tariff reports the portal, so that check precedes both the authorization and the tariff
    // check. The last row names FIXT, which was seeded for e2e_tm only, so e2e_tm2 has no such
    // tariff.
    std::string body;
    int status;
    std::string answer;
  } refusals[] = {
      {R"({"portal":"e2e_tm","tariff":"FIXT"})", 401,
       R"({"error":101,"error_message":"user nils not authorized to use this method"})"},
      {R"({"portal":"e2e_tm2","tariff":"FIXT","amount":"1"})", 400,
       R"({"error":300,"error_message":"failed to read POST body"})"},
      {R"({"portal":"nowhere"})", 400, R"({"error":201,"error_message":"invalid portal given"})"},
      {R"({"portal":"e2e_tm2"})", 400, R"({"error":201,"error_message":"no tariff specified"})"},
      {R"({"portal":"e2e_tm2","tariff":"FIXT"})", 400,
       R"({"error":300,"error_message":"no tariff found","data":{}})"},
  };
  for (const auto& r : refusals) {
    res = Post(svc_->port(), "/tariff/fixed/update", r.body, {Nils()});
    EXPECT_EQ(res.status, r.status) << r.body;
    EXPECT_EQ(res.body, r.answer) << r.body;
  }
}

TEST_F(TariffUpkeepE2E, KvaChargeEdit) {
  SeedTariffs("e2e_tm", {"KVAT"});
  // Three filled levies, so that the update can leave one alone, change one and drop one. Levy 2
  // is given no coa.
  TestDb::Get().MustExec(
      "INSERT INTO kvafixed (portal, tariff, voltage, phases, l1desc, l1amount, l1coa, l2desc, "
      "l2amount, l3desc, l3amount, l3coa) VALUES ('e2e_tm', 'KVAT', 230, 3, 'Levy 1', 0.25, "
      "'4900', 'Levy 2', 0.5, 'Levy 3', 0.75, '4901')");
  const std::string id = Value("SELECT uniq FROM kvafixed WHERE tariff = 'KVAT'");
  // Levy 1 repeats its stored text and amount, levy 2 gets a new description, and levy 3 is
  // missing from the list, which the service treats as emptied.
  const json body = {{"id", std::stoll(id)},
                     {"portal", "e2e_tm"},
                     {"tariff", "KVAT"},
                     {"voltage", 400},
                     {"phases", 3},
                     {"levy",
                      {{{"desc", "Levy 1"}, {"amount", 0.25}, {"coa", "1"}},
                       {{"desc", "Levy 2b"}, {"amount", 0.5}}}}};
  auto res = PostJson("/tariff/kva-fixed/update", body, Mona());
  EXPECT_EQ(res.status, 200);
  // The answer has three levies even though two were sent, the third as an empty object. It echoes
  // the sent coa and shows a zero last_mod, since neither is read back from the row.
  EXPECT_EQ(res.body,
            R"({"error":0,"data":{"id":)" + id +
                R"(,"portal":"e2e_tm","tariff":"KVAT","voltage":400,"phases":3,"levy":[)"
                R"({"desc":"Levy 1","amount":0.25,"coa":"1"},{"desc":"Levy 2b","amount":0.5},{}],)"
                R"("last_mod":"0001-01-01T00:00:00Z"}})");
  // Levy 3 ends with an empty description and amount 0 but keeps its coa 4901, and levy 1 keeps
  // 4900 over the sent "1". The final 1 says that lastmod is set in the row, unlike in the answer.
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', voltage, l1desc, l1coa, l2desc, l3desc, l3amount, "
                  "l3coa, lastmod IS NOT NULL) FROM kvafixed WHERE uniq = " +
                  id),
            "400|Levy 1|4900|Levy 2b||0|4901|1");
  // One note collects all changes of the request in field order. Phases and levy 1 did not change
  // and are absent; levy 3 yields two entries, one for its description and one for its amount.
  EXPECT_EQ(Notes("e2e_tm", "KVAT"),
            (std::vector<std::string>{"mona|mona|KVAT|KVAT|KVAT updated KVA monthly fixed charge: "
                                      "voltage: 230" +
                                      kArrow + "400, levy 2 description: Levy 2" + kArrow +
                                      "Levy 2b, levy 3 description: Levy 3" + kArrow +
                                      ", levy 3: amount: 0.750000" + kArrow + "0.000000"}));

  // No row has id 0. The error answer still carries a data object, with three empty levies and the
  // zero time.
  res = PostJson("/tariff/kva-fixed/update", {{"id", 0}, {"portal", "e2e_tm"}, {"tariff", "KVAT"}},
                 Mona());
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(
      res.body,
      R"({"error":300,"error_message":"kVa fixed charge does not exist","data":{"levy":[{},{},{}],)"
      R"("last_mod":"0001-01-01T00:00:00Z"}})");
}

TEST_F(TariffUpkeepE2E, FuelCharge) {
  const std::string avg = "/tariff/fuel-charge/all-tariffs-avg?portal=e2e_tmf";
  // Must run before the plans are seeded: with no rate plan in e2e_tmf there is nothing to
  // average, and the service answers with an error instead of a rate of 0.
  auto res = Get(svc_->port(), avg, {System()});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"error":300,"error_message":"failed to fetch fuel charge for tariff"})");

  SeedTariffs("e2e_tmf", {"FUEL1", "FUEL2"});
  // Each row is one case, told apart by its rate: 1 and 3 are current tier A plans, 5 has ended, 7
  // has not started, 9 is of another tier and 11 belongs to another portal. The fixed lastmod lets
  // a later query notice whether it was touched.
  TestDb::Get().MustExec(
      "INSERT INTO rateplan (portal, tariff, service, tier, rate, startdate, enddate, lastmod, "
      "units, taxable, coa, arcoa) VALUES "
      "('e2e_tmf', 'FUEL1', 'Electricity', 'A', 1, '2020-01-01', '2099-12-31', '2020-01-01', "
      "'kwh', 0, 1, 1),"
      "('e2e_tmf', 'FUEL2', 'Electricity', 'A', 3, '2020-01-01', '2099-12-31', '2020-01-01', "
      "'kwh', 0, 1, 1),"
      "('e2e_tmf', 'FUEL1', 'Electricity', 'A', 5, '2010-01-01', '2011-12-31', '2020-01-01', "
      "'kwh', 0, 1, 1),"
      "('e2e_tmf', 'FUEL1', 'Electricity', 'A', 7, '2100-01-01', '2110-12-31', '2020-01-01', "
      "'kwh', 0, 1, 1),"
      "('e2e_tmf', 'FUEL1', 'Electricity', 'B1', 9, '2020-01-01', '2099-12-31', '2020-01-01', "
      "'kwh', 0, 1, 1),"
      "('e2e_tm2', 'FUEL1', 'Electricity', 'A', 11, '2020-01-01', '2099-12-31', '2020-01-01', "
      "'kwh', 0, 1, 1)");
  // Lists the rates in insertion order and adds '*' to one whose lastmod moved. There is no portal
  // filter, so the row of e2e_tm2 is covered too and must stay at 11.
  auto rates = [] {
    return Value(
        "SELECT GROUP_CONCAT(CONCAT(rate, IF(lastmod = '2020-01-01', '', '*')) ORDER BY uniq) "
        "FROM rateplan WHERE tariff IN ('FUEL1', 'FUEL2')");
  };
  res = Get(svc_->port(), avg, {Mona()});
  EXPECT_EQ(res.status, 401);
  res = Get(svc_->port(), avg, {System()});
  // The average is (1 + 3) / 2 = 2, over current tier A plans of this portal alone. Counting the
  // ended plan as well would give (1 + 3 + 5) / 3 = 3.
  EXPECT_EQ(res.body,
            R"({"error":0,"data":{"rate":2,"start_date":"0001-01-01T00:00:00Z","end_date":)"
            R"("0001-01-01T00:00:00Z","last_mod":"0001-01-01T00:00:00Z","usage_base_start":0}})");

  const std::string update = "/tariff/fuel-charge/update-all-tariffs";
  res = PostJson(update, {{"portal", "e2e_tmf"}, {"type", "setprice"}, {"amt", 4}}, System());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"error":0})");
  // Started plans of tier "A", ended ones included, change; lastmod stays.
  EXPECT_EQ(rates(), "4,4,4,7,9,11");
  // While setprice replaces the rate, adjprice adds to it: 4 + 0.5 = 4.5 on the same three plans,
  // the ended one included.
  res = PostJson(update, {{"portal", "e2e_tmf"}, {"type", "adjprice"}, {"amt", 0.5}}, System());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(rates(), "4.5,4.5,4.5,7,9,11");
  res = Get(svc_->port(), avg, {System()});
  EXPECT_EQ(json::parse(res.body)["data"]["rate"], 4.5);

  // The adjustment type is case-sensitive, so "SetPrice" is refused. The second row has both a bad
  // portal and a bad type and reports the portal, which is therefore checked first.
  const struct {
    json body;
    Header auth;
    int status;
    std::string answer;
  } refusals[] = {
      {{{"portal", "e2e_tmf"}, {"type", "SetPrice"}},
       System(),
       400,
       R"({"error":201,"error_message":"invalid adjustemnt type given"})"},
      {{{"portal", "nowhere"}, {"type", "x"}},
       System(),
       400,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {{{"portal", "e2e_tmf"}, {"type", "setprice"}},
       Nils(),
       401,
       R"({"error":101,"error_message":"user nils not authorized to use this method"})"},
      {{{"portal", "e2e_tmf"}, {"amt", "1"}},
       System(),
       400,
       R"({"error":300,"error_message":"failed to read POST body"})"},
  };
  for (const auto& r : refusals) {
    res = PostJson(update, r.body, r.auth);
    EXPECT_EQ(res.status, r.status) << r.body.dump();
    EXPECT_EQ(res.body, r.answer) << r.body.dump();
  }
  // None of the refused requests changed a rate.
  EXPECT_EQ(rates(), "4.5,4.5,4.5,7,9,11");
}

TEST_F(TariffUpkeepE2E, MoveMeters) {
  AllowSharedSerials(TestDb::Get());  // MV1 in two portals
  SeedTariffs("e2e_tm", {"MOVEA", "MOVEB", "MOVEC"});
  SeedTariffs("e2e_tm2", {"MOVEA"});
  // MV1 sits at a real location, MV2 is unassigned and has no location row, and a second MV1 lives
  // in another portal. MV3 has its location, but MV4 points to GONE, which does not exist. Meter
  // and location subtariffs differ on purpose, so a move that copied one over the other would
  // show.
  TestDb::Get().MustExec(
      "INSERT INTO locations (portal, locid, tariff, subtariff) VALUES "
      "('e2e_tm', 'MVL1', 'MOVEA', 'Sub1'), ('e2e_tm', 'MVL3', 'MOVEC', 'Sub3');"
      "INSERT INTO meters (portal, serialnumber, id, locid, account, tariff, subtariff, "
      "meterstate) VALUES "
      "('e2e_tm', 'MV1', 'MV1', 'MVL1', 'ACC1', 'MOVEA', 'Pre', 'ON'),"
      "('e2e_tm', 'MV2', 'MV2', 'unassigned', 'unassigned', 'MOVEA', 'Pre', 'ON'),"
      "('e2e_tm2', 'MV1', 'MV1', 'unassigned', 'unassigned', 'MOVEA', 'Pre', 'ON'),"
      "('e2e_tm', 'MV3', 'MV3', 'MVL3', 'ACC3', 'MOVEC', 'Pre', 'ON'),"
      "('e2e_tm', 'MV4', 'MV4', 'GONE', 'ACC4', 'MOVEC', 'Pre', 'ON')");
  const std::string meters_sql =
      "SELECT GROUP_CONCAT(CONCAT_WS(' ', portal, serialnumber, tariff, subtariff, meterstate) "
      "ORDER BY uniq SEPARATOR '; ') FROM meters WHERE serialnumber IN ('MV1', 'MV2')";

  // The state of MV1 changes while the move waits for its meters.
  auto tx = TestDb::Get().pool().Begin();
  // The open transaction holds the row lock on MV1 until Commit(), so a move that needs the same
  // row has to wait for it.
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec(
      "UPDATE meters SET meterstate = 'OFF' WHERE portal = 'e2e_tm' AND serialnumber = 'MV1'"));
  HttpResult res;
  // The move runs in its own thread because the request may block until this thread commits. Its
  // result may be read only after join().
  std::thread move([&] { res = Move("MOVEA", "MOVEB"); });
  // Gives the request time to reach the locked row. If it is slower than that, the expected
  // results are the same, but the overlap is not exercised.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE((*tx)->Commit());
  move.join();
  EXPECT_EQ(res.status, 200);
  // The count is of meters moved: MV1 and MV2 of e2e_tm, not the MV1 of the other portal.
  EXPECT_EQ(res.body, R"({"error":0,"data":2})");
  // MV1 must keep the OFF that was committed during the wait. A move that wrote back a whole meter
  // read before the commit would turn it ON again.
  EXPECT_EQ(Value(meters_sql),
            "e2e_tm MV1 MOVEB Pre OFF; e2e_tm MV2 MOVEB Pre ON; e2e_tm2 MV1 MOVEA Pre ON");
  EXPECT_EQ(Value("SELECT CONCAT_WS(' ', tariff, subtariff) FROM locations WHERE locid = 'MVL1'"),
            "MOVEB Sub1");
  // A move writes one note per meter, filed under the meter's location and carrying its account
  // and serial number, unlike charge edits, which are filed under the tariff name.
  EXPECT_EQ(
      Notes("e2e_tm", "MVL1"),
      (std::vector<std::string>{"mona|ACC1|MVL1|MV1|tariff updated MOVEA" + kArrow + "MOVEB"}));
  EXPECT_EQ(Notes("e2e_tm", "unassigned").back(),
            "mona|unassigned|unassigned|MV2|tariff updated MOVEA" + kArrow + "MOVEB");

  // A meter whose location is missing undoes the whole move.
  res = Move("MOVEC", "MOVEB");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(
      res.body,
      R"({"error":300,"error_message":"failed to lookup location information: failed to lookup location information: sql: no rows in result set","data":0})");
  EXPECT_EQ(Value("SELECT GROUP_CONCAT(tariff ORDER BY uniq) FROM meters WHERE serialnumber IN "
                  "('MV3', 'MV4')"),
            "MOVEC,MOVEC");
  EXPECT_EQ(Value("SELECT tariff FROM locations WHERE locid = 'MVL3'"), "MOVEC");
  EXPECT_TRUE(Notes("e2e_tm", "MVL3").empty());

  res = Move("NOPE", "MOVEB");
  EXPECT_EQ(
      res.body,
      R"({"error":300,"error_message":"failed to lookup tariff NOPE: no tariff found","data":0})");
  res = Move("MOVEA", "MOVEB", Nils());
  EXPECT_EQ(res.status, 401);
  // A JSON null is read as a request with no fields set, so the portal check answers, not the body
  // parser.
  res = Post(svc_->port(), "/tariff/move-meters", "null", {Mona()});
  EXPECT_EQ(res.body, R"({"error":201,"error_message":"invalid portal given"})");
}

TEST_F(TariffUpkeepE2E, DeleteEmptyTariff) {
  SeedTariffs("e2e_tm", {"DELV", "DELE"});
  // The two tariffs differ in the vendable flag of their meter: DV1 has 1 and keeps DELV from
  // being removed, DE1 has 0 and does not count. DELE also gets a location, a rate plan and
  // charges, to follow what happens to everything that refers to it.
  TestDb::Get().MustExec(
      "INSERT INTO meters (portal, serialnumber, id, account, tariff, vendable) VALUES "
      "('e2e_tm', 'DV1', 'DV1', 'ACCV', 'DELV', 1),"
      "('e2e_tm', 'DE1', 'DE1', 'ACCE', 'DELE', 0);"
      "INSERT INTO locations (portal, locid, tariff) VALUES ('e2e_tm', 'DEL1', 'DELE');"
      "INSERT INTO rateplan (portal, tariff, service, tier, rate, startdate, enddate, units, "
      "taxable, coa, arcoa) VALUES ('e2e_tm', 'DELE', 'Electricity', '1', 1, '2020-01-01', "
      "'2099-12-31', 'kwh', 0, 1, 1);"
      "INSERT INTO tarifffixed (portal, tariff, description, amount, taxable, coa, arcoa) VALUES "
      "('e2e_tm', 'DELE', 'Own', 1, 0, '1', '1'), ('*', 'DELE', 'Everyone', 1, 0, '1', '1');"
      "INSERT INTO kvafixed (portal, tariff, voltage) VALUES ('e2e_tm', 'DELE', 230)");

  auto res = DeleteJson(R"({"portal":"e2e_tm","tariff":"DELV"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"error":300,"error_message":"failed to delete tariff"})");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM tariff WHERE tariff = 'DELV'"), "1");
  EXPECT_EQ(Value("SELECT tariff FROM meters WHERE serialnumber = 'DV1'"), "DELV");

  res = DeleteJson(R"({"portal":"e2e_tm","tariff":"DELE"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"error":0})");
  // The portal's own rows are gone, the shared '*' charge stays, and the meter and location fall
  // back to 'unassigned'. If the shared charge were deleted too, GROUP_CONCAT would be NULL,
  // CONCAT_WS would skip it, and the text would be one field shorter.
  EXPECT_EQ(Value("SELECT CONCAT_WS(',', (SELECT COUNT(*) FROM tariff WHERE tariff = 'DELE'), "
                  "(SELECT COUNT(*) FROM rateplan WHERE tariff = 'DELE'), (SELECT "
                  "GROUP_CONCAT(portal) FROM tarifffixed WHERE tariff = 'DELE'), (SELECT COUNT(*) "
                  "FROM kvafixed WHERE tariff = 'DELE'), (SELECT tariff FROM meters WHERE "
                  "serialnumber = 'DE1'), (SELECT tariff FROM locations WHERE locid = 'DEL1'))"),
            "0,0,*,0,unassigned,unassigned");

  // An unknown tariff gets the same message as one that still has a vendable meter, so the answer
  // does not tell the two apart.
  const struct {
    std::string body;
    Header auth;
    int status;
    std::string answer;
  } refusals[] = {
      {"null", Mona(), 400, R"({"error":201,"error_message":"invalid portal given"})"},
      {R"({"portal":"e2e_tm"})", Mona(), 400,
       R"({"error":201,"error_message":"no tariff to delete given"})"},
      {R"({"portal":"e2e_tm","tariff":1})", Mona(), 400,
       R"({"error":300,"error_message":"failed to read POST body"})"},
      {R"({"portal":"e2e_tm","tariff":"DELV"})", Nils(), 401,
       R"({"error":101,"error_message":"user nils not authorized to use this method"})"},
      {R"({"portal":"e2e_tm","tariff":"NOPE"})", Mona(), 400,
       R"({"error":300,"error_message":"failed to delete tariff"})"},
  };
  for (const auto& r : refusals) {
    res = DeleteJson(r.body, r.auth);
    EXPECT_EQ(res.status, r.status) << r.body;
    EXPECT_EQ(res.body, r.answer) << r.body;
  }
}

// A removal of a tariff and a move of a vendable meter onto it, at once:
// either the move wins and the removal is refused, or the removal wins and
// the move finds no tariff; never a removed tariff with the meter on it.
TEST_F(TariffUpkeepE2E, RemovalRacingAMoveOntoTheTariff) {
  // Which request wins depends on timing, so several rounds give both outcomes a chance. Each
  // round has its own tariffs and meter, since a removed tariff or moved meter cannot serve again.
  for (int round = 0; round < 6; ++round) {
    const std::string src = "RSRC" + std::to_string(round);
    const std::string dst = "RDST" + std::to_string(round);
    const std::string serial = "RM" + std::to_string(round);
    SeedTariffs("e2e_tm", {src, dst});
    // The meter is vendable, so as soon as it is on the target tariff the removal has to be
    // refused.
    TestDb::Get().MustExec(
        "INSERT INTO meters (portal, serialnumber, id, account, tariff, vendable) VALUES "
        "('e2e_tm', '" +
        serial + "', '" + serial + "', 'ACC', '" + src + "', 1)");
    // Each thread writes only its own result, and both are joined before either is read.
    HttpResult moved, removed;
    std::thread a([&] { moved = Move(src, dst); });
    std::thread b(
        [&] { removed = DeleteJson(R"({"portal":"e2e_tm","tariff":")" + dst + R"("})"); });
    a.join();
    b.join();
    const std::string exists = Value("SELECT COUNT(*) FROM tariff WHERE tariff = '" + dst + "'");
    const std::string on = Value("SELECT tariff FROM meters WHERE serialnumber = '" + serial + "'");
    // Exactly one request may succeed. If the move did, the target must still exist with the meter
    // on it; otherwise the target is gone and the meter is still on its source tariff. Two
    // successes or two refusals fail the test.
    if (moved.status == 200) {
      EXPECT_EQ(removed.status, 400) << round;
      EXPECT_EQ(exists, "1") << round;
      EXPECT_EQ(on, dst) << round;
    } else {
      EXPECT_EQ(removed.status, 200) << round << " " << moved.body;
      EXPECT_EQ(exists, "0") << round;
      EXPECT_EQ(on, src) << round;
    }
  }
}

}  // namespace
