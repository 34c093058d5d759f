#include "core/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

// A gate that jobs wait at until it opens.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    // Bounded, so that a test that fails before it opens the gate ends
    // (its pool's jobs then return) rather than hangs.
    if (!cv_.wait_for(lock, 60s, [this] { return open_; })) {
      ADD_FAILURE() << "a job waited at the gate for 60 s: it was never opened";
    }
  }
  // True when n jobs wait at the gate within the (generous) bound.
  bool WaitForWaiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// Polls (bounded) until the condition holds.
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 3000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(WorkPool, GrowsForBlockingJobsThenShrinksToItsCore) {
  WorkPool pool({.core_threads = 2, .max_threads = 2048, .idle_timeout = 100ms});
  EXPECT_EQ(pool.Threads(), 2u);
  // Every job blocks until all of them have started: only a pool that grows
  // to one thread per job lets that happen.
  constexpr int kJobs = 150;
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      gate.Wait();
      done.fetch_add(1);
    }));
  }
  ASSERT_TRUE(gate.WaitForWaiting(kJobs));
  EXPECT_GE(pool.Threads(), static_cast<size_t>(kJobs));
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return done.load() == kJobs; }));
  // Idle threads beyond the core end.
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 2; })) << pool.Threads();
  // And the pool still works.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Submit([&] { ran = true; }));
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

TEST(WorkPool, JobsBeyondTheBoundWaitForAFreeThread) {
  WorkPool pool({.core_threads = 1, .max_threads = 3, .idle_timeout = 10s});
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      gate.Wait();
      done.fetch_add(1);
    }));
  }
  ASSERT_TRUE(gate.WaitForWaiting(3));
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_EQ(pool.Queued(), 4u);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return done.load() == 7; }));
  EXPECT_EQ(pool.Queued(), 0u);
}

TEST(WorkPool, StopRunsWhatWasQueuedAndRefusesMore) {
  std::atomic<int> done{0};
  WorkPool pool({.core_threads = 1, .max_threads = 1, .idle_timeout = 10s});
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      std::this_thread::sleep_for(1ms);
      done.fetch_add(1);
    }));
  }
  pool.Stop();
  EXPECT_EQ(done.load(), 20);
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_FALSE(pool.Submit([&] { done.fetch_add(1); }));
  pool.Stop();  // again: nothing left to do
  EXPECT_EQ(done.load(), 20);
}

}  // namespace
}  // namespace core
