#include "http/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http/connection/body_store.h"

namespace http {
namespace {

namespace fs = std::filesystem;

const BodyBudget::Party kPortal{"portal:p", false, false};

// A folder of the test's own, on the same disk as the default.
class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/var/tmp/spool-test-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    folder_ = name;
    auto facts = Spool::Look(folder_);
    ASSERT_TRUE(facts) << facts.error().message();
    facts_ = *facts;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The files of this process in the folder: open descriptors whose target
  // lies there (an unlinked file shows as "<folder>/#<inode> (deleted)" or
  // under the name it had).
  std::vector<std::string> OpenFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(e.path(), ec);
      if (!ec && target.string().starts_with(folder_ + "/")) out.push_back(e.path().string());
    }
    return out;
  }
  // The files of the folder mapped into this process, each as the path that
  // reaches it (/proc/self/map_files/<range>).
  std::vector<std::string> MappedFiles() const {
    std::vector<std::string> out;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.find(" " + folder_ + "/") == std::string::npos) continue;
      out.push_back("/proc/self/map_files/" + line.substr(0, line.find(' ')));
    }
    return out;
  }
  static uint64_t DiskBytes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_blocks) * 512;
  }
  bool FolderEmpty() const { return fs::is_empty(folder_); }

  std::string folder_;
  Spool::FolderFacts facts_;  // what this machine's folder is
};

// The store's way for each kind of body, and what is left once the body is
// handed on and let go: nothing in memory or on disk, the spool's budget
// whole again.
TEST_F(SpoolTest, BodiesPastTheBufferWaitOnDiskAndAreHandedOnAsAView) {
  struct Case {
    const char* name;
    bool file;       // admitted to the spool
    int64_t length;  // announced (-1: chunked)
    std::vector<std::string> parts;
    bool on_disk;            // where the body is once whole
    uint64_t memory;         // its share of the memory budget, as admission takes it
    uint64_t buffer = 1024;  // its bytes in memory before its file
  };
  const std::string big(5000, 'x');
  const Case cases[] = {
      {"small, memory only", false, 11, {"hello", " world"}, false, 11},
      {"small chunked, memory only", false, -1, {"hello", " world"}, false, 64 << 10},
      {"chunked within the buffer", true, -1, {"a,b\n", "1,2\n"}, false, 1024},
      {"chunked past the buffer", true, -1, {"head,er\n", big, "tail\n"}, true, 1024},
      {"length past the buffer", true, 5005, {big, "tail\n"}, true, 0, 0},
      // No memory spare for its buffer: to its file from its first byte.
      {"chunked without a buffer", true, -1, {"a,b\n", "1,2\n"}, true, 0, 0},
  };
  Spool spool(folder_, 64 << 20);
  auto memory = std::make_shared<BodyBudget>(64 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyStore store;
    std::string whole;
    for (const auto& p : c.parts) whole += p;
    {
      const uint64_t reserve = c.length >= 0 ? static_cast<uint64_t>(c.length) : 4 << 20;
      std::unique_ptr<SpoolFile> file;
      if (c.file) {
        auto reserved = spool.Reserve(kPortal, reserve);
        ASSERT_TRUE(reserved.file) << reserved.error;
        file = std::move(reserved.file);
        EXPECT_EQ(spool.budget().Held(kPortal.key), reserve);
        // Its space is the body's before its first byte: the disk's blocks
        // for it are taken (an unlinked file in the folder, no name).
        const auto open = OpenFiles();
        ASSERT_EQ(open.size(), 1u);
        if (facts_.reserves) {
          EXPECT_GE(DiskBytes(open.front()), reserve);
        }
        EXPECT_TRUE(FolderEmpty());
      }
      auto share = c.memory > 0 ? memory->Take(kPortal, c.memory) : nullptr;
      store.Prepare(c.buffer, std::move(file), share);
      if (c.length >= 0) store.Expect(static_cast<uint64_t>(c.length));
      for (const auto& p : c.parts) ASSERT_TRUE(store.Append(p));
      EXPECT_EQ(store.size(), whole.size());
      EXPECT_EQ(store.on_disk(), c.on_disk);
      auto body = store.Take();
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(body->view(), whole);
      // Its memory share holds what memory holds: nothing for a body on
      // disk, no more than its buffer's growth for one that ended short.
      if (c.on_disk) {
        EXPECT_EQ(memory->InUse(), 0u);
      } else {
        EXPECT_GE(memory->InUse(), whole.size());
        EXPECT_LT(memory->InUse(), 4 * whole.size() + 64);
      }
      share.reset();
      // A body handed on holds no descriptor: a body on disk is its mapping.
      EXPECT_TRUE(OpenFiles().empty());
      const auto mapped = MappedFiles();
      ASSERT_EQ(mapped.size(), c.on_disk ? 1u : 0u);
      // The view holds what the body is, not what was reserved for it, in
      // the budget and on the disk.
      EXPECT_EQ(spool.budget().Held(kPortal.key), c.on_disk ? whole.size() : 0u);
      if (c.on_disk) {
        EXPECT_GE(DiskBytes(mapped.front()), whole.size());
        EXPECT_LT(DiskBytes(mapped.front()), whole.size() + (64u << 10));
      }
      // A copy kept beyond the request (a background job) keeps the bytes.
      core::SharedText kept = body->text();
      *body = Body();
      EXPECT_EQ(kept.view(), whole);
    }
    EXPECT_TRUE(OpenFiles().empty());
    EXPECT_TRUE(MappedFiles().empty());
    EXPECT_TRUE(FolderEmpty());
    EXPECT_EQ(spool.budget().InUse(), 0u);
    EXPECT_EQ(memory->InUse(), 0u);
  }
}

