#include "http/connection/table.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "http/body_eviction.h"

namespace http {

void ConnectionTable::Register(const std::shared_ptr<ConnectionState>& c) {
  std::lock_guard lock(mu_);
  c->slot_ = entries_.insert(entries_.end(), TableEntry{c.get(), c});
  c->registered_ = true;
}

void ConnectionTable::Unregister(ConnectionState* c) {
  std::lock_guard lock(mu_);
  if (c->registered_) entries_.erase(c->slot_);
  c->registered_ = false;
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

bool ConnectionTable::Admit() {
  const int max = static_cast<int>(std::min<size_t>(opts_.max_connections, 1 << 30));
  if (max <= 0) return true;
  int n = open_.load() - evicting_.load();
  const int near = max - max / 8;
  const int low = max - max / 4;
  if (n >= near) {
    auto now = std::chrono::steady_clock::now();
    if (!reclaim_found_none_ || now >= next_reclaim_) {
      reclaim_found_none_ = Reclaim(std::max(1, n - low)) == 0;
      next_reclaim_ = now + std::chrono::milliseconds(100);
    }
  }
  return open_.load() - evicting_.load() < max;
}

int ConnectionTable::Reclaim(int want) {
  const int64_t now = SteadyNanos();
  // A header counts as slow once it has taken half its deadline (at most 1 s).
  const int64_t slow =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::min<std::chrono::milliseconds>(opts_.header_timeout / 2, std::chrono::seconds(1)))
          .count();
  std::vector<std::pair<int64_t, std::shared_ptr<ConnectionState>>> idle, waiting, body;
  std::vector<BodyPhase> paces;  // of body, one for one
  {
    std::lock_guard lock(mu_);
    for (auto& e : entries_) {
      Phase p = e.raw->phase.load();
      int64_t since = e.raw->since.load();
      bool is_idle = p == Phase::kIdle;
      bool is_waiting = (p == Phase::kFresh || p == Phase::kHandshake || p == Phase::kHeader) &&
                        now - since >= slow;
      // A body counts as slow on the same terms as a header, and only while
      // it comes slower than the pace every body must keep: an upload that
      // keeps the pace is never closed to make room (say for a burst of new
      // connections), and the bytes it brings are held in the body budget,
      // which is shared among parties.
      bool is_body = p == Phase::kBody && now - since >= slow &&
                     BelowBodyPace(e.raw->body_bytes.load(), now - since);
      if (!is_idle && !is_waiting && !is_body) continue;
      auto s = e.weak.lock();
      if (!s) continue;
      if (is_body) {
        paces.push_back({e.raw->party_digest.load(), e.raw->body_bytes.load(), now - since,
                         e.raw->party_crowd.load()});
        body.emplace_back(since, std::move(s));
        continue;
      }
      (is_idle ? idle : waiting).emplace_back(since, std::move(s));
    }
  }
  auto older = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(idle.begin(), idle.end(), older);
  std::sort(waiting.begin(), waiting.end(), older);
  int asked = 0;
  for (auto* set : {&idle, &waiting}) {
    for (auto& [since, s] : *set) {
      if (asked >= want) break;
      evicting_.fetch_add(1);
      s->Evict(set == &waiting ? Evictable::kWaiting : Evictable::kIdle, since);
      ++asked;
    }
  }
  // Then bodies: the slowest of the parties holding the most first.
  if (asked < want) {
    for (size_t i : BodyEvictionOrder(paces, static_cast<size_t>(want - asked))) {
      evicting_.fetch_add(1);
      body[i].second->Evict(Evictable::kBody, body[i].first);
      ++asked;
    }
  }
  return asked;
}

}  // namespace http
