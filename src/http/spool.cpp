#include "http/spool.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace http {

namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

// A file in the folder that no name reaches: unlinked from its making.
int OpenUnlinked(const std::string& folder, int& err) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    err = errno;
    return -1;
  }
  std::string name = folder + "/.vantu-body-XXXXXX";
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  ::unlink(path.data());
  return fd;
}

// Closes a body's file, first giving back the disk's blocks past its first
// `keep` bytes where asked; on the closer where there is one (freeing a
// file's blocks may take milliseconds), else here.
void CloseFile(int fd, std::optional<uint64_t> keep, core::WorkPool* closer) {
  auto close = [fd, keep] {
    // Blocks reserved past the end of the file (FALLOC_FL_KEEP_SIZE) go
    // back with a truncation to its size.
    if (keep) (void)::ftruncate(fd, static_cast<off_t>(*keep));
    ::close(fd);
  };
  if (closer == nullptr || !closer->Submit(close)) close();
}

// The body's bytes mapped read-only; its share of the spool budget goes
// with the mapping (and the file with it: its descriptor is closed).
class Mapping {
 public:
  Mapping(void* addr, size_t size, std::shared_ptr<BodyBudget::Hold> hold)
      : addr_(addr), size_(size), hold_(std::move(hold)) {}
  ~Mapping() {
    if (addr_ != nullptr) ::munmap(addr_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  std::string_view view() const { return {static_cast<const char*>(addr_), size_}; }

 private:
  void* addr_;
  size_t size_;
  std::shared_ptr<BodyBudget::Hold> hold_;
};

}  // namespace

SpoolFile::SpoolFile(int fd, uint64_t reserved, std::shared_ptr<BodyBudget::Hold> hold,
                     core::WorkPool* closer)
    : fd_(fd), reserved_(reserved), hold_(std::move(hold)), closer_(closer) {}

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) CloseFile(fd_, std::nullopt, closer_);
}

bool SpoolFile::Append(std::string_view bytes) {
  if (fd_ < 0 || !error_.empty()) return false;
  if (bytes.size() > reserved_ - written_) {
    error_ = "more bytes than were reserved";
    return false;
  }
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(written_));
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = "write: " + ErrnoText(errno);
      return false;
    }
    written_ += static_cast<uint64_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

core::Result<core::SharedText> SpoolFile::View() {
  if (fd_ < 0) return core::Fail(core::ErrorKind::kInternal, "spool file already handed on");
  if (!error_.empty()) return core::Fail(core::ErrorKind::kInternal, error_);
  void* addr = nullptr;
  if (written_ > 0) {
    addr = ::mmap(nullptr, written_, PROT_READ, MAP_SHARED, fd_, 0);
    if (addr == MAP_FAILED) {
      return core::Fail(core::ErrorKind::kInternal, "mmap: " + ErrnoText(errno));
    }
  }
  // The space reserved past the body goes back, to the budget at once and
  // to the disk with the descriptor's close.
  if (hold_) hold_->Shrink(written_);
  CloseFile(std::exchange(fd_, -1), written_, closer_);
  auto mapping = std::make_shared<const Mapping>(addr, written_, std::move(hold_));
  const std::string_view view = mapping->view();
  return core::SharedText(std::move(mapping), view);
}

Spool::Spool(std::string folder, uint64_t budget)
    : folder_(std::move(folder)), budget_(std::make_shared<BodyBudget>(budget)) {}

Spool::Reserved Spool::Reserve(const BodyBudget::Party& party, uint64_t bytes,
                               core::WorkPool* closer) {
  Reserved out;
  auto hold = budget_->Take(party, bytes, &out.shortfall);
  if (!hold) {
    out.refusal = Refusal::kBudget;
    return out;
  }
  int err = 0;
  const int fd = OpenUnlinked(folder_, err);
  if (fd < 0) {
    out.refusal = Refusal::kDisk;
    out.cause = DiskCause(err);
    out.error = "open a file in " + folder_ + ": " + ErrnoText(err);
    return out;
  }
  // The blocks are the body's before its first byte; the file's size grows
  // as the bytes come. A file system that cannot reserve (EOPNOTSUPP) takes
  // the bytes as they come.
  if (bytes > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) != 0 &&
      errno != EOPNOTSUPP) {
    const int e = errno;
    out.refusal = Refusal::kDisk;
    out.cause = DiskCause(e);
    out.error = "reserve " + std::to_string(bytes) + " bytes in " + folder_ + ": " + ErrnoText(e);
    ::close(fd);
    return out;
  }
  out.file = std::make_unique<SpoolFile>(fd, bytes, std::move(hold), closer);
  return out;
}

