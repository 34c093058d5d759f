/*
 * Runs the expiry and purge of meter requests against the shared test database. Two tests seed mq
 * and meters, call the pass directly with a limit of 60 minutes and 2 days, and read the tables
 * back as text lines to compare. The last test calls the database functions underneath the pass
 * instead. The pass takes no portal, so the exact counts hold only while mq has no other row that
 * it could expire or purge.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/context.h"
#include "database/ami.h"
#include "support/db_fixture.h"
#include "tasks/mq_timeout.h"

namespace tasks {
namespace {

using testsupport::QueryLines;
using testsupport::TestDb;

// Old open rows expire one by one with "TIMEOUT", their meters go back and
// get a note; closed rows and young rows are left alone; the purge keeps
// open rows, young completions and the unset completion times.
TEST(TimeoutRequests, ExpiresOldOpenRowsAndPurgesOldClosedOnes) {
  auto& t = TestDb::Get();
  // With the limit of 60 minutes, the requests of 2 and 3 hours are due and r6, 10 minutes old, is
  // not. TQ1 has two open requests, r0 and r1, to show that rows are handled one by one and not
  // per meter. r5 has an empty portal while its meter TQ5 is in 'tk_mq', so its state can go back
  // although a note needs a portal.
  t.MustExec(
      "INSERT INTO meters (portal, serialnumber, meterstate) VALUES "
      "('tk_mq', 'TQ1', 'CONNECTING'), ('tk_mq', 'TQ2', 'DISCONNECTING'), "
      "('tk_mq', 'TQ3', 'CONNECTED'), ('tk_mq', 'TQ4', 'CONNECTED'), ('tk_mq', 'TQ5', "
      "'CONNECTING'), ('tk_mq', 'TQ6', 'CONNECTING');"
      "INSERT INTO mq (portal, account, id, command, requestdatetime, reqid) VALUES "
      "('tk_mq', 'A1', 'TQ1', 'CONNECT', NOW() - INTERVAL 2 HOUR, 'r1'), "
      "('tk_mq', 'A1', 'TQ1', 'CONNECT', NOW() - INTERVAL 3 HOUR, 'r0'), "
      "('tk_mq', 'A2', 'TQ2', 'DISCONNECT', NOW() - INTERVAL 2 HOUR, 'r2'), "
      "('tk_mq', 'A3', 'TQ3', 'READ', NOW() - INTERVAL 2 HOUR, 'r3'), "
      "('', 'A5', 'TQ5', 'CONNECT', NOW() - INTERVAL 2 HOUR, 'r5'), "
      "('tk_mq', 'A6', 'TQ6', 'CONNECT', NOW() - INTERVAL 10 MINUTE, 'r6');"
      // Closed by a callback before the pass: never touched again.
      "INSERT INTO mq (portal, account, id, command, requestdatetime, reqid, status, result, "
      "completedatetime) VALUES "
      "('tk_mq', 'A4', 'TQ4', 'CONNECT', NOW() - INTERVAL 2 HOUR, 'r4', 'DONE', 'SUCCESS', "
      "NOW() - INTERVAL 1 DAY), "
      "('tk_mq', 'A7', 'TQ7', 'READ', NOW() - INTERVAL 9 DAY, 'r7', 'DONE', 'SUCCESS', "
      "NOW() - INTERVAL 3 DAY), "
      "('tk_mq', 'A8', 'TQ8', 'READ', NOW() - INTERVAL 9 DAY, 'r8', 'DONE', 'SUCCESS', "
      "'1970-01-01 00:00:01')");

  core::Context ctx;
  const TimeoutCounts counts = TimeoutRequestsPass(ctx, t.pool(), 60, 2);
  // r0, r1, r2, r3 and r5 expire; r6 is too young and r4, r7 and r8 are closed already.
  EXPECT_EQ(counts.expired, 5);
  // Against the limit of 2 days, r7 was completed 3 days ago and goes, while r4 was completed 1
  // day ago and stays. The 1970 time of r8 stands for an unset completion and is not taken as very
  // old.
  EXPECT_EQ(counts.purged, 1);  // r7
  // The empty portal is listed too, so that r5 is seen. CONCAT_WS skips a NULL, so
  // "r6|INPROGRESS||0" also shows that the result of an open row is an empty string: a NULL would
  // give "r6|INPROGRESS|0".
  EXPECT_EQ(QueryLines("SELECT CONCAT_WS('|', reqid, status, result, completedatetime IS NOT NULL) "
                       "FROM mq WHERE portal IN ('tk_mq', '') ORDER BY reqid"),
            (std::vector<std::string>{"r0|FAIL|TIMEOUT|1", "r1|FAIL|TIMEOUT|1", "r2|FAIL|TIMEOUT|1",
                                      "r3|FAIL|TIMEOUT|1", "r4|DONE|SUCCESS|1", "r5|FAIL|TIMEOUT|1",
                                      "r6|INPROGRESS||0", "r8|DONE|SUCCESS|1"}));
  // TQ1, TQ2 and TQ5 go back to the state before their command. READ sets no state, so TQ3 stays
  // as it was, and TQ4 and TQ6 stay because their rows did not expire in this pass.
  EXPECT_EQ(QueryLines("SELECT CONCAT(serialnumber, '=', meterstate) FROM meters WHERE portal = "
                       "'tk_mq' ORDER BY serialnumber"),
            (std::vector<std::string>{"TQ1=DISCONNECTED", "TQ2=CONNECTED", "TQ3=CONNECTED",
                                      "TQ4=CONNECTED", "TQ5=DISCONNECTED", "TQ6=CONNECTING"}));
  // TQ1 gets two notes, one for each expired row, even though its state can only go back once.
  // READ gets a note without any change of state. The empty second field is the login, which the
  // pass clears.
  EXPECT_EQ(
      QueryLines("SELECT CONCAT_WS('|', portal, login, account, locid, serialnumber, "
                 "lifeevent, description) FROM life WHERE portal = 'tk_mq' ORDER BY "
                 "serialnumber, uniq"),
      (std::vector<std::string>{"tk_mq||A1||TQ1|mqtimeout|AMI request for CONNECT has timed out",
                                "tk_mq||A1||TQ1|mqtimeout|AMI request for CONNECT has timed out",
                                "tk_mq||A2||TQ2|mqtimeout|AMI request for DISCONNECT has timed out",
                                "tk_mq||A3||TQ3|mqtimeout|AMI request for READ has timed out"}));
}

// An expiry that the database refuses still puts the meter's state back and
// records the note; the row stays open for the next pass.
TEST(TimeoutRequests, FailedExpiryStillResetsTheStateAndNotes) {
  auto& t = TestDb::Get();
  // The trigger refuses each update of the row f1 and lets the other rows of mq through, so only
  // this expiry fails.
  t.MustExec(
      "CREATE TRIGGER mq_refuse_expiry BEFORE UPDATE ON mq FOR EACH ROW "
      "IF OLD.reqid = 'f1' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF;"
      "INSERT INTO meters (portal, serialnumber, meterstate) VALUES "
      "('tk_mq3', 'TF1', 'DISCONNECTING');"
      "INSERT INTO mq (portal, account, id, command, requestdatetime, reqid) VALUES "
      "('tk_mq3', 'A9', 'TF1', 'DISCONNECT', NOW() - INTERVAL 2 HOUR, 'f1')");
  core::Context ctx;
  // A refused expiry is an error and not a count of 0 rows: it is left out of the expired count,
  // but the pass goes on to the state and the note.
  EXPECT_EQ(TimeoutRequestsPass(ctx, t.pool(), 60, 2).expired, 0);
  EXPECT_EQ(QueryLines("SELECT status FROM mq WHERE reqid = 'f1'"),
            std::vector<std::string>{"INPROGRESS"});
  // DISCONNECTING goes back to CONNECTED although the request itself is still open.
  EXPECT_EQ(QueryLines("SELECT meterstate FROM meters WHERE serialnumber = 'TF1'"),
            std::vector<std::string>{"CONNECTED"});
  EXPECT_EQ(
      QueryLines("SELECT CONCAT_WS('|', portal, account, lifeevent, description) FROM life "
                 "WHERE serialnumber = 'TF1'"),
      std::vector<std::string>{"tk_mq3|A9|mqtimeout|AMI request for DISCONNECT has timed out"});
}

// A row that a callback closed between the listing and the expiry keeps
// the callback's outcome.
TEST(TimeoutRequests, ExpiryOfOneRowSkipsARowClosedMeanwhile) {
  auto& t = TestDb::Get();
  // The pass lists and expires within one call, so the test plays the steps by hand: it reads the
  // key as the listing would, closes the row as a callback would, and only then tries the expiry.
  t.MustExec(
      "INSERT INTO mq (portal, id, command, requestdatetime, reqid) VALUES "
      "('tk_mq2', 'TR1', 'CONNECT', NOW() - INTERVAL 2 HOUR, 'q1')");
  auto uniq = QueryLines("SELECT uniq FROM mq WHERE reqid = 'q1'");
  ASSERT_EQ(uniq.size(), 1u);
  auto closed = database::CloseOpenMQ(t.pool(), "q1", "TR1", "SUCCESS");
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, 1);
  auto expired = database::ExpireMQRow(t.pool(), std::stoll(uniq[0]));
  // A row closed in between is a success with 0 rows changed, not an error. The pass relies on
  // this difference to skip the state and the note.
  ASSERT_TRUE(expired);
  EXPECT_EQ(*expired, 0);
  EXPECT_EQ(QueryLines("SELECT CONCAT(status, '/', result) FROM mq WHERE reqid = 'q1'"),
            std::vector<std::string>{"DONE/SUCCESS"});
}

}  // namespace
}  // namespace tasks
