// "/location/": moves of customers, meter add, remove and swap, and the
// prepayment enrolment commands they send, over HTTP against the running
// service, the database and the stand-in connector.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/connector_standin.h"
#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Header = std::pair<std::string, std::string>;

// Used as the pipe name when the connector is started, when its lines are read and when the last
// test makes a pipe by hand. The seeds write the same text out as a literal in meters.com, so a
// change here must be made in their SQL too.
constexpr const char* kMLPP = "MultiSpeak_MLPP";

// The first column of every row, NULL as "NULL".
// The audit notes of a portal that mention a location, oldest first.
std::vector<std::string> Notes(const std::string& portal, const std::string& locid) {
  // Move-out writes one note whose locid is already "unassigned", so a search by locid alone would
  // miss it; the LIKE arm finds it by its description. The slash after the location keeps "loc:
  // L1/" from matching a note about L1b. CONCAT_WS skips NULL arguments, so a NULL column would
  // shorten the row, not leave an empty field.
  return QueryLines(
      "SELECT CONCAT_WS('|', login, account, locid, serialnumber, lifeevent, description) "
      "FROM life WHERE portal = '" +
      portal + "' AND (locid = '" + locid + "' OR description LIKE '%loc: " + locid +
      "/%') ORDER BY uniq");
}

// The mq rows of a meter, oldest first, without the request id.
std::vector<std::string> MqRows(const std::string& serial) {
  // In mq the column id holds the meter's serial number and deviceid the meter's own id, as in
  // "S5|D5". A meter without a server shows as an empty field between two bars, as in
  // "D6||system".
  return QueryLines(
      "SELECT CONCAT_WS('|', command, portal, account, id, deviceid, server, login, status) "
      "FROM mq WHERE id = '" +
      serial + "' ORDER BY uniq");
}

// Uses the same filter and order as MqRows, so entry i here belongs to row i there. The ids are
// not known beforehand, so tests read them back and build the expected connector lines from them.
std::vector<std::string> ReqIDs(const std::string& serial) {
  return QueryLines("SELECT reqid FROM mq WHERE id = '" + serial + "' ORDER BY uniq");
}

// The pipe lines that address a meter.
std::vector<std::string> LinesFor(const ConnectorStandin& c, const std::string& serial) {
  // The connector serves the whole suite, so its lines include those of earlier tests. They are
  // told apart by serial number only, which is why a new test needs serials of its own.
  std::vector<std::string> out;
  for (auto& l : c.Lines(kMLPP)) {
    // The closing quote is part of the search text, so a serial such as S5 does not also pick up
    // S50.
    if (l.find("\"serial_number\":\"" + serial + "\"") != std::string::npos) out.push_back(l);
  }
  return out;
}

// Waits (a minute at most) until n lines for the meter have come.
std::vector<std::string> WaitLinesFor(const ConnectorStandin& c, const std::string& serial,
                                      size_t n) {
  // At the deadline it returns what has come so far, without an error, so the caller has to check
  // the count or contents. It stops as soon as n lines are there and therefore does not show that
  // no further line follows.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  auto lines = LinesFor(c, serial);
  while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    lines = LinesFor(c, serial);
  }
  return lines;
}

// One connector line for one meter, as the service must write it.
std::string Line(const std::string& req_id, const std::string& account, const std::string& locid,
                 const std::string& serial, const std::string& id, const std::string& server,
                 const std::string& command, const std::string& units = "") {
  // The result is compared as text, so the order of the keys matters. For r, C5, L5, S5, D5, srv5,
  // SETCREDIT and 12.5 it gives
  // {"req_id":"r","account":["C5"],"locid":["L5"],"meter":[{"serial_number":"S5","id":"D5","server":"srv5"}],"command":"SETCREDIT","units":12.5}.
  // The units go in unquoted, as a JSON number.
  std::string l = R"({"req_id":")" + req_id + R"(","account":[")" + account + R"("],"locid":[")" +
                  locid + R"("],"meter":[{"serial_number":")" + serial + "\"";
  if (!id.empty()) l += R"(,"id":")" + id + "\"";  // empty keys are left out
  if (!server.empty()) l += R"(,"server":")" + server + "\"";
  l += R"(}],"command":")" + command + "\"";
  if (!units.empty()) l += ",\"units\":" + units;
  return l + "}";
}

// The message is pasted in as it is. A quote inside it must already be escaped for JSON by the
// caller, which is why such messages are written as raw strings holding \"nope\".
std::string Error(int code, const std::string& message) {
  return R"({"error":)" + std::to_string(code) + R"(,"error_message":")" + message + "\"}";
}

// All four keys are written even when a value is empty; the tests use this to send a missing
// location or a move-out without an account. Values are not escaped, so they must not contain
// quotes or backslashes.
std::string MoveBody(const std::string& portal, const std::string& account,
                     const std::string& locid, const std::string& action) {
  return R"({"portal":")" + portal + R"(","account":")" + account + R"(","loc_id":")" + locid +
         R"(","action":")" + action + "\"}";
}

// One body shape serves add, remove and swap. The note stands before seal and by so that calls
// without a seal can stop after four arguments; the two left out are then sent as empty strings.
std::string MeterBody(const std::string& portal, const std::string& locid,
                      const std::string& serial, const std::string& note,
                      const std::string& seal = "", const std::string& by = "") {
  return R"({"portal":")" + portal + R"(","loc_id":")" + locid + R"(","serial_number":")" + serial +
         R"(","seal":")" + seal + R"(","installed_by":")" + by + R"(","life_note":")" + note +
         "\"}";
}

