/*
 * Compares the steps a release ships with those recorded in the database's schema_files table, by
 * name and then by hash. CheckSchemaSteps makes one pass: it looks for the table, loads its rows
 * into a map and sorts the shipped steps into missing and changed ones. AwaitSchemaSteps runs that
 * pass under AwaitAnswer and hands on the changed names.
 */
#include "database/schema_steps.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace database {
namespace {

constexpr std::string_view kRecordExists =
    "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
    "TABLE_NAME = 'schema_files'";
constexpr std::string_view kRecordedSteps = "SELECT name, sha256 FROM schema_files";
// LIMIT 0 fetches no rows, yet the server must still resolve the table and check the right to read
// it.
constexpr std::string_view kRecordProbe = "SELECT name, sha256 FROM schema_files LIMIT 0";

constexpr std::string_view kHowToApply =
    "apply schema/ to it with scripts/schema.sh (scripts/db.sh start and scripts/cluster.sh "
    "start do so for their databases), which records each step it applies";

// Joins names for an error text: {"a", "b"} gives "a, b", an empty list "".
std::string Listed(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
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
  // A count of 0 is ambiguous, so only a probe that succeeds or reports a missing table leads to
  // the "no record" text below.
  if (tables == 0) {
    // The catalogue hides a table the user holds no privilege on: the
    // server tells a missing table from one it may not read.
    if (auto probe = h.Query(kRecordProbe); !probe && !db::IsMissingTable(probe.error())) {
      return fail(probe.error());
    }
    return core::Fail(
        "the database holds no record of the schema steps it was given (table schema_files); " +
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
  // Walking the shipped steps keeps both lists in their order.
  for (const ShippedStep& step : shipped) {
    auto it = recorded.find(std::string(step.name));
    if (it == recorded.end()) {
      missing.emplace_back(step.name);
    } else if (it->second != step.sha256) {
      changed.emplace_back(step.name);
    }
  }
  // Missing steps take precedence: the changed names are then dropped.
  if (!missing.empty()) {
    return core::Fail("the database lacks schema steps of this release: " + Listed(missing) + "; " +
                      std::string(kHowToApply));
  }
  return changed;
}

core::Result<std::vector<std::string>> AwaitSchemaSteps(db::Database& h,
                                                        std::span<const ShippedStep> shipped,
                                                        const StartWait& wait) {
  std::vector<std::string> changed;
  // AwaitAnswer's callback yields only a status, so the list leaves through the capture, assigned
  // only by a check that succeeded.
  auto checked = AwaitAnswer(wait, "check its schema steps", [&]() -> core::Status {
    auto steps = CheckSchemaSteps(h, shipped);
    if (!steps) return core::Fail(steps.error());
    changed = std::move(*steps);
    return {};
  });
  if (!checked) return core::Fail(checked.error());
  return changed;
}

}  // namespace database
