#include "database/schema_steps.h"

#include <algorithm>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace database {
namespace {

constexpr std::string_view kRecordExists =
    "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
    "TABLE_NAME = 'schema_files'";
constexpr std::string_view kRecordedSteps = "SELECT name, sha256 FROM schema_files";

constexpr std::string_view kHowToApply =
    "apply schema/ to it with scripts/schema.sh (scripts/db.sh start and scripts/cluster.sh "
    "start do so for their databases), which records each step it applies";

std::string Listed(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// "60 s", or "300 ms" for a wait not in whole seconds.
std::string Span(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

}  // namespace

core::Result<std::vector<std::string>> CheckSchemaSteps(db::Database& h,
                                                        std::span<const ShippedStep> shipped) {
  auto fail = [](const core::Error& e) {
    return core::Fail(core::Wrap(e, "failed checking the schema steps of the database"));
  };
  auto exists = h.QueryRow(kRecordExists);
  if (!exists) return fail(exists.error());
  int64_t tables = 0;
  if (auto st = exists->Scan(tables); !st) return fail(st.error());
  if (tables == 0) {
    return core::Fail(
        "the database holds no record of the schema steps it was given (table schema_files, "
        "or the service's user may not read it); " +
        std::string(kHowToApply));
  }
  auto rows = h.Query(kRecordedSteps);
  if (!rows) return fail(rows.error());
  std::unordered_map<std::string, std::string> recorded;  // name: SHA-256
  for (const auto& row : *rows) {
    std::string name, sha256;
    if (auto st = row.Scan(name, sha256); !st) return fail(st.error());
    recorded.emplace(std::move(name), std::move(sha256));
  }
  std::vector<std::string> missing, changed;
  for (const ShippedStep& step : shipped) {
    auto it = recorded.find(std::string(step.name));
    if (it == recorded.end()) {
      missing.emplace_back(step.name);
    } else if (it->second != step.sha256) {
      changed.emplace_back(step.name);
    }
  }
  if (!missing.empty()) {
    return core::Fail("the database lacks schema steps of this release: " + Listed(missing) + "; " +
                      std::string(kHowToApply));
  }
  return changed;
}

core::Result<std::vector<std::string>> AwaitSchemaSteps(db::Database& h,
                                                        std::span<const ShippedStep> shipped,
                                                        const SchemaWait& wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait.bound;
  for (bool told = false;; told = true) {
    auto checked = CheckSchemaSteps(h, shipped);
    // A privilege refused is the operator's to grant: no wait mends it.
    if (checked || !db::IsDatabaseCause(checked.error()) ||
        db::IsPrivilegeRefusal(checked.error())) {
      return checked;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return core::Fail(core::Error(checked.error().kind(),
                                    "the database could not be read to check its schema steps "
                                    "(waited " +
                                        Span(wait.bound) + "): " + checked.error().message()));
    }
    if (!told && wait.on_wait) wait.on_wait(checked.error());
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(wait.pause, deadline - now));
  }
}

}  // namespace database
