#include "connector/connector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "config/config.h"
#include "core/context.h"
#include "core/uuid.h"
#include "support/connector_standin.h"

namespace connector {
namespace {

using namespace std::chrono_literals;

// The lists are taken as given, without matching their lengths, so a case may name an account and
// no meter. Units is set whatever the command is.
Request Make(std::string id, std::vector<std::string> accounts, std::vector<std::string> locids,
             std::vector<Meter> meters, std::string_view cmd, float units) {
  Request r;
  r.ReqID = std::move(id);
  r.Account = std::move(accounts);
  r.LocID = std::move(locids);
  r.Meter = std::move(meters);
  r.Cmd = cmd;
  r.Units = units;
  return r;
}

TEST(RequestLine, ExactBytes) {
  struct Case {
    Request req;
    std::string line;
  } cases[] = {
      {Make("5b1f0c9e-8d7a-4c3b-9e2f-0a1b2c3d4e5f", {"ACC-1"}, {"LOC-1"},
            {{"SN-1", "DEV-1", "srv-a"}}, kConnect, 0),
       R"({"req_id":"5b1f0c9e-8d7a-4c3b-9e2f-0a1b2c3d4e5f","account":["ACC-1"],"locid":["LOC-1"],)"
       R"("meter":[{"serial_number":"SN-1","id":"DEV-1","server":"srv-a"}],"command":"CONNECT"})"
       "\n"},
      {Make("r2", {"A<1>", "A&2"}, {"L1", "L2"}, {{"S1", "D1", ""}, {"S2", "", "s\u2028"}},
            kSetCredit, 12.5f),
       R"({"req_id":"r2","account":["A\u003c1\u003e","A\u00262"],"locid":["L1","L2"],)"
       R"("meter":[{"serial_number":"S1","id":"D1"},{"serial_number":"S2","server":"s\u2028"}],)"
       R"("command":"SETCREDIT","units":12.5})"
       "\n"},
      {Make("r3", {}, {}, {}, kRead, 0), R"({"req_id":"r3","meter":null,"command":"READ"})"
                                         "\n"},
      {Make("r4", {}, {}, {{}}, kAddCredit, 0.1f),
       R"({"req_id":"r4","meter":[{}],"command":"ADDCREDIT","units":0.1})"
       "\n"},
      {Make("r5", {}, {}, {}, kAddCredit, 1e-7f),
       R"({"req_id":"r5","meter":null,"command":"ADDCREDIT","units":1e-7})"
       "\n"},
      {Make("r6", {}, {}, {}, kAddCredit, 1e21f),
       R"({"req_id":"r6","meter":null,"command":"ADDCREDIT","units":1e+21})"
       "\n"},
      {Make("r7", {}, {}, {}, kSetCredit, 100),
       R"({"req_id":"r7","meter":null,"command":"SETCREDIT","units":100})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.req.Line(), c.line);
}

TEST(RequestNew, FreshVersion4Ids) {
  Request a = New(), b = New();
  EXPECT_TRUE(core::IsUUIDv4(a.ReqID)) << a.ReqID;
  EXPECT_NE(a.ReqID, b.ReqID);
  // Units must start at 0, or a command without credit would carry a units field.
  EXPECT_TRUE(a.Meter.empty() && a.Account.empty() && a.LocID.empty() && a.Cmd.String().empty() &&
              a.Units == 0);
}

// The cleaning works on the text alone: "/a/b/../c" becomes "/a/c" although no such directory
// exists, and a relative base stays relative.
TEST(PipePaths, DirectoryFromTmpdirAndPrefix) {
  struct Case {
    std::string tmpdir, prefix, dir;
  } cases[] = {
      {"", "", "/tmp/vantu/ext"},
      {"/var/tmp/", "site1", "/var/tmp/vantu/site1-ext"},
      {"//var//tmp/./", "abc", "/var/tmp/vantu/abc-ext"},
      {"/a/b/../c", "", "/a/c/vantu/ext"},
      {"rel/dir", "", "rel/dir/vantu/ext"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PipeDirFor(c.tmpdir, c.prefix), c.dir) << c.tmpdir << " " << c.prefix;
  EXPECT_EQ(PipePath("/tmp/vantu/ext", "MultiSpeak_MLPP"), "/tmp/vantu/ext/MultiSpeak_MLPP.fifo");
}

// Two dots are refused anywhere in the name, so "x..y" fails as well. The NUL case needs the
// explicit length 3; built from the bare literal it would be just "a", which is plain.
TEST(PipePaths, OnlyPlainNamesBecomeFiles) {
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"MultiSpeak", true}, {"MultiSpeak_MLPP", true},
      {"NONE", true},       {"a.b", true},
      {"", false},          {"..", false},
      {"../etc/x", false},  {"a/b", false},
      {"x..y", false},      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPlainComName(c.name), c.plain) << c.name;
}

// Each test gets a private pipe base directory (through the stand-in) and a short wait.
class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty base directory Send would fall back to /tmp and leave the private directory. A
    // fatal failure here keeps the test body from running.
    ASSERT_FALSE(standin_.TmpDir().empty());
    runtime_.pipe_base_dir = standin_.TmpDir();
    runtime_.pipe_wait = 300ms;
    auto cfg = std::make_shared<config::Config>();
    // Must equal the prefix the tests pass to Start, or writer and reader would use different
    // directories.
    cfg->FifoPrefix = "site1";
    ctx_.config = cfg;
    // The context keeps a pointer, not a copy, so a test can still change runtime_.pipe_wait after
    // SetUp.
    ctx_.runtime = &runtime_;
  }

