// The connector pipes made at start-up by the background task starter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/connector_standin.h"
#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/service.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// A path that does not exist yet gives false like a wrong file type does, so this can be polled
// before the pipe is made.
bool IsFifo(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 && S_ISFIFO(sb.st_mode);
}

// The production log line with this message ("" when there is none).
std::string LogLine(const std::string& log, const std::string& msg) {
  // The closing quote is part of the key, so a longer message that merely starts with `msg` does
  // not match.
  const std::string key = "\"msg\":\"" + msg + "\"";
  size_t at = log.find(key);
  if (at == std::string::npos) return "";
  size_t begin = log.rfind('\n', at);
  // No newline before the match means it is on the first line, which starts at 0; otherwise the
  // line starts one past the newline. A last line without a newline is returned up to the end of
  // the log.
  begin = begin == std::string::npos ? 0 : begin + 1;
  return log.substr(begin, log.find('\n', at) - begin);
}

TEST(ConnectorPipes, MadeAtStartUpForManagedTypes) {
  auto& t = TestDb::Get();
  // One managed and one unmanaged type, so the directory listing below can show that only the
  // first gets a pipe.
  t.MustExec("INSERT INTO com (com, smart, managed) VALUES ('MultiSpeak', 1, 1), ('STS', 0, 0)");
  ConnectorStandin connector;
  ServiceOptions o;
  o.extra_toml = "fifo_prefix = \"e2e\"";
  o.env = {"TMPDIR=" + connector.TmpDir()};
  Service svc;
  ASSERT_TRUE(svc.Start(t.params(), o)) << svc.Stderr();

  // The task runs beside the server: wait for its pipe.
  const std::string pipe = connector.TmpDir() + "/vantu/e2e-ext/MultiSpeak.fifo";
  // Polls up to 200 times 50 ms, about ten seconds, and stops as soon as the pipe is there.
  for (int i = 0; i < 200 && !IsFifo(pipe); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(IsFifo(pipe)) << svc.Stderr();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(connector.TmpDir() + "/vantu/e2e-ext")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"MultiSpeak.fifo"});
  ASSERT_TRUE(connector.Start({"MultiSpeak"}, "e2e")) << connector.error();
  EXPECT_EQ(Get(svc.port(), "/health-check").status, 200);
}

TEST(ConnectorPipes, StartUpEndsWhenThePipeDirectoryCannotBeMade) {
  ConnectorStandin connector;  // only for its private TMPDIR
  // A regular file takes the name of the pipes' parent directory, so making that directory fails.
  // The inner block closes the stream, so the file is complete before the service starts.
  const std::string blocker = connector.TmpDir() + "/vantu";
  { std::ofstream(blocker) << "a file where the directory belongs"; }
  ServiceOptions o;
  o.env = {"TMPDIR=" + connector.TmpDir()};
  o.wait_ready = false;
  Service svc;
  ASSERT_TRUE(svc.Start(TestDb::Get().params(), o));
  EXPECT_EQ(svc.Wait(), 1);
  const std::string line = LogLine(svc.Stderr(), "failed creating directory for socket files");
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(line.rfind(R"({"level":"fatal",)", 0), 0u) << svc.Stderr();
  EXPECT_NE(line.find(R"("error":"mkdir )" + blocker + R"(: not a directory")"), std::string::npos)
      << line;
}

TEST(ConnectorPipes, StartUpEndsWhenTheComTypesCannotBeRead) {
  auto& t = TestDb::Get();
  t.MustExec("RENAME TABLE com TO com_hidden");
  ConnectorStandin connector;  // only for its private TMPDIR
  ServiceOptions o;
  o.env = {"TMPDIR=" + connector.TmpDir()};
  o.wait_ready = false;
  Service svc;
  const bool started = svc.Start(t.params(), o);
  // The status is only kept here: a failing ASSERT returns from the test at once, so the table
  // must get its name back before the first one.
  const int status = started ? svc.Wait() : -1;
  t.MustExec("RENAME TABLE com_hidden TO com");
  ASSERT_TRUE(started);
  EXPECT_EQ(status, 1);
  const std::string line = LogLine(svc.Stderr(), "failed fetching list of supported com types");
  EXPECT_EQ(line.rfind(R"({"level":"fatal",)", 0), 0u) << svc.Stderr();
  EXPECT_NE(line.find(R"("error":"failed to get meter coms: )"), std::string::npos) << line;
  EXPECT_TRUE(fs::is_directory(connector.TmpDir() + "/vantu/ext"));  // made before the read
}

}  // namespace
