// "/meters/ami-control/": the meter commands over HTTP against the running
// service, the database and the stand-in connector.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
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

constexpr const char* kMS = "MultiSpeak";
constexpr const char* kPortal = "e2e_ami";

// The match follows the column's own comparison, without BINARY, so it does not tell two spellings
// of a serial number apart. The letter case test has its own query for that.
std::string State(const std::string& serial) {
  return QueryValue("SELECT meterstate FROM meters WHERE serialnumber = '" + serial + "'");
}

// CONCAT_WS drops a NULL argument together with its separator, so the bars also tell an empty
// string from NULL: "AN1|||system" means deviceid and server are both present and empty. Rows come
// in the order of uniq, one string per row.
std::vector<std::string> MqRows(const std::string& serial) {
  return QueryLines(
      "SELECT CONCAT_WS('|', command, portal, account, id, deviceid, server, login, status, "
      "result) FROM mq WHERE id = '" +
      serial + "' ORDER BY uniq");
}

// These are the audit notes of a meter, in the order of uniq. As in MqRows, an empty field keeps
// its bars: "e2e_ami||unassigned" is a note with an empty login.
std::vector<std::string> Notes(const std::string& serial) {
  return QueryLines(
      "SELECT CONCAT_WS('|', portal, login, account, locid, lifeevent, description) FROM life "
      "WHERE serialnumber = '" +
      serial + "' ORDER BY uniq");
}

// The pipe lines of a com type that address a meter.
// The lines the connector has read for one meter. The command is written
// before the answer, but the stand-in reads on its own thread: wait (bounded)
// until the expected number of lines for the meter has arrived.
std::vector<std::string> LinesFor(const ConnectorStandin& c, const std::string& com,
                                  const std::string& serial, size_t want) {
  std::vector<std::string> out;
  // 500 rounds of 20 ms bound the wait to about 10 seconds. When it runs out the lines found so
  // far are returned, so a missing line shows up as a wrong size in the caller and not as a hang.
  for (int i = 0; i < 500; ++i) {
    // Each round filters the connector's list afresh; without the clear, a line seen in two rounds
    // would count twice.
    out.clear();
    for (auto& l : c.Lines(com)) {
      // The closing quote is part of the search text, so a serial number does not match a longer
      // one that begins with it. A line that names several meters is found for each of them.
      if (l.find("\"serial_number\":\"" + serial + "\"") != std::string::npos) out.push_back(l);
    }
    if (out.size() >= want) break;
    std::this_thread::sleep_for(20ms);
  }
  return out;
}

// The body is pasted together without escaping. The extra text goes in after the serial number
// array and must bring its own leading comma: Body({"AU1"}, R"(,"units":3)") gives
// {"portal":"e2e_ami","serial_numbers":["AU1"],"units":3}. No serial numbers give an empty array,
// which the refusal test relies on.
std::string Body(const std::vector<std::string>& serials, const std::string& extra = "",
                 const std::string& portal = kPortal) {
  std::string b = R"({"portal":")" + portal + R"(","serial_numbers":[)";
  for (size_t i = 0; i < serials.size(); ++i) b += (i ? ",\"" : "\"") + serials[i] + "\"";
  return b + "]" + extra + "}";
}

// The argument is raw JSON. Answers are compared as whole strings, so key order, spacing and
// left-out keys all count.
std::string Data(const std::string& data) { return R"({"error":0,"data":)" + data + "}"; }

// The message is not escaped here; a caller whose text holds quotes must pass them already
// escaped.
std::string Error(int code, const std::string& message) {
  return R"({"error":)" + std::to_string(code) + R"(,"error_message":")" + message + "\"}";
}

