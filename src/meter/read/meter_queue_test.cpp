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

// Places go by the order the files were accepted in, whenever they join: a
// file accepted earlier that joins later (taken up from another instance)
// goes first.
TEST(MeterQueue, FilesGoByTheirOrderNotByWhenTheyJoined) {
  MeterQueue q;
  auto later = q.Join({"x"}, 7);
  auto earlier = q.Join({"x"}, 3);
  auto other = q.Join({"y"}, 5);
  EXPECT_TRUE(Waiter(*earlier).get());
  EXPECT_TRUE(Waiter(*other).get());
  Waiter wl(*later);
  EXPECT_FALSE(wl.ready());
  earlier.reset();
  EXPECT_TRUE(wl.get());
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
