#include "http/body_eviction.h"

#include <gtest/gtest.h>

#include <vector>

namespace http {
namespace {

// Which body-phase connections go first: the party holding the most loses
// its slowest first, until it holds no more than the others.
TEST(BodyEviction, SlowestOfThePartyHoldingMostFirst) {
  constexpr int64_t kSecond = 1000000000;
  struct Case {
    const char* name;
    std::vector<BodyPhase> conns;
    size_t want;
    std::vector<size_t> order;
  };
  const Case cases[] = {
      // Party 1 holds three (1 byte/s, 100 bytes/s, 1 byte in 2 s), party 2
      // one honest upload slower than some of party 1's.
      {"crowd first",
       {{1, 1, kSecond}, {1, 100, kSecond}, {1, 1, 2 * kSecond}, {2, 10, 2 * kSecond}},
       2,
       {2, 0}},
      // Once the crowd is down to as many as the others, the slowest of the
      // parties holding most go in turn.
      {"levelled",
       {{1, 1, kSecond}, {1, 100, kSecond}, {1, 1, 2 * kSecond}, {2, 10, 2 * kSecond}},
       4,
       {2, 0, 3, 1}},
      {"equal parties: slowest first",
       {{1, 50, kSecond}, {2, 5, kSecond}, {3, 500, kSecond}},
       2,
       {1, 0}},
      {"want none", {{1, 1, kSecond}}, 0, {}},
      // A portal's two fast uploads and a crowd without credentials from
      // three addresses, one trickling body each: the crowd is one party.
      {"crowd of many addresses first",
       {{7, 900000, kSecond},
        {4, 0, kSecond, true},
        {7, 800000, kSecond},
        {5, 1, kSecond, true},
        {6, 3, 2 * kSecond, true}},
       2,
       {1, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BodyEvictionOrder(c.conns, c.want), c.order) << c.name;
  }
}

}  // namespace
}  // namespace http
