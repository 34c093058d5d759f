#include "http/body_eviction.h"

#include <algorithm>
#include <queue>
#include <utility>

namespace http {

namespace {

// a is slower than b: fewer bytes for its time.
bool Slower(const BodyPhase& a, const BodyPhase& b) {
  // Cross-multiplied in doubles: exact enough to order paces, and no overflow.
  const double an = static_cast<double>(std::max<int64_t>(a.nanos, 1));
  const double bn = static_cast<double>(std::max<int64_t>(b.nanos, 1));
  return static_cast<double>(a.bytes) * bn < static_cast<double>(b.bytes) * an;
}

// The party a connection counts for: callers without credentials together
// are one.
uint64_t CountedAs(const BodyPhase& c) { return c.crowd ? 0 : c.party; }
bool SameParty(const BodyPhase& a, const BodyPhase& b) {
  return a.crowd == b.crowd && CountedAs(a) == CountedAs(b);
}

}  // namespace

std::vector<size_t> BodyEvictionOrder(const std::vector<BodyPhase>& conns, size_t want) {
  std::vector<size_t> order;
  if (conns.empty() || want == 0) return order;
  // The connections by party, each party's slowest first.
  std::vector<size_t> by(conns.size());
  for (size_t i = 0; i < by.size(); ++i) by[i] = i;
  std::sort(by.begin(), by.end(), [&](size_t a, size_t b) {
    if (!SameParty(conns[a], conns[b])) {
      return std::pair(conns[a].crowd, CountedAs(conns[a])) <
             std::pair(conns[b].crowd, CountedAs(conns[b]));
    }
    return Slower(conns[a], conns[b]);
  });
  // Each party's connections not yet chosen: [next, end) of by.
  struct Group {
    size_t next;
    size_t end;
  };
  auto before = [&](const Group& a, const Group& b) {
    // The heap's top is the party that holds the most (the slowest among equals).
    const size_t an = a.end - a.next, bn = b.end - b.next;
    if (an != bn) return an < bn;
    return Slower(conns[by[b.next]], conns[by[a.next]]);
  };
  std::priority_queue<Group, std::vector<Group>, decltype(before)> groups(before);
  for (size_t i = 0; i < by.size();) {
    size_t j = i + 1;
    while (j < by.size() && SameParty(conns[by[j]], conns[by[i]])) ++j;
    groups.push({i, j});
    i = j;
  }
  order.reserve(std::min(want, conns.size()));
  while (order.size() < want && !groups.empty()) {
    Group g = groups.top();
    groups.pop();
    order.push_back(by[g.next++]);
    if (g.next < g.end) groups.push(g);
  }
  return order;
}

}  // namespace http
