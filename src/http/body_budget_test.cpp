#include "http/body_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace http {
namespace {

BodyBudget::Party Anon(const char* addr) { return {std::string("addr:") + addr, true, false}; }
BodyBudget::Party Portal(const char* p) { return {std::string("portal:") + p, false, false}; }
const BodyBudget::Party kSystem{"system", false, true};

// Bodies taken one after another, none given back, from a budget of 400
// bytes: a quarter (100) per party, half (200) for callers without
// credentials together, a quarter kept for parties that hold none, and the
// built-in caller's own room of a quarter beyond the budget.
TEST(BodyBudget, SharesReserveForPartiesWithNoneAndTheBuiltInCallersOwnRoom) {
  using Shortfall = BodyBudget::Shortfall;
  struct Take {
    BodyBudget::Party party;
    uint64_t bytes;
    bool granted;
    // Whose share a refusal says fell short: the party's own (its quarter,
    // the crowd's half, the built-in caller's room) or the budget's.
    Shortfall why = Shortfall::kOwnShare;
  };
  struct Case {
    const char* name;
    std::vector<Take> takes;
    uint64_t in_use;  // shared bytes held at the end
  };
  const Case cases[] = {
      {"shares",
       {{Anon("10.0.0.1"), 100, true},
        {Anon("10.0.0.1"), 1, false},   // its quarter is full
        {Anon("10.0.0.2"), 100, true},  // the crowd holds 100: 200 stay free
        {Anon("10.0.0.3"), 1, false},   // the crowd's half is full
        {Portal("p"), 100, true},
        {Portal("q"), 50, true},                      // holds none: may take from the kept quarter
        {Portal("q"), 1, false, Shortfall::kBudget},  // holds some: a quarter stays free
        {Portal("r"), 50, true},                      // holds none
        {Portal("s"), 1, false, Shortfall::kBudget},  // nothing left
        {kSystem, 100, true},                         // its own room
        {kSystem, 1, false}},
       400},
      // The crowd without credentials cannot take the quarter kept for
      // parties that hold none, whatever addresses it comes from.
      {"crowd",
       {{Portal("p"), 100, true},
        {Portal("q"), 100, true},
        {Anon("10.0.0.1"), 100, true},                     // the crowd held none
        {Anon("10.0.0.2"), 1, false, Shortfall::kBudget},  // the quarter kept
        {Portal("r"), 100, true}},
       400},
      // A body beyond a share is refused however empty the budget; a party
      // may hold several bodies up to its quarter.
      {"one party",
       {{Portal("p"), 101, false},
        {kSystem, 101, false},
        {Anon("a"), 101, false},
        {Portal("p"), 60, true},
        {Portal("p"), 40, true},
        {Portal("p"), 1, false},
        {Portal("q"), 0, true}},
       100},
  };
  for (const auto& tc : cases) {
    auto budget = std::make_shared<BodyBudget>(400);
    std::vector<std::shared_ptr<BodyBudget::Hold>> held;
    for (const auto& t : tc.takes) {
      Shortfall why = Shortfall::kNone;
      auto hold = budget->Take(t.party, t.bytes, &why);
      EXPECT_EQ(hold != nullptr, t.granted) << tc.name << ": " << t.party.key << " " << t.bytes;
      EXPECT_EQ(why, t.granted ? Shortfall::kNone : t.why)
          << tc.name << ": " << t.party.key << " " << t.bytes;
      if (hold) held.push_back(std::move(hold));
    }
    EXPECT_EQ(budget->InUse(), tc.in_use) << tc.name;
    held.clear();
    EXPECT_EQ(budget->InUse(), 0u) << tc.name;
  }
}

// Every hold gives back what it took, the built-in caller's own room too,
// whichever order they end in.
TEST(BodyBudget, HoldsGiveAllBack) {
  auto budget = std::make_shared<BodyBudget>(400);
  auto p = budget->Take(Portal("p"), 100);
  auto q = budget->Take(Portal("q"), 100);
  auto r = budget->Take(Portal("r"), 100);
  auto s = budget->Take(Portal("s"), 10);  // holds none: from the kept quarter
  ASSERT_TRUE(p && q && r && s);
  auto sys = budget->Take(kSystem, 100);  // the shared bytes refuse: its own room
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(budget->InUse(), 310u);
  EXPECT_EQ(budget->Held("system"), 0u);
  EXPECT_EQ(budget->Take(kSystem, 91), nullptr);  // beyond the shared 90 left, and its room full

  p.reset();
  EXPECT_EQ(budget->Held("portal:p"), 0u);
  EXPECT_EQ(budget->InUse(), 210u);
  sys.reset();
  auto sys2 = budget->Take(kSystem, 100);  // its own room is free again
  EXPECT_NE(sys2, nullptr);
  q.reset();
  r.reset();
  s.reset();
  sys2.reset();
  EXPECT_EQ(budget->InUse(), 0u);
}

// A buffer a body can do without (its file is reserved) takes only spare
// bytes: what leaves its party room for one more body and as much again
// above the kept quarter, in part where that is all there is; never the
// built-in caller's own room. Such a buffer never keeps its party from the
// kept quarter: its party still counts as holding none there.
TEST(BodyBudget, ABufferABodyCanDoWithoutTakesOnlySpareBytes) {
  // 800 bytes: a quarter (200) a party, 200 kept; spare takes of up to 100
  // that leave room for a body of 100 more.
  auto budget = std::make_shared<BodyBudget>(800);
  std::vector<std::shared_ptr<BodyBudget::Hold>> kept;
  auto spare = [&budget, &kept](const BodyBudget::Party& party) -> uint64_t {
    auto hold = budget->TakeSpare(party, 100, 100);
    if (!hold) return 0;
    kept.push_back(hold);
    return hold->bytes();
  };
  auto take = [&budget, &kept](const BodyBudget::Party& party, uint64_t n) {
    auto hold = budget->Take(party, n);
    if (hold) kept.push_back(hold);
    return hold != nullptr;
  };
  EXPECT_EQ(spare(Portal("p")), 100u);
  EXPECT_EQ(spare(Portal("p")), 0u);  // would leave p no room for a body of 100
  for (const auto& party : {Anon("a"), Portal("q"), Portal("r")}) {
    EXPECT_EQ(spare(party), 100u) << party.key;
  }
  ASSERT_TRUE(take(Portal("v"), 50));
  EXPECT_EQ(spare(Portal("s")), 50u);  // all that leaves 100 above the kept quarter
  EXPECT_EQ(spare(Portal("t")), 0u);
  EXPECT_EQ(spare(kSystem), 0u);  // never from its own room
  EXPECT_EQ(budget->InUse(), 500u);
  // Bodies that need the bytes are served: p's next body, and q's, which
  // reaches into the kept quarter (q holds only a buffer it can do
  // without), and a party holding none from the rest of it.
  EXPECT_TRUE(take(Portal("p"), 100));
  EXPECT_TRUE(take(Portal("q"), 100));
  EXPECT_TRUE(take(Portal("u"), 100));
  EXPECT_EQ(budget->InUse(), 800u);
  kept.clear();
  EXPECT_EQ(budget->InUse(), 0u);
  // At the least budget (a quarter holds one body) nothing is ever spare.
  auto least = std::make_shared<BodyBudget>(400);
  EXPECT_EQ(least->TakeSpare(Portal("p"), 100, 100), nullptr);
}

}  // namespace
}  // namespace http
