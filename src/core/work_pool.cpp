#include "core/work_pool.h"

#include <algorithm>
#include <iterator>
#include <system_error>

namespace core {

WorkPool::WorkPool(Options options)
    : opts_([&] {
        options.core_threads = std::max<size_t>(1, options.core_threads);
        options.max_threads = std::max(options.max_threads, options.core_threads);
        return options;
      }()) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < opts_.core_threads; ++i) StartThread();
}

WorkPool::~WorkPool() { Stop(); }

void WorkPool::StartThread() {
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  try {
    // The new thread waits for mu_ (held here) before it looks at its entry.
    *self = std::thread([this, self] { Loop(self); });
  } catch (const std::system_error&) {
    // No thread to be had now: the job waits for one of the others.
    threads_.erase(self);
    if (threads_.empty()) throw;  // a pool without any thread is no pool
  }
}

bool WorkPool::Submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  if (!idle_.empty()) {
    // Handed to the thread that went idle last.
    Waiter* w = idle_.back();
    idle_.pop_back();
    w->job = std::move(job);
    w->woken = true;
    w->cv.notify_one();
    return true;
  }
  queue_.push_back(std::move(job));
  if (threads_.size() < opts_.max_threads) StartThread();
  return true;
}

void WorkPool::ReapFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> done;
  done.swap(finished_);
  lock.unlock();
  for (auto& t : done) t.join();  // each has left its loop already
  lock.lock();
}

void WorkPool::Loop(std::list<std::thread>::iterator self) {
  Waiter me;
  std::unique_lock lock(mu_);
  for (;;) {
    ReapFinished(lock);
    std::function<void()> job;
    if (me.job) {
      job = std::move(me.job);
      me.job = nullptr;
    } else if (!queue_.empty()) {
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (job) {
      dirty_ = true;
      lock.unlock();
      job();
      job = nullptr;  // whatever it holds goes before the lock is taken again
      lock.lock();
      continue;
    }
    if (stopping_) return;
    // The last busy thread of the pool, after work: the pool is quiet.
    if (opts_.on_quiet && dirty_ && idle_.size() + 1 == threads_.size()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_quiet_) {
        dirty_ = false;
        next_quiet_ = now + opts_.quiet_every;
        lock.unlock();
        opts_.on_quiet();
        lock.lock();
      } else {
        // Called not long ago: again once that is due, unless work comes first.
        me.woken = false;
        idle_.push_back(&me);
        me.cv.wait_until(lock, next_quiet_, [&] { return me.woken || stopping_; });
        if (!me.woken) {
          auto it = std::find(idle_.begin(), idle_.end(), &me);
          if (it != idle_.end()) idle_.erase(it);
        }
      }
      continue;
    }
    me.woken = false;
    idle_.push_back(&me);
    const bool woken =
        me.cv.wait_for(lock, opts_.idle_timeout, [&] { return me.woken || stopping_; });
    if (!me.woken) {
      // Not handed a job: leave the idle list.
      auto it = std::find(idle_.begin(), idle_.end(), &me);
      if (it != idle_.end()) idle_.erase(it);
    }
    if (!woken && !stopping_ && threads_.size() > opts_.core_threads) {
      // Idle beyond the core: end, and let another thread join this one.
      finished_.push_back(std::move(*self));
      threads_.erase(self);
      return;
    }
  }
}

void WorkPool::Stop() {
  std::list<std::thread> running;
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Waiter* w : idle_) w->cv.notify_one();
    idle_.clear();
    running.swap(threads_);  // the threads' own entries move along, unchanged
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
  for (auto& t : running) {
    if (t.joinable()) t.join();
  }
}

size_t WorkPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t WorkPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

size_t WorkPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace core