// Waits (two minutes at most) until the service's log holds a line with all
// the texts.
bool WaitForLogLine(const Service& svc, const std::vector<std::string>& texts) {
  // Each round reads the whole log again from the service's start, so a line left by an earlier
  // test matches as well. Include a text that belongs to the case at hand, such as the quoted
  // serial number, where that matters.
  auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    std::string err = svc.Stderr();
    size_t start = 0;
    while (start < err.size()) {
      size_t end = err.find('\n', start);
      // A last line that has no newline yet is examined too; if it is still incomplete, the next
      // round sees it again.
      if (end == std::string::npos) end = err.size();
      // The view is cut to one line so that texts spread over several lines do not count as a
      // match. It points into err and is valid only within this round.
      std::string_view line(err.data() + start, end - start);
      bool all = true;
      for (const auto& t : texts) all = all && line.find(t) != std::string_view::npos;
      if (all) return true;
      start = end + 1;
    }
    // The deadline is checked after the scan, so the log is searched at least once and a line that
    // arrived during the last sleep is still found.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// All tests of this suite share one service, one connector and one database, and rows are not
// cleared in between. Each test therefore seeds its own locations, meters and accounts. Reusing a
// name would mix up the notes, the mq rows and the pipe lines that the helpers select by it.
class LocationE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Each portal has one user and a role: e2e_loc is the usual one, e2e_loc2 supplies the foreign
    // caller and foreign meters for the 401 cases, and e2e_locs has the long credit delay. The
    // connector comes before the service because the service's environment needs its temporary
    // directory.
    auto& db = TestDb::Get();
    SeedPortal(db, "e2e_loc");
    SeedPortal(db, "e2e_loc2");
    SeedPortal(db, "e2e_locs");
    SeedUser(db, "e2e_loc", "lara", "pw", "lara-token");
    SeedUser(db, "e2e_loc2", "omar", "pw", "omar-token");
    SeedUser(db, "e2e_locs", "sven", "pw", "sven-token");
    connector_ = new ConnectorStandin();
    ASSERT_TRUE(connector_->Start({kMLPP})) << connector_->error();
    ServiceOptions o;
    // One minute of credit delay lasts 100 ms here: e2e_loc waits 100 ms,
    // e2e_locs 20 s (far longer than two requests take on a busy machine).
    o.extra_toml =
        "[ami_config.e2e_loc]\nmlpp_setcredit_delay = 1\n"
        "[ami_config.e2e_locs]\nmlpp_setcredit_delay = 200\n";
    o.env = {"TMPDIR=" + connector_->TmpDir(), "VANTU_SETCREDIT_DELAY_UNIT_MS=100"};
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params(), o)) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    // The service goes first, while the directory holding its pipes still belongs to a live
    // connector. Deleting a null pointer does nothing, so this also works when the set-up stopped
    // before the service was created.
    delete svc_;
    svc_ = nullptr;
    delete connector_;
    connector_ = nullptr;
  }
  static Header User(const std::string& login) {
    // Relies on the naming used in the set-up, where the token of lara is "lara-token". A user
    // seeded with another kind of token cannot be used with PostAs.
    return {"Authorization", "token " + login + ":" + login + "-token"};
  }
  static HttpResult PostAs(const std::string& login, const std::string& path,
                           const std::string& body) {
    return Post(svc_->port(), path, body, {User(login)});
  }

  // Static because GoogleTest creates a new fixture object for each test, while the service and
  // connector have to last for the whole suite.
  static Service* svc_;
  static ConnectorStandin* connector_;
};
Service* LocationE2E::svc_ = nullptr;
ConnectorStandin* LocationE2E::connector_ = nullptr;

