/*
 * Holds a file in waiting_ until its last earlier file ends, then in ready_ until a place is free.
 * Wait, Leave and Ended change that state under mu_ and call Launch only after releasing it,
 * because Launch takes the same lock. The go and drop callbacks run unlocked, so they may call
 * back into the queue.
 */
#include "meter/read/meter_queue.h"

#include <algorithm>
#include <utility>

namespace meter::read {
namespace {

// Jobs of meter-read files running at once in one process.
constexpr size_t kRunningJobs = 16;
// Files ended lately that the queue remembers.
constexpr size_t kEndedKept = 4096;

}  // namespace

void MeterQueue::Turns::Push(Entry e) {
  auto& queue = by_party_[e.party];
  // A party stands in order_ once, exactly while by_party_ has a queue for it.
  if (queue.empty()) order_.push_back(e.party);
  queue.push_back(std::move(e));
  ++size_;
}

MeterQueue::Entry MeterQueue::Turns::Pop() {
  const std::string party = std::move(order_.front());
  order_.pop_front();
  auto found = by_party_.find(party);
  Entry e = std::move(found->second.front());
  found->second.pop_front();
  if (found->second.empty()) {
    by_party_.erase(found);
  } else {
    // To the back of the round: with p2 holding 1, 2 and p1 holding 10, the pops give 1, 10, 2.
    order_.push_back(party);
  }
  --size_;
  return e;
}

std::vector<MeterQueue::Entry> MeterQueue::Turns::TakeAll() {
  std::vector<Entry> all;
  all.reserve(size_);
  while (!empty()) all.push_back(Pop());
  return all;
}

MeterQueue& MeterQueue::Process() {
  // Never destroyed: a job still running when the process ends may yet leave it.
  static MeterQueue* q = new MeterQueue(kRunningJobs);
  return *q;
}

bool MeterQueue::TakePlace() {
  std::lock_guard lk(mu_);
  if (running_ >= bound_ || !ready_.empty()) return false;
  ++running_;
  return true;
}

void MeterQueue::EndLocked(int64_t id) {
  // An ID ended again is not appended twice, which keeps ended_ and ended_set_ the same size.
  if (ended_set_.insert(id).second) {
    ended_.push_back(id);
    if (ended_.size() > kEndedKept) {
      ended_set_.erase(ended_.front());
      ended_.pop_front();
    }
  }
  auto found = waiters_.find(id);
  if (found == waiters_.end()) return;
  const std::vector<std::list<Entry>::iterator> woken = std::move(found->second);
  waiters_.erase(found);
  for (auto it : woken) {
    // A file waiting for {1, 10} stays when 1 ends and moves to ready_ when 10 does.
    it->earlier.erase(id);
    if (!it->earlier.empty()) continue;
    ready_.Push(std::move(*it));
    waiting_.erase(it);
  }
}

void MeterQueue::Launch() {
  for (;;) {
    Entry next;
    {
      std::lock_guard lk(mu_);
      if (ready_.empty() || running_ >= bound_) return;
      next = ready_.Pop();
      // Counted under the lock that popped the entry, so concurrent Launch calls cannot pass
      // bound_ together.
      ++running_;
    }
    if (!next.go()) {
      std::lock_guard lk(mu_);
      --running_;
    }
  }
}

void MeterQueue::Leave(int64_t id, bool ended) {
  {
    std::lock_guard lk(mu_);
    if (running_ > 0) --running_;
    if (ended) EndLocked(id);
  }
  Launch();
}

void MeterQueue::Wait(int64_t id, std::string party, std::vector<int64_t> earlier, Go go,
                      Drop drop) {
  {
    std::lock_guard lk(mu_);
    Entry e{id, std::move(party), {}, std::move(go), std::move(drop)};
    for (int64_t other : earlier) {
      // A file listed as its own predecessor would never become ready.
      if (other != id && !ended_set_.contains(other)) e.earlier.insert(other);
    }
    if (e.earlier.empty()) {
      ready_.Push(std::move(e));
    } else {
      auto it = waiting_.insert(waiting_.end(), std::move(e));
      // Walks the set, not the argument: a duplicate ID would register the iterator twice, and the
      // second would dangle once EndLocked erased the entry.
      for (int64_t other : it->earlier) waiters_[other].push_back(it);
    }
  }
  Launch();
}

void MeterQueue::Ended(const std::vector<int64_t>& ids) {
  {
    std::lock_guard lk(mu_);
    for (int64_t id : ids) EndLocked(id);
  }
  Launch();
}

std::vector<int64_t> MeterQueue::Awaited() const {
  std::lock_guard lk(mu_);
  std::vector<int64_t> all;
  all.reserve(waiters_.size());
  for (const auto& [id, entries] : waiters_) all.push_back(id);
  std::sort(all.begin(), all.end());
  return all;
}

size_t MeterQueue::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size() + ready_.size();
}

size_t MeterQueue::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

bool MeterQueue::StartPoll() {
  std::lock_guard lk(mu_);
  if (polling_) return false;
  polling_ = true;
  return true;
}

bool MeterQueue::PollIdle() {
  std::lock_guard lk(mu_);
  // Tested and cleared under one lock, so a file queued just afterwards finds StartPoll true
  // again.
  if (!waiting_.empty() || !ready_.empty()) return false;
  polling_ = false;
  return true;
}

void MeterQueue::DropAll() {
  std::vector<Drop> drops;
  {
    std::lock_guard lk(mu_);
    for (auto& e : waiting_) drops.push_back(std::move(e.drop));
    for (auto& e : ready_.TakeAll()) drops.push_back(std::move(e.drop));
    waiting_.clear();
    // These iterators point into waiting_, so they go with it.
    waiters_.clear();
    polling_ = false;
  }
  for (auto& d : drops) {
    if (d) d();
  }
}

}  // namespace meter::read
