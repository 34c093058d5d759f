// The body budget under takes and releases by a handful of parties (three
// portals, the built-in "system" caller, three addresses without
// credentials), against a model of its rules kept here:
// - a party takes shared bytes while the budget has them, its quarter is not
//   passed, and (without credentials) the crowd's half is not passed;
// - a party that holds some (the crowd without credentials counted as one)
//   takes only while a quarter stays free after it;
// - the built-in caller refused by the shared bytes takes from a room of its
//   own, a quarter's bytes;
// - a take of nothing is always granted and holds nothing;
// - a refusal is the party's own share when its quarter, the crowd's half or
//   (the built-in caller) its own room falls short, else the budget's;
// - a spare take (a buffer a body can do without) gets what leaves the party
//   room for as much again in its shares and as much again above the kept
//   quarter, in part where that is all, and never the built-in caller's own
//   room; a party's spare bytes do not count as held where the kept quarter
//   is concerned.
// After each step every answer matches the model, the shares hold (shared
// bytes within the limit, a party within its quarter, the crowd within
// half), and a party holding none with a body its shares allow is admitted.
// Once every hold is dropped nothing is in use and the built-in caller's own
// room is free again.
//
// Input: byte 0 picks the limit (4 to 259 bytes); then two bytes a step: the
// first picks the party (low 3 bits, 7 parties), take or release (high bit)
// and a spare take (bit 6), the second the bytes taken or which of the
// party's holds ends.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/body_budget.h"

namespace {

using http::BodyBudget;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "body_budget: %s\n", what);
  std::abort();
}

const std::array<BodyBudget::Party, 7>& Parties() {
  static const std::array<BodyBudget::Party, 7> parties = {{
      {"portal:a", false, false},
      {"portal:b", false, false},
      {"portal:c", false, false},
      {"system", false, true},
      {"addr:10.0.0.1", true, false},
      {"addr:10.0.0.2", true, false},
      {"addr:2001:db8::/64", true, false},
  }};
  return parties;
}

// The rules, counted apart from the budget.
struct Model {
  uint64_t limit = 0;
  uint64_t quarter = 0;
  uint64_t half = 0;
  uint64_t used = 0;  // shared bytes
  uint64_t crowd = 0;
  uint64_t own = 0;  // the built-in caller's own room
  uint64_t crowd_spare = 0;
  std::array<uint64_t, 7> held{};
  std::array<uint64_t, 7> spare{};  // of held, spare buffers

  // Where a take of n by party i goes.
  enum class Goes : uint8_t { kShared, kOwn, kSpare, kRefused };
  Goes Take(size_t i, uint64_t n) const {
    if (n == 0) return Goes::kShared;  // holds nothing
    const BodyBudget::Party& p = Parties()[i];
    const uint64_t holds = p.anonymous ? crowd - crowd_spare : held[i] - spare[i];
    const bool shared = used + n <= limit && held[i] + n <= quarter &&
                        (!p.anonymous || crowd + n <= half) &&
                        (holds == 0 || limit - used - n >= quarter);
    if (shared) return Goes::kShared;
    if (p.system && own + n <= quarter) return Goes::kOwn;
    return Goes::kRefused;
  }
  // What a spare take of up to n by party i gets, leaving room for n more.
  uint64_t Spare(size_t i, uint64_t n) const {
    auto room = [n](uint64_t free) { return free > n ? free - n : 0; };
    uint64_t k = std::min(n, room(quarter - held[i]));
    if (Parties()[i].anonymous) k = std::min(k, room(half - crowd));
    const uint64_t free = limit - used;
    return std::min(k, room(free > quarter ? free - quarter : 0));
  }
  void Add(size_t i, uint64_t n, Goes g, bool give) {
    const bool anonymous = Parties()[i].anonymous;
    if (g == Goes::kOwn) {
      own = give ? own - n : own + n;
      return;
    }
    used = give ? used - n : used + n;
    held[i] = give ? held[i] - n : held[i] + n;
    if (anonymous) crowd = give ? crowd - n : crowd + n;
    if (g != Goes::kSpare) return;
    spare[i] = give ? spare[i] - n : spare[i] + n;
    if (anonymous) crowd_spare = give ? crowd_spare - n : crowd_spare + n;
  }
};

struct Held {
  size_t party;
  uint64_t bytes;
  Model::Goes goes;
  std::shared_ptr<BodyBudget::Hold> hold;
};

