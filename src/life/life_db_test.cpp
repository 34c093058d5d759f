/*
 * Runs life notes against a real database and reads the rows back to check what was stored. A note
 * is made, changed by the test, recorded through a transaction or the pool, and then looked up by
 * portal. Each test uses a portal name of its own, so the rows of one do not show up in the counts
 * of another. The failure tests also capture the log, since the level of the line depends on
 * whether the work will run again.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "clog/clog.h"
#include "life/life.h"
#include "support/db_fixture.h"
#include "support/log_capture.h"

namespace life {
namespace {

using testsupport::TestDb;

// There is no ORDER BY, so the order of several rows is open; the tests expect one row or none.
constexpr std::string_view kSelect =
    "SELECT login, account, locid, serialnumber, created, lifeevent, description FROM life WHERE "
    "portal = ?";

struct Stored {
  std::string login, account, locid, serial, event, desc;
  core::TimePoint created{};
};

// Takes the pool or a transaction, so a test chooses whether uncommitted rows are visible. No
// matching row gives an empty vector, not an error.
core::Result<std::vector<Stored>> Read(db::Database& h, std::string_view portal) {
  auto rows = h.Query(kSelect, {portal});
  if (!rows) return core::Fail(rows.error());
  std::vector<Stored> out;
  for (const auto& r : *rows) {
    Stored s;
    // Scan fills its arguments by position, so their order must follow the columns of kSelect,
    // where created comes before lifeevent, and not the order of the fields in Stored.
    if (auto st = r.Scan(s.login, s.account, s.locid, s.serial, s.created, s.event, s.desc); !st) {
      return core::Fail(st.error());
    }
    out.push_back(s);
  }
  return out;
}

TEST(LifeDb, RecordedInsideTransactionAndRolledBack) {
  auto& t = TestDb::Get();
  core::Context ctx;
  auto note = NewNote("life_tx", "A1", "L1", "S1", "install");
  ASSERT_TRUE(note);
  note->Login = "jo";
  note->Description = "Installed meter S1";
  // The stored time has whole seconds, so the expected value is cut the same way: 10:00:00.7
  // becomes 10:00:00.
  const auto made = std::chrono::time_point_cast<std::chrono::seconds>(note->Created);

  auto tx = t.pool().Begin();
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE(RecordLifeNote(ctx, **tx, *note));
  {
    // Reading through the same transaction shows the row before any commit.
    auto rows = Read(**tx, "life_tx");
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    const auto& s = rows->front();
    EXPECT_EQ(s.login, "jo");
    EXPECT_EQ(s.account, "A1");
    EXPECT_EQ(s.locid, "L1");
    EXPECT_EQ(s.serial, "S1");
    EXPECT_EQ(s.event, "install");
    EXPECT_EQ(s.desc, "Installed meter S1");
    EXPECT_EQ(s.created, made);  // the time of NewNote, to the second
  }
  // The row must vanish with the rollback, which shows that RecordLifeNote wrote inside the given
  // transaction and did not commit it.
  ASSERT_TRUE((*tx)->Rollback());
  auto after = Read(t.pool(), "life_tx");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

TEST(LifeDb, RecordedWithPoolKeepsSystemLogin) {
  auto& t = TestDb::Get();
  core::Context ctx;
  auto note = NewNote("life_pool", "", "", "", "passwd");
  ASSERT_TRUE(note);
  // Written later than it was made: the stored time is still the note's own.
  note->Created -= std::chrono::hours(3);
  ASSERT_TRUE(RecordLifeNote(ctx, t.pool(), *note));
  auto rows = Read(t.pool(), "life_pool");
  ASSERT_TRUE(rows);
  // This row is committed and not deleted here, so the count holds only if the database starts
  // without a life_pool row.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().login, "system");
  EXPECT_EQ(rows->front().account, "");
  EXPECT_EQ(rows->front().created,
            std::chrono::time_point_cast<std::chrono::seconds>(note->Created));
}

TEST(LifeDb, FailedInsertIsLoggedAndReturnedAsItIs) {
  auto& t = TestDb::Get();
  auto note = NewNote("life_fail", "A1", "", "", "create");
  ASSERT_TRUE(note);
  // Set after NewNote, which does not check lengths, so that the database is what refuses the
  // note.
  note->Account = std::string(300, 'x');  // longer than the column
  note->Description = "goes nowhere";

  testsupport::LogCapture capture;
  core::Context ctx;
  ctx.rq_id = "rq-life";
  ctx.logger = clog::NewLogger(ctx.rq_id);
  auto st = RecordLifeNote(ctx, t.pool(), *note);
  const std::string logged = capture.Take();

  ASSERT_FALSE(st);
  // The same oversized account, inserted directly, gives the error to compare with. Equal messages
  // prove that RecordLifeNote adds no wrapping of its own.
  auto direct = t.pool().Exec(
      "INSERT INTO life (portal, account, created, description) VALUES (?, ?, NOW(), '')",
      {"life_fail", note->Account});
  ASSERT_FALSE(direct);
  EXPECT_EQ(st.error().message(), direct.error().message());

  EXPECT_NE(logged.find("\"failed recording life note\""), std::string::npos) << logged;
  // The note must appear as a nested JSON object, not as an escaped string, so its exact log form
  // can be searched for.
  EXPECT_NE(logged.find("\"life_note\":" + note->LogObject()), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"error\":"), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"rqID\":\"rq-life\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"level\":\"error\""), std::string::npos) << logged;
  auto rows = Read(t.pool(), "life_fail");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// A note of a transaction lost to a conflict (a deadlock, a certification
// failure on a cluster) is not yet a failure: its unit runs again and that
// run decides, so the line is below error level.
TEST(LifeDb, ANoteOfATransactionLostToAConflictIsLoggedBelowErrorLevel) {
  auto& t = TestDb::Get();
  auto note = NewNote("life_lost", "A1", "", "", "create");
  ASSERT_TRUE(note);
  core::Context ctx;
  ctx.rq_id = "rq-life-lost";
  ctx.logger = clog::NewLogger(ctx.rq_id);
  std::string logged;
  auto tx = t.pool().Begin();
  ASSERT_TRUE(tx) << tx.error().message();
  // Raises error 1213 with SQLSTATE 40001, the pair MySQL reports for a deadlock, so a single
  // session is enough to get a lost transaction.
  ASSERT_FALSE((*tx)->Exec(
      "SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, MESSAGE_TEXT = 'Deadlock found'"));
  {
    // The capture starts after the raised error and ends with this block, so it covers just the
    // line of RecordLifeNote.
    testsupport::LogCapture capture;
    EXPECT_FALSE(RecordLifeNote(ctx, **tx, *note));
    logged = capture.Take();
  }
  EXPECT_NE(logged.find("\"failed recording life note\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"level\":\"info\""), std::string::npos) << logged;
  EXPECT_EQ(logged.find("\"level\":\"error\""), std::string::npos) << logged;
}

}  // namespace
}  // namespace life
