// The connection table near its bound, under connections that come, change
// phase and party, and leave, and newcomers asking for a place. Stand-ins for
// connections record what the table asks them to close; each close that
// still applies to its phase is done as a connection does it (it leaves the
// table), and every close asked is reported done.
//
// After each newcomer, the closes asked are replayed in their order against
// the holdings before the pass:
// - a close of any phase (the party beyond its share) is asked only of a
//   connection not being handled, whose party held more than a quarter of the
//   bound, or was without credentials while the crowd held more than half;
//   never of the newcomer's own party, nor for a newcomer whose party held
//   its quarter already;
// - below seven eighths of the bound a newcomer is taken and nothing closed;
//   from there on, counting the closes asked as done, one whose party held
//   its quarter is taken only below seven eighths, any other below the
//   bound;
// and the table's holdings match a count kept here. At the end every
// connection leaves and nothing is held.
//
// Input: byte 0 picks the bound (4 to 67); then two bytes a step: the first
// picks the operation (low 2 bits: a connection comes, changes phase,
// changes party or leaves; 3: a newcomer asks) and the party (next 3 bits),
// the second the phase or which connection.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "http/connection/state.h"
#include "http/connection/table.h"

namespace {

using http::ConnectionTable;
using http::Evictable;
using http::Phase;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "connection_table: %s\n", what);
  std::abort();
}

// Parties: addresses without credentials, portals, and one that counts for
// no one.
constexpr int kParties = 8;
ConnectionTable::Party PartyOf(int p) { return {static_cast<uint64_t>(1000 + p), p < 4, p == 7}; }

struct Asked {
  size_t conn;
  Evictable what;
};

class Fake : public http::ConnectionState {
 public:
  Fake(std::vector<Asked>& log, size_t id) : log_(log), id_(id) {}
  void CloseIfIdle() override {}
  void Evict(Evictable what, int64_t since_seen) override {
    log_.push_back({id_, what});
    since_seen_ = since_seen;
  }
  int64_t since_seen_ = 0;

 private:
  std::vector<Asked>& log_;
  size_t id_;
};

struct Conn {
  std::shared_ptr<Fake> fake;
  int party;
  bool open;
};