std::string_view Spool::DiskCause(int error_number) {
  switch (error_number) {
    case ENOSPC:
    case EDQUOT:
      return "no room on disk for a request body";
    case ENOENT:
    case ENOTDIR:
      return "the spool folder is gone";
    case EROFS:
      return "the spool folder is on a read-only file system";
    case EACCES:
    case EPERM:
      return "the spool folder refuses the service's files";
    default:
      return "a request body's file could not be made on disk";
  }
}

core::Result<Spool::FolderFacts> Spool::Look(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "spool folder " + folder + ": " + ErrnoText(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return core::Fail(core::ErrorKind::kInvalid, "spool folder " + folder + " is not a folder");
  }
  int err = 0;
  const int fd = OpenUnlinked(folder, err);
  if (fd < 0) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "spool folder " + folder + ": no file can be made in it: " + ErrnoText(err));
  }
  FolderFacts facts;
  facts.reserves = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096) == 0 || errno != EOPNOTSUPP;
  ::close(fd);
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "spool folder " + folder + ": " + ErrnoText(errno));
  }
  facts.free_bytes = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
  facts.in_memory = fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
  return facts;
}

core::Result<Spool::Opened> Spool::Open(std::string folder, uint64_t budget, uint64_t largest_body,
                                        uint64_t at_once) {
  if (folder.empty()) folder = std::string(kDefaultFolder);
  auto facts = Look(folder);
  if (!facts) return core::Fail(facts.error());
  const uint64_t floor = BodyBudget::Floor(largest_body);
  if (facts->free_bytes < floor) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "spool folder " + folder + " has " + std::to_string(facts->free_bytes) +
                          " bytes free; it must hold four request bodies of the largest size (" +
                          std::to_string(floor) + " bytes): free space there or set spool_folder");
  }
  Opened out;
  out.facts = *facts;
  if (facts->in_memory) {
    out.warnings.push_back("spool folder " + folder +
                           " is on a memory file system: request bodies spooled there take "
                           "memory; set spool_folder to a folder on disk");
  }
  if (!facts->reserves) {
    out.warnings.push_back("spool folder " + folder +
                           " is on a file system that cannot reserve space: a body admitted "
                           "there may meet a full disk half-way");
  }
  if (budget == 0) {
    const uint64_t wanted = std::max(4 * kDefaultUploadsPerParty, at_once) * largest_body;
    budget = std::max(std::min(wanted, facts->free_bytes / 2), floor);
  } else if (auto st = BodyBudget::CheckLimit("spool_budget", budget, largest_body,
                                              "a request body of the largest size");
             !st) {
    return core::Fail(st.error());
  } else if (budget > facts->free_bytes) {
    out.warnings.push_back("spool_budget " + std::to_string(budget) + " is more than the " +
                           std::to_string(facts->free_bytes) + " bytes free in " + folder +
                           ": a body the disk cannot hold is refused on its header");
  }
  if (budget / largest_body < at_once) {
    // A chunked upload holds its route's limit of the spool as long as it
    // lasts (hours at the least pace).
    out.warnings.push_back(
        "the spool budget of " + std::to_string(budget) + " bytes holds " +
        std::to_string(budget / largest_body) + " chunked uploads of " +
        std::to_string(largest_body) + " bytes at once, fewer than the " + std::to_string(at_once) +
        " heavy places let run: uploads are refused for want of spool " +
        "before a place is wanting; a spool_budget of " + std::to_string(at_once * largest_body) +
        " bytes, with that much free in " + folder + ", holds them");
  }
  out.spool = std::make_shared<Spool>(std::move(folder), budget);
  return out;
}

}  // namespace http
