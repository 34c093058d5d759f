#include "core/executor.h"

#include <malloc.h>

#include <exception>
#include <utility>

namespace core {

Executor::Executor(Options options)
    : on_failure_(std::move(options.on_failure)), pool_(options.pool) {
  timer_thread_ = std::thread([this] { TimerLoop(); });
}

Executor::~Executor() {
  (void)Stop(Steady::now());
  if (timer_thread_.joinable()) timer_thread_.join();
  pool_.Stop();  // waits for the jobs that are still running
}

bool Executor::Run(std::string name, Job job) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  Launch(Entry{std::move(name), std::move(job), std::chrono::milliseconds(0)});
  return true;
}

bool Executor::RunShort(std::string name, Job job) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  Launch(Entry{std::move(name), std::move(job), std::chrono::milliseconds(0), false});
  return true;
}

bool Executor::After(std::string name, std::chrono::milliseconds delay, Job job) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  timers_.emplace(Steady::now() + delay,
                  Entry{std::move(name), std::move(job), std::chrono::milliseconds(0)});
  timer_cv_.notify_one();
  return true;
}

bool Executor::Every(std::string name, std::chrono::milliseconds period, Job job) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  // A zero period would make a busy loop: at least one millisecond between passes.
  Launch(Entry{std::move(name), std::move(job), std::max(period, std::chrono::milliseconds(1))});
  return true;
}

void Executor::Launch(Entry entry) {
  const uint64_t id = next_run_++;
  running_.emplace(id, entry.name);
  bool queued = pool_.Submit([this, id, e = std::move(entry)]() mutable {
    Execute(e);
    if (e.period.count() == 0) {
      // A one-off job (a meter-read import) may have held much memory: what
      // it freed, what it captured included, goes back to the system instead
      // of staying in the allocator's arenas.
      e.job = nullptr;
#if !defined(__SANITIZE_ADDRESS__)
      // (The address sanitizer's allocator replaces glibc's, whose trim
      // would then read arenas that were never set up.)
      if (e.trim) malloc_trim(0);
#endif
    }
    std::lock_guard lock(mu_);
    running_.erase(id);
    if (e.period.count() > 0 && !stopping_) {
      // The next pass: a period after the end of this one.
      timers_.emplace(Steady::now() + e.period, std::move(e));
      timer_cv_.notify_one();
    }
    done_cv_.notify_all();
  });
  if (!queued) running_.erase(id);
}

void Executor::Execute(const Entry& entry) {
  std::string failure;
  try {
    Status st = entry.job(stop_.get_token());
    if (!st) failure = st.error().message();
  } catch (const std::exception& ex) {
    failure = ex.what();
    if (failure.empty()) failure = "exception without a message";
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty() && on_failure_) on_failure_(entry.name, failure);
}

void Executor::TimerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    const auto due = timers_.begin()->first;
    if (Steady::now() < due) {
      timer_cv_.wait_until(lock, due);
      continue;
    }
    auto node = timers_.extract(timers_.begin());
    Launch(std::move(node.mapped()));
  }
}

bool Executor::Stop(Steady::time_point deadline) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  timers_.clear();  // pending delayed jobs and repeats never run
  timer_cv_.notify_all();
  lock.unlock();
  stop_.request_stop();  // stop callbacks of the jobs run here, without our lock
  lock.lock();
  if (!done_cv_.wait_until(lock, deadline, [this] { return running_.empty(); })) return false;
  lock.unlock();
  if (timer_thread_.joinable()) timer_thread_.join();
  pool_.Stop();
  return true;
}

std::vector<std::string> Executor::Running() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(running_.size());
  for (const auto& [id, name] : running_) names.push_back(name);
  return names;
}

}  // namespace core
