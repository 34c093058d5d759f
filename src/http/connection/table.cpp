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

bool ConnectionTable::Admit(const Party& party) {
  const int max = static_cast<int>(std::min<size_t>(opts_.max_connections, 1 << 30));
  if (max <= 0) return true;
  const int n = open_.load() - evicting_.load();
  const int near = max - max / 8;
  const int low = max - max / 4;
  if (n < near) return true;
  const bool over = !party.exempt && Holds(party.digest) >= Quarter();
  const auto now = std::chrono::steady_clock::now();
  auto& next = next_reclaim_[over ? 1 : 0];
  if (now >= next) {
    next = Reclaim(std::max(1, n - low), party, over) == 0
               ? now + std::chrono::milliseconds(100)
               : std::chrono::steady_clock::time_point{};
  }
  // A party holding its quarter takes a place only below where room is made.
  return open_.load() - evicting_.load() < (over ? near : max);
}

int ConnectionTable::Reclaim(int want, const Party& newcomer, bool newcomer_over) {
  const int64_t now = SteadyNanos();
  // A header counts as slow once it has taken half its deadline (at most 1 s).
  const int64_t slow =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::min<std::chrono::milliseconds>(opts_.header_timeout / 2, std::chrono::seconds(1)))
          .count();
  struct Seen {
    std::weak_ptr<ConnectionState> weak;
    Phase phase;
    int64_t since, opened;
    uint64_t digest, body_bytes;
    bool crowd, exempt;
  };
  std::vector<Seen> seen;
  std::unordered_map<uint64_t, Holding> holds;
  size_t crowd = 0;
  {
    std::lock_guard lock(mu_);
    seen.reserve(entries_.size());
    for (auto& e : entries_) {
      const ConnectionState& c = *e.raw;
      seen.push_back({e.weak, c.phase.load(), c.since.load(), c.opened, c.party_digest.load(),
                      c.body_bytes.load(), c.party_crowd.load(), c.party_exempt.load()});
    }
    holds = holds_;
    crowd = crowd_;
  }
  std::vector<bool> chosen(seen.size(), false);
  int asked = 0;
  auto evict = [&](size_t i, Evictable what) {
    auto s = seen[i].weak.lock();
    if (!s) return;
    chosen[i] = true;
    if (!seen[i].exempt) {
      if (auto it = holds.find(seen[i].digest); it != holds.end() && it->second.count > 0) {
        --it->second.count;
      }
      if (seen[i].crowd && crowd > 0) --crowd;
    }
    evicting_.fetch_add(1);
    s->Evict(what, seen[i].since);
    ++asked;
  };

  // 1 and 2: idle and lingering connections, then slow headers, each set
  // longest-waiting first.
  std::vector<size_t> idle, waiting;
  for (size_t i = 0; i < seen.size(); ++i) {
    const Phase p = seen[i].phase;
    if (p == Phase::kIdle || p == Phase::kLinger) {
      idle.push_back(i);
    } else if ((p == Phase::kFresh || p == Phase::kHandshake || p == Phase::kHeader) &&
               now - seen[i].since >= slow) {
      waiting.push_back(i);
    }
  }
  auto older = [&](size_t a, size_t b) { return seen[a].since < seen[b].since; };
  std::sort(idle.begin(), idle.end(), older);
  std::sort(waiting.begin(), waiting.end(), older);
  for (auto* set : {&idle, &waiting}) {
    for (size_t i : *set) {
      if (asked >= want) break;
      evict(i, set == &waiting ? Evictable::kWaiting : Evictable::kIdle);
    }
  }

  // 3: parties beyond their share, the one holding the most first, its
  // newest first; not for a newcomer whose party holds its quarter already.
  if (asked < want && !newcomer_over) {
    std::unordered_map<uint64_t, std::vector<size_t>> by_party;
    for (size_t i = 0; i < seen.size(); ++i) {
      const auto& c = seen[i];
      if (chosen[i] || c.exempt || c.phase == Phase::kBusy) continue;
      if (!newcomer.exempt && c.digest == newcomer.digest) continue;
      by_party[c.digest].push_back(i);
    }
    auto older_first = [&](size_t a, size_t b) { return seen[a].opened < seen[b].opened; };
    using Key = std::tuple<size_t, int64_t, uint64_t>;  // holds, its newest's age, party
    std::priority_queue<Key> order;
    for (auto& [digest, conns] : by_party) {
      std::sort(conns.begin(), conns.end(), older_first);  // the newest last, taken first
      order.emplace(holds[digest].count, seen[conns.back()].opened, digest);
    }
    const size_t quarter = Quarter(), half = Half();
    while (asked < want && !order.empty()) {
      const auto [count, newest, digest] = order.top();
      order.pop();
      const auto& h = holds[digest];
      auto& conns = by_party[digest];
      if (conns.empty() || h.count != count) {
        // Counts moved since it was queued: queue it anew.
        if (!conns.empty()) order.emplace(h.count, seen[conns.back()].opened, digest);
        continue;
      }
      const bool beyond = h.count > quarter || (h.crowd && crowd > half);
      if (!beyond) continue;  // within its share now: left alone
      evict(conns.back(), Evictable::kAny);
      conns.pop_back();
      if (!conns.empty()) order.emplace(holds[digest].count, seen[conns.back()].opened, digest);
    }
  }

  // 4: bodies slower than every body must come, the slowest of the parties
  // holding the most of them first; for a newcomer whose party holds its
  // quarter already, only that party's own.
  if (asked < want) {
    std::vector<BodyPhase> paces;
    std::vector<size_t> body;
    for (size_t i = 0; i < seen.size(); ++i) {
      const auto& c = seen[i];
      // A body counts as slow on the same terms as a header, and only while
      // it comes slower than the pace every body must keep: an upload that
      // keeps the pace is never closed here to make room, and the bytes it
      // brings are held in the body budget, which is shared among parties.
      if (chosen[i] || c.phase != Phase::kBody || now - c.since < slow ||
          !BelowBodyPace(c.body_bytes, now - c.since) ||
          (newcomer_over && c.digest != newcomer.digest)) {
        continue;
      }
      paces.push_back({c.digest, c.body_bytes, now - c.since, c.crowd});
      body.push_back(i);
    }
    for (size_t k : BodyEvictionOrder(paces, static_cast<size_t>(want - asked))) {
      evict(body[k], Evictable::kBody);
    }
  }
  return asked;
}

}  // namespace http