class AmiControlE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, kPortal);
    SeedPortal(db, "e2e_ami2");
    SeedUser(db, kPortal, "ann", "pw", "ann-token");
    SeedUser(db, "e2e_ami2", "bob", "pw", "bob-token");
    connector_ = new ConnectorStandin();
    ASSERT_TRUE(connector_->Start({kMS})) << connector_->error();
    ServiceOptions o;
    // Only e2e_ami gets a timed disconnect mode. e2e_ami2 has none, and the disconnect test needs
    // that difference.
    o.extra_toml = "[ami_config.e2e_ami]\ndisco_mode = \"DISCORANGE\"\n";
    // A command waits 300 ms for a connector to open its pipe.
    o.env = {"TMPDIR=" + connector_->TmpDir(), "VANTU_PIPE_WAIT_MS=300"};
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params(), o)) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
    delete connector_;
    connector_ = nullptr;
  }
  // The header becomes "token ann:ann-token" for ann. This works only for users seeded with their
  // login plus "-token" as the token, as in SetUpTestSuite.
  static HttpResult PostAs(const std::string& login, const std::string& path,
                           const std::string& body) {
    return Post(svc_->port(), path, body,
                {{"Authorization", "token " + login + ":" + login + "-token"}});
  }
  // Commands go out as ann, who is seeded for e2e_ami only; a test that acts on e2e_ami2 calls
  // PostAs with bob.
  static HttpResult Command(const std::string& cmd, const std::string& body) {
    return PostAs("ann", "/meters/ami-control/" + cmd, body);
  }

  static Service* svc_;
  static ConnectorStandin* connector_;
};
Service* AmiControlE2E::svc_ = nullptr;
ConnectorStandin* AmiControlE2E::connector_ = nullptr;

TEST_F(AmiControlE2E, ConnectTwoMetersWritesOneLineRowsNotesAndStates) {
  // The two meters differ on purpose: AM2 has another com type and an empty server, to show which
  // pipe a mixed request takes and how an empty server is written.
  TestDb::Get().MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('e2e_ami', 'AC1', 'Ann'), "
      "('e2e_ami', 'AC2', 'Ben');"
      "INSERT INTO meters (portal, serialnumber, locid, account, com, id, server) VALUES "
      "('e2e_ami', 'AM1', 'AL1', 'AC1', 'MultiSpeak', 'D1', 'srv1'), "
      "('e2e_ami', 'AM2', 'AL2', 'AC2', 'MultiSpeak_MLPP', 'D2', '')");
  auto r = Command("connect", Body({"AM1", "AM2"}, R"(,"life_note":"by phone")"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, Data(R"({"states_updated":2})"));

  // One line for both meters, into the pipe of the first meter's type.
  auto lines = LinesFor(*connector_, kMS, "AM1", 1);
  ASSERT_EQ(lines.size(), 1u);
  const std::string req_id = QueryValue("SELECT reqid FROM mq WHERE id = 'AM1'");
  // 36 characters is the length of a UUID as text: 32 hex digits and 4 hyphens. The callback later
  // sends this value back as "uuid".
  EXPECT_EQ(req_id.size(), 36u);
  // The account and locid arrays follow the order of the meters. AM2's empty server leaves its key
  // out altogether, where AM1 carries "server":"srv1".
  EXPECT_EQ(lines[0], R"({"req_id":")" + req_id +
                          R"(","account":["AC1","AC2"],"locid":["AL1","AL2"],"meter":[)"
                          R"({"serial_number":"AM1","id":"D1","server":"srv1"},)"
                          R"({"serial_number":"AM2","id":"D2"}],"command":"CONNECT"})");
  // One request makes one row per meter, all under the same reqid; that is how a single answer can
  // be matched with several meters.
  EXPECT_EQ(QueryValue("SELECT reqid FROM mq WHERE id = 'AM2'"), req_id);
  // The row's login is "system", although ann sent the command; her name appears in the note
  // instead. The result stays empty as long as the status is INPROGRESS.
  EXPECT_EQ(MqRows("AM1"),
            std::vector<std::string>{"CONNECT|e2e_ami|AC1|AM1|D1|srv1|system|INPROGRESS|"});
  EXPECT_EQ(MqRows("AM2"),
            std::vector<std::string>{"CONNECT|e2e_ami|AC2|AM2|D2||system|INPROGRESS|"});
  EXPECT_EQ(Notes("AM1"),
            std::vector<std::string>{
                "e2e_ami|ann|AC1|AL1|connect|Connecting meter AM1 Additional: by phone"});
  // The customers' group6 already says CONNECTED while the meters below are still CONNECTING: it
  // is set by the command itself, with no answer from the connector posted in this test.
  EXPECT_EQ(
      QueryLines("SELECT CONCAT(account, '=', group6) FROM customers WHERE portal = 'e2e_ami' "
                 "AND account IN ('AC1', 'AC2') ORDER BY account"),
      (std::vector<std::string>{"AC1=CONNECTED", "AC2=CONNECTED"}));
  EXPECT_EQ(State("AM1"), "CONNECTING");
  EXPECT_EQ(State("AM2"), "CONNECTING");
}

