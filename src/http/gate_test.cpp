#include "http/gate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace http {
namespace {

using namespace std::chrono_literals;

// Places taken one after another, none given back: who gets one and who is
// refused once the wait is over.
TEST(HeavyGate, NoOneCallerAndNoAnonymousCrowdTakesEveryPlace) {
  struct Ask {
    HeavyGate::Caller caller;
    int times;
    int granted;
  };
  struct Case {
    size_t limit;
    std::vector<Ask> asks;
  };
  const HeavyGate::Caller a{"addr:10.0.0.1", true}, b{"addr:10.0.0.2", true},
      c{"addr:10.0.0.3", true}, p{"portal:p", false}, q{"portal:q", false}, sys{"system", false},
      r{"portal:r", false};
  const Case cases[] = {
      // 16 places: a quarter per caller, half for those without credentials.
      {16, {{a, 16, 4}, {b, 8, 4}, {c, 1, 0}, {p, 8, 4}, {q, 4, 4}, {r, 1, 0}}},
      {16, {{p, 5, 4}, {q, 5, 4}, {sys, 5, 4}, {r, 5, 4}, {a, 1, 0}}},
      // The fewest places: one each, one for all without credentials.
      {2, {{a, 2, 1}, {b, 1, 0}, {p, 2, 1}, {q, 1, 0}}},
      {3, {{p, 2, 1}, {a, 1, 1}, {b, 1, 0}, {q, 1, 1}}},
  };
  for (const auto& tc : cases) {
    HeavyGate gate(tc.limit, 1ms);
    std::vector<std::shared_ptr<void>> held;
    for (const auto& ask : tc.asks) {
      int granted = 0;
      for (int i = 0; i < ask.times; ++i) {
        auto place = gate.Enter(ask.caller);
        if (!place) continue;
        ++granted;
        held.push_back(std::move(place));
      }
      EXPECT_EQ(granted, ask.granted) << "limit " << tc.limit << ", " << ask.caller.key;
    }
    EXPECT_LE(gate.InUse(), tc.limit);
  }
}

// A place given back serves the next caller of the same party.
TEST(HeavyGate, APlaceGivenBackServesAgain) {
  HeavyGate gate(4, 1ms);
  const HeavyGate::Caller a{"addr:10.0.0.1", true};
  auto first = gate.Enter(a);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(gate.Enter(a), nullptr);
  first.reset();
  EXPECT_EQ(gate.InUse(), 0u);
  EXPECT_NE(gate.Enter(a), nullptr);
}

}  // namespace
}  // namespace http
