// Delivery of queued SMS rows by the running service's SMS task through the
// test gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Reads one row as a single text. CONCAT_WS skips NULL arguments but keeps empty strings, so "||"
// in the expected texts stands for an empty column. A failed query or scan gives text in angle
// brackets, which Final() does not accept, so the polling loop goes on past it until the deadline.
std::string Row(int64_t uniq) {
  auto row = TestDb::Get().pool().QueryRow(
      "SELECT CONCAT_WS('|', action, momsgid, error_count, apiid, fromnum, tonum) FROM sms "
      "WHERE uniq = ?",
      {uniq});
  if (!row) return "<" + row.error().message() + ">";
  std::string v;
  if (!row->Scan(v)) return "<scan>";
  return v;
}

// rfind with position 0 tests the start of the text alone, so "SENT|" further on in a column does
// not count. SEND and ERRORWITHRETRY are not final, and the test keeps polling on them.
bool Final(const std::string& row) {
  return row.rfind("SENT|", 0) == 0 || row.rfind("INVALID|", 0) == 0;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(SMSDeliveryE2E, TestGatewayOutcomes) {
  auto& db = TestDb::Get();
  // Rows queued before the service starts; row 1 gets the gateway's first fixed id.
  db.MustExec(
      "INSERT INTO sms (uniq, portal, account, action, apiid, tonum, reply, type) VALUES "
      "(1, 'e2e_d1', 'A', 'SEND', 'q1', '+1 (212) 555-0100', 'hello', 'notify'),"
      "(2, 'e2e_d1', 'A', 'SEND', 'q2', '212 555 0160', 'fails', 'notify'),"
      "(3, 'e2e_d1', 'A', 'SEND', 'q3', '123', 'refused', 'notify'),"
      "(4, 'e2e_d2', 'A', 'SEND', 'q4', '2125550100', 'unknown gateway', 'notify'),"
      "(8, 'e2e_d1', 'A', 'ERRORWITHRETRY', 'q8', '2125550100', 'third try', 'notify'),"
      "(9, 'e2e_d1', 'A', 'SENT', 'q9', '2125550100', 'done already', 'notify')");
  // Row 8 starts with two failures behind it and is expected to end as SENT with the count still
  // at 2. The marker on row 9 would show if delivery changed the momsgid of a row that is already
  // SENT.
  db.MustExec(
      "UPDATE sms SET error_count = 2, lastmod = NOW() - INTERVAL 1 HOUR WHERE uniq = 8;"
      "UPDATE sms SET momsgid = 'kept' WHERE uniq = 9");
  Service svc;
  ServiceOptions opts;
  opts.extra_toml = R"([coms]
send_sms = true
[coms.sms.e2e_d1]
send_method = "test"
from = "TestFrom"
region_code = ["US"]
sms_retry_window = 0
passwd = "gateway-secret"
[coms.sms.e2e_d2]
send_method = "Test"
region_code = ["US"]
)";
  opts.debug = true;
  ASSERT_TRUE(svc.Start(db.params(), opts)) << svc.Stderr();

  struct Case {
    int64_t uniq;
    std::string row;  // action|momsgid|error_count|apiid|fromnum|tonum
  };
  const Case cases[] = {
      // fromnum and tonum are never written back.
      {1, "SENT||0|580b3d5d-24c8-40fc-9184-e3399f072a4e||+1 (212) 555-0100"},
      {2,
       "INVALID|failed to send SMS message|3|4ae3d82e-d3f6-4441-9885-4e273619123f||"
       "212 555 0160"},
      {3, "INVALID|invalid to number|4|9543bfed-cf9c-4aaa-93b9-ad99d235daaf||123"},
      {4, "INVALID|Unknown Gateway|0|q4||2125550100"},
      {8, "SENT||2|||2125550100"},
      {9, "SENT|kept|0|q9||2125550100"},
  };
  // One deadline covers all rows, not 60 s for each; once it has passed, the rows left are read
  // once and compared as they are.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (const auto& c : cases) {
    std::string row = Row(c.uniq);
    // For row 2, SENT does not end the wait, only INVALID does. Row 9 is final from the start, so
    // its place at the end of the list matters: it is read after the others have finished or timed
    // out.
    while (!(Final(row) && (c.uniq != 2 || row.rfind("INVALID", 0) == 0)) &&
           std::chrono::steady_clock::now() < deadline) {
      // The service stays responsive while it delivers.
      EXPECT_EQ(Get(svc.port(), "/health-check").status, 200);
      std::this_thread::sleep_for(100ms);
      row = Row(c.uniq);
    }
    EXPECT_EQ(row, c.row) << c.uniq;
  }
  const std::string log = svc.Stderr();
  // Row 2 failed three times: retried twice, then given up; the refused
  // number of row 3 is given up at once.
  EXPECT_EQ(Count(log, "scheduling message to be retried"), 2u) << log;
  EXPECT_EQ(Count(log, "message has failed to many times, giving up trying to send"), 2u);
  EXPECT_NE(log.find("failed to validate phone number to send message to"), std::string::npos);
  // Debug output is on, so this search covers the debug lines as well.
  EXPECT_EQ(log.find("gateway-secret"), std::string::npos);
  EXPECT_EQ(Get(svc.port(), "/health-check").status, 200);
}

}  // namespace