TEST_F(LocationE2E, MoveInAndOutWithNotesAndRefusals) {
  // L1 and S1 point at each other and are vacant, while L1b has an account but no meter. L2
  // belongs to e2e_loc but its meter S2X to e2e_loc2, so lara may act on the location and must
  // still be refused because of the meter.
  TestDb::Get().MustExec(
      "INSERT INTO customers (portal, account, contract, name) VALUES "
      "('e2e_loc', 'C1', 'K1', 'Ann');"
      "INSERT INTO locations (portal, locid, serialnumber, account) VALUES "
      "('e2e_loc', 'L1', 'S1', 'unassigned'), ('e2e_loc', 'L1b', 'unassigned', 'C3'), "
      "('e2e_loc', 'L2', 'S2X', 'unassigned');"
      "INSERT INTO meters (portal, serialnumber, locid, account, com, id) VALUES "
      "('e2e_loc', 'S1', 'L1', 'unassigned', 'MultiSpeak', 'D1'), "
      "('e2e_loc2', 'S2X', 'L2', 'unassigned', 'MultiSpeak', 'D2')");
  const std::string done = R"({"error":0})";
  const std::string fail = "failed to move in/out customer, error: ";
  struct Step {
    std::string login, body;
    int status;
    std::string answer;
  };
  // The steps run in order on the same rows. The first puts C1 into L1, so the second is refused;
  // lara's move-out succeeds later only because the refused steps, omar's among them, left C1
  // there; repeating it then finds nothing to move out. Inserting or reordering a step changes
  // what the later ones meet.
  const Step steps[] = {
      {"lara", MoveBody("e2e_loc", "K1", "L1", "movein"), 200, done},  // by contract
      {"lara", MoveBody("e2e_loc", "C1", "L1", "movein"), 400,
       Error(300, fail + "location and meter currently assigned to another account")},
      {"lara", MoveBody("e2e_loc", "nope", "L1b", "movein"), 400,
       Error(300, fail + R"(failed looking up customer account nope: invalid account or )"
                         R"(contract number given \"nope\" for portal \"e2e_loc\")")},
      {"lara", MoveBody("e2e_loc", "C1", "L9", "movein"), 400,
       Error(300, fail +
                      "failed looking up location L9: failed to lookup location information: sql: "
                      "no rows in result set")},
      {"lara", MoveBody("e2e_loc", "C1", "unassigned", "movein"), 400,
       Error(300, fail + R"(location ID \"unassigned\" names no location)")},
      {"lara", MoveBody("e2e_loc", "C1", "L1", "MoveIn"), 400,
       Error(201, "no action or invalid action to preform specified")},
      {"lara", MoveBody("e2e_loc", "C1", "", "movein"), 400,
       Error(201, "missing location ID to move customer")},
      {"lara", MoveBody("nowhere", "C1", "L1", "movein"), 400, Error(201, "invalid portal given")},
      {"lara", "{", 400, Error(300, "failed to read POST body")},
      // Another portal's caller, and a meter of another portal at the location.
      {"omar", MoveBody("e2e_loc", "C1", "L1", "moveout"), 401,
       Error(101, "user omar not authorized to use this method")},
      {"lara", MoveBody("e2e_loc", "C1", "L2", "movein"), 401,
       Error(101, "user lara not authorized to use this method")},
      {"lara", MoveBody("e2e_loc", "", "L1", "moveout"), 200, done},
      {"lara", MoveBody("e2e_loc", "", "L1", "moveout"), 400,
       Error(300, fail + "location and meter already unassigned")},
      {"lara", MoveBody("e2e_loc", "", "L1b", "moveout"), 200, done},  // no meter there
  };
  for (const auto& s : steps) {
    auto res = PostAs(s.login, "/location/move-customer", s.body);
    EXPECT_EQ(res.status, s.status) << s.body;
    EXPECT_EQ(res.body, s.answer) << s.body;
  }
  // A move-out clears the account on both the location and the meter but leaves the meter at the
  // location, so the serial number S1 stays.
  EXPECT_EQ(
      QueryValue("SELECT CONCAT_WS('|', account, serialnumber) FROM locations WHERE locid = 'L1'"),
      "unassigned|S1");
  EXPECT_EQ(QueryValue("SELECT account FROM meters WHERE serialnumber = 'S1'"), "unassigned");
  EXPECT_EQ(QueryValue("SELECT account FROM locations WHERE locid = 'L1b'"), "unassigned");
  EXPECT_EQ(QueryValue("SELECT account FROM meters WHERE serialnumber = 'S2X'"), "unassigned");
  const std::string in = "customer C1 moved into loc: L1/meter: S1";
  const std::string out = "customer C1 moved out of loc: L1/meter: S1";
  // The move-in was requested with contract K1, yet its note names account C1, so the contract is
  // resolved before anything is written. The move-out leaves two notes, one for the customer and
  // one for the location. Comparing the whole list also shows that the refused steps wrote no
  // note.
  EXPECT_EQ(Notes("e2e_loc", "L1"),
            (std::vector<std::string>{"lara|C1|L1|S1|in|" + in,
                                      "lara|C1|unassigned|unassigned|out|" + out,
                                      "lara|unassigned|L1|S1|out|" + out}));
  // The first note of a move-out names the account that was at the location.
  const std::string out_b = "customer C3 moved out of loc: L1b/meter: unassigned";
  EXPECT_EQ(Notes("e2e_loc", "L1b"),
            (std::vector<std::string>{"lara|C3|unassigned|unassigned|out|" + out_b,
                                      "lara|unassigned|L1b|unassigned|out|" + out_b}));
  // The count is 1 only if both notes of the move-out carry the same creation time; two separately
  // taken times could differ.
  EXPECT_EQ(QueryValue("SELECT COUNT(DISTINCT created) FROM life WHERE lifeevent = 'out' AND "
                       "description = '" +
                       out + "'"),
            "1");
  // Not a prepayment meter: no command.
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM mq WHERE id IN ('S1', 'S2X')"), "0");
}

// Two customers moving into one vacant location at once: the second move
// checks the row as the first one left it, so exactly one gets in.
TEST_F(LocationE2E, ConcurrentMoveInsOneWins) {
  auto& db = TestDb::Get();
  db.MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('e2e_loc', 'CR1', 'R1'), "
      "('e2e_loc', 'CR2', 'R2');"
      "INSERT INTO locations (portal, locid, serialnumber, account) VALUES "
      "('e2e_loc', 'LR', 'SR', 'unassigned');"
      "INSERT INTO meters (portal, serialnumber, locid, account, com) VALUES "
      "('e2e_loc', 'SR', 'LR', 'unassigned', 'MultiSpeak')");
  // Hold the location until both moves wait for it.
  auto hold = db.pool().Begin();
  ASSERT_TRUE(hold.has_value());
  // The lock lasts until the rollback below. Without it one move could be finished before the
  // other had even started, and the test would pass without the two ever competing.
  ASSERT_TRUE((*hold)->Query("SELECT uniq FROM locations WHERE locid = 'LR' FOR UPDATE"));
  // The holder's own connection may still show its statement for a moment.
  auto holder = (*hold)->QueryRow("SELECT CONNECTION_ID()");
  ASSERT_TRUE(holder.has_value());
  std::string holder_id;
  ASSERT_TRUE(holder->Scan(holder_id));
  auto move = [](const std::string& account) {
    // The async policy gives each request its own thread at once; a deferred one would not be sent
    // until get(), and both would never be waiting together. The account is captured by value
    // because the parameter is gone by the time the thread uses it.
    return std::async(std::launch::async, [account] {
      return PostAs("lara", "/location/move-customer",
                    MoveBody("e2e_loc", account, "LR", "movein"));
    });
  };
  auto first = move("CR1");
  auto second = move("CR2");
  // Both moves are inside their locking read of the location.
  const std::string waiting = "SELECT COUNT(*) FROM information_schema.processlist WHERE db = '" +
                              db.name() + "' AND id <> " + holder_id +
                              " AND info LIKE 'SELECT % FROM locations WHERE % FOR UPDATE'";
  // Polls for at least 10 s (500 times 20 ms) before giving up; the check after the loop then
  // reports the timeout.
  for (int i = 0; i < 500 && QueryValue(waiting) != "2"; ++i) std::this_thread::sleep_for(20ms);
  // Deliberately not an ASSERT: returning here would run the destructors of the two futures, which
  // wait for their requests, while the lock that holds those requests back is released only later,
  // because hold was declared first.
  EXPECT_EQ(QueryValue(waiting), "2");
  ASSERT_TRUE((*hold)->Rollback());

  auto a = first.get();
  auto b = second.get();
  // Either move may win, so the pair is checked without its order: a minimum of 200 and a maximum
  // of 400 leave exactly one success and one refusal.
  EXPECT_EQ(std::min(a.status, b.status), 200) << a.body << b.body;
  EXPECT_EQ(std::max(a.status, b.status), 400) << a.body << b.body;
  EXPECT_EQ(a.status == 400 ? a.body : b.body,
            Error(300,
                  "failed to move in/out customer, error: location and meter currently "
                  "assigned to another account"));
  const std::string winner = a.status == 200 ? "CR1" : "CR2";
  // The location and the meter must name the same winner. A mix would mean that the losing move
  // had written part of its change.
  EXPECT_EQ(QueryValue("SELECT account FROM locations WHERE locid = 'LR'"), winner);
  EXPECT_EQ(QueryValue("SELECT account FROM meters WHERE serialnumber = 'SR'"), winner);
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM life WHERE lifeevent = 'in' AND locid = 'LR'"), "1");
}

