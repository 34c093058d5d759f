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

bool IsFifo(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 && S_ISFIFO(sb.st_mode);
}

TEST(ConnectorPipes, MadeAtStartUpForManagedTypes) {
  auto& t = TestDb::Get();
  t.MustExec("INSERT INTO com (com, smart, managed) VALUES ('MultiSpeak', 1, 1), ('STS', 0, 0)");
  ConnectorStandin connector;
  ServiceOptions o;
  o.extra_toml = "fifo_prefix = \"e2e\"";
  o.env = {"TMPDIR=" + connector.TmpDir()};
  Service svc;
  ASSERT_TRUE(svc.Start(t.params(), o)) << svc.Stderr();

  // The task runs beside the server: wait for its pipe.
  const std::string pipe = connector.TmpDir() + "/vantu/e2e-ext/MultiSpeak.fifo";
  for (int i = 0; i < 200 && !IsFifo(pipe); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
  const std::string blocker = connector.TmpDir() + "/vantu";
  { std::ofstream(blocker) << "a file where the directory belongs"; }
  ServiceOptions o;
  o.env = {"TMPDIR=" + connector.TmpDir()};
  o.wait_ready = false;
  Service svc;
  ASSERT_TRUE(svc.Start(TestDb::Get().params(), o));
  EXPECT_EQ(svc.Wait(), 1);
  EXPECT_NE(svc.Stderr().find("failed creating directory for socket files"), std::string::npos) << svc.Stderr();
}

}  // namespace
