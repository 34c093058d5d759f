// A pool of threads for jobs that may block (on the database, a lock, a pipe):
// it grows on demand, one thread per job that finds no idle thread, up to a
// high bound, and shrinks again when idle: threads beyond a small core end
// after an idle time. Jobs beyond the bound wait in order for a free thread.
// A job goes straight to the thread that went idle last (its caches and the
// database connection it keeps are the warmest); threads idle longest are
// the ones that end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

class WorkPool {
 public:
  struct Options {
    size_t core_threads = 4;                        // kept while the pool lives (at least 1)
    size_t max_threads = 2048;                      // never more at once
    std::chrono::milliseconds idle_timeout{10000};  // threads beyond the core end after this
    // Called on a pool thread when the pool falls quiet (no job running or
    // queued) after work, at most once per quiet_every: the process hands
    // memory freed by the jobs back to the system.
    std::function<void()> on_quiet;
    std::chrono::milliseconds quiet_every{1000};
  };

  explicit WorkPool(Options options);
  // Stop: waits for every queued and running job.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues a job; it runs on an idle thread, else on a new one while the
  // bound allows, else as soon as a thread is free. Never blocks on a job.
  // False (the job dropped) after Stop. A job must not throw.
  bool Submit(std::function<void()> job);

  // Takes no more jobs, lets the queued and running ones finish and joins
  // every thread. Idempotent.
  void Stop();

  size_t Threads() const;  // threads alive now
  size_t Idle() const;     // of which waiting for a job
  size_t Queued() const;   // jobs waiting for a thread

 private:
  // An idle thread: waits on its own condition for a job handed to it.
  struct Waiter {
    std::condition_variable cv;
    std::function<void()> job;
    bool woken = false;
  };

  void Loop(std::list<std::thread>::iterator self);
  void StartThread();  // with mu_ held
  void ReapFinished(std::unique_lock<std::mutex>& lock);

  const Options opts_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;     // alive
  std::vector<std::thread> finished_;  // ended on idle, not yet joined
  std::vector<Waiter*> idle_;          // the last one went idle last
  bool stopping_ = false;
  bool dirty_ = false;  // a job ran since on_quiet was last called
  std::chrono::steady_clock::time_point next_quiet_{};
};

}  // namespace core
