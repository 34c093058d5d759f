/*
 * Checks life notes without a database: first how NewNote fills or refuses a note, then the two
 * JSON texts of a note, one for answers and one for the log.
 */
#include "life/life.h"

#include <gtest/gtest.h>

#include <chrono>

namespace life {
namespace {

TEST(Life, NewNote) {
  struct Case {
    // A non-empty error marks a case that must be refused with exactly that message; the other
    // fields are then not compared.
    std::string portal, account, locid, serial, event;
    std::string error;
  };
  // Only the empty portal is refused. Empty keys pass, and "unassigned" is kept as plain text like
  // any other account.
  const Case cases[] = {
      {"", "A1", "L1", "S1", "create", "portal can not be left blank when creating a life note"},
      {"p1", "", "", "", "update", ""},
      {"p1", "unassigned", "L1", "S1", "in", ""},
  };
  for (const auto& c : cases) {
    // The creation time cannot be known exactly, so it is checked to lie between this moment and
    // one taken after the call.
    auto before = std::chrono::system_clock::now();
    auto note = NewNote(c.portal, c.account, c.locid, c.serial, c.event);
    if (!c.error.empty()) {
      ASSERT_FALSE(note) << c.portal;
      EXPECT_EQ(note.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(note) << note.error().message();
    EXPECT_EQ(note->Portal, c.portal);
    EXPECT_EQ(note->Login, "system");
    EXPECT_EQ(note->Account, c.account);
    EXPECT_EQ(note->LocID, c.locid);
    EXPECT_EQ(note->SerialNumber, c.serial);
    EXPECT_EQ(note->LifeEvent, c.event);
    EXPECT_EQ(note->Description, "");
    EXPECT_GE(note->Created, before);
    EXPECT_LE(note->Created, std::chrono::system_clock::now());
    // LastMod is not set by NewNote and must still be the zero time.
    EXPECT_TRUE(core::IsZeroTime(note->LastMod));
  }
}

TEST(Life, JsonAndLogForms) {
  // The login stays unset here on purpose of the check: the expected texts show "system", the
  // default of a Life.
  Life sparse;
  sparse.Portal = "p1";
  sparse.Created = std::chrono::sys_days{std::chrono::year{2021} / 8 / 16} + std::chrono::hours{10};
  sparse.LifeEvent = "update";
  // Copied before the optional fields are set, so both notes share portal, time and event, and the
  // expected texts differ only through the fields below.
  Life full = sparse;
  full.Login = "jo";
  full.Account = "A<1>";
  full.LocID = "L1";
  full.SerialNumber = "S1";
  full.Description = "moved & sealed";

  struct Case {
    const Life* note;
    std::string json, log;
  };
  // The forms differ in two ways. WriteJson leaves out an empty account, locid, serial_number and
  // description, while LogObject writes them as empty strings; and the log uses the keys loc_id
  // and desc. A zero last_mod is written in both.
  const Case cases[] = {
      {&sparse,
       R"({"portal":"p1","login":"system","created":"2021-08-16T10:00:00Z","life_event":"update",)"
       R"("last_mod":"0001-01-01T00:00:00Z"})",
       R"({"portal":"p1","login":"system","account":"","loc_id":"","serial_number":"",)"
       R"("created":"2021-08-16T10:00:00Z","life_event":"update","desc":"","last_mod":"0001-01-01T00:00:00Z"})"},
      {&full,
       R"({"portal":"p1","login":"jo","account":"A\u003c1\u003e","locid":"L1","serial_number":"S1",)"
       R"("created":"2021-08-16T10:00:00Z","life_event":"update","description":"moved \u0026 sealed",)"
       R"("last_mod":"0001-01-01T00:00:00Z"})",
       R"({"portal":"p1","login":"jo","account":"A\u003c1\u003e","loc_id":"L1","serial_number":"S1",)"
       R"("created":"2021-08-16T10:00:00Z","life_event":"update","desc":"moved \u0026 sealed",)"
       R"("last_mod":"0001-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) {
    core::JsonWriter w;
    c.note->WriteJson(w);
    EXPECT_EQ(w.str(), c.json);
    EXPECT_EQ(c.note->LogObject(), c.log);
  }
}

}  // namespace
}  // namespace life
