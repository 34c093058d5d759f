#include "http/connection/table.h"

#include <algorithm>
#include <queue>
#include <tuple>
#include <utility>
#include <vector>

#include "http/body_eviction.h"

namespace http {

size_t ConnectionTable::Quarter() const { return std::max<size_t>(1, opts_.max_connections / 4); }
size_t ConnectionTable::Half() const { return std::max<size_t>(1, opts_.max_connections / 2); }

void ConnectionTable::Count(uint64_t digest, bool crowd, bool exempt, int delta) {
  if (exempt) return;
  if (crowd) crowd_ = delta > 0 ? crowd_ + 1 : crowd_ - 1;
  if (delta > 0) {
    auto& h = holds_[digest];
    ++h.count;
    h.crowd = crowd;
    return;
  }
  auto it = holds_.find(digest);
  if (it != holds_.end() && --it->second.count == 0) holds_.erase(it);
}

void ConnectionTable::Register(const std::shared_ptr<ConnectionState>& c, const Party& party) {
  std::lock_guard lock(mu_);
  c->party_digest.store(party.digest);
  c->party_crowd.store(party.crowd);
  c->party_exempt.store(party.exempt);
  Count(party.digest, party.crowd, party.exempt, +1);
  c->slot_ = entries_.insert(entries_.end(), TableEntry{c.get(), c});
  c->registered_ = true;
}

void ConnectionTable::Unregister(ConnectionState* c) {
  std::lock_guard lock(mu_);
  if (!c->registered_) return;
  Count(c->party_digest.load(), c->party_crowd.load(), c->party_exempt.load(), -1);
  entries_.erase(c->slot_);
  c->registered_ = false;
}

void ConnectionTable::Rekey(ConnectionState& c, const Party& party) {
  // Only the connection's own thread writes these: unchanged, nothing to do.
  if (c.party_digest.load() == party.digest && c.party_crowd.load() == party.crowd &&
      c.party_exempt.load() == party.exempt) {
    return;
  }
  std::lock_guard lock(mu_);
  if (c.registered_) {
    Count(c.party_digest.load(), c.party_crowd.load(), c.party_exempt.load(), -1);
    Count(party.digest, party.crowd, party.exempt, +1);
  }
  c.party_digest.store(party.digest);
  c.party_crowd.store(party.crowd);
  c.party_exempt.store(party.exempt);
}

size_t ConnectionTable::Holds(uint64_t digest) const {
  std::lock_guard lock(mu_);
  auto it = holds_.find(digest);
  return it == holds_.end() ? 0 : it->second.count;
}

void ConnectionTable::CloseIdle() {
  std::vector<std::shared_ptr<ConnectionState>> live;
  {
    std::lock_guard lock(mu_);
    live.reserve(entries_.size());
    for (auto& e : entries_) {
      // A connection being destroyed cannot be locked; no reference is
      // dropped under the lock.
      if (auto s = e.weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->CloseIfIdle();
}

bool ConnectionTable::BelowBodyPace(uint64_t bytes, int64_t nanos) const {
  if (opts_.body_min_rate == 0) return true;
  return static_cast<double>(bytes) * 1e9 <
         static_cast<double>(opts_.body_min_rate) * static_cast<double>(nanos);
}

ConnectionTable::Verdict ConnectionTable::Admit(const Party& party) {
  const int max = static_cast<int>(std::min<size_t>(opts_.max_connections, 1 << 30));
  if (max <= 0) return Verdict::kTaken;
  const int n = open_.load() - evicting_.load();
  const int near = max - max / 8;
  const int low = max - max / 4;
  if (n < near) return Verdict::kTaken;
  const bool over = !party.exempt && Holds(party.digest) >= Quarter();
  const auto now = std::chrono::steady_clock::now();
  auto& next = next_reclaim_[over ? 1 : 0];
  if (now >= next) {
    next = Reclaim(std::max(1, n - low), party, over) == 0
               ? now + std::chrono::milliseconds(100)
               : std::chrono::steady_clock::time_point{};
  }
  // A party holding its quarter takes a place only below where room is made.
  if (open_.load() - evicting_.load() < (over ? near : max)) return Verdict::kTaken;
  // Refused: its own share when its party holds its quarter, or when it
  // gave no credentials and their crowd holds its half.
  if (over) return Verdict::kOwnShare;
  if (!party.exempt && party.crowd) {
    std::lock_guard lock(mu_);
    if (crowd_ >= Half()) return Verdict::kOwnShare;
  }
  return Verdict::kFull;
}

bool ConnectionTable::RoomToAnswer() const {
  return static_cast<size_t>(std::max(0, open_.load())) < opts_.max_connections + kRefusalRoom;
}

namespace {

// One pass near the bound: what the table held when it began, and what it
// has asked to close so far, the holdings counted down as it goes.
class ReclaimPass {
 public:
  struct Seen {
    std::weak_ptr<ConnectionState> weak;
    Phase phase;
    int64_t since, opened;
    uint64_t digest, body_bytes;
    bool crowd, exempt;
  };
  struct Holding {
    size_t count = 0;
    bool crowd = false;
  };

  ReclaimPass(int want, std::atomic<int>& evicting) : want_(want), evicting_(evicting) {}

  std::vector<Seen> seen;
  std::unordered_map<uint64_t, Holding> holds;
  size_t crowd = 0;

  bool Done() const { return asked_ >= want_; }
  int asked() const { return asked_; }
  int left() const { return want_ - asked_; }
  bool Chosen(size_t i) const { return chosen_[i]; }
  void Begin() { chosen_.assign(seen.size(), false); }

  // Asks connection i to close (what: in which phases the close applies).
  void Evict(size_t i, Evictable what) {
    auto s = seen[i].weak.lock();
    if (!s) return;
    chosen_[i] = true;
    if (!seen[i].exempt) {
      if (auto it = holds.find(seen[i].digest); it != holds.end() && it->second.count > 0) {
        --it->second.count;
      }
      if (seen[i].crowd && crowd > 0) --crowd;
    }
    evicting_.fetch_add(1);
    s->Evict(what, seen[i].since);
    ++asked_;
  }

 private:
  const int want_;
  std::atomic<int>& evicting_;
  std::vector<bool> chosen_;
  int asked_ = 0;
};

// 1 and 2: idle and lingering connections, then slow headers, each set
// longest-waiting first; only those of `only` where given.
void CloseWaiting(ReclaimPass& pass, int64_t now, int64_t slow,
                  const ConnectionTable::Party* only) {
  std::vector<size_t> idle, waiting;
  for (size_t i = 0; i < pass.seen.size(); ++i) {
    const auto& c = pass.seen[i];
    if (only && c.digest != only->digest) continue;
    if (c.phase == Phase::kIdle || c.phase == Phase::kLinger) {
      idle.push_back(i);
    } else if ((c.phase == Phase::kFresh || c.phase == Phase::kHandshake ||
                c.phase == Phase::kHeader) &&
               now - c.since >= slow) {
      waiting.push_back(i);
    }
  }
  auto older = [&](size_t a, size_t b) { return pass.seen[a].since < pass.seen[b].since; };
  std::sort(idle.begin(), idle.end(), older);
  std::sort(waiting.begin(), waiting.end(), older);
  for (auto* set : {&idle, &waiting}) {
    for (size_t i : *set) {
      if (pass.Done()) return;
      pass.Evict(i, set == &waiting ? Evictable::kWaiting : Evictable::kIdle);
    }
  }
}

// 3: parties beyond their share give their connections (any phase but
// handled), the party holding the most first (among equals the one whose
// newest came first, so that a newcomer just taken is the last of its like
// to go), each party's newest first, none below its share; never the
// newcomer's own party.
void CloseBeyondShare(ReclaimPass& pass, const ConnectionTable::Party& newcomer, size_t quarter,
                      size_t half) {
  std::unordered_map<uint64_t, std::vector<size_t>> by_party;
  for (size_t i = 0; i < pass.seen.size(); ++i) {
    const auto& c = pass.seen[i];
    if (pass.Chosen(i) || c.exempt || c.phase == Phase::kBusy) continue;
    if (!newcomer.exempt && c.digest == newcomer.digest) continue;
    by_party[c.digest].push_back(i);
  }
  auto older_first = [&](size_t a, size_t b) { return pass.seen[a].opened < pass.seen[b].opened; };
  // Holds, then the negated time of its newest (the earliest first), then
  // the party.
  using Key = std::tuple<size_t, int64_t, uint64_t>;
  std::priority_queue<Key> order;
  auto queue = [&](uint64_t digest) {
    const auto& conns = by_party[digest];
    if (!conns.empty())
      order.emplace(pass.holds[digest].count, -pass.seen[conns.back()].opened, digest);
  };
  for (auto& [digest, conns] : by_party) {
    std::sort(conns.begin(), conns.end(), older_first);  // the newest last, taken first
    queue(digest);
  }
  while (!pass.Done() && !order.empty()) {
    const auto [count, newest, digest] = order.top();
    order.pop();
    const auto& h = pass.holds[digest];
    auto& conns = by_party[digest];
    if (conns.empty()) continue;
    if (h.count != count) {
      queue(digest);  // its holdings moved since it was queued
      continue;
    }
    const bool beyond = h.count > quarter || (h.crowd && pass.crowd > half);
    if (!beyond) continue;  // within its share now: left alone
    pass.Evict(conns.back(), Evictable::kAny);
    conns.pop_back();
    queue(digest);
  }
}

}  // namespace

int ConnectionTable::Reclaim(int want, const Party& newcomer, bool newcomer_over) {
  const int64_t now = SteadyNanos();
  // A header counts as slow once it has taken half its deadline (at most 1 s).
  const int64_t slow =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::min<std::chrono::milliseconds>(opts_.header_timeout / 2, std::chrono::seconds(1)))
          .count();
  ReclaimPass pass(want, evicting_);
  {
    std::lock_guard lock(mu_);
    pass.seen.reserve(entries_.size());
    for (auto& e : entries_) {
      const ConnectionState& c = *e.raw;
      if (c.leaving.load()) continue;  // on its way out already
      pass.seen.push_back({e.weak, c.phase.load(), c.since.load(), c.opened, c.party_digest.load(),
                           c.body_bytes.load(), c.party_crowd.load(), c.party_exempt.load()});
    }
    for (const auto& [digest, h] : holds_) pass.holds[digest] = {h.count, h.crowd};
    pass.crowd = crowd_;
  }
  pass.Begin();
  // A newcomer whose party holds its quarter already takes a place only where
  // its own party makes one: none of others' connections closes for it.
  CloseWaiting(pass, now, slow, newcomer_over ? &newcomer : nullptr);
  if (!pass.Done() && !newcomer_over) CloseBeyondShare(pass, newcomer, Quarter(), Half());

  // 4: bodies slower than every body must come, the slowest of the parties
  // holding the most of them first; for a newcomer whose party holds its
  // quarter already, only that party's own.
  if (!pass.Done()) {
    std::vector<BodyPhase> paces;
    std::vector<size_t> body;
    for (size_t i = 0; i < pass.seen.size(); ++i) {
      const auto& c = pass.seen[i];
      // A body counts as slow on the same terms as a header, and only while
      // it comes slower than the pace every body must keep: an upload that
      // keeps the pace is never closed here to make room, and the bytes it
      // brings are held in the body budget, which is shared among parties.
      if (pass.Chosen(i) || c.phase != Phase::kBody || now - c.since < slow ||
          !BelowBodyPace(c.body_bytes, now - c.since) ||
          (newcomer_over && c.digest != newcomer.digest)) {
        continue;
      }
      paces.push_back({c.digest, c.body_bytes, now - c.since, c.crowd});
      body.push_back(i);
    }
    for (size_t k : BodyEvictionOrder(paces, static_cast<size_t>(pass.left()))) {
      pass.Evict(body[k], Evictable::kBody);
    }
  }
  return pass.asked();
}

}  // namespace http