TEST_F(LocationE2E, DispatcherAndGetLocation) {
  TestDb::Get().MustExec(
      "INSERT INTO locations (portal, locid, serialnumber, account, locname) VALUES "
      "('e2e_loc', 'LG', 'unassigned', 'CG', 'Shop'), ('e2e_loc', 'LGN', NULL, 'CG', 'Kiosk')");
  struct Case {
    std::string method, target, login;
    int status;
    std::string body_part;  // expected inside the answer
  };
  const Case cases[] = {
      {"GET", "/location/get-location?portal=e2e_loc&locid=LG", "lara", 200,
       R"({"error":0,"data":{"portal":"e2e_loc","loc_id":"LG","serial_number":"unassigned","account":"CG","loc_name":"Shop",)"},
      // A NULL meter link (written by another component) reads as empty.
      {"GET", "/location/get-location?portal=e2e_loc&locid=LGN", "lara", 200,
       R"({"error":0,"data":{"portal":"e2e_loc","loc_id":"LGN","serial_number":"","account":"CG","loc_name":"Kiosk",)"},
      {"GET", "/location/get-location?portal=e2e_loc&locid=nope", "lara", 400,
       R"({"error":300,"error_message":"failed to fetch location information: failed looking up location: failed to lookup location information: sql: no rows in result set","data":{"portal":"","loc_id":"",)"},
      {"GET", "/location/get-location?portal=e2e_loc", "lara", 400,
       Error(201, "no location id given to fetch details for")},
      {"GET", "/location/get-location?locid=LG", "lara", 400,
       Error(201, "invalid or no portal given")},
      {"GET", "/location/get-location?portal=e2e_loc&locid=LG", "omar", 401,
       Error(101, "user omar not authorized to use this method")},
      {"POST", "/location/get-location", "lara", 405,
       "Method POST is not allowed for this endpoint\n"},
      {"GET", "/location/move-customer", "lara", 405,
       "Method GET is not allowed for this endpoint\n"},
      {"GET", "/location/get-location/", "lara", 404,
       "unknown endpoint requested: \"/location/get-location/\"\n"},
      {"GET", "/location/", "lara", 404, "unknown endpoint requested: \"/location/\"\n"},
      {"POST", "/location/remove-meter", "lara", 400, Error(201, "invalid portall given")},
      {"POST", "/location/add-meter", "lara", 400, Error(201, "invalid portal given")},
      {"GET", "/location/get-location?portal=e2e_loc&locid=LG", "", 401, ""},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    // A case with an empty login sends no Authorization header at all, which is how the 401 for an
    // anonymous caller is reached.
    if (!c.login.empty()) req.headers = {User(c.login)};
    // The portal "nowhere" does not exist, so add-meter and remove-meter stop at their portal
    // check and the body's other values play no part. The POST to get-location is refused for its
    // method.
    if (c.method == "POST") req.body = MeterBody("nowhere", "L", "S", "n");
    auto res = Send(svc_->port(), req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    // Only as many characters as body_part has are compared. The fields after loc_name are thus
    // left unchecked, and an empty body_part accepts any answer.
    EXPECT_EQ(res.body.substr(0, c.body_part.size()), c.body_part) << c.method << " " << c.target;
  }
}

TEST_F(LocationE2E, PrepaymentMoveSendsEnrolThenCredit) {
  // The com value MultiSpeak_MLPP is what makes this move send commands; S1 in the first test has
  // MultiSpeak and sends none. The wallet balance of 12.5 is the number expected in the SETCREDIT
  // line.
  TestDb::Get().MustExec(
      "INSERT INTO customers (portal, account, contract, name) VALUES ('e2e_loc', 'C5', 'K5', "
      "'Bo');"
      "INSERT INTO unitwallet (portal, account, units, balance) VALUES ('e2e_loc', 'C5', 'kWh', "
      "12.5);"
      "INSERT INTO locations (portal, locid, serialnumber, account) VALUES "
      "('e2e_loc', 'L5', 'S5', 'unassigned');"
      "INSERT INTO meters (portal, serialnumber, locid, account, com, id, server, units) VALUES "
      "('e2e_loc', 'S5', 'L5', 'unassigned', 'MultiSpeak_MLPP', 'D5', 'srv5', 'kWh')");
  auto res = PostAs("lara", "/location/move-customer", MoveBody("e2e_loc", "C5", "L5", "movein"));
  ASSERT_EQ(res.status, 200) << res.body;
  // The credit follows the enrolment after the 100 ms delay, well after the answer may have come.
  // The ids are read only once both lines are there, since the credit's mq row may not exist
  // earlier.
  auto lines = WaitLinesFor(*connector_, "S5", 2);
  auto ids = ReqIDs("S5");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].size(), 36u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       Line(ids[0], "C5", "L5", "S5", "D5", "srv5", "ENROLLPPM"),
                       Line(ids[1], "C5", "L5", "S5", "D5", "srv5", "SETCREDIT", "12.5")}));

  res = PostAs("lara", "/location/move-customer", MoveBody("e2e_loc", "", "L5", "moveout"));
  ASSERT_EQ(res.status, 200) << res.body;
  lines = WaitLinesFor(*connector_, "S5", 3);
  ids = ReqIDs("S5");
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_EQ(ids.size(), 3u);
  // After a move-out the command names the account as "unassigned" but still carries L5, because
  // the meter stays at its location.
  EXPECT_EQ(lines[2], Line(ids[2], "unassigned", "L5", "S5", "D5", "srv5", "UNENROLLPPM"));
  // The rows are recorded under the login system, although lara's requests caused them.
  EXPECT_EQ(MqRows("S5"), (std::vector<std::string>{
                              "ENROLLPPM|e2e_loc|C5|S5|D5|srv5|system|INPROGRESS",
                              "SETCREDIT|e2e_loc|C5|S5|D5|srv5|system|INPROGRESS",
                              "UNENROLLPPM|e2e_loc|unassigned|S5|D5|srv5|system|INPROGRESS"}));
}

