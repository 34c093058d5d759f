#include "meter/read/meter_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace meter::read {
namespace {

// Records which files were started and dropped; a started file holds a
// place until the test lets it leave.
struct Log {
  std::vector<int64_t> started;
  std::vector<int64_t> dropped;
  bool accept = true;  // whether a start succeeds (false: the service stops)

  void Wait(MeterQueue& q, int64_t id, std::vector<int64_t> earlier, std::string party = "p1") {
    q.Wait(
        id, std::move(party), std::move(earlier),
        [this, id] {
          if (accept) started.push_back(id);
          return accept;
        },
        [this, id] { dropped.push_back(id); });
  }
};

// A file goes once every earlier file it waits for has ended, here or in
// another instance; a job that leaves without its file ending (a stop, a
// takeover) frees no one.
TEST(MeterQueue, AFileGoesOnceEveryEarlierFileHasEnded) {
  MeterQueue q(8);
  Log log;
  ASSERT_TRUE(q.TakePlace());  // file 1 runs here
  log.Wait(q, 2, {1, 10});     // 10: another instance's
  log.Wait(q, 3, {2});
  log.Wait(q, 4, {11});
  EXPECT_EQ(q.Awaited(), (std::vector<int64_t>{1, 2, 10, 11}));
  EXPECT_TRUE(log.started.empty());
  q.Leave(1, false);
  EXPECT_TRUE(log.started.empty());
  ASSERT_TRUE(q.TakePlace());
  q.Leave(1, true);
  EXPECT_TRUE(log.started.empty());
  q.Ended({10, 11});
  EXPECT_EQ(log.started, (std::vector<int64_t>{2, 4}));
  q.Leave(2, true);
  EXPECT_EQ(log.started, (std::vector<int64_t>{2, 4, 3}));
  EXPECT_EQ(q.Running(), 2u);
  EXPECT_EQ(q.Waiting(), 0u);
}

// An earlier file that ended before its waiter came holds it back no more.
TEST(MeterQueue, AFileEndedBeforeItsWaiterCameHoldsNothing) {
  MeterQueue q(8);
  Log log;
  ASSERT_TRUE(q.TakePlace());
  q.Leave(5, true);
  q.Ended({6});
  log.Wait(q, 7, {5, 6});
  EXPECT_EQ(log.started, (std::vector<int64_t>{7}));
}

// At most `bound` jobs run; files whose turn has come wait for a place in
// the order they came, ahead of new files; a file that cannot start gives
// its place back; a stop drops every waiting file.
TEST(MeterQueue, RunningJobsStayWithinTheBound) {
  MeterQueue q(2);
  Log log;
  ASSERT_TRUE(q.TakePlace());
  ASSERT_TRUE(q.TakePlace());
  EXPECT_FALSE(q.TakePlace());
  log.Wait(q, 1, {});
  log.Wait(q, 2, {});
  log.Wait(q, 3, {9});
  EXPECT_TRUE(log.started.empty());
  EXPECT_EQ(q.Waiting(), 3u);
  q.Leave(100, true);
  EXPECT_EQ(log.started, (std::vector<int64_t>{1}));
  q.Leave(101, true);
  EXPECT_EQ(log.started, (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(q.TakePlace());
  log.accept = false;
  q.Ended({9});
  q.Leave(1, true);  // 3 may go, and cannot start
  EXPECT_EQ(q.Running(), 1u);
  EXPECT_TRUE(q.TakePlace());
  log.Wait(q, 4, {});
  log.Wait(q, 5, {8});
  EXPECT_TRUE(q.StartPoll());
  EXPECT_FALSE(q.StartPoll());
  EXPECT_FALSE(q.PollIdle());
  q.DropAll();
  EXPECT_EQ(log.dropped, (std::vector<int64_t>{5, 4}));
  EXPECT_TRUE(q.PollIdle());
  EXPECT_TRUE(q.StartPoll());
}

// Files whose turn has come are taken in turn between parties: a party with
// one file waits for a free place and its own files only, however many files
// of another party came before it; each party's files go in the order they
// came.
TEST(MeterQueue, FilesWhoseTurnCameAreTakenInTurnBetweenParties) {
  MeterQueue q(1);
  Log log;
  ASSERT_TRUE(q.TakePlace());
  for (int64_t id = 1; id <= 5; ++id) log.Wait(q, id, {}, "p2");
  log.Wait(q, 6, {7}, "p3");  // waits for file 7 first
  log.Wait(q, 10, {}, "p1");
  log.Wait(q, 11, {}, "p1");
  q.Ended({7});  // 6 is now ready too, behind the other parties
  std::vector<int64_t> order;
  for (int n = 0; n < 8; ++n) {
    q.Leave(order.empty() ? 0 : order.back(), true);
    ASSERT_EQ(log.started.size(), order.size() + 1);
    order.push_back(log.started.back());
  }
  EXPECT_EQ(order, (std::vector<int64_t>{1, 10, 6, 2, 11, 3, 4, 5}));
  EXPECT_EQ(q.Waiting(), 0u);
}

}  // namespace
}  // namespace meter::read