TEST_F(AmiControlE2E, MeterWithoutComTypeFailsItsRowsAndCountsTheError) {
  TestDb::Get().MustExec(
      "INSERT INTO meters (portal, serialnumber, locid, account, com) VALUES "
      "('e2e_ami', 'AN1', 'AL3', 'unassigned', 'none')");
  auto r = Command("connect", Body({"AN1", "NO-SUCH-METER"}));
  ASSERT_EQ(r.status, 200) << r.body;
  // Only AN1 is counted as an error. The unknown serial number is passed over without a word, and
  // a count of zero is left out, so there is no states_updated key.
  EXPECT_EQ(r.body, Data(R"({"error_count":1,"errors":[{"serial_number":"AN1","error":)"
                         R"("can not send commands to meters without AMI/AMR com type"}]})"));
  // The failed command still gets its row, closed at once as DONE with FAIL, so nothing stays
  // INPROGRESS waiting for an answer.
  EXPECT_EQ(MqRows("AN1"),
            std::vector<std::string>{"CONNECT|e2e_ami|unassigned|AN1|||system|DONE|FAIL"});
  // The connect note is kept and the error note follows it.
  EXPECT_EQ(Notes("AN1"), (std::vector<std::string>{
                              "e2e_ami|ann|unassigned|AL3|connect|Connecting meter AN1",
                              "e2e_ami|ann|unassigned|AL3|error|Command CONNECT failed to run"}));
  EXPECT_EQ(State("AN1"), "CONNECT");  // never sent, so never "CONNECTING"
}

TEST_F(AmiControlE2E, DisconnectHoldsOrSendsByProfile) {
  TestDb::Get().MustExec(
      "INSERT INTO meters (portal, serialnumber, account, com, discoprofile, meterstate) VALUES "
      "('e2e_ami', 'AD1', 'unassigned', 'MultiSpeak', 'PendingAny', 'CONNECTED'), "
      "('e2e_ami', 'AD2', 'unassigned', 'MultiSpeak', 'Default', 'CONNECTED'), "
      "('e2e_ami', 'AD3', 'unassigned', 'MultiSpeak', '', 'CONNECTED'), "
      "('e2e_ami2', 'AD4', 'unassigned', 'MultiSpeak', 'Default', 'CONNECTED')");
  // AD1 always waits, AD2 follows its portal's timed mode, AD3 and AD4 (a
  // portal without a timed mode) go out at once.
  auto r = PostAs("bob", "/meters/ami-control/disconnect", Body({"AD4"}, "", "e2e_ami2"));
  ASSERT_EQ(r.status, 200) << r.body;
  r = Command("disconnect", Body({"AD1", "AD2", "AD3"}));
  ASSERT_EQ(r.status, 200) << r.body;
  // The count takes in the held meters too: AD1 and AD2 moved to PENDINGDISCO and AD3 to
  // DISCONNECTING make 3.
  EXPECT_EQ(r.body, Data(R"({"states_updated":3})"));
  // The rows figure also serves as the expected number of notes: a held disconnect writes neither
  // a row nor a note.
  struct Want {
    std::string serial, state;
    size_t rows, lines;
  };
  for (const Want& w : {Want{"AD1", "PENDINGDISCO", 0, 0}, Want{"AD2", "PENDINGDISCO", 0, 0},
                        Want{"AD3", "DISCONNECTING", 1, 1}, Want{"AD4", "DISCONNECTING", 1, 1}}) {
    SCOPED_TRACE(w.serial);
    EXPECT_EQ(State(w.serial), w.state);
    EXPECT_EQ(MqRows(w.serial).size(), w.rows);
    EXPECT_EQ(Notes(w.serial).size(), w.rows);
    EXPECT_EQ(LinesFor(*connector_, kMS, w.serial, w.lines).size(), w.lines);
  }
  EXPECT_EQ(Notes("AD3"),
            std::vector<std::string>{
                "e2e_ami|ann|unassigned|unassigned|disconnect|Disconnecting meter AD3"});
}

