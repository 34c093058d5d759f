// Where a large request body waits while it comes: a file of its own in the
// spool folder, on disk rather than in memory, so that an upload holds no
// memory however large it is and however slowly it comes.
// - A file is unlinked from its making (O_TMPFILE, or made and unlinked at
//   once where the file system has no such files): nothing is left in the
//   folder after the request, a crash or a kill.
// - Its space is reserved when it is made, on the request's header (the
//   body's length, or its route's limit when it comes chunked), so that a
//   body admitted never meets a full disk half-way; a disk that cannot give
//   the space refuses it there, as a spool budget that cannot does.
// - The bytes reserved on disk at once have a budget shared out among
//   parties as the memory budget is (see BodyBudget): a file holds its share
//   from its making until the last view of it goes.
// - Once whole, the body is handed on as a read-only view of the file (a
//   mapping), so that what parses it reads it as it would a string; the
//   file's descriptor is closed then (the mapping keeps the file).
// - Making a file and reserving its space, and closing one (which frees its
//   blocks), may take milliseconds: they run off the I/O threads (the
//   admission reserves on the work pool, and a file is closed there). The
//   arriving bytes are written from the I/O thread as they are read: a
//   write into blocks already reserved goes to the page cache, and waits
//   only where the kernel holds back writers of too many unwritten pages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/shared_text.h"
#include "core/work_pool.h"
#include "http/body_budget.h"

namespace http {

// One body's file, being written.
class SpoolFile {
 public:
  // closer: where the file is closed (null: at once, on the calling thread).
  SpoolFile(int fd, uint64_t reserved, std::shared_ptr<BodyBudget::Hold> hold,
            core::WorkPool* closer);
  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  // Adds bytes at the end; false once a write failed (see error()) or the
  // bytes would pass what was reserved.
  [[nodiscard]] bool Append(std::string_view bytes);
  const std::string& error() const { return error_; }

  // The whole body as a read-only view of the file. The space reserved
  // beyond it is given back to the disk and to the budget, and the file's
  // descriptor is closed (both by the closer); the file and its share go
  // with the view's last copy. The file is taken (this is left empty).
  [[nodiscard]] core::Result<core::SharedText> View();

 private:
  int fd_ = -1;
  uint64_t reserved_ = 0;
  uint64_t written_ = 0;
  std::shared_ptr<BodyBudget::Hold> hold_;
  core::WorkPool* closer_;
  std::string error_;
};

class Spool {
 public:
  // folder: where the files are made; budget: bytes reserved on disk at once.
  Spool(std::string folder, uint64_t budget);
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  enum class Refusal { kNone, kBudget, kDisk };
  struct Reserved {
    std::unique_ptr<SpoolFile> file;  // null: refused
    Refusal refusal = Refusal::kNone;
    // kBudget: whose share fell short (the party's own, or the budget's).
    BodyBudget::Shortfall shortfall = BodyBudget::Shortfall::kNone;
    std::string_view cause;  // kDisk: what stands in the way (see DiskCause)
    std::string error;       // kDisk: what the disk said
  };
  // A file for one body of the party with bytes reserved for it; refused
  // when the party's share of the budget or the disk cannot hold them. It
  // may wait on the disk: not for an I/O thread. closer: where the file is
  // closed (see SpoolFile).
  [[nodiscard]] Reserved Reserve(const BodyBudget::Party& party, uint64_t bytes,
                                 core::WorkPool* closer = nullptr);

  // What stands in the way of a body's file, by the error the folder gave:
  // a full disk (or quota), a folder gone, a read-only file system, a folder
  // that refuses the service's files, or another failure of the disk.
  static std::string_view DiskCause(int error_number);

  const std::string& folder() const { return folder_; }
  BodyBudget& budget() { return *budget_; }

  // What the folder is, for start-up.
  struct FolderFacts {
    uint64_t free_bytes = 0;
    bool in_memory = false;  // a memory file system (tmpfs, ramfs)
    bool reserves = true;    // its files' space can be reserved (fallocate)
  };
  // Fails naming the folder when no file can be made in it.
  [[nodiscard]] static core::Result<FolderFacts> Look(const std::string& folder);

  static constexpr std::string_view kDefaultFolder = "/var/tmp";
  // Chunked uploads of the largest size that one party's share of the
  // default budget holds, where the disk has room for them.
  static constexpr uint64_t kDefaultUploadsPerParty = 16;
  // The spool the settings ask for, for start-up: folder (empty: the
  // default), budget (0: room for kDefaultUploadsPerParty chunked uploads of
  // the largest size per party, or for `at_once` of them where that is more,
  // where the disk has twice that free, else half the folder's free space).
  // at_once: the uploads that may run at once (the heavy places); a budget
  // that holds fewer chunked uploads of the largest size is warned of, since
  // uploads are then refused for want of spool before a place is wanting.
  // Fails naming the folder when no file can be made in it or its free space
  // cannot hold four of the largest bodies, or the budget when it is set
  // below that (one party's quarter must hold one).
  struct Opened {
    std::shared_ptr<Spool> spool;
    FolderFacts facts;
    std::vector<std::string> warnings;  // for start-up's log
  };
  [[nodiscard]] static core::Result<Opened> Open(std::string folder, uint64_t budget,
                                                 uint64_t largest_body, uint64_t at_once = 0);

 private:
  const std::string folder_;
  std::shared_ptr<BodyBudget> budget_;
};

}  // namespace http
