#include "sms/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "clog/clog.h"
#include "support/log_capture.h"

namespace sms {
namespace {

using namespace std::chrono_literals;

// A fake queue: due messages per portal, and the order of every step.
struct FakeQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> due;
  int64_t next_uniq = 1;
  int seq = 0;
  std::map<std::string, std::vector<int>> picks;      // sequence numbers of pick-ups
  std::map<std::string, std::vector<int>> delivered;  // sequence numbers of delivery ends
  int active = 0, max_active = 0;
  int batch = 0;  // messages picked in the current portal's round

  PassSteps Steps() {
    return PassSteps{
        [this](std::string_view portal, int8_t) -> core::Result<database::SMS> {
          std::lock_guard lock(mu);
          auto& mine = picks[std::string(portal)];
          if (mine.size() % kPassBatch == 0) batch = 0;
          mine.push_back(seq++);
          database::SMS m;
          if (due[std::string(portal)] > 0) {
            --due[std::string(portal)];
            m.Uniq = next_uniq++;
            ++batch;
          }
          return m;
        },
        [this](const core::Context&, std::string_view portal, const database::SMS&) {
          std::unique_lock lock(mu);
          ++active;
          max_active = std::max(max_active, active);
          cv.notify_all();
          // Held until the whole batch runs at once (or a safety bound
          // passes), so the test sees how many the pass lets run together.
          cv.wait_for(lock, 5s, [this] { return active >= batch; });
          --active;
          delivered[std::string(portal)].push_back(seq++);
        },
    };
  }
};

core::Context ContextWith(std::vector<std::string> portals) {
  auto cfg = std::make_shared<config::Config>();
  for (auto& p : portals) cfg->Coms.SMS[p].SMSRetryWindow = 1;
  core::Context ctx;
  ctx.config = cfg;
  return ctx;
}

TEST(SMSPass, TenPerPortalPerPassAndPortalsOneAfterAnother) {
  core::Executor ex(core::Executor::Options{});
  FakeQueue q;
  q.due["pa"] = 25;
  q.due["pb"] = 3;
  const core::Context ctx = ContextWith({"pa", "pb"});
  const PassSteps steps = q.Steps();

  std::vector<size_t> per_pass;
  for (int pass = 0; pass < 3; ++pass) {
    const size_t before = q.delivered["pa"].size();
    RunPass(ctx, steps, &ex, std::stop_token{});
    per_pass.push_back(q.delivered["pa"].size() - before);
  }
  EXPECT_EQ(per_pass, (std::vector<size_t>{10, 10, 5}));
  EXPECT_EQ(q.delivered["pb"].size(), 3u);
  // Ten pick-ups per portal and pass, even after the queue ran dry.
  EXPECT_EQ(q.picks["pa"].size(), 30u);
  EXPECT_EQ(q.picks["pb"].size(), 30u);
  // In the first pass, every pick-up of pa came before its first delivery
  // ended, and pb's first pick-up after pa's last delivery.
  const auto& pa_picks = q.picks["pa"];
  const auto& pa_done = q.delivered["pa"];
  EXPECT_LT(pa_picks[9], pa_done[0]);
  EXPECT_GT(q.picks["pb"][0], pa_done[9]);
  // The deliveries of one portal ran together.
  EXPECT_EQ(q.max_active, kPassBatch);
  EXPECT_TRUE(ex.Stop(core::Executor::Steady::now() + 5s));
}

TEST(SMSPass, WithoutExecutorDeliversInline) {
  FakeQueue q;
  q.due["pa"] = 2;
  RunPass(ContextWith({"pa"}), q.Steps(), nullptr, std::stop_token{});
  EXPECT_EQ(q.delivered["pa"].size(), 2u);
}

TEST(SMSPass, FaultsAreContained) {
  core::Executor ex(core::Executor::Options{});
  std::atomic<int> delivered{0};
  std::atomic<int> picks{0};
  bool throw_pick = true;
  PassSteps steps{
      [&](std::string_view, int8_t) -> core::Result<database::SMS> {
        if (throw_pick && picks++ == 3) throw std::runtime_error("pick-up fault");
        database::SMS m;
        m.Uniq = 7;
        return m;
      },
      [&](const core::Context&, std::string_view, const database::SMS&) {
        ++delivered;
        throw std::runtime_error("delivery fault");  // guarded inside the delivery
      },
  };
  int made = 0;
  OutboundTask task(
      [&] {
        ++made;
        core::Context c = ContextWith({"pa"});
        c.rq_id = "id-" + std::to_string(made);
        return c;
      },
      steps, &ex);
  EXPECT_EQ(task.CorrelationID(), "id-1");
  task.Pass(std::stop_token{});  // the pick-up fault: the task starts over
  EXPECT_EQ(task.CorrelationID(), "id-2");
  throw_pick = false;
  task.Pass(std::stop_token{});  // every delivery throws; the pass still ends
  EXPECT_EQ(delivered.load(), kPassBatch);
  EXPECT_EQ(task.CorrelationID(), "id-2");
  EXPECT_TRUE(ex.Stop(core::Executor::Steady::now() + 5s));
}

// A failed pick-up is logged. One that failed for the database ends that
// portal's pick-ups for the pass (the rest would meet the same); the next
// portal is still served.
TEST(SMSPass, PickUpFailuresAreLogged) {
  struct Case {
    const char* name;
    core::Error error;
    int picks;
  };
  const Case cases[] = {
      {"the database unreachable", core::Error(core::ErrorKind::kUnavailable, "connection refused"),
       1},
      {"a row that cannot be read", core::Error(core::ErrorKind::kInvalid, "bad created"),
       kPassBatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clog::Init(false);
    testsupport::LogCapture capture;
    std::map<std::string, int> picks;
    int delivered = 0;
    PassSteps steps{
        [&](std::string_view portal, int8_t) -> core::Result<database::SMS> {
          ++picks[std::string(portal)];
          if (portal == "pa") return core::Fail(c.error);
          database::SMS m;
          m.Uniq = picks["pb"] == 1 ? 9 : 0;
          return m;
        },
        [&](const core::Context&, std::string_view, const database::SMS&) { ++delivered; },
    };
    RunPass(ContextWith({"pa", "pb"}), steps, nullptr, std::stop_token{});
    const std::string out = capture.Take();
    EXPECT_EQ(picks["pa"], c.picks);
    EXPECT_EQ(picks["pb"], kPassBatch);
    EXPECT_EQ(delivered, 1);
    int logged = 0;
    for (size_t p = out.find("failed to pick up SMS message"); p != std::string::npos;
         p = out.find("failed to pick up SMS message", p + 1)) {
      ++logged;
    }
    EXPECT_EQ(logged, c.picks) << out;
    EXPECT_NE(out.find(c.error.message()), std::string::npos) << out;
  }
}

TEST(SMSPass, StopEndsThePassBeforeTheNextPortal) {
  FakeQueue q;
  q.due["pa"] = 1;
  std::stop_source stop;
  stop.request_stop();
  RunPass(ContextWith({"pa"}), q.Steps(), nullptr, stop.get_token());
  EXPECT_TRUE(q.picks["pa"].empty());
}

}  // namespace
}  // namespace sms
