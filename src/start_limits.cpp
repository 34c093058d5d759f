/*
 * Decides at start-up where request bodies wait and how much memory they may take, then logs the
 * outcome. SetBodyLimits fills the body buffer, spool and budget of the ServerOptions in that
 * order, because the budget depends on the largest body that stays in memory. LogLimits reads the
 * same options afterwards, so it must run once they are final.
 */
#include "start_limits.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "clog/clog.h"
#include "http/body_budget.h"
#include "http/spool.h"

namespace app {

core::Status SetBodyLimits(http::ServerOptions& so, const config::Config& cfg, uint64_t largest,
                           const core::MachineLimits& machine, uint64_t heavy_places) {
  // A body past the buffer waits on disk; memory holds bodies up to it.
  so.body_buffer = cfg.BodyBuffer > 0 ? static_cast<uint64_t>(cfg.BodyBuffer) : kDefaultBodyBuffer;
  // Holds while no spool is needed. With a spool it drops to the buffer size: for a largest body
  // of 100 MiB and the default buffer it becomes 1 MiB.
  uint64_t largest_in_memory = largest;
  if (so.body_buffer >= largest && (!cfg.SpoolFolder.empty() || cfg.SpoolBudget > 0)) {
    clog::Process().Warn(
        "spool_folder and spool_budget are not used: body_buffer holds the largest body");
  }
  // so.spool is set in this branch only; LogLimits takes its presence as the sign that bodies can
  // go to disk.
  if (so.body_buffer < largest) {
    auto spool = http::Spool::Open(cfg.SpoolFolder, static_cast<uint64_t>(cfg.SpoolBudget), largest,
                                   heavy_places);
    if (!spool) return core::Fail(spool.error());
    for (const auto& warning : spool->warnings) clog::Process().Warn(warning);
    so.spool = std::move(spool->spool);
    largest_in_memory = so.body_buffer;
  }
  // A budget in which one party's quarter cannot hold the largest body held
  // in memory would refuse such bodies always.
  if (cfg.RequestBodyBudget <= 0) {
    // A machine with 32 GiB gives 1 GiB. When the memory is unknown (0 bytes) the share is 0 and
    // the floor decides.
    so.body_budget =
        std::max<uint64_t>(machine.memory_bytes / 32, http::BodyBudget::Floor(largest_in_memory));
    return {};
  }
  // A configured budget is never raised to fit; one that is too small fails the check and is
  // returned as the error.
  so.body_budget = static_cast<uint64_t>(cfg.RequestBodyBudget);
  return http::BodyBudget::CheckLimit("request_body_budget", so.body_budget, largest_in_memory,
                                      "the largest request body held in memory");
}

void LogLimits(const core::MachineLimits& machine, const config::Config& cfg,
               const http::ServerOptions& so, const http::HeavyGate& heavy, uint64_t file_limit) {
  auto from = [](bool group) { return group ? "cgroup limit" : "host"; };
  // Each limit is followed by where it came from, so an operator can tell a setting from a default
  // or a container's limit. A group limit on cores is named ahead of CPU affinity.
  std::vector<clog::Field> fields{
      clog::Int("cores", machine.cores),
      clog::Str("cores_from", machine.cores_from_group      ? "cgroup limit"
                              : machine.cores_from_affinity ? "cpu affinity"
                                                            : "host"),
      clog::Int("memory_bytes", static_cast<int64_t>(machine.memory_bytes)),
      clog::Str("memory_from",
                machine.memory_bytes == 0 ? "unknown" : from(machine.memory_from_group)),
      clog::Int("body_budget_bytes", static_cast<int64_t>(so.body_budget)),
      clog::Str("body_budget_from", cfg.RequestBodyBudget > 0 ? "config" : "default"),
      clog::Int("body_buffer_bytes", static_cast<int64_t>(so.body_buffer))};
  if (so.spool) {
    fields.push_back(clog::Str("spool_folder", so.spool->folder()));
    fields.push_back(
        clog::Int("spool_budget_bytes", static_cast<int64_t>(so.spool->budget().limit())));
    fields.push_back(clog::Str("spool_budget_from", cfg.SpoolBudget > 0 ? "config" : "default"));
  }
  fields.insert(fields.end(),
                {clog::Int("heavy_places", static_cast<int64_t>(heavy.limit())),
                 clog::Str("heavy_places_from", cfg.MaxHeavyRequests > 0 ? "config" : "default"),
                 clog::Int("io_threads", so.io_threads),
                 clog::Int("max_connections", static_cast<int64_t>(so.max_connections)),
                 clog::Int("open_files", static_cast<int64_t>(file_limit))});
  // The lambda moves the fields out, so the vector must not be read after this call.
  clog::Process().LogLazy(clog::Level::kInfo, "limits taken from the machine",
                          [&fields] { return std::move(fields); });
}

}  // namespace app
