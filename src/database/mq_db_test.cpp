/*
 * Runs the functions of the meter request queue against the test database and reads the rows back
 * with plain SQL to see what they left. Rows are built by M and Req, inserted through AddToMQ or
 * AddToMQTx, and looked up by request id and serial number, so the tests can share one table.
 * Where age matters, a row is inserted first and its times are then rewritten by an UPDATE, so no
 * test waits for time to pass.
 */
#include "database/mq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "core/uuid.h"
#include "database/meters.h"
#include "support/db_fixture.h"

namespace database {
namespace {

using namespace std::chrono_literals;
using testsupport::TestDb;

// Account and device id are derived from the serial number ("MQ1-A1" gives "ACC-MQ1-A1" and
// "DEV-MQ1-A1"), so a value stored in the wrong column shows up in a comparison.
Meter M(const std::string& serial, const std::string& portal = "p_mq") {
  Meter m;
  m.Portal = portal;
  m.Account = "ACC-" + serial;
  m.SerialNumber = serial;
  m.ID = "DEV-" + serial;
  m.Server = "srv-1";
  return m;
}

// Each call draws a new id: two calls with the same command word are two separate requests.
MQRequest Req(std::string_view cmd) { return MQRequest{core::NewUUID(), std::string(cmd)}; }

struct RowState {
  std::string status, result, login;
  bool complete_set = false;
};

// A row that is not found fails the expectation and yields an empty RowState, so the caller's
// comparisons still run. Result and login may be NULL and then read as empty.
RowState State(const std::string& req_id, const std::string& serial) {
  auto row = TestDb::Get().pool().QueryRow(
      "SELECT status, result, login, completedatetime IS NOT NULL FROM mq WHERE reqid = ? AND id = "
      "?",
      {req_id, serial});
  EXPECT_TRUE(row) << row.error().message();
  RowState s;
  int64_t set = 0;
  if (row) {
    EXPECT_TRUE(row->Scan(s.status, db::OrZero(s.result), db::OrZero(s.login), set));
  }
  s.complete_set = set != 0;
  return s;
}

// True when the lookup succeeded and found an open row; a database error also fails the test
// instead of passing for "not open".
bool Open(const std::string& serial, const std::string& req_id) {
  auto r = OpenMqSerial(TestDb::Get().pool(), serial, req_id);
  EXPECT_TRUE(r) << r.error().message();
  return r && *r;
}

TEST(MQ, NewRowsAreOpenAndCloseByPattern) {
  auto& pool = TestDb::Get().pool();
  auto req = Req("CONNECT");
  for (const char* s : {"MQ1-A1", "MQ1-A2", "MQ1-B1"}) ASSERT_TRUE(AddToMQ(pool, req, M(s)));

  auto row = pool.QueryRow(
      "SELECT portal, account, id, command, deviceid, server, login, reqid, status, result, "
      "statustypeid, "
      "completedatetime IS NULL, requestdatetime IS NOT NULL FROM mq WHERE reqid = ? AND id = "
      "'MQ1-A1'",
      {req.ReqID});
  ASSERT_TRUE(row) << row.error().message();
  std::string portal, account, id, command, deviceid, server, login, reqid, status, result, stid;
  int64_t open_time = 0, req_time = 0;
  ASSERT_TRUE(row->Scan(portal, account, id, command, deviceid, server, login, reqid, status,
                        result, stid, open_time, req_time));
  EXPECT_EQ((std::vector<std::string>{portal, account, id, command, deviceid, server, login, reqid,
                                      status, result, stid}),
            (std::vector<std::string>{"p_mq", "ACC-MQ1-A1", "MQ1-A1", "CONNECT", "DEV-MQ1-A1",
                                      "srv-1", "system", req.ReqID, "INPROGRESS", "", ""}));
  EXPECT_EQ(open_time, 1);
  EXPECT_EQ(req_time, 1);
  EXPECT_TRUE(Open("MQ1-A1", req.ReqID));
  // The same meter under another request id has no open row: the lookup needs both to match.
  EXPECT_FALSE(Open("MQ1-A1", core::NewUUID()));

  // "_" stands for any one character: A1 and A2 close, B1 stays open.
  ASSERT_TRUE(UpdateMqRecord(pool, req.ReqID, "MQ1-A_", "SUCCESS"));
  for (const char* s : {"MQ1-A1", "MQ1-A2"}) {
    auto st = State(req.ReqID, s);
    EXPECT_EQ(st.status, "DONE");
    EXPECT_EQ(st.result, "SUCCESS");
    EXPECT_TRUE(st.complete_set);
    EXPECT_FALSE(Open(s, req.ReqID));
  }
  EXPECT_TRUE(Open("MQ1-B1", req.ReqID));

  // "%" closes every row of the request, whatever its status.
  ASSERT_TRUE(UpdateMqRecord(pool, req.ReqID, "%", "FAIL"));
  // A1 and A2 were already closed with "SUCCESS"; reading "FAIL" now shows that a later close
  // overwrites the earlier result.
  for (const char* s : {"MQ1-A1", "MQ1-A2", "MQ1-B1"})
    EXPECT_EQ(State(req.ReqID, s).result, "FAIL") << s;
  EXPECT_FALSE(Open("%", req.ReqID));

  // A request without rows: nothing changes, no error.
  EXPECT_TRUE(UpdateMqRecord(pool, core::NewUUID(), "%", "SUCCESS"));
}

TEST(MQ, TxInsertFollowsTheTransaction) {
  auto& pool = TestDb::Get().pool();
  auto req = Req("ENROLLPPM");
  {
    auto tx = pool.Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(AddToMQTx(**tx, req, M("MQ2-1")));
    ASSERT_TRUE((*tx)->Rollback());
  }
  // The insert reported success, but the rollback took the row with it.
  EXPECT_FALSE(Open("MQ2-1", req.ReqID));
  {
    auto tx = pool.Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(AddToMQTx(**tx, req, M("MQ2-1")));
    // Open asks through the pool, outside tx, so it sees committed rows only.
    EXPECT_FALSE(Open("MQ2-1", req.ReqID));  // not visible before the commit
    ASSERT_TRUE((*tx)->Commit());
  }
  EXPECT_TRUE(Open("MQ2-1", req.ReqID));

  // A failed insert names the queue.
  Meter bad = M("MQ2-2");
  // 300 characters are more than the insert accepts for a portal, which brings about the database
  // error to be wrapped.
  bad.Portal = std::string(300, 'p');
  auto tx = pool.Begin();
  ASSERT_TRUE(tx);
  auto st = AddToMQTx(**tx, req, bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to add the request to MQ: "))
      << st.error().message();
}

TEST(MQ, ExpireClosesEveryOldOpenRowOfMeterAndCommand) {
  auto& pool = TestDb::Get().pool();
  auto r1 = Req("CONNECT"), r2 = Req("CONNECT"), fresh = Req("CONNECT");
  auto other_cmd = Req("READ");
  for (auto* r : {&r1, &r2, &other_cmd}) ASSERT_TRUE(AddToMQ(pool, *r, M("MQ3-1")));
  ASSERT_TRUE(AddToMQ(pool, fresh, M("MQ3-1")));
  // Three of the four requests move two hours back, well past the 60 minutes used below; fresh
  // keeps its insert time.
  ASSERT_TRUE(
      pool.Exec("UPDATE mq SET requestdatetime = ? WHERE reqid IN (?, ?, ?)",
                {std::chrono::system_clock::now() - 2h, r1.ReqID, r2.ReqID, other_cmd.ReqID}));

  auto old = OldMQRequests(pool, 60);
  ASSERT_TRUE(old) << old.error().message();
  std::vector<std::string> listed;
  // The list spans all meters, so rows of other serial numbers are left out before comparing.
  for (const auto& e : *old) {
    if (e.ID == "MQ3-1") listed.push_back(e.ReqID);
  }
  // The ids are random and the order of the list is not part of the check, so both sides are
  // sorted.
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> want{r1.ReqID, r2.ReqID, other_cmd.ReqID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);

  auto n = ExpireOldMQRequests(pool, "MQ3-1", "CONNECT", 60);
  ASSERT_TRUE(n) << n.error().message();
  // Only r1 and r2 count: other_cmd is as old but has another command, and fresh is too recent.
  EXPECT_EQ(*n, 2);
  for (auto* r : {&r1, &r2}) {
    auto st = State(r->ReqID, "MQ3-1");
    EXPECT_EQ(st.status, "FAIL");
    EXPECT_EQ(st.result, "TIMEOUT");
    EXPECT_TRUE(st.complete_set);
  }
  EXPECT_EQ(State(fresh.ReqID, "MQ3-1").status, "INPROGRESS");
  EXPECT_EQ(State(other_cmd.ReqID, "MQ3-1").status, "INPROGRESS");
  // A second run changes 0 rows, since the expired ones are no longer open.
  n = ExpireOldMQRequests(pool, "MQ3-1", "CONNECT", 60);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

TEST(MQ, OldRequestsReadNullsAsEmpty) {
  auto& pool = TestDb::Get().pool();
  auto req = Req("GETSTATE");
  ASSERT_TRUE(AddToMQ(pool, req, M("MQ4-1")));
  ASSERT_TRUE(
      pool.Exec("UPDATE mq SET deviceid = NULL, server = NULL, parameters = NULL, result = NULL, "
                "lastmod = NULL WHERE reqid = ?",
                {req.ReqID}));
  auto later = Req("GETSTATE");  // requested in the future: never listed
  ASSERT_TRUE(AddToMQ(pool, later, M("MQ4-2")));
  ASSERT_TRUE(pool.Exec("UPDATE mq SET requestdatetime = ? WHERE reqid = ?",
                        {std::chrono::system_clock::now() + 1h, later.ReqID}));

  // With 0 minutes the limit is the present moment, so a row inserted just before is already
  // listed.
  auto old = OldMQRequests(pool, 0);
  ASSERT_TRUE(old) << old.error().message();
  auto it = std::find_if(old->begin(), old->end(),
                         [&](const MQEntry& e) { return e.ReqID == req.ReqID; });
  ASSERT_NE(it, old->end());
  EXPECT_GT(it->uniq, 0);
  EXPECT_EQ(it->Portal, "p_mq");
  EXPECT_EQ(it->Command, "GETSTATE");
  EXPECT_EQ(it->Login, "system");
  EXPECT_TRUE(it->DeviceID.empty() && it->Server.empty() && it->Parameters.empty() &&
              it->Result.empty());
  // CompleteDateTime was not touched by the UPDATE: it is NULL because the row is still open.
  EXPECT_TRUE(core::IsZeroTime(it->CompleteDateTime) && core::IsZeroTime(it->LastMod));
  EXPECT_FALSE(core::IsZeroTime(it->RequestDateTime));
  EXPECT_TRUE(std::none_of(old->begin(), old->end(),
                           [&](const MQEntry& e) { return e.ReqID == later.ReqID; }));
}

TEST(MQ, PurgeDeletesOnlyRowsClosedLongEnough) {
  auto& pool = TestDb::Get().pool();
  constexpr int kDays = 3;
  // Exactly kDays calendar days ago, to the second (the test database runs in UTC).
  core::TimePoint exact =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
      std::chrono::days(kDays);
  // The UPDATE below leaves the status alone, so the completion time decides each case. One minute
  // short of three days is kept, so the limit falls at the time of day and not at midnight. The
  // zero date and the 1970 value are kept too, old as they look.
  struct Case {
    std::string serial;
    std::string completed;  // SQL expression
    bool deleted;
  } cases[] = {
      {"MQ5-exact", "?", true},
      {"MQ5-newer", "? + INTERVAL 1 MINUTE", false},
      {"MQ5-open", "NULL", false},
      {"MQ5-zero", "'0000-00-00 00:00:00'", false},
      {"MQ5-epoch", "'1970-01-01 00:00:01'", false},
  };
  auto req = Req("CONNECT");
  for (const auto& c : cases) {
    ASSERT_TRUE(AddToMQ(pool, req, M(c.serial)));
    db::Params params;
    // Values must follow the order of the placeholders: the completion time comes first, and only
    // for the cases whose expression has a "?".
    if (c.completed.find('?') != std::string::npos) params.push_back(exact);
    // Requested 33 days ago in every case, so a row that stays is not kept for being a recent
    // request.
    params.push_back(core::TimePoint(exact - std::chrono::hours(24 * 30)));
    params.push_back(req.ReqID);
    params.push_back(c.serial);
    ASSERT_TRUE(pool.Exec("UPDATE mq SET completedatetime = " + c.completed +
                              ", requestdatetime = ? WHERE reqid = ? AND id = ?",
                          params));
  }
  auto n = PurgeOldMQRequests(pool, kDays);
  ASSERT_TRUE(n) << n.error().message();
  // The count covers the whole table; rows closed by the other tests were completed just now and
  // are too new to add to it.
  EXPECT_EQ(*n, 1);
  for (const auto& c : cases) {
    auto row =
        pool.QueryRow("SELECT COUNT(*) FROM mq WHERE reqid = ? AND id = ?", {req.ReqID, c.serial});
    ASSERT_TRUE(row);
    int64_t count = 0;
    ASSERT_TRUE(row->Scan(count));
    EXPECT_EQ(count, c.deleted ? 0 : 1) << c.serial;
  }
}

}  // namespace
}  // namespace database
