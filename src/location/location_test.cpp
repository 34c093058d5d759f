// The pair check of moves and meter changes, and the credit delay.
#include "location/location.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace location {
namespace {

// Stands for a link that is not there. An empty string is a different value: the row with the
// account "" is refused as taken, while the same row with this marker passes.
constexpr const char* kU = "unassigned";
constexpr const char* kOutOfSync = "location and meter records do not match or are out of sync";
constexpr const char* kAlreadyOut = "location and meter already unassigned";
constexpr const char* kTaken = "location and meter currently assigned to another account";
constexpr const char* kNoMeter = "location either has no meter or has a different meter attached";
constexpr const char* kAttached = "location/meter already attached to another entity";

// One row of the table. The rows are filled by position and the first seven fields share one type,
// so two swapped values still compile and only change what the row tests.
struct Case {
  const char* name;
  // location: serial, locid, account; meter: serial, locid, account
  const char* ls;
  const char* ll;
  const char* la;
  const char* ms;
  const char* ml;
  const char* ma;
  moveAction action;
  const char* want;  // "" passes
};

TEST(VerifyLocMeter, Table) {
  // The rows pair a location (serial, location ID, account) with a meter in the same order. In
  // "one matching pair is enough" only the serial S1 agrees, yet the move passes; with S2, L2 and
  // C2 nothing agrees and it is out of sync. The last row casts 7, which names no enumerator, and
  // expects a pass although nothing agrees.
  const Case cases[] = {
      {"move-in to a vacant location", "S1", "L1", kU, "S1", "L1", kU, kMoveIn, ""},
      {"move-in to an occupied location", "S1", "L1", "C1", "S1", "L1", "C1", kMoveIn, kTaken},
      {"move-in to an empty account", "S1", "L1", "", "S1", "L1", "", kMoveIn, kTaken},
      {"move-in without a meter", kU, "L1", kU, kU, "", "", kMoveIn, ""},
      {"one matching pair is enough", "S1", "L1", kU, "S1", "L9", "C9", kMoveIn, ""},
      {"no pair matches", "S1", "L1", kU, "S2", "L2", "C2", kMoveIn, kOutOfSync},
      {"no pair matches on move-out", "S1", "L1", "C1", "S2", "L2", "C2", kMoveOut, kOutOfSync},
      {"move-out of an occupant", "S1", "L1", "C1", "S1", "L1", "C1", kMoveOut, ""},
      {"move-out of a vacant location", "S1", "L1", kU, "S1", "L1", kU, kMoveOut, kAlreadyOut},
      {"remove the location's meter", "S1", "L1", "C1", "S1", "L1", "C1", kMeterRemoved, ""},
      {"remove from a location without meter", kU, "L1", "C1", "S1", kU, kU, kMeterRemoved,
       kNoMeter},
      {"remove another meter", "S1", "L1", "C1", "S2", "L1", "C1", kMeterRemoved, kNoMeter},
      {"remove skips the sync check", "S1", "L1", "C1", "S1", "L7", "C7", kMeterRemoved, ""},
      {"add a free meter to a free location", kU, "L1", "C1", "S1", kU, kU, kMeterAdded, ""},
      {"add to a location that has a meter", "S0", "L1", "C1", "S1", kU, kU, kMeterAdded,
       kAttached},
      {"add a meter that has a location", kU, "L1", "C1", "S1", "L5", "C5", kMeterAdded, kAttached},
      {"add with both links taken", "S0", "L1", "C1", "S1", "L5", "C5", kMeterAdded, kAttached},
      {"another action passes", "S1", "L1", "C1", "S2", "L2", "C2", static_cast<moveAction>(7), ""},
  };
  for (const auto& c : cases) {
    // Fresh records for each row, so no value carries over; the fields not set here keep their
    // defaults.
    database::Location loc;
    loc.SerialNumber = c.ls;
    loc.LocID = c.ll;
    loc.Account = c.la;
    database::Meter m;
    m.SerialNumber = c.ms;
    m.LocID = c.ml;
    m.Account = c.ma;
    auto st = verifyLocMeter(loc, m, c.action);
    // Success is turned into an empty string, so one comparison covers both passing and refused
    // rows; the name tells which row failed.
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want) << c.name;
  }
}

TEST(SetcreditDelay, PortalMinutesTimesTheUnit) {
  config::Config cfg;
  cfg.AmiConfig["p"].MlppSetcreditDelay = 3;
  // A negative setting must give no delay rather than a time in the past.
  cfg.AmiConfig["neg"].MlppSetcreditDelay = -2;
  const std::chrono::milliseconds unit(60000);
  // 3 minutes at 60000 ms each give 180000 ms.
  EXPECT_EQ(SetcreditDelay(cfg, "p", unit), 3 * unit);
  EXPECT_EQ(SetcreditDelay(cfg, "p", std::chrono::milliseconds(100)).count(), 300);
  // "other" has no entry in the table, which counts as a delay of 0.
  EXPECT_EQ(SetcreditDelay(cfg, "other", unit).count(), 0);
  EXPECT_EQ(SetcreditDelay(cfg, "neg", unit).count(), 0);
}

}  // namespace
}  // namespace location
