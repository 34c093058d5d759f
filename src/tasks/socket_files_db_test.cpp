/*
 * Checks the creation of connector pipes with a real directory under /tmp and the com table of the
 * test database. The fixture points a context at a fresh directory, and the tests call
 * CreateSocketFiles and look at what stands on disk. They do not go through the start-up task,
 * since that ends the process on a failure.
 */
#include "tasks/socket_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "config/config.h"
#include "core/context.h"
#include "support/db_fixture.h"

namespace tasks {
namespace {

namespace fs = std::filesystem;
using testsupport::TestDb;

class SocketFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/vantu-pipes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    runtime_.pipe_base_dir = tmp_ + "//";  // doubled separators are cleaned away
    auto cfg = std::make_shared<config::Config>();
    cfg->FifoPrefix = "abc";
    ctx_.config = cfg;
    // The context only points at runtime_, which therefore has to live as long as ctx_.
    ctx_.runtime = &runtime_;
  }
  void TearDown() override {
    // With an error code given, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }
  // The path that the base directory and the prefix "abc" must lead to.
  std::string Dir() const { return tmp_ + "/vantu/abc-ext"; }
  std::set<std::string> Entries() const {
    // A directory is listed in no fixed order; the set makes the names comparable.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(Dir())) out.insert(e.path().filename().string());
    return out;
  }

  std::string tmp_;
  core::Runtime runtime_;
  core::Context ctx_;
};

TEST_F(SocketFiles, OnePipePerManagedTypeAndASecondRunKeepsThem) {
  auto& t = TestDb::Get();
  // STS and none are not managed and get no pipe. '../outside' is managed, but its name is no
  // plain file name. Kept is managed and finds a regular file already at its pipe path.
  t.MustExec(
      "INSERT INTO com (com, smart, managed) VALUES ('MultiSpeak', 1, 1), ('MultiSpeak_MLPP', 1, "
      "1), "
      "('STS', 0, 0), ('none', 0, 0), ('../outside', 0, 1), ('Kept', 0, 1)");
  fs::create_directories(Dir());
  { std::ofstream(Dir() + "/Kept.fifo") << "a regular file"; }

  ASSERT_TRUE(CreateSocketFiles(ctx_, t.pool()));
  EXPECT_EQ(Entries(),
            (std::set<std::string>{"MultiSpeak.fifo", "MultiSpeak_MLPP.fifo", "Kept.fifo"}));
  for (const char* name : {"MultiSpeak.fifo", "MultiSpeak_MLPP.fifo"}) {
    struct stat sb {};
    ASSERT_EQ(::stat((Dir() + "/" + name).c_str(), &sb), 0);
    EXPECT_TRUE(S_ISFIFO(sb.st_mode)) << name;
    // Checks that no permission beyond 0644 is set, so a umask that takes bits away still passes:
    // 0600 gives 0, while 0664 would leave 0020.
    EXPECT_EQ(sb.st_mode & 0777 & ~0644, 0u) << name;
  }
  EXPECT_TRUE(fs::is_regular_file(Dir() + "/Kept.fifo"));
  // The place where '../outside' would land if it were joined to the pipe directory.
  EXPECT_FALSE(fs::exists(tmp_ + "/vantu/outside.fifo"));

  ASSERT_TRUE(CreateSocketFiles(ctx_, t.pool()));  // the next start
  EXPECT_EQ(Entries(),
            (std::set<std::string>{"MultiSpeak.fifo", "MultiSpeak_MLPP.fifo", "Kept.fifo"}));
}

TEST_F(SocketFiles, DirectoryThatCannotBeMadeFails) {
  // The parent exists and a regular file takes the place of the last directory, so mkdir reports
  // EEXIST and the check of the file type turns it into "not a directory".
  fs::create_directories(tmp_ + "/vantu");
  { std::ofstream(tmp_ + "/vantu/abc-ext") << "in the way"; }
  auto st = CreateSocketFiles(ctx_, TestDb::Get().pool());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + Dir() + ": not a directory");
}

}  // namespace
}  // namespace tasks