// A spool whose budget or disk cannot take a body refuses it before any of
// its bytes is read; a body refused or cut short half-way leaves nothing.
TEST_F(SpoolTest, AFullSpoolRefusesAndABodyDroppedHalfWayLeavesNothing) {
  Spool spool(folder_, 4 << 20);  // one party: 1 MiB
  auto first = spool.Reserve(kPortal, 1 << 20);
  ASSERT_TRUE(first.file);
  auto second = spool.Reserve(kPortal, 1);
  EXPECT_FALSE(second.file);
  EXPECT_EQ(second.refusal, Spool::Refusal::kBudget);
  EXPECT_EQ(second.shortfall, BodyBudget::Shortfall::kOwnShare);  // the portal's quarter
  {
    BodyStore store;
    store.Prepare(16, std::move(first.file));
    ASSERT_TRUE(store.Append(std::string(1000, 'y')));
    EXPECT_TRUE(store.on_disk());
    // More than was reserved is refused, never written past the reservation.
    EXPECT_FALSE(store.Append(std::string(1 << 20, 'z')));
    EXPECT_FALSE(store.Take());
    store.Clear();
  }
  EXPECT_TRUE(OpenFiles().empty());
  EXPECT_EQ(spool.budget().InUse(), 0u);

  Spool missing(folder_ + "/none", 4 << 20);
  auto no_folder = missing.Reserve(kPortal, 10);
  EXPECT_FALSE(no_folder.file);
  EXPECT_EQ(no_folder.refusal, Spool::Refusal::kDisk);
  EXPECT_EQ(no_folder.cause, "the spool folder is gone");
  EXPECT_NE(no_folder.error.find(folder_ + "/none"), std::string::npos) << no_folder.error;
  EXPECT_EQ(missing.budget().InUse(), 0u);
}

// What start-up makes of a folder: one that cannot take files or cannot hold
// four of the largest bodies stops it, naming the folder; a memory file
// system is warned of; a budget below four of the largest bodies stops it.
TEST_F(SpoolTest, StartUpNamesAFolderThatCannotServe) {
  struct Case {
    const char* name;
    std::string folder;
    uint64_t budget;
    uint64_t largest;
    std::string fails;  // empty: opens
    std::string warns;
    uint64_t at_once = 0;  // uploads the heavy places let run at once
  };
  const Case cases[] = {
      {"default budget", folder_, 0, 1 << 20, "", ""},
      {"no such folder", folder_ + "/none", 0, 1 << 20, folder_ + "/none", ""},
      {"a file, not a folder", "/proc/self/status", 0, 1 << 20, "/proc/self/status", ""},
      {"too little room", folder_, 0, uint64_t{1} << 60, "spool folder " + folder_ + " has", ""},
      {"budget below four bodies", folder_, (4 << 20) - 1, 1 << 20, "spool_budget 4194303", ""},
      {"memory file system", "/dev/shm", 0, 1 << 10, "", "memory file system"},
      {"a budget holding fewer uploads than the heavy places", folder_, 6 << 20, 1 << 20, "",
       "holds 6 chunked uploads of 1048576 bytes at once, fewer than the 8 heavy places", 8},
      {"the default holds as many uploads as the heavy places", folder_, 0, 1 << 20, "", "", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = Spool::Open(c.folder, c.budget, c.largest, c.at_once);
    if (!c.fails.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_NE(opened.error().message().find(c.fails), std::string::npos)
          << opened.error().message();
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().message();
    // By default 16 chunked uploads of the largest size a party, where the
    // disk has twice that free.
    const uint64_t uploads = std::max<uint64_t>(64, c.at_once);
    if (c.budget == 0 && opened->facts.free_bytes >= 2 * uploads * c.largest) {
      EXPECT_EQ(opened->spool->budget().limit(), uploads * c.largest);
    }
    EXPECT_GE(opened->spool->budget().limit(), BodyBudget::Floor(c.largest));
    EXPECT_LE(opened->spool->budget().limit(),
              std::max(opened->facts.free_bytes, BodyBudget::Floor(c.largest)));
    if (c.warns.empty()) {
      // A folder on a memory file system, or one that cannot reserve, is
      // warned of whatever the row.
      if (!facts_.in_memory && facts_.reserves) {
        EXPECT_TRUE(opened->warnings.empty());
      }
    } else {
      ASSERT_EQ(opened->warnings.size(), 1u);
      EXPECT_NE(opened->warnings.front().find(c.warns), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace http