void Check(const BodyBudget& budget, const Model& m) {
  if (budget.InUse() != m.used) Fail("bytes in use differ from the model");
  if (m.used > m.limit) Fail("shared bytes past the limit");
  if (m.crowd > m.half) Fail("the crowd without credentials past half");
  if (m.own > m.quarter) Fail("the built-in caller's own room past a quarter");
  uint64_t crowd = 0;
  for (size_t i = 0; i < Parties().size(); ++i) {
    const uint64_t h = budget.Held(Parties()[i].key);
    if (h != m.held[i]) Fail("a party's bytes differ from the model");
    if (h > budget.share()) Fail("a party past its quarter");
    if (Parties()[i].anonymous) crowd += h;
  }
  if (crowd > budget.anonymous_share()) Fail("the crowd without credentials past half");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Model m;
  m.limit = 4 + uint64_t{data[0]};
  m.quarter = m.limit / 4;
  m.half = m.limit / 2;
  auto budget = std::make_shared<BodyBudget>(m.limit);
  if (budget->limit() != m.limit || budget->share() != m.quarter ||
      budget->anonymous_share() != m.half || budget->reserve() != m.quarter) {
    Fail("the shares are not a quarter, half and a quarter");
  }

  std::vector<Held> holds;
  for (size_t at = 1; at + 1 < size; at += 2) {
    const size_t party = (data[at] & 7) % Parties().size();
    const bool release = (data[at] & 0x80) != 0;
    if (release) {
      // One of the party's holds ends.
      std::vector<size_t> own;
      for (size_t j = 0; j < holds.size(); ++j) {
        if (holds[j].party == party) own.push_back(j);
      }
      if (own.empty()) continue;
      const size_t k = own[data[at + 1] % own.size()];
      m.Add(holds[k].party, holds[k].bytes, holds[k].goes, true);
      holds.erase(holds.begin() + static_cast<std::ptrdiff_t>(k));  // the hold is dropped
      Check(*budget, m);
      continue;
    }
    // Up to a little past a quarter, so that a body too large for any share
    // is tried too.
    const uint64_t n = data[at + 1] % (m.quarter + 3);
    const BodyBudget::Party& p = Parties()[party];
    if ((data[at] & 0x40) != 0) {
      const uint64_t want = m.Spare(party, n);
      auto hold = budget->TakeSpare(p, n, n);
      if ((hold ? hold->bytes() : 0) != want)
        Fail("a spare take got other bytes than the rules say");
      if (hold) {
        m.Add(party, want, Model::Goes::kSpare, false);
        holds.push_back({party, want, Model::Goes::kSpare, std::move(hold)});
      }
      Check(*budget, m);
      continue;
    }
    const Model::Goes want = m.Take(party, n);
    // Said plainly: a party that holds none (but spare buffers), with a body
    // its shares and the free bytes allow, is admitted.
    const bool holds_none =
        (p.anonymous ? m.crowd - m.crowd_spare : m.held[party] - m.spare[party]) == 0;
    if (holds_none && m.held[party] + n <= m.quarter && n <= m.limit - m.used &&
        (!p.anonymous || m.crowd + n <= m.half) && want == Model::Goes::kRefused) {
      Fail("the model refuses a party holding none");
    }
    BodyBudget::Shortfall why = BodyBudget::Shortfall::kNone;
    auto hold = budget->Take(p, n, &why);
    if (!hold) {
      const bool own =
          p.system || m.held[party] + n > m.quarter || (p.anonymous && m.crowd + n > m.half);
      if ((why == BodyBudget::Shortfall::kOwnShare) != own) {
        Fail("a refusal told as the party's own otherwise than its shares say");
      }
    }
    if ((hold != nullptr) != (want != Model::Goes::kRefused)) {
      std::fprintf(stderr, "party %s takes %llu of %llu (in use %llu): %s\n", p.key.c_str(),
                   static_cast<unsigned long long>(n), static_cast<unsigned long long>(m.limit),
                   static_cast<unsigned long long>(m.used), hold ? "granted" : "refused");
      Fail("a take answered otherwise than the rules say");
    }
    if (hold) {
      if (hold->bytes() != n) Fail("a hold of other bytes than taken");
      m.Add(party, n, want, false);
      holds.push_back({party, n, want, std::move(hold)});
    }
    Check(*budget, m);
  }

  // Every hold dropped, in the order they were taken: nothing in use, and
  // the built-in caller has both a quarter of the shared bytes and its own
  // room again.
  holds.clear();
  Check(*budget, Model{m.limit, m.quarter, m.half});
  auto first = budget->Take(Parties()[3], m.quarter);
  auto second = budget->Take(Parties()[3], m.quarter);
  if (!first || !second) Fail("the built-in caller's bytes not all given back");
  if (budget->InUse() != m.quarter) Fail("the built-in caller's second body not from its own room");
  first.reset();
  second.reset();
  if (budget->InUse() != 0) Fail("bytes still in use after every hold dropped");
  // The holds keep the budget alive, and nothing else does.
  std::weak_ptr<BodyBudget> gone = budget;
  auto last = budget->Take(Parties()[0], 1);
  budget.reset();
  if (gone.expired()) Fail("a budget gone under its hold");
  last.reset();
  if (!gone.expired()) Fail("a budget kept after its last hold");
  return 0;
}