TEST_F(LocationE2E, CreditOfAMeterMovedDuringItsDelayIsNotSent) {
  TestDb::Get().MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('e2e_locs', 'C6', 'Cy');"
      "INSERT INTO locations (portal, locid, serialnumber, account) VALUES "
      "('e2e_locs', 'L6', 'S6', 'unassigned');"
      "INSERT INTO meters (portal, serialnumber, locid, account, com, id) VALUES "
      "('e2e_locs', 'S6', 'L6', 'unassigned', 'MultiSpeak_MLPP', 'D6')");
  // The credit waits 20 s; the customer leaves at once.
  auto res = PostAs("sven", "/location/move-customer", MoveBody("e2e_locs", "C6", "L6", "movein"));
  ASSERT_EQ(res.status, 200) << res.body;
  res = PostAs("sven", "/location/move-customer", MoveBody("e2e_locs", "", "L6", "moveout"));
  ASSERT_EQ(res.status, 200) << res.body;
  // Waiting for this line is what gives the next checks their meaning. Right after the move-out
  // the credit would be absent simply because its 20 s were not over; the log line shows that the
  // delay has ended and the decision was made.
  ASSERT_TRUE(
      WaitForLogLine(*svc_, {"meter changed during the credit delay, credit not sent", "\"S6\""}))
      << svc_->Stderr();
  auto lines = LinesFor(*connector_, "S6");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"command\":\"ENROLLPPM\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"command\":\"UNENROLLPPM\""), std::string::npos);
  // A credit that is dropped leaves no mq row either, so the list holds just the two commands that
  // went out.
  EXPECT_EQ(MqRows("S6"),
            (std::vector<std::string>{"ENROLLPPM|e2e_locs|C6|S6|D6||system|INPROGRESS",
                                      "UNENROLLPPM|e2e_locs|unassigned|S6|D6||system|INPROGRESS"}));
}

