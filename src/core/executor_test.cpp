/*
 * Checks the executor's failure reports, timers, periodic jobs and stopping, with real threads and
 * the real clock. Jobs report what happened through atomics or data under a mutex, and the tests
 * poll these with Eventually rather than assume how long a job takes to start. Once Stop has
 * returned true no job runs any more, so what is read after it is final.
 */
#include "core/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Looks up to 3000 times, 10 ms apart, so a condition gets at least 30 s to come true on a slow
// machine, while one that already holds costs no wait.
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 3000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// The failures the executor reports, in order.
struct Failures {
  // Needed because the hook runs on the executor's pool threads while the test reads the list.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;

  Executor::Options Options() {
    Executor::Options o;
    // The hook holds a pointer to this object, which must therefore outlive the executor; the test
    // declares it first for that reason.
    o.on_failure = [this](std::string_view name, std::string_view error) {
      std::lock_guard lock(mu);
      seen.emplace_back(std::string(name), std::string(error));
    };
    return o;
  }
  std::vector<std::pair<std::string, std::string>> Get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST(Executor, FailingJobsAreReportedByNameAndTheExecutorGoesOn) {
  Failures failures;
  Executor ex(failures.Options());
  std::atomic<int> passes{0};
  ASSERT_TRUE(
      ex.Run("thrower", [](std::stop_token) -> Status { throw std::runtime_error("boom"); }));
  // Waiting for each report before starting the next job fixes the order compared at the end; jobs
  // on the pool may otherwise run side by side.
  ASSERT_TRUE(Eventually([&] { return failures.Get().size() == 1; }));
  ASSERT_TRUE(ex.Run("failer", [](std::stop_token) { return Fail("bad result"); }));
  ASSERT_TRUE(Eventually([&] { return failures.Get().size() == 2; }));
  // A periodic job whose first pass throws keeps its schedule.
  ASSERT_TRUE(ex.Every("flaky", 5ms, [&](std::stop_token) -> Status {
    // fetch_add returns the count before the addition, so only the first pass throws. Reaching
    // three passes then shows that the job was scheduled again after the failure.
    if (passes.fetch_add(1) == 0) throw std::logic_error("first pass failed");
    return {};
  }));
  ASSERT_TRUE(Eventually([&] { return passes.load() >= 3; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(ex.Run("after failures", [&](std::stop_token) -> Status {
    ran = true;
    return {};
  }));
  ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  EXPECT_TRUE(ex.Stop(Steady::now() + 10s));
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(failures.Get(),
            (std::vector<P>{
                {"thrower", "boom"}, {"failer", "bad result"}, {"flaky", "first pass failed"}}));
}

TEST(Executor, TimerPendingAtStopNeverRuns) {
  Executor ex({});
  std::atomic<bool> early{false}, late{false};
  ASSERT_TRUE(ex.After("early", 1ms, [&](std::stop_token) -> Status {
    early = true;
    return {};
  }));
  // Still pending when Stop clears the timers; the early one has shown by then that timers do
  // fire.
  ASSERT_TRUE(ex.After("late", 300ms, [&](std::stop_token) -> Status {
    late = true;
    return {};
  }));
  ASSERT_TRUE(Eventually([&] { return early.load(); }));
  ASSERT_TRUE(ex.Stop(Steady::now() + 10s));
  std::this_thread::sleep_for(600ms);  // well past the timer
  EXPECT_FALSE(late.load());
  // Nothing is taken after the stop.
  auto job = [&](std::stop_token) -> Status {
    late = true;
    return {};
  };
  EXPECT_FALSE(ex.Run("run", job));
  EXPECT_FALSE(ex.After("after", 0ms, job));
  EXPECT_FALSE(ex.Every("every", 1ms, job));
  // Leaves time for a job that was taken in spite of the false to show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(late.load());
}

TEST(Executor, PeriodCountsFromTheEndOfEachPass) {
  Executor ex({});
  std::mutex mu;
  std::vector<std::pair<Steady::time_point, Steady::time_point>> passes;
  constexpr auto kPeriod = 40ms;
  ASSERT_TRUE(ex.Every("slow", kPeriod, [&](std::stop_token) -> Status {
    auto start = Steady::now();
    // A pass lasts 120 ms against a period of 40 ms, so a period counted from the start would be
    // over before the pass ended, and the check below would fail.
    std::this_thread::sleep_for(3 * kPeriod);  // a pass longer than the period
    std::lock_guard lock(mu);
    // The end is noted before the job returns and the executor adds the period after that, so the
    // measured gap can't come out shorter than kPeriod.
    passes.emplace_back(start, Steady::now());
    return {};
  }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return passes.size() >= 3;
  }));
  ASSERT_TRUE(ex.Stop(Steady::now() + 10s));
  std::lock_guard lock(mu);
  for (size_t k = 1; k < passes.size(); ++k) {
    // Never earlier than a full period after the end of the pass before.
    EXPECT_GE(passes[k].first - passes[k - 1].second, kPeriod) << "pass " << k;
  }
}

TEST(Executor, StopAsksRunningJobsToEndAndWaitsUntilTheDeadline) {
  Executor ex({});
  std::atomic<bool> polite_saw_stop{false}, release{false}, stubborn_started{false};
  ASSERT_TRUE(ex.Run("polite", [&](std::stop_token st) -> Status {
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    polite_saw_stop = true;
    return {};
  }));
  ASSERT_TRUE(ex.Run("stubborn", [&](std::stop_token) -> Status {
    stubborn_started = true;
    while (!release.load()) std::this_thread::sleep_for(1ms);
    return {};
  }));
  ASSERT_TRUE(Eventually([&] { return stubborn_started.load(); }));
  // The stubborn job ignores its token, so the deadline passes and Stop gives false; the polite
  // one looks at its token between 1 ms sleeps and ends in time.
  EXPECT_FALSE(ex.Stop(Steady::now() + 200ms));
  EXPECT_TRUE(polite_saw_stop.load());
  EXPECT_EQ(ex.Running(), std::vector<std::string>{"stubborn"});
  release = true;
  // Stop may be called again after a missed deadline: it waits anew and, with no job left, joins
  // the threads.
  EXPECT_TRUE(ex.Stop(Steady::now() + 30s));
  EXPECT_TRUE(ex.Running().empty());
}

}  // namespace
}  // namespace core