constexpr Phase kPhases[] = {Phase::kFresh, Phase::kIdle,   Phase::kHeader,    Phase::kBody,
                             Phase::kBusy,  Phase::kLinger, Phase::kHandshake, Phase::kWriting};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t bound = 4 + (data[0] % 64);
  const size_t quarter = std::max<size_t>(1, bound / 4), half = std::max<size_t>(1, bound / 2);
  const size_t near = bound - bound / 8;
  ConnectionTable table({.max_connections = bound,
                         .header_timeout = std::chrono::milliseconds(0),
                         .body_min_rate = 1024});
  std::vector<Asked> log;
  std::vector<Conn> conns;
  std::array<size_t, kParties> holds{};
  size_t open = 0;

  auto crowd = [&] {
    size_t n = 0;
    for (int p = 0; p < kParties; ++p) n += PartyOf(p).crowd && !PartyOf(p).exempt ? holds[p] : 0;
    return n;
  };
  auto count = [&](int p, int delta) {
    if (!PartyOf(p).exempt) holds[p] = static_cast<size_t>(static_cast<long>(holds[p]) + delta);
  };
  auto come = [&](int party, Phase phase) {
    auto f = std::make_shared<Fake>(log, conns.size());
    f->SetPhase(phase);
    table.Opened();
    table.Register(f, PartyOf(party));
    conns.push_back({f, party, true});
    count(party, +1);
    ++open;
  };
  auto leave = [&](Conn& c) {
    table.Unregister(c.fake.get());
    table.Released();
    c.open = false;
    count(c.party, -1);
    --open;
  };
  auto live = [&](uint8_t pick) -> Conn* {
    std::vector<Conn*> alive;
    for (auto& c : conns) {
      if (c.open) alive.push_back(&c);
    }
    return alive.empty() ? nullptr : alive[pick % alive.size()];
  };

  for (size_t i = 1; i + 1 < size; i += 2) {
    const int op = data[i] & 3;
    const int party = (data[i] >> 2) % kParties;
    const uint8_t arg = data[i + 1];
    if (op == 0) {
      if (conns.size() < 512) come(party, kPhases[arg % std::size(kPhases)]);
    } else if (op == 1) {
      if (Conn* c = live(arg)) c->fake->SetPhase(kPhases[(arg >> 4) % std::size(kPhases)]);
    } else if (op == 2) {
      if (Conn* c = live(arg)) {
        table.Rekey(*c->fake, PartyOf(party));
        count(c->party, -1);
        c->party = party;
        count(party, +1);
      }
    } else if (op == 3) {
      // A newcomer asks for a place.
      log.clear();
      const auto before = holds;
      const size_t crowd_before = crowd();
      const size_t open_before = open;
      const auto newcomer = PartyOf(party);
      const bool over = !newcomer.exempt && before[party] >= quarter;
      const auto verdict = table.Admit(newcomer);
      const bool admitted = verdict == http::ConnectionTable::Verdict::kTaken;
      // A refusal is the newcomer's own when its party holds its quarter, or
      // the crowd without credentials its half.
      const bool own = over || (newcomer.crowd && !newcomer.exempt && crowd_before >= half);
      if (!admitted && (verdict == http::ConnectionTable::Verdict::kOwnShare) != own) {
        Fail("a refusal told as the party's own share otherwise than its holdings say");
      }
      // The closes asked, replayed in order against the holdings before.
      auto held = before;
      size_t crowd_now = crowd_before;
      for (const auto& a : log) {
        const Conn& c = conns[a.conn];
        const auto p = PartyOf(c.party);
        if (a.what == Evictable::kAny) {
          if (over) Fail("a newcomer holding its quarter had others closed for it");
          if (c.party == party && !newcomer.exempt) Fail("the newcomer's own party was closed");
          if (p.exempt) Fail("a connection counting for no one was closed for its share");
          if (c.fake->phase.load() == Phase::kBusy) Fail("a handled connection was closed");
          if (!(held[c.party] > quarter || (p.crowd && crowd_now > half))) {
            Fail("a party within its share was closed for its share");
          }
        }
        if (!p.exempt) {
          --held[c.party];
          if (p.crowd) --crowd_now;
        }
      }
      if (open_before < near) {
        if (!admitted || !log.empty()) Fail("below seven eighths a newcomer was not simply taken");
      } else if (admitted != (open_before - log.size() < (over ? near : bound))) {
        // Closes asked count as done: a newcomer holding its quarter is
        // taken below seven eighths, any other below the bound.
        Fail("a newcomer taken or turned away against the bound");
      }
      // The connections do what was asked, as a connection does; every
      // close asked is reported done.
      for (const auto& a : log) {
        Conn& c = conns[a.conn];
        const Phase ph = c.fake->phase.load();
        if (c.open &&
            http::EvictionApplies(a.what, ph, c.fake->since.load() == c.fake->since_seen_)) {
          leave(c);
        }
        table.EvictDone();
      }
      if (admitted) come(party, Phase::kFresh);
    }
    for (int p = 0; p < kParties; ++p) {
      if (!PartyOf(p).exempt && table.Holds(PartyOf(p).digest) != holds[p]) {
        Fail("the table's holdings differ from the count");
      }
    }
    if (table.Open() != static_cast<int>(open)) Fail("open connections miscounted");
  }
  for (auto& c : conns) {
    if (c.open) leave(c);
  }
  for (int p = 0; p < kParties; ++p) {
    if (table.Holds(PartyOf(p).digest) != 0) Fail("something still held at the end");
  }
  return 0;
}
