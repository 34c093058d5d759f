#include "database/schema_steps.h"

#include <algorithm>
#include <string>
#include <vector>

namespace database {
namespace {

constexpr std::string_view kRecordExists =
    "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
    "TABLE_NAME = 'schema_files'";
constexpr std::string_view kRecordedSteps = "SELECT name FROM schema_files";

constexpr std::string_view kHowToApply =
    "apply schema/ to it with scripts/schema.sh (scripts/db.sh start and scripts/cluster.sh "
    "start do so for their databases), which records each step it applies";

// The steps of shipped that recorded does not name, in shipped's order.
std::vector<std::string> Missing(std::span<const std::string_view> shipped,
                                 const std::vector<std::string>& recorded) {
  std::vector<std::string> missing;
  for (std::string_view step : shipped) {
    if (std::find(recorded.begin(), recorded.end(), step) == recorded.end()) {
      missing.emplace_back(step);
    }
  }
  return missing;
}

}  // namespace

core::Status CheckSchemaSteps(db::Database& h, std::span<const std::string_view> shipped) {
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
  std::vector<std::string> recorded;
  for (const auto& row : *rows) {
    std::string name;
    if (auto st = row.Scan(name); !st) return fail(st.error());
    recorded.push_back(std::move(name));
  }
  const std::vector<std::string> missing = Missing(shipped, recorded);
  if (missing.empty()) return {};
  std::string names;
  for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
  return core::Fail("the database lacks schema steps of this release: " + names + "; " +
                    std::string(kHowToApply));
}

}  // namespace database
