// The meter-read import jobs of this process, by the token of the claim
// each holds on its kept file: what the process renews while they run, and
// what it must not take up a second time.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "database/readimports.h"

namespace meter::read {

class ImportJobs {
 public:
  // The jobs of the process.
  static ImportJobs& Process();

  // A job holding the claim `by` on the kept file `id` (0 until the file is
  // kept; added again with its id then). A job is added before its claim
  // can be seen in the database, and removed when it has ended. A kept file
  // that cannot be read is set aside the same way: its claim is held, and
  // renewed, for as long as the process runs, so that it is logged once.
  void Add(const std::string& by, int64_t id);
  void Remove(const std::string& by);

  // Whether a job of the process holds the claim, or works on the file.
  bool Holds(std::string_view by) const;
  bool Runs(int64_t id) const;
  // The claims to renew, with their files: every job's, waiting ones
  // included, and every file set aside (a job's file not kept yet has none).
  std::vector<database::HeldReadImport> Held() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> jobs_;  // claim token -> file
  std::set<int64_t> files_;                           // files of jobs and files set aside
};

}  // namespace meter::read
