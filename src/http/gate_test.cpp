#include "http/gate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace http {
namespace {

using namespace std::chrono_literals;

HeavyGate::Caller Anon(const char* addr) { return {std::string("addr:") + addr, true, false}; }
HeavyGate::Caller Portal(const char* p) { return {std::string("portal:") + p, false, false}; }
const HeavyGate::Caller kSystem{"system", false, true};

// Places taken one after another, none given back: who gets one and who
// does not.
TEST(HeavyGate, SharesReserveForPartiesWithNoneAndTheBuiltInCallersOwnPlace) {
  struct Ask {
    HeavyGate::Caller caller;
    int times;
    int granted;
  };
  struct Case {
    const char* name;
    size_t limit;
    std::vector<Ask> asks;
  };
  const Case cases[] = {
      // 16 places: a quarter per caller, half for those without credentials,
      // a quarter kept for parties that hold none; the built-in caller has
      // one of its own beyond them.
      {"shares",
       16,
       {{Anon("10.0.0.1"), 16, 4},
        {Anon("10.0.0.2"), 8, 4},
        {Anon("10.0.0.3"), 1, 0},
        {Portal("p"), 8, 4},
        {Portal("q"), 4, 1},
        {Portal("r"), 1, 1},
        {kSystem, 3, 2},
        {Portal("s"), 1, 1},
        {Portal("t"), 1, 0}}},
      // Eight anonymous non-readers and two portals' four dumps each leave a
      // place for a third portal and for the built-in caller.
      {"coalition",
       16,
       {{Anon("10.0.0.1"), 1, 1},
        {Anon("10.0.0.2"), 1, 1},
        {Anon("10.0.0.3"), 1, 1},
        {Anon("10.0.0.4"), 1, 1},
        {Anon("10.0.0.5"), 1, 1},
        {Anon("10.0.0.6"), 1, 1},
        {Anon("10.0.0.7"), 1, 1},
        {Anon("10.0.0.8"), 1, 1},
        {Portal("p1"), 4, 4},
        {Portal("p3"), 4, 1},
        {Portal("p2"), 1, 1},
        {kSystem, 1, 1}}},
      // The fewest places: one each, one for all without credentials.
      {"two",
       2,
       {{Anon("a"), 2, 1},
        {Anon("b"), 1, 0},
        {Portal("p"), 2, 1},
        {Portal("q"), 1, 0},
        {kSystem, 2, 1}}},
      {"three",
       3,
       {{Portal("p"), 2, 1},
        {Anon("a"), 1, 1},
        {Anon("b"), 1, 0},
        {Portal("q"), 1, 1},
        {kSystem, 1, 1}}},
  };
  for (const auto& tc : cases) {
    HeavyGate gate(tc.limit, 1ms);
    std::vector<HeavyGate::Place> held;
    for (const auto& ask : tc.asks) {
      int granted = 0;
      for (int i = 0; i < ask.times; ++i) {
        auto place = gate.TryEnter(ask.caller);
        if (!place) continue;
        ++granted;
        held.push_back(std::move(place));
      }
      EXPECT_EQ(granted, ask.granted) << tc.name << ": " << ask.caller.key;
    }
    EXPECT_LE(gate.InUse(), tc.limit) << tc.name;
  }
}

// Waiting requests hold no thread: a place given back goes to the waiter
// whose party holds the fewest, the earliest among equals; a party that
// holds some does not take the places kept for parties with none; a caller
// at its share is refused at once.
TEST(HeavyGate, PlacesGivenBackGoToTheWaiterWithTheFewestInTurn) {
  HeavyGate gate(8, 1s);  // a share of 2, 2 kept for parties with none
  std::vector<std::string> order;
  auto waiter = [&](const char* name) {
    return [&order, name](HeavyGate::Place place) {
      order.push_back(name);
      place.reset();  // done at once: the next one may go
    };
  };
  std::vector<HeavyGate::Place> held;
  for (const char* p : {"p", "p", "q", "q", "r", "r", "s"}) {
    held.push_back(gate.TryEnter(Portal(p)));
    ASSERT_NE(held.back(), nullptr) << p;
  }
  auto t = gate.TryEnter(Portal("t"));
  ASSERT_NE(t, nullptr);
  // Full: s (holding one) and then u and v (holding none) wait.
  auto s2 = gate.Enter(Portal("s"), waiter("s"));
  auto u = gate.Enter(Portal("u"), waiter("u"));
  auto v = gate.Enter(Portal("v"), waiter("v"));
  ASSERT_EQ(s2.outcome, HeavyGate::Outcome::kQueued);
  ASSERT_EQ(u.outcome, HeavyGate::Outcome::kQueued);
  ASSERT_EQ(v.outcome, HeavyGate::Outcome::kQueued);
  // At its share: refused at once, as its party's own.
  const auto p3 = gate.Enter(Portal("p"), waiter("p"));
  EXPECT_EQ(p3.outcome, HeavyGate::Outcome::kRefused);
  EXPECT_TRUE(p3.own_share);
  EXPECT_EQ(gate.Waiting(), 3u);

  held.front().reset();  // p gives one back: u, then v (each done at once)
  EXPECT_EQ(order, (std::vector<std::string>{"u", "v"}));
  // s holds one: with one place free it may not take the last kept ones.
  EXPECT_EQ(gate.Waiting(), 1u);
  t.reset();  // two free now, still kept for parties with none
  EXPECT_EQ(gate.Waiting(), 1u);
  held[2].reset();  // three free: s takes one
  EXPECT_EQ(order, (std::vector<std::string>{"u", "v", "s"}));
  EXPECT_FALSE(gate.Cancel(s2.ticket));  // granted already

  // A wait ended before a place came gets none.
  std::vector<HeavyGate::Place> fill;
  while (auto place = gate.TryEnter(Portal(("f" + std::to_string(fill.size())).c_str()))) {
    fill.push_back(std::move(place));
  }
  auto w = gate.Enter(Portal("w"), waiter("w"));
  ASSERT_EQ(w.outcome, HeavyGate::Outcome::kQueued);
  EXPECT_TRUE(gate.Cancel(w.ticket));
  // Full, for a party within its share: no turn without a wait, and the
  // refusal is the gate's, not the party's.
  const auto no_wait = gate.Enter(Portal("w"), nullptr);
  EXPECT_EQ(no_wait.outcome, HeavyGate::Outcome::kRefused);
  EXPECT_FALSE(no_wait.own_share);
  fill.clear();
  EXPECT_EQ(order.back(), "s");
  held.clear();
  EXPECT_EQ(gate.InUse(), 0u);
}

// A party's requests that wait for a place count toward its share: one
// beyond it is refused at once as the party's own, and a wait that runs out
// while its party holds its share is the party's own too.
TEST(HeavyGate, RequestsWaitingCountTowardTheirPartysShare) {
  HeavyGate gate(4, 1s);  // a share of 1
  std::vector<HeavyGate::Place> held;
  for (const char* p : {"p", "q", "r", "s"}) held.push_back(gate.TryEnter(Portal(p)));
  const auto first = gate.Enter(Portal("t"), [](HeavyGate::Place) {});
  ASSERT_EQ(first.outcome, HeavyGate::Outcome::kQueued);
  const auto second = gate.Enter(Portal("t"), [](HeavyGate::Place) {});
  EXPECT_EQ(second.outcome, HeavyGate::Outcome::kRefused);
  EXPECT_TRUE(second.own_share);
  EXPECT_TRUE(gate.OwnShareFull(Portal("t")));
  EXPECT_TRUE(gate.Cancel(first.ticket));
  EXPECT_FALSE(gate.OwnShareFull(Portal("t")));
  // The crowd without credentials likewise, at its half (2 of 4).
  held.clear();
  const auto a = gate.Enter(Anon("a"), [](HeavyGate::Place) {});
  const auto b = gate.Enter(Anon("b"), [](HeavyGate::Place) {});
  ASSERT_EQ(a.outcome, HeavyGate::Outcome::kPlaced);
  ASSERT_EQ(b.outcome, HeavyGate::Outcome::kPlaced);
  EXPECT_TRUE(gate.OwnShareFull(Anon("c")));
}

}  // namespace
}  // namespace http