TEST_F(LocationE2E, SwapMovesTariffAndLeavesThreeNotes) {
  // The tariffs differ on purpose so that the result shows its source: T0 at the location, T1 on
  // the old meter, T9 on the new one, and likewise SUB, PrePaid and X for the subtariff. N7 is
  // free, N7b still names a location, and L7e has no meter.
  TestDb::Get().MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('e2e_loc', 'C7', 'Di');"
      "INSERT INTO locations (portal, locid, serialnumber, account, tariff, subtariff, "
      "securityseal) VALUES ('e2e_loc', 'L7', 'O7', 'C7', 'T0', 'SUB', 'OLD'), "
      "('e2e_loc', 'L7e', 'unassigned', 'C7', 'T0', 'SUB', '');"
      "INSERT INTO meters (portal, serialnumber, locid, account, com, id, tariff, subtariff) "
      "VALUES "
      "('e2e_loc', 'O7', 'L7', 'C7', 'MultiSpeak_MLPP', 'DO7', 'T1', 'PrePaid'), "
      "('e2e_loc', 'N7', 'unassigned', 'unassigned', 'MultiSpeak_MLPP', 'DN7', 'T9', 'X'), "
      "('e2e_loc', 'N7b', 'L7x', 'unassigned', 'MultiSpeak', 'DN7b', 'T9', 'X')");
  const std::string fail = "failed to swap meter, error: ";
  struct Step {
    std::string body;
    int status;
    std::string answer;
  };
  const Step refusals[] = {
      {MeterBody("e2e_loc", "L7", "O7", "n"), 400,
       Error(300, fail + "meter O7 is same meter already on location")},
      {MeterBody("e2e_loc", "L7", "N7b", "n"), 400,
       Error(300, fail + "meter N7b still attached to a location or an account")},
      {MeterBody("e2e_loc", "L7e", "N7", "n"), 400,
       Error(300, fail + "location L7e has no meter to swap")},
      {MeterBody("e2e_loc", "L7", "N7", ""), 400, Error(201, "missing life note for meter swap")},
      {MeterBody("e2e_loc", "L7", "", "n"), 400, Error(201, "missing serial number for new meter")},
      {MeterBody("e2e_loc", "", "N7", "n"), 400, Error(201, "missing location ID for meter swap")},
  };
  // None of these may change a row: the real swap below starts from the seeded state and needs N7
  // free and O7 still at L7.
  for (const auto& s : refusals) {
    auto res = PostAs("lara", "/location/swap-meter", s.body);
    EXPECT_EQ(res.status, s.status) << s.body;
    EXPECT_EQ(res.body, s.answer) << s.body;
  }
  auto res = PostAs("lara", "/location/swap-meter",
                    MeterBody("e2e_loc", "L7", "N7", "worn out", "S-77", "fitter"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"error":0})");

  auto meter = [](const std::string& serial) {
    return QueryValue(
        "SELECT CONCAT_WS('|', locid, account, tariff, subtariff) FROM meters WHERE "
        "serialnumber = '" +
        serial + "'");
  };
  EXPECT_EQ(meter("O7"), "unassigned|unassigned|T1|PrePaid");  // keeps its tariff
  // The new meter takes T1 from the old meter but SUB from the location; its own T9 and X are
  // overwritten. The location's T0 becomes T1 as well, as the next check shows.
  EXPECT_EQ(meter("N7"), "L7|C7|T1|SUB");
  EXPECT_EQ(
      QueryValue("SELECT CONCAT_WS('|', serialnumber, account, securityseal, tariff, subtariff) "
                 "FROM locations WHERE locid = 'L7'"),
      "N7|C7|S-77|T1|SUB");
  // The single life note of the request appears in both the remove and the install note, and the
  // seal and fitter make a third. All three name C7 and L7, even the one for the meter that has
  // left.
  EXPECT_EQ(Notes("e2e_loc", "L7"),
            (std::vector<std::string>{"lara|C7|L7|O7|remove|Meter Removed: worn out",
                                      "lara|C7|L7|N7|install|Meter Installed: worn out",
                                      "lara|C7|L7|N7|seal|Seal: S-77 by: fitter"}));
  EXPECT_EQ(QueryValue("SELECT COUNT(DISTINCT created) FROM life WHERE locid = 'L7'"), "1");

  // The old meter is unenrolled, the new one enrolled and credited (no
  // wallet yet: one with 0 is made, and the line has no units).
  auto old_lines = WaitLinesFor(*connector_, "O7", 1);
  auto new_lines = WaitLinesFor(*connector_, "N7", 2);
  auto old_ids = ReqIDs("O7");
  auto new_ids = ReqIDs("N7");
  ASSERT_EQ(old_ids.size(), 1u);
  ASSERT_EQ(new_ids.size(), 2u);
  // Unlike a move-out, a swap detaches the old meter from its location, so its unenrolment names
  // neither the account nor L7.
  EXPECT_EQ(old_lines, (std::vector<std::string>{Line(old_ids[0], "unassigned", "unassigned", "O7",
                                                      "DO7", "", "UNENROLLPPM")}));
  EXPECT_EQ(new_lines,
            (std::vector<std::string>{Line(new_ids[0], "C7", "L7", "N7", "DN7", "", "ENROLLPPM"),
                                      Line(new_ids[1], "C7", "L7", "N7", "DN7", "", "SETCREDIT")}));
  EXPECT_EQ(
      QueryValue("SELECT COUNT(*) FROM unitwallet WHERE portal = 'e2e_loc' AND account = 'C7' "
                 "AND units = 'kWh' AND balance = 0"),
      "1");
}