TEST_F(AmiControlE2E, UnitsSkipUnknownMetersAndCarryTheUnits) {
  TestDb::Get().MustExec(
      "INSERT INTO meters (portal, serialnumber, locid, account, com, id) VALUES "
      "('e2e_ami', 'AU1', 'AL5', 'unassigned', 'MultiSpeak', 'D5')");
  auto r = Command("units/add", Body({"AU1", "AU-UNKNOWN"}, R"(,"units":12.5)"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The unknown meter neither fails the request nor shows up as an error; only AU1 is counted.
  EXPECT_EQ(r.body, Data(R"({"unit_adjustments":1})"));
  auto lines = LinesFor(*connector_, kMS, "AU1", 1);
  ASSERT_EQ(lines.size(), 1u);
  // The path units/add becomes the command ADDCREDIT, and the units follow as a plain JSON number
  // at the end of the line.
  EXPECT_EQ(lines[0],
            R"({"req_id":")" + QueryValue("SELECT reqid FROM mq WHERE id = 'AU1'") +
                R"(","account":["unassigned"],"locid":["AL5"],"meter":[)"
                R"({"serial_number":"AU1","id":"D5"}],"command":"ADDCREDIT","units":12.5})");
  // The same 12.5 appears in the note with six decimals, and here the login is empty, unlike in
  // the connect and disconnect notes.
  EXPECT_EQ(Notes("AU1"), std::vector<std::string>{
                              "e2e_ami||unassigned|AL5|unit-adjustment|add-units 12.500000 units "
                              "sent to meter AU1"});
  r = Command("units/set", Body({"AU1"}, R"(,"units":3)"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The ADDCREDIT line is still in the connector's list, so the wait is for two lines and the new
  // one is at index 1.
  lines = LinesFor(*connector_, kMS, "AU1", 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("command":"SETCREDIT","units":3})"), std::string::npos) << lines[1];
}

TEST_F(AmiControlE2E, RefusalsTouchNothing) {
  TestDb::Get().MustExec(
      "INSERT INTO meters (portal, serialnumber, account, com, meterstate) VALUES "
      "('e2e_ami', 'AR1', 'unassigned', 'MultiSpeak', 'CONNECTED'), "
      "('e2e_ami2', 'AR2', 'unassigned', 'MultiSpeak', 'CONNECTED')");
  // In a raw string the backslashes are kept, so this is the message as it stands escaped inside
  // the JSON answer. The meter is listed twice because the cases send it twice: duplicates are not
  // folded.
  const std::string invalid = R"(Invalid AMI/AMR command \"%s\" for meter(s) [AR1 AR1])";
  auto invalid_for = [&](const std::string& cmd) {
    // Works on a copy, since replace changes the string in place and the pattern is needed again
    // for the next case.
    std::string m = invalid;
    return Error(300, m.replace(m.find("%s"), 2, cmd));
  };
  const std::string not_authorized = Error(101, "user ann not authorized to use this method");
  struct Case {
    std::string path, body;
    int status;
    std::string answer;
  };
  // The cases also fix the order of the checks: READ with an unknown portal gets 201 for the
  // portal, not 300 for the command. Command names are case-sensitive, as "read" is accepted
  // elsewhere. In the last case one meter of a foreign portal refuses the whole request, AR1
  // included.
  const Case cases[] = {
      {"connect", "{", 400, Error(200, "failed to read JSON from request body")},
      {"connect", R"({"portal":"e2e_ami","serial_numbers":"AR1"})", 400,
       Error(200, "failed to read JSON from request body")},
      {"connect", Body({"AR1"}, "", "no_such_portal"), 400, Error(201, "invalid portal given")},
      {"READ", Body({"AR1"}, "", "no_such_portal"), 400, Error(201, "invalid portal given")},
      {"connect", Body({}), 400, Error(200, "no meter serialnumber given to act on")},
      {"", Body({"AR1", "AR1"}), 400, invalid_for("")},
      {"READ", Body({"AR1", "AR1"}), 400, invalid_for("READ")},
      {"units", Body({"AR1", "AR1"}), 400, invalid_for("units/")},
      {"units/credit", Body({"AR1", "AR1"}), 400, invalid_for("units/credit")},
      {"connect", Body({"AR1"}, "", "e2e_ami2"), 401, not_authorized},
      {"disconnect", Body({"AR1", "AR2"}), 401, not_authorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = Command(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  auto r =
      Get(svc_->port(), "/meters/ami-control/connect", {{"Authorization", "token ann:ann-token"}});
  // This answer is plain text ending in a newline, not the JSON error object of the other
  // refusals.
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method GET is not allowed\n");
  // No Authorization header is sent here.
  r = Post(svc_->port(), "/meters/ami-control/connect", Body({"AR1"}));
  EXPECT_EQ(r.status, 401);
  // Checked once after all the refusals, so a trace left by any one of them fails here.
  for (const char* serial : {"AR1", "AR2"}) {
    EXPECT_EQ(State(serial), "CONNECTED");
    EXPECT_TRUE(MqRows(serial).empty());
    EXPECT_TRUE(Notes(serial).empty());
  }
  // A further path element and a query string are ignored.
  r = Command("get-state/extra?x=1", Body({"AR1"}, R"(,"life_note":"ignored")"));
  EXPECT_EQ(r.body, Data(R"({"states_updated":1})"));
  // The life_note given above leaves no "Additional:" part in this note, unlike in the connect
  // test.
  EXPECT_EQ(Notes("AR1"), std::vector<std::string>{
                              "e2e_ami|ann|unassigned|unassigned|getstate|Getting current meter "
                              "state for meter AR1"});
}

// A serial number in another letter case than the stored one names no meter
// of the command: no state word without its request row. The connector's
// answer is matched with the request's rows as the registry compares serial
// numbers (without regard to letter case), and applied to the registry's
// own meter under its own spelling.
TEST_F(AmiControlE2E, SerialNumbersInAnotherLetterCase) {
  TestDb::Get().MustExec(
      "INSERT INTO meters (portal, serialnumber, account, com, meterstate) VALUES "
      "('e2e_ami', 'AK1', 'unassigned', 'MultiSpeak', 'DISCONNECTED'), "
      "('e2e_ami', 'AK4', 'unassigned', 'MultiSpeak', 'CONNECTED'), "
      "('e2e_ami', 'AK5', 'unassigned', 'MultiSpeak', 'DISCONNECTED')");
  // The rows of a meter as it is spelt, byte for byte.
  auto exact = [](const std::string& what, const std::string& serial) {
    // Any word other than "state" selects the mq query.
    if (what == "state") {
      return QueryLines("SELECT meterstate FROM meters WHERE BINARY serialnumber = '" + serial +
                        "'");
    }
    return QueryLines("SELECT CONCAT_WS('|', command, status, result) FROM mq WHERE BINARY id = '" +
                      serial + "' ORDER BY uniq");
  };
  struct Case {
    std::string cmd, given, stored, state;
  };
  // Each meter starts in the state opposite to what connect or disconnect would bring, so a
  // command that wrongly reached it would show in its state.
  const Case cases[] = {
      {"connect", "ak1", "AK1", "DISCONNECTED"}, {"disconnect", "ak4", "AK4", "CONNECTED"},
      {"disconnect", "Ak4", "AK4", "CONNECTED"}, {"read", "ak4", "AK4", "CONNECTED"},
      {"get-state", "ak4", "AK4", "CONNECTED"},  {"units/add", "ak4", "AK4", "CONNECTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.given);
    auto r = Command(c.cmd, Body({c.given}));
    ASSERT_EQ(r.status, 200) << r.body;
    // With no meter matched the answer is still 200, with every count left out.
    EXPECT_EQ(r.body, Data("{}"));
    EXPECT_EQ(exact("state", c.stored), std::vector<std::string>{c.state});
    EXPECT_EQ(exact("mq", c.stored), std::vector<std::string>{});
    EXPECT_EQ(Notes(c.stored), std::vector<std::string>{});
  }

  // A connect of AK5 as stored; the connector's answer names it "ak5": the
  // request is closed and the meter connected, noted as stored. The same
  // answer again (in either spelling) finds no open row.
  auto r = Command("connect", Body({"AK5"}));
  ASSERT_EQ(r.body, Data(R"({"states_updated":1})"));
  ASSERT_EQ(LinesFor(*connector_, kMS, "AK5", 1).size(), 1u);
  // Read from the row itself, because the callback must carry this id to find the request.
  const std::string req_id = QueryValue("SELECT reqid FROM mq WHERE BINARY id = 'AK5'");
  auto callback = [&](const std::string& serial) {
    return Post(svc_->port(), "/meters/ami-control/callback?source=ami",
                R"({"uuid":")" + req_id +
                    R"(","command":"CONNECT","result":"success",)"
                    R"("data":[{"serial_number":")" +
                    serial + R"("}]})");
  };
  // The filter on "connected" leaves out the command's own note, whose event is "connect", so the
  // size counts only the answers that were applied.
  const auto note = [] {
    return QueryLines(
        "SELECT CONCAT_WS('|', BINARY serialnumber, lifeevent, description) FROM life WHERE "
        "serialnumber = 'AK5' AND lifeevent = 'connected'");
  };
  auto first = callback("ak5");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(exact("state", "AK5"), std::vector<std::string>{"CONNECTED"});
  EXPECT_EQ(exact("mq", "AK5"), std::vector<std::string>{"CONNECT|DONE|SUCCESS"});
  EXPECT_EQ(note(), std::vector<std::string>{"AK5|connected|Connected meter AK5"});
  // A repeated answer is accepted with 200 but must not add a second note.
  for (const char* again : {"ak5", "AK5"}) {
    auto r2 = callback(again);
    EXPECT_EQ(r2.status, 200) << again;
    EXPECT_EQ(note().size(), 1u) << again;
  }
  EXPECT_EQ(exact("mq", "AK5"), std::vector<std::string>{"CONNECT|DONE|SUCCESS"});
}

TEST_F(AmiControlE2E, NoConnectorReadingFailsWithinTheWait) {
  TestDb::Get().MustExec(
      "INSERT INTO meters (portal, serialnumber, account, com) VALUES "
      "('e2e_ami', 'AO1', 'unassigned', 'Orphan')");
  auto r = Command("read", Body({"AO1"}));
  ASSERT_EQ(r.status, 200) << r.body;
  // The read is counted although it failed, so reads and error_count are both 1. The 0.3s is the
  // 300 ms set for the service. The raw string needs the x delimiter because the message holds a
  // bracket followed by a quote, which would end it early.
  EXPECT_EQ(
      r.body,
      Data(R"({"reads":1,"error_count":1,"errors":[{"serial_number":"AO1","error":)"
           R"x("failed to write request: no connector is reading Orphan.fifo (waited 0.3s)"}]})x"));
  EXPECT_EQ(MqRows("AO1"),
            std::vector<std::string>{"READ|e2e_ami|unassigned|AO1|||system|DONE|FAIL"});
  // The time of the read request is stored even when the request could not be written.
  EXPECT_NE(QueryValue("SELECT lastreadreq FROM meters WHERE serialnumber = 'AO1'"), "NULL");
}

// A command whose meter the database cannot read, or whose records it cannot
// take (its mq row, its audit note), is answered as the database's failure
// (a meter is never left out of the counts for it): 503 with Retry-After, no line
// written into the pipe, no state, row or note left. Sent again once the
// database answers, it goes out as usual; its line is the first the
// connector gets for the meter.
TEST_F(AmiControlE2E, ACommandTheDatabaseCannotRecordSendsNothing) {
  // AX2 is the only one with a customer, so that the refused disconnect has a group6 it could have
  // changed.
  TestDb::Get().MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('e2e_ami', 'AX2', 'x');"
      "INSERT INTO meters (portal, serialnumber, locid, account, com, meterstate, discoprofile) "
      "VALUES ('e2e_ami', 'AX1', 'AXL', 'unassigned', 'MultiSpeak', 'DISCONNECTED', ''), "
      "('e2e_ami', 'AX2', 'AXL', 'AX2', 'MultiSpeak', 'CONNECTED', ''), "
      "('e2e_ami', 'AX3', 'AXL', 'unassigned', 'MultiSpeak', 'CONNECTED', ''), "
      "('e2e_ami', 'AX4', 'AXL', 'unassigned', 'MultiSpeak', 'CONNECTED', ''), "
      "('e2e_ami', 'AX5', 'AXL', 'unassigned', 'MultiSpeak', 'DISCONNECTED', '')");
  struct Case {
    std::string cmd, serial;
    std::string gone;    // a table, or a table's column, taken away during the command
    std::string state;   // the meter's, before and after
    std::string served;  // the answer once it is back
  };
  const Case cases[] = {
      {"connect", "AX5", "meters.discoprofile", "DISCONNECTED", R"({"states_updated":1})"},
      {"connect", "AX1", "mq", "DISCONNECTED", R"({"states_updated":1})"},
      {"disconnect", "AX2", "life", "CONNECTED", R"({"states_updated":1})"},
      {"units/add", "AX3", "mq", "CONNECTED", R"({"unit_adjustments":1})"},
      {"read", "AX4", "life", "CONNECTED", R"({"reads":1})"},
  };
  auto& db = TestDb::Get();
  // IFNULL turns an unset group6 into "-", so the values before and after compare as ordinary
  // text.
  const std::string group6 =
      "SELECT IFNULL(group6, '-') FROM customers WHERE portal = 'e2e_ami' AND account = 'AX2'";
  // A name without a dot is a table: "mq" becomes "mq_away". With a dot it is a column:
  // "meters.discoprofile" gives ALTER TABLE meters RENAME COLUMN discoprofile TO
  // discoprofile_away. The suffix is added at the end of the name, so the position of the dot is
  // the same in all three arguments.
  const auto rename = [&db](const std::string& gone, const std::string& from,
                            const std::string& to) {
    const size_t dot = gone.find('.');
    if (dot == std::string::npos) return db.MustExec("RENAME TABLE " + from + " TO " + to);
    return db.MustExec("ALTER TABLE " + gone.substr(0, dot) + " RENAME COLUMN " +
                       from.substr(dot + 1) + " TO " + to.substr(dot + 1));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.gone);
    const std::string group6_before = QueryValue(group6);
    ASSERT_TRUE(rename(c.gone, c.gone, c.gone + "_away"));
    auto r = Command(c.cmd, Body({c.serial}, R"(,"units":2)"));
    // Put back before anything is checked: the queries below read these same tables, and an
    // assertion that ended the test earlier would leave the table missing for the tests after it.
    ASSERT_TRUE(rename(c.gone, c.gone + "_away", c.gone));
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.Header("Retry-After"), "5");
    EXPECT_EQ(r.body, R"({"error":300,"error_message":"database unavailable, try again later"})");
    EXPECT_EQ(State(c.serial), c.state);
    EXPECT_TRUE(MqRows(c.serial).empty());
    EXPECT_TRUE(Notes(c.serial).empty());
    EXPECT_EQ(QueryValue(group6), group6_before);

    // The units are sent with each command, but only units/add has a use for them; the other
    // answers are the same as without.
    r = Command(c.cmd, Body({c.serial}, R"(,"units":2)"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, Data(c.served));
    auto lines = LinesFor(*connector_, kMS, c.serial, 1);
    ASSERT_FALSE(lines.empty());
    // The first line must carry the reqid of the row just written. A line that had slipped out
    // during the failed attempt would come first and carry another id.
    EXPECT_NE(lines[0].find(QueryValue("SELECT reqid FROM mq WHERE id = '" + c.serial + "'")),
              std::string::npos)
        << lines[0];
  }
}

}  // namespace