  // Runs Send on another thread and fails the test if it does not come back.
  core::Status SendBounded(const Request& r, std::string_view com) {
    // Capturing by reference is sound because the function does not return before the task has
    // ended.
    auto fut = std::async(std::launch::async, [&] { return r.Send(ctx_, com); });
    // Far above the two bounded waits of 0.3 s each, so only a real hang gets here.
    if (fut.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "Send did not return";
      // Returning is no way out: the destructor of a future from std::async waits for its task, so
      // the test would hang on the stuck Send.
      std::abort();
    }
    return fut.get();
  }

  testsupport::ConnectorStandin standin_;
  core::Runtime runtime_;
  core::Context ctx_;
};

TEST_F(SendTest, ReaderGetsEachLineWhole) {
  ASSERT_TRUE(standin_.Start({"MultiSpeak", "MultiSpeak_MLPP"}, "site1")) << standin_.error();
  Request a = Make("req-a", {"ACC"}, {"LOC"}, {{"SN", "DEV", "srv"}}, kConnect, 0);
  Request b = Make("req-b", {}, {}, {{"SN2", "", ""}}, kSetCredit, 7.5f);
  Request big = Make("req-big", {std::string(6000, 'x')}, {"L"}, {{"S", "", ""}}, kRead,
                     0);  // above PIPE_BUF
  ASSERT_TRUE(SendBounded(a, "MultiSpeak"));
  ASSERT_TRUE(SendBounded(b, "MultiSpeak_MLPP"));
  ASSERT_TRUE(SendBounded(big, "MultiSpeak"));

  // Both lines were sent one after the other into the same pipe, so their order is fixed: a, then
  // big.
  auto ms = standin_.WaitForLines("MultiSpeak", 2);
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0] + "\n", a.Line());
  EXPECT_EQ(ms[1] + "\n", big.Line());
  auto mlpp = standin_.WaitForLines("MultiSpeak_MLPP", 1);
  ASSERT_EQ(mlpp.size(), 1u);
  EXPECT_EQ(mlpp[0] + "\n", b.Line());
}

