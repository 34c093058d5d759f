/*
 * Runs TrinityUpdateCom against a test database through a refused type, a rolled-back switch and a
 * committed one. After each it checks what the function left in owed or in the meter's row, using
 * one meter object fetched at the start.
 */
#include "meter/comtype.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "database/database.h"
#include "support/db_fixture.h"

namespace meter {
namespace {

using testsupport::TestDb;

std::string ComOf(const std::string& serial) {
  auto row = TestDb::Get().pool().QueryRow(
      "SELECT CONCAT(com, '/', meterstate) FROM meters WHERE serialnumber = ?", {serial});
  std::string v;
  if (!row || !row->Scan(v)) return "<none>";
  return v;
}

// The switch inside an importing transaction writes only the type and owes
// its enrolment until the caller commits; a rollback leaves nothing.
TEST(TrinityUpdateCom, OwesTheEnrolmentAndWritesOnlyTheType) {
  auto& pool = TestDb::Get().pool();
  TestDb::Get().MustExec(
      "INSERT INTO com (com, managed) VALUES ('MultiSpeak', 1), ('MultiSpeak_MLPP', 1);"
      "INSERT INTO meters (portal, serialnumber, com) VALUES ('p_tuc', 'TUC1', 'MultiSpeak')");
  core::Context ctx;
  // Fetched before the state is changed below, so this object holds an older state than the row;
  // writing it back whole would undo the update.
  auto meter = database::GetMeter(pool, "TUC1", "");
  ASSERT_TRUE(meter) << meter.error().message();
  // A state written meanwhile (by a callback) is kept.
  TestDb::Get().MustExec("UPDATE meters SET meterstate = 'CONNECTED' WHERE serialnumber = 'TUC1'");

  OwedCommands owed;
  auto refused = database::InTx(
      pool, [&](db::Tx& tx) { return TrinityUpdateCom(ctx, tx, *meter, "NoSuchCom", owed); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.message(), "NoSuchCom is not a valid com-type");
  EXPECT_TRUE(owed.switches.empty());

  auto rolled_back = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    if (auto st = TrinityUpdateCom(ctx, tx, *meter, "MultiSpeak_MLPP", owed); !st) return st;
    // The switch has succeeded by now, and this failure makes InTx roll it back.
    return core::Fail(core::ErrorKind::kInternal, "a later row of the file failed");
  });
  ASSERT_FALSE(rolled_back);
  EXPECT_EQ(ComOf("TUC1"), "MultiSpeak/CONNECTED");
  // The rolled-back attempt left its entry in owed; without this reset the count checked below
  // would be 2.
  owed = {};

  auto done = database::InTx(
      pool, [&](db::Tx& tx) { return TrinityUpdateCom(ctx, tx, *meter, "MultiSpeak_MLPP", owed); });
  ASSERT_TRUE(done);
  EXPECT_EQ(ComOf("TUC1"), "MultiSpeak_MLPP/CONNECTED");
  ASSERT_EQ(owed.switches.size(), 1u);
  EXPECT_EQ(owed.switches[0].old_com, "MultiSpeak");
  EXPECT_EQ(owed.switches[0].meter.Com, "MultiSpeak_MLPP");
  EXPECT_EQ(owed.switches[0].portal, "p_tuc");
}

}  // namespace
}  // namespace meter
