#include "meter/read/meter_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace meter::read {
namespace {

using namespace std::chrono_literals;

database::MeterReads On(std::initializer_list<const char*> serials) {
  database::MeterReads out;
  for (const char* s : serials) {
    database::MeterRead r;
    r.SerialNumber = s;
    out.push_back(r);
  }
  return out;
}

// Waits for the place on a thread of its own; ready() once it may go.
class Waiter {
 public:
  explicit Waiter(MeterQueue::Place& p)
      : f_(std::async(std::launch::async, [&p, this] { return p.Wait(stop_.get_token()); })) {}
  ~Waiter() { stop_.request_stop(); }
  bool ready() { return f_.wait_for(100ms) == std::future_status::ready; }
  bool get() { return f_.get(); }
  void stop() { stop_.request_stop(); }

 private:
  std::stop_source stop_;
  std::future<bool> f_;
};

TEST(MeterQueue, FilesSharingAMeterGoInTheOrderTheyJoined) {
  MeterQueue q;
  auto a = q.Join(On({"m1", "M2", "m2"}));
  auto b = q.Join(On({"m2"}));  // shares m2 with a (letter case aside)
  auto c = q.Join(On({"m3"}));
  auto d = q.Join(On({"m3", "m4"}));  // behind c
  EXPECT_TRUE(Waiter(*a).get());
  EXPECT_TRUE(Waiter(*c).get());
  Waiter wb(*b), wd(*d);
  EXPECT_FALSE(wb.ready());
  EXPECT_FALSE(wd.ready());
  a.reset();
  EXPECT_TRUE(wb.ready());
  EXPECT_TRUE(wb.get());
  EXPECT_FALSE(wd.ready());
  c.reset();
  EXPECT_TRUE(wd.get());
}

TEST(MeterQueue, ResumedFilesGoBeforeFilesJoinedDuringTheHold) {
  MeterQueue q;
  auto hold = q.HoldNew();
  auto fresh = q.Join(On({"x"}));  // any meter waits for the hold
  auto resumed = q.Resume(On({"x"}), *hold);
  Waiter wf(*fresh);
  EXPECT_TRUE(Waiter(*resumed).get());
  hold.reset();
  EXPECT_FALSE(wf.ready());  // still behind the resumed file
  resumed.reset();
  EXPECT_TRUE(wf.get());
}

TEST(MeterQueue, AStopEndsTheWait) {
  MeterQueue q;
  auto first = q.Join(On({"m"}));
  auto second = q.Join(On({"m"}));
  Waiter w(*second);
  EXPECT_FALSE(w.ready());
  w.stop();
  EXPECT_FALSE(w.get());
}

}  // namespace
}  // namespace meter::read
