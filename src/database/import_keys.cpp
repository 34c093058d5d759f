#include "database/import_keys.h"

#include <algorithm>

namespace database {
namespace {

// The lock wait of the keys' insert is bounded by the statement itself, so
// that a file meeting another's key learns it in a moment, not after the
// session's lock wait. A key met again (the file's own, or equal to one of
// its own) changes nothing.
constexpr std::string_view kKeysInsert =
    "SET STATEMENT innodb_lock_wait_timeout = 1 FOR "
    "INSERT INTO importkeys (kind, k, holder, portal) VALUES (?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE holder = holder";
// One key a row, run over all of them in one execution: a point delete
// each, cheaper than a list of keys for the server to plan.
constexpr std::string_view kKeysDelete =
    "DELETE FROM importkeys WHERE kind = ? AND k = ? AND holder = ?";
constexpr std::string_view kKeysHeldHead =
    "SELECT k, portal FROM importkeys WHERE kind = ? AND holder <> ? AND k IN (";
// The file's own keys, by the primary key, and the ranges compared in the
// column's collation.
constexpr std::string_view kKeysInRangesHead = "SELECT k FROM importkeys WHERE kind = ? AND k IN (";
// Keys of one statement at most.
constexpr size_t kKeysPerStatement = 1000;

static_assert(kImportKeyWaitSeconds == 1, "kKeysInsertHead states the wait");

}  // namespace

core::Status ClaimImportKeys(db::Tx& tx, std::string_view kind,
                             const std::vector<std::string_view>& keys, std::string_view holder,
                             std::string_view portal) {
  if (keys.empty()) return {};
  using T = db::BulkRows::Type;
  db::BulkRows rows({T::kText, T::kText, T::kText, T::kText});
  for (std::string_view k : keys) rows.Text(kind).Text(k).Text(holder).Text(portal);
  if (auto res = tx.ExecBulk(kKeysInsert, rows); !res) return core::Fail(res.error());
  return {};
}

core::Status ReleaseImportKeys(db::Tx& tx, std::string_view kind,
                               const std::vector<std::string_view>& keys, std::string_view holder) {
  if (keys.empty()) return {};
  using T = db::BulkRows::Type;
  db::BulkRows rows({T::kText, T::kText, T::kText});
  for (std::string_view k : keys) rows.Text(kind).Text(k).Text(holder);
  if (auto res = tx.ExecBulk(kKeysDelete, rows); !res) return core::Fail(res.error());
  return {};
}

core::Result<std::optional<HeldKey>> FindHeldKey(db::Pool& pool, std::string_view kind,
                                                 const std::vector<std::string_view>& keys,
                                                 std::string_view holder) {
  std::optional<HeldKey> held;
  if (keys.empty()) return held;
  auto done = db::InTx(pool, db::Isolation::kReadUncommitted, [&](db::Tx& tx) -> core::Status {
    held.reset();
    for (size_t from = 0; from < keys.size(); from += kKeysPerStatement) {
      const size_t n = std::min(kKeysPerStatement, keys.size() - from);
      std::string sql(kKeysHeldHead);
      db::Params params;
      params.reserve(n + 2);
      params.emplace_back(kind);
      params.emplace_back(holder);
      for (size_t i = 0; i < n; ++i) {
        sql += i == 0 ? "?" : ",?";
        params.emplace_back(keys[from + i]);
      }
      sql += ") LIMIT 1";
      auto rows = tx.Query(sql, params);
      if (!rows) return core::Fail(rows.error());
      if (rows->empty()) continue;
      HeldKey k;
      if (auto st = rows->front().Scan(k.key, k.portal); !st) return core::Fail(st.error());
      held = std::move(k);
      return {};
    }
    return {};
  });
  if (!done) return core::Fail(std::move(done.error().error));
  return held;
}

core::Result<std::optional<std::string>> FindClaimedKeyInRanges(
    db::Tx& tx, std::string_view kind, const std::vector<std::string_view>& keys,
    const std::vector<KeyRange>& ranges) {
  std::optional<std::string> found;
  if (keys.empty() || ranges.empty()) return found;
  for (size_t from = 0; from < keys.size(); from += kKeysPerStatement) {
    const size_t n = std::min(kKeysPerStatement, keys.size() - from);
    std::string sql(kKeysInRangesHead);
    db::Params params;
    params.reserve(n + 1 + 2 * ranges.size());
    params.emplace_back(kind);
    for (size_t i = 0; i < n; ++i) {
      sql += i == 0 ? "?" : ",?";
      params.emplace_back(keys[from + i]);
    }
    sql += ") AND (";
    for (size_t i = 0; i < ranges.size(); ++i) {
      sql += i == 0 ? "k BETWEEN ? AND ?" : " OR k BETWEEN ? AND ?";
      params.emplace_back(ranges[i].lo);
      params.emplace_back(ranges[i].hi);
    }
    sql += ") LIMIT 1";
    auto rows = tx.Query(sql, params);
    if (!rows) return core::Fail(rows.error());
    if (rows->empty()) continue;
    std::string k;
    if (auto st = rows->front().Scan(k); !st) return core::Fail(st.error());
    found = std::move(k);
    return found;
  }
  return found;
}

}  // namespace database
