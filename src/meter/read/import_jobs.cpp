/*
 * Keeps two indexes under one mutex, claim token to file ID and the set of file IDs, so other
 * threads see both change together and a lookup by either is one search.
 */
#include "meter/read/import_jobs.h"

namespace meter::read {

ImportJobs& ImportJobs::Process() {
  static ImportJobs jobs;
  return jobs;
}

void ImportJobs::Add(const std::string& by, int64_t id) {
  std::lock_guard lock(mu_);
  jobs_[by] = id;
  // ID 0 stays out of the set, so a job whose file is not kept yet never makes Runs(0) true.
  if (id != 0) files_.insert(id);
}

void ImportJobs::Remove(const std::string& by) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(by);
  if (it == jobs_.end()) return;
  files_.erase(it->second);
  jobs_.erase(it);
}

bool ImportJobs::Holds(std::string_view by) const {
  std::lock_guard lock(mu_);
  return jobs_.find(by) != jobs_.end();
}

bool ImportJobs::Runs(int64_t id) const {
  std::lock_guard lock(mu_);
  return files_.contains(id);
}

std::vector<database::HeldReadImport> ImportJobs::Held() const {
  std::lock_guard lock(mu_);
  std::vector<database::HeldReadImport> out;
  out.reserve(jobs_.size());
  for (const auto& [by, id] : jobs_) {
    if (id != 0) out.push_back({id, by});
  }
  return out;
}

}  // namespace meter::read