TEST_F(SendTest, ConcurrentWritersNeverInterleave) {
  ASSERT_TRUE(standin_.Start({"MultiSpeak"}, "site1")) << standin_.error();
  constexpr int kWriters = 8, kEach = 20;
  // Short lines and lines above the atomic pipe-write size, side by side.
  auto request = [](int t, int i) {
    // POSIX keeps a pipe write whole only up to PIPE_BUF, 4096 bytes on Linux. A line of 300 fits,
    // but one of 9000 may go out in pieces, so it stays whole only if the writers of this process
    // take turns.
    size_t len = i % 2 == 0 ? 300 : 9000;
    return Make("w" + std::to_string(t) + "-" + std::to_string(i),
                {std::string(len, static_cast<char>('a' + t))}, {}, {}, kRead, 0);
  };
  std::vector<std::string> want;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    // Only this thread touches want; the writers build their requests anew from t and i.
    for (int i = 0; i < kEach; ++i) want.push_back(request(t, i).Line());
    // t is copied because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(request(t, i).Send(ctx_, "MultiSpeak"));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = standin_.WaitForLines("MultiSpeak", want.size());
  for (auto& l : lines) l += "\n";
  // The order of arrival between threads is open, so both sides are sorted. Equal lists of 8 * 20
  // = 160 lines then show that none was lost, doubled or mixed.
  std::sort(lines.begin(), lines.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
}

TEST_F(SendTest, WaitsForALateReader) {
  // Replaces the 300 ms of SetUp, so a slow restart of the reader does not use up the wait.
  runtime_.pipe_wait = 10s;
  ASSERT_TRUE(standin_.Start({"MultiSpeak"}, "site1"))
      << standin_.error();  // the pipe as at start-up
  standin_.Stop();
  Request r = Make("late", {}, {}, {}, kGetState, 0);
  auto fut = std::async(std::launch::async, [&] { return r.Send(ctx_, "MultiSpeak"); });
  // Gives Send time to find the pipe without a reader and begin retrying.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(standin_.Start({"MultiSpeak"}, "site1")) << standin_.error();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  auto lines = standin_.WaitForLines("MultiSpeak", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0] + "\n", r.Line());
}

TEST_F(SendTest, NoReaderFailsAfterTheBoundedWait) {
  // The pipe exists (made as at start-up) but nobody reads it.
  ASSERT_TRUE(standin_.Start({"MultiSpeak"}, "site1")) << standin_.error();
  standin_.Stop();
  Request r = Make("nobody", {}, {}, {}, kConnect, 0);
  auto st = SendBounded(r, "MultiSpeak");
  ASSERT_FALSE(st);
  // The wait in the message comes from pipe_wait: 300 ms reads as 0.3s.
  EXPECT_EQ(
      st.error().message(),
      "failed to open socket for writing: no connector is reading MultiSpeak.fifo (waited 0.3s)");
  // The process goes on: the next send, with a reader, works.
  ASSERT_TRUE(standin_.Start({"MultiSpeak"}, "site1")) << standin_.error();
  EXPECT_TRUE(SendBounded(r, "MultiSpeak"));
}

TEST_F(SendTest, ReaderThatStopsReadingFailsAfterTheBoundedWait) {
  ASSERT_TRUE(standin_.Start({"MultiSpeak"}, "site1")) << standin_.error();
  standin_.Stop();
  // A reader that opens the pipe and never reads: the pipe buffer fills up.
  int rfd = ::open(standin_.PipePath("MultiSpeak").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rfd, 0);
  // A Linux pipe holds 64 KiB by default. Each line is slightly over 16 KiB, so three fit and the
  // fourth does not; the 16 attempts below leave room to spare.
  Request big = Make("full", {std::string(16 * 1024, 'x')}, {}, {}, kRead, 0);
  core::Status st;
  // A default Status is a success, so the loop starts and ends at the first failure. rfd must stay
  // open throughout, or Send would fail for want of a reader instead.
  for (int i = 0; i < 16 && st; ++i) st = SendBounded(big, "MultiSpeak");
  ::close(rfd);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      "failed to write request: write MultiSpeak.fifo: the connector does not read (waited 0.3s)");
}

TEST_F(SendTest, DeletedPipeIsMadeAgain) {
  ASSERT_TRUE(standin_.Start({"MultiSpeak"}, "site1")) << standin_.error();
  standin_.Stop();
  const std::string path = standin_.PipePath("MultiSpeak");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto st = SendBounded(Make("again", {}, {}, {}, kConnect, 0), "MultiSpeak");
  ASSERT_FALSE(st);  // made again, but still nobody reads it
  // After making the pipe again, a missing reader is reported as "failed to write request", not as
  // "failed to open socket for writing".
  EXPECT_EQ(st.error().message(),
            "failed to write request: no connector is reading MultiSpeak.fifo (waited 0.3s)");
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISFIFO(sb.st_mode));
  // The mask leaves the bits outside 0644, which must all be clear. The umask may take bits away,
  // so 0600 passes, while 0664 would fail.
  EXPECT_EQ(sb.st_mode & 0777 & ~0644, 0u);
}

// The last case has a good name, but Start was never called: Send makes a missing pipe, not its
// missing directory.
TEST_F(SendTest, RefusalsWriteNothing) {
  struct Case {
    std::string com;
    std::string error;
  } cases[] = {
      {"none", "can not send commands to meters without AMI/AMR com type"},
      {"../../escape", R"(invalid com type name "../../escape": not a plain file name)"},
      {"a/b", R"(invalid com type name "a/b": not a plain file name)"},
      {"", R"(invalid com type name "": not a plain file name)"},
      {"MultiSpeak",
       "failed to (re)create socket file: no such file or directory"},  // no pipe directory
  };
  for (const auto& c : cases) {
    auto st = SendBounded(Make("refused", {}, {}, {}, kConnect, 0), c.com);
    ASSERT_FALSE(st) << c.com;
    EXPECT_EQ(st.error().message(), c.error);
  }
  // Nothing was made anywhere below the private TMPDIR.
  EXPECT_TRUE(std::filesystem::is_empty(standin_.TmpDir()));
}

}  // namespace
}  // namespace connector
