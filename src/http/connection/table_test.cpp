#include "http/connection/table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace http {
namespace {

// A connection as the table sees it, recording what it was asked to close.
class Fake : public ConnectionState {
 public:
  void CloseIfIdle() override {}
  void Evict(Evictable what, int64_t) override { evicted = what; }
  std::optional<Evictable> evicted;
};

struct Conn {
  char party;  // 'a'..'z': an address without credentials; 'P'..'Z': a portal; '*': no one
  Phase phase;
  bool leaving = false;  // its socket is being closed already
};

ConnectionTable::Party PartyOf(char c) {
  return {std::hash<std::string>{}(std::string(1, c)), c >= 'a' && c <= 'z', c == '*'};
}

// A table of 8 (a quarter is 2, half is 4; from 7 on it makes room down to
// 6): the connections given, in order of their accept, then a newcomer.
TEST(ConnectionTable, NearTheBoundPartiesBeyondTheirShareGiveWay) {
  struct Case {
    const char* name;
    std::vector<Conn> conns;
    char newcomer;
    ConnectionTable::Verdict verdict;
    std::string evicted;  // per connection: '.' left, 'i' idle, 'a' any phase, 'b' slow body
  };
  const auto B = Phase::kBody, I = Phase::kIdle, H = Phase::kBusy, W = Phase::kWriting;
  // Taken; refused for its party's own share; refused with every place held.
  const auto T = ConnectionTable::Verdict::kTaken, O = ConnectionTable::Verdict::kOwnShare,
             F = ConnectionTable::Verdict::kFull;
  const Case cases[] = {
      {"an address beyond its quarter gives its newest",
       {{'a', B}, {'a', B}, {'P', B}, {'a', B}, {'a', B}, {'a', B}, {'a', B}},
       'c',
       T,
       "......a"},
      {"its newest not being handled",
       {{'a', B}, {'a', B}, {'P', B}, {'a', B}, {'a', B}, {'a', B}, {'a', H}},
       'c',
       T,
       ".....a."},
      {"its newest writing an answer that is taken slowly",
       {{'a', B}, {'a', B}, {'P', B}, {'a', B}, {'a', B}, {'a', B}, {'a', W}},
       'c',
       T,
       "......a"},
      {"a newcomer of that address is closed, nothing given for it",
       {{'a', B}, {'a', B}, {'P', B}, {'a', B}, {'a', B}, {'a', B}, {'a', B}},
       'a',
       O,
       "......."},
      {"idle connections go first, oldest first",
       {{'b', I}, {'a', B}, {'b', I}, {'a', B}, {'a', B}, {'a', B}, {'a', B}},
       'c',
       T,
       "i......"},
      {"a newcomer of a party beyond its quarter closes none of others' idle connections",
       {{'b', I}, {'a', B}, {'b', I}, {'a', B}, {'a', B}, {'a', B}, {'a', B}},
       'a',
       O,
       "......."},
      {"a connection already on its way out is not picked again",
       {{'b', I, true}, {'b', I}, {'a', B}, {'a', B}, {'P', B}, {'Q', B}, {'R', B}},
       'c',
       T,
       ".i....."},
      {"the crowd beyond its half: the address holding the most gives",
       {{'a', B}, {'b', B}, {'b', B}, {'c', B}, {'c', B}, {'c', B}, {'d', B}},
       'e',
       T,
       ".....a."},
      // A crowd of addresses with a connection each: the one that came
      // first gives, not the newest (which may be an honest newcomer just
      // taken).
      {"the crowd beyond its half, addresses holding alike: the earliest gives",
       {{'a', B}, {'b', B}, {'c', B}, {'d', B}, {'e', B}, {'f', B}, {'g', B}},
       'h',
       T,
       "a......"},
      {"parties within their share are left alone",
       {{'P', B}, {'P', B}, {'Q', B}, {'Q', B}, {'R', B}, {'R', B}, {'S', B}},
       'a',
       T,
       "......."},
      {"connections counting for no one are never beyond a share",
       {{'*', B}, {'*', B}, {'*', B}, {'*', B}, {'*', B}, {'*', B}, {'*', B}},
       'a',
       T,
       "......."},
      {"every place held by parties within their share: refused as the instance's",
       {{'P', H}, {'P', H}, {'Q', H}, {'Q', H}, {'R', H}, {'R', H}, {'S', H}, {'S', H}},
       'T',
       F,
       "........"},
      {"every place held, the crowd at its half: a caller without credentials is its own",
       {{'a', H}, {'b', H}, {'c', H}, {'d', H}, {'P', H}, {'P', H}, {'Q', H}, {'Q', H}},
       'e',
       O,
       "........"},
  };
  for (const auto& c : cases) {
    ConnectionTable table({.max_connections = 8, .header_timeout = std::chrono::seconds(10)});
    std::vector<std::shared_ptr<Fake>> fakes;
    for (const auto& conn : c.conns) {
      std::this_thread::sleep_for(std::chrono::microseconds(5));  // accepts in order
      auto f = std::make_shared<Fake>();
      f->SetPhase(conn.phase);
      f->leaving.store(conn.leaving);
      // Every body keeps the pace: however long the test takes, no body is
      // slow enough to close.
      f->body_bytes.store(uint64_t{1} << 40);
      table.Opened();
      table.Register(f, PartyOf(conn.party));
      fakes.push_back(f);
    }
    EXPECT_EQ(table.Admit(PartyOf(c.newcomer)), c.verdict) << c.name;
    std::string evicted;
    for (const auto& f : fakes) {
      if (!f->evicted) {
        evicted += '.';
      } else {
        evicted += *f->evicted == Evictable::kIdle   ? 'i'
                   : *f->evicted == Evictable::kAny  ? 'a'
                   : *f->evicted == Evictable::kBody ? 'b'
                                                     : 'w';
      }
    }
    EXPECT_EQ(evicted, c.evicted) << c.name;
    for (const auto& f : fakes) table.Unregister(f.get());
  }
}

// What a party holds follows its connections: a connection admitted for a
// portal counts for the portal, not for its address, and leaving the table
// gives its place back.
TEST(ConnectionTable, HoldingsFollowRekeyAndLeave) {
  ConnectionTable table({.max_connections = 8});
  auto f = std::make_shared<Fake>();
  table.Register(f, PartyOf('a'));
  EXPECT_EQ(table.Holds(PartyOf('a').digest), 1u);
  table.Rekey(*f, PartyOf('P'));
  EXPECT_EQ(table.Holds(PartyOf('a').digest), 0u);
  EXPECT_EQ(table.Holds(PartyOf('P').digest), 1u);
  table.Rekey(*f, PartyOf('*'));
  EXPECT_EQ(table.Holds(PartyOf('P').digest), 0u);
  table.Unregister(f.get());
  EXPECT_EQ(table.Holds(PartyOf('*').digest), 0u);
}

}  // namespace
}  // namespace http