TEST_F(LocationE2E, AddAndRemoveWithLinkChecksAndSealNotes) {
  auto& db = TestDb::Get();
  // L8 and M8 are the free pair used for the successful steps. M8x is fully linked to L8x, M8b
  // names a location but has no account, and M9 belongs to the other portal. L8t and M8t are kept
  // for the failing seal note at the end.
  db.MustExec(
      "INSERT INTO locations (portal, locid, serialnumber, account, securityseal) VALUES "
      "('e2e_loc', 'L8', 'unassigned', 'C8', 'KEEP'), ('e2e_loc', 'L8x', 'M8x', 'C9', ''), "
      "('e2e_loc', 'L8t', 'unassigned', 'C8t', '');"
      "INSERT INTO meters (portal, serialnumber, locid, account, com) VALUES "
      "('e2e_loc', 'M8', 'unassigned', 'unassigned', 'MultiSpeak'), "
      "('e2e_loc', 'M8x', 'L8x', 'C9', 'MultiSpeak'), "
      "('e2e_loc', 'M8b', 'L8y', 'unassigned', 'MultiSpeak'), "
      "('e2e_loc', 'M8t', 'unassigned', 'unassigned', 'MultiSpeak'), "
      "('e2e_loc2', 'M9', 'unassigned', 'unassigned', 'MultiSpeak')");
  struct Step {
    std::string path, body;
    int status;
    std::string answer;
  };
  const std::string add_fail = "failed to add meter, error: ";
  const std::string rm_fail = "failed to remove meter, error: ";
  // The refusals come first and must leave L8 and M8 unlinked, or the add after them would be
  // refused too. The first remove fails for the same reason that the last one works: M8 is at L8
  // only after the add.
  const Step steps[] = {
      // The link check refuses either side already linked.
      {"/location/add-meter", MeterBody("e2e_loc", "L8", "M8b", "n"), 400,
       Error(300, add_fail + "location/meter already attached to another entity")},
      {"/location/add-meter", MeterBody("e2e_loc", "L8x", "M8", "n"), 400,
       Error(300, add_fail + "location/meter already attached to another entity")},
      {"/location/remove-meter", MeterBody("e2e_loc", "L8", "M8", "n"), 400,
       Error(300, rm_fail + "location either has no meter or has a different meter attached")},
      {"/location/add-meter", MeterBody("e2e_loc", "unassigned", "M8", "n"), 400,
       Error(300, add_fail + R"(location ID \"unassigned\" names no location)")},
      {"/location/add-meter", MeterBody("e2e_loc", "L8", "M9", "n"), 401,
       Error(101, "user lara not authorized to use this method")},
      {"/location/add-meter", MeterBody("e2e_loc", "L8", "M8", "new", "SL8", "ann"), 200,
       R"({"error":0})"},
      {"/location/remove-meter", MeterBody("e2e_loc", "L8", "M8", "gone", "SR8", ""), 200,
       R"({"error":0})"},
  };
  for (const auto& s : steps) {
    auto res = PostAs("lara", s.path, s.body);
    EXPECT_EQ(res.status, s.status) << s.body;
    EXPECT_EQ(res.body, s.answer) << s.body;
  }
  // The remove also sent a seal, SR8, but leaves no seal note; that seal shows only in the
  // location row checked next, where it replaces SL8.
  EXPECT_EQ(Notes("e2e_loc", "L8"),
            (std::vector<std::string>{"lara|C8|L8|M8|install|Meter Installed: new",
                                      "lara|C8|L8|M8|seal|Seal: SL8 by: ann",
                                      "lara|C8|L8|M8|remove|Meter Removed: gone"}));
  EXPECT_EQ(QueryValue("SELECT CONCAT_WS('|', serialnumber, securityseal) FROM locations WHERE "
                       "locid = 'L8'"),
            "unassigned|SR8");
  EXPECT_EQ(
      QueryValue("SELECT CONCAT_WS('|', locid, account) FROM meters WHERE serialnumber = 'M8'"),
      "unassigned|unassigned");
  EXPECT_EQ(
      QueryValue("SELECT CONCAT_WS('|', locid, account) FROM meters WHERE serialnumber = 'M9'"),
      "unassigned|unassigned");

  // The seal note belongs to the change: when it cannot be written, nothing
  // of the add stays.
  db.MustExec(
      "CREATE TRIGGER life_refuse_seal BEFORE INSERT ON life FOR EACH ROW BEGIN "
      "IF NEW.lifeevent = 'seal' AND NEW.locid = 'L8t' THEN "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no seal notes here'; END IF; END");
  // The trigger lets the install note through and refuses only the seal note for L8t, so the
  // request needs a seal for the failure to happen.
  auto res = PostAs("lara", "/location/add-meter",
                    MeterBody("e2e_loc", "L8t", "M8t", "new", "SL8t", "ann"));
  db.MustExec("DROP TRIGGER life_refuse_seal");
  EXPECT_EQ(res.status, 400);
  // The caller gets the service's own wording; the database's text "no seal notes here" is not
  // passed on.
  EXPECT_EQ(res.body, Error(300, add_fail + "failed to add meter to location L8t and account C8t"));
  EXPECT_EQ(QueryValue("SELECT serialnumber FROM locations WHERE locid = 'L8t'"), "unassigned");
  EXPECT_EQ(
      QueryValue("SELECT CONCAT_WS('|', locid, account) FROM meters WHERE serialnumber = 'M8t'"),
      "unassigned|unassigned");
  // The install note had no objection from the trigger, so its absence shows that the notes are
  // undone together with the links.
  EXPECT_TRUE(Notes("e2e_loc", "L8t").empty());
}

// A commit that fails other than by a deadlock or a lock wait (here: held
// back by a backup lock, then interrupted) may have been stored as far as
// the service can tell: it is answered as an unknown outcome (500, never a
// refusal), sends nothing, and the service goes on serving. (Here nothing
// was stored.)
TEST_F(LocationE2E, FailedCommitIsAnsweredAndSendsNothing) {
  auto& db = TestDb::Get();
  db.MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('e2e_loc', 'CC', 'Ed');"
      "INSERT INTO locations (portal, locid, serialnumber, account) VALUES "
      "('e2e_loc', 'LC', 'SC', 'unassigned');"
      "INSERT INTO meters (portal, serialnumber, locid, account, com, id) VALUES "
      "('e2e_loc', 'SC', 'LC', 'unassigned', 'MultiSpeak_MLPP', 'DC')");
  // Commits of the whole server wait from here until BACKUP STAGE END.
  ASSERT_TRUE(db.Exec("BACKUP STAGE START; BACKUP STAGE BLOCK_COMMIT").has_value());
  // Runs in its own thread because the request cannot return while its commit is held back, and
  // this thread has to interrupt that commit.
  auto move = std::async(std::launch::async, [] {
    return PostAs("lara", "/location/move-customer", MoveBody("e2e_loc", "CC", "LC", "movein"));
  });
  // Every commit in the database waits now, the service's own background
  // passes included, so interrupt each waiting commit until the move has
  // answered: it cannot answer before its commit gives up. The backup lock
  // goes only then (else it could be granted to the commit first).
  bool interrupted = false;
  // Allows at least 30 s (1500 times 20 ms). A wait of zero only asks whether the answer is there,
  // without blocking.
  for (int i = 0; i < 1500; ++i) {
    if (move.wait_for(0ms) == std::future_status::ready) break;
    for (const auto& id :
         QueryLines("SELECT id FROM information_schema.processlist WHERE db = '" + db.name() +
                    "' AND info = 'COMMIT' AND state = 'Waiting for backup lock'")) {
      // Only a connection id may go into the KILL statement, so an empty line or one starting with
      // an angle bracket is passed over.
      if (id.empty() || id[0] == '<') continue;
      // KILL QUERY ends the running statement but keeps the connection, so the service sees a
      // failed commit and not a lost connection. An id may have gone since it was listed, so a
      // failure here is simply not counted.
      if (db.Exec("KILL QUERY " + id).has_value()) interrupted = true;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Ended before interrupted is checked: a return from that check with the stage still open would
  // leave the whole server's commits waiting.
  ASSERT_TRUE(db.Exec("BACKUP STAGE END").has_value());
  ASSERT_TRUE(interrupted) << "the move never reached its commit";
  auto res = move.get();
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find("the outcome of this request is unknown"), std::string::npos) << res.body;
  // Retry-After would invite the client to send the move again, which does not fit an answer that
  // leaves open whether the move was stored.
  EXPECT_FALSE(res.HasHeader("Retry-After"));
  EXPECT_TRUE(WaitForLogLine(*svc_, {"failed to commit database transaction", "interrupted"}));
  EXPECT_EQ(QueryValue("SELECT account FROM locations WHERE locid = 'LC'"), "unassigned");
  EXPECT_EQ(QueryValue("SELECT account FROM meters WHERE serialnumber = 'SC'"), "unassigned");
  EXPECT_TRUE(Notes("e2e_loc", "LC").empty());
  EXPECT_TRUE(MqRows("SC").empty());

  // Still serving: the same move now goes through, and its enrolment is the
  // first line the connector gets for the meter.
  EXPECT_EQ(Get(svc_->port(), "/health-check").status, 200);
  res = PostAs("lara", "/location/move-customer", MoveBody("e2e_loc", "CC", "LC", "movein"));
  ASSERT_EQ(res.status, 200) << res.body;
  auto lines = WaitLinesFor(*connector_, "SC", 1);
  auto ids = ReqIDs("SC");
  ASSERT_FALSE(ids.empty());
  ASSERT_FALSE(lines.empty());
  // Only the first line is compared because a SETCREDIT may follow after the short delay. Its id
  // matches the oldest mq row, so the failed attempt left neither a row nor a line.
  EXPECT_EQ(lines[0], Line(ids[0], "CC", "LC", "SC", "DC", "", "ENROLLPPM"));
}

// Without a connector reading the pipe, the command gives up after the
// bounded wait; the change stands, the command's mq row is closed as failed
// and the route says the command was not sent.
TEST(LocationNoConnector, BoundedWaitIsReported) {
  // A plain TEST with its own portal, user and service: the suite's service writes to a pipe that
  // is being read, and this case needs one without a reader.
  auto& db = TestDb::Get();
  SeedPortal(db, "e2e_locn");
  SeedUser(db, "e2e_locn", "nina", "pw", "nina-token");
  db.MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('e2e_locn', 'CN', 'Fa');"
      "INSERT INTO locations (portal, locid, serialnumber, account) VALUES "
      "('e2e_locn', 'LN', 'SN', 'unassigned');"
      "INSERT INTO meters (portal, serialnumber, locid, account, com, id) VALUES "
      "('e2e_locn', 'SN', 'LN', 'unassigned', 'MultiSpeak_MLPP', 'DN')");
  ConnectorStandin idle;  // its TMPDIR only: the pipe exists, nobody reads it
  // The connector is never started here, so the test has to make the directory and the pipe
  // itself, at the path where the service will look below TMPDIR.
  std::filesystem::create_directories(idle.PipeDir());
  ASSERT_EQ(::mkfifo(idle.PipePath(kMLPP).c_str(), 0644), 0);
  ServiceOptions o;
  o.extra_toml = "[ami_config.e2e_locn]\nmlpp_setcredit_delay = 60\n";  // no credit during the test
  // The 200 ms set here come back in the expected answer as "waited 0.2s", so the two must be
  // changed together.
  o.env = {"TMPDIR=" + idle.TmpDir(), "VANTU_PIPE_WAIT_MS=200"};
  // Declared after idle and so destroyed before it; the directory with the pipe outlives the
  // service that uses it.
  Service svc;
  ASSERT_TRUE(svc.Start(db.params(), o)) << svc.Stderr();

  // PostAs always addresses the suite's service, so the port and the token are given by hand.
  auto res = Post(svc.port(), "/location/move-customer", MoveBody("e2e_locn", "CN", "LN", "movein"),
                  {{"Authorization", "token nina:nina-token"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            Error(300,
                  "the change was saved, but a command to the meter was not sent: ENROLLPPM "
                  "for meter SN: failed to open socket for writing: no connector is reading "
                  "MultiSpeak_MLPP.fifo (waited 0.2s)"));
  // Despite the 500, the move is stored in both tables. Repeating the request would be refused,
  // since the location is now taken by CN.
  EXPECT_EQ(QueryValue("SELECT account FROM locations WHERE locid = 'LN'"), "CN");
  EXPECT_EQ(QueryValue("SELECT account FROM meters WHERE serialnumber = 'SN'"), "CN");
  // The command never left: its row is closed at once, as failed.
  EXPECT_EQ(
      QueryLines("SELECT CONCAT_WS('|', command, status, result, completedatetime IS NOT NULL AND "
                 "completedatetime > '1970-01-01 00:00:01') FROM mq WHERE id = 'SN'"),
      std::vector<std::string>{"ENROLLPPM|DONE|FAIL|1"});
  EXPECT_EQ(Get(svc.port(), "/health-check").status, 200);
}

}  // namespace
