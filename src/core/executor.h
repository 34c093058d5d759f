// The one executor of background work: one-off jobs, delayed jobs (timers)
// and periodic jobs, each with a name. Jobs run on a growing work pool; a
// waiting timer holds no thread. A job that throws or returns an error is
// reported with its name through the failure hook and the executor goes on.
// Every job sees a stop token; Stop cancels what has not started, asks
// running jobs to stop and waits for them until a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"
#include "core/work_pool.h"

namespace core {

class Executor {
 public:
  // One pass of a job. A long job looks at the token between steps and ends
  // early once a stop is requested.
  using Job = std::function<Status(std::stop_token)>;
  // Told of every job that threw or returned an error: its name and the text.
  using FailureHook = std::function<void(std::string_view name, std::string_view error)>;
  using Steady = std::chrono::steady_clock;

  struct Options {
    WorkPool::Options pool{
        .core_threads = 2, .max_threads = 2048, .idle_timeout = std::chrono::milliseconds(10000)};
    FailureHook on_failure;
  };

  explicit Executor(Options options);
  // Stop with no time to wait, then waits for what still runs.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs the job once, as soon as a thread is free; what it freed then goes
  // back to the system (a trim of the allocator's arenas). False after Stop.
  bool Run(std::string name, Job job);
  // The same for a short job that holds little memory: no trim after it
  // (a trim flushes the address mappings of every thread of the process,
  // and the memory it hands back is faulted in again by the next request).
  bool RunShort(std::string name, Job job);
  // Runs the job once after the delay, unless Stop comes first. False after Stop.
  bool After(std::string name, std::chrono::milliseconds delay, Job job);
  // Runs the job at once, then again `period` after the end of each pass,
  // until Stop. False after Stop.
  bool Every(std::string name, std::chrono::milliseconds period, Job job);

  // Takes no more jobs, drops the pending timers and repeats (they never
  // run), requests a stop of the running jobs and waits for them until the
  // deadline. True when all have ended (every thread is then joined); false
  // when some still run (Running names them).
  bool Stop(Steady::time_point deadline);

  // The names of the jobs running now.
  std::vector<std::string> Running() const;

 private:
  struct Entry {
    std::string name;
    Job job;
    std::chrono::milliseconds period{0};  // 0: once
    bool trim = true;                     // once: trim the arenas after it
  };

  void TimerLoop();
  // Hands the entry to the pool (mu_ held).
  void Launch(Entry entry);
  void Execute(const Entry& entry);

  FailureHook on_failure_;
  WorkPool pool_;
  std::stop_source stop_;
  mutable std::mutex mu_;
  std::condition_variable timer_cv_;  // the timer thread: a new earlier timer, or stop
  std::condition_variable done_cv_;   // Stop: a job has ended
  std::multimap<Steady::time_point, Entry> timers_;
  std::map<uint64_t, std::string> running_;  // by run number
  uint64_t next_run_ = 0;
  bool stopping_ = false;
  std::thread timer_thread_;
};

}  // namespace core
