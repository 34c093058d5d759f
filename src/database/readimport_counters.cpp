// The counters of the order of kept meter-read files: a counter lives only
// while a kept file names its meter. A file's end forgets its meters, and the
// counters no kept file names any more with them.
#include <functional>
#include <mutex>

#include "database/readimport_forget.h"
#include "database/readimports.h"

namespace database {
namespace {

// Meters a transaction that forgets them handles: their keys go into IN
// lists, which the server turns into a table past a thousand values, and
// the look for files still naming them then reads the whole index.
constexpr size_t kForgetPerStatement = 500;
// Forgetting a file's meters (a finished file, or one set aside): a chunk of
// its meters, the counters of those locked, the file's rows deleted, then
// the counters no kept file names.
constexpr std::string_view kMetersOfFile =
    "SELECT meter FROM readimportmeters WHERE import_id = ? ORDER BY meter LIMIT ?";
// The chunk's rows by the primary key alone (the first of the file's rows in
// the order of its meters): a look by meter would meet the rows other keeps
// are writing.
constexpr std::string_view kForgetMeters =
    "DELETE FROM readimportmeters WHERE import_id = ? ORDER BY meter LIMIT ?";
// The counters of keys (a table of the keys, each looked up by the primary
// key, whatever the statistics say of the tables), and those of the keys no
// kept file names.
constexpr std::string_view kLockCountersHead = "SELECT s.meter FROM ";
constexpr std::string_view kLockCountersTail =
    " f JOIN readimportmeterseq s ON s.meter = f.k FOR UPDATE";
// A look for any file's row of each key by the index on the meter: a NOT
// EXISTS subquery may be run by the server as a scan of every kept file's
// rows, each file's end then costing the whole backlog.
constexpr std::string_view kUnnamedCountersHead = "SELECT f.k FROM ";
constexpr std::string_view kUnnamedCountersTail =
    " f LEFT JOIN readimportmeters o FORCE INDEX (readimportmeters_pos) ON o.meter = f.k "
    "WHERE o.meter IS NULL";
constexpr std::string_view kDropCountersHead = "DELETE FROM readimportmeterseq WHERE meter IN (";
constexpr std::string_view kCountersAfter =
    "SELECT meter FROM readimportmeterseq WHERE meter > ? ORDER BY meter LIMIT ?";
constexpr std::string_view kDeleteParts = "DELETE FROM readimportparts WHERE import_id = ?";
constexpr std::string_view kDeleteImport = "DELETE FROM readimports WHERE id = ?";

std::mutex& ForgetHookMu() {
  static std::mutex mu;
  return mu;
}
std::function<void(int64_t)>& ForgetHook() {
  static std::function<void(int64_t)> hook;
  return hook;
}

// The keys that a query gives (its first column).
core::Result<std::vector<std::string>> Keys(db::Database& h, std::string_view sql,
                                            const db::Params& params) {
  auto rows = h.Query(sql, params);
  if (!rows) return core::Fail(rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    std::string key;
    if (auto st = row.Scan(key); !st) return core::Fail(st.error());
    out.push_back(std::move(key));
  }
  return out;
}

// A table of the keys, "(SELECT ? AS k UNION ALL SELECT ? ...)", whose values
// go to params.
// Not empty: a table of no rows is no statement.
std::string KeyTable(const std::vector<std::string>& keys, db::Params& params) {
  std::string out = "(";
  out.reserve(24 * keys.size() + 2);
  for (size_t k = 0; k < keys.size(); ++k) {
    out += k ? " UNION ALL SELECT ?" : "SELECT ? AS k";
    params.emplace_back(keys[k]);
  }
  out += ')';
  return out;
}

// "?, ?, ..." of the keys, whose values go to params.
std::string KeyList(const std::vector<std::string>& keys, db::Params& params) {
  std::string out;
  out.reserve(3 * keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    out += k ? ", ?" : "?";
    params.emplace_back(keys[k]);
  }
  return out;
}

// Locks the counters of these keys (in their order: the keys of a chunk come
// in the order of the meters, as a keep raises them). A keep that raised one of them has
// committed by then (its rows are seen by the next statement), and a keep
// that raises one later waits for this transaction's end (and makes the
// counter anew when it is gone).
core::Status LockCounters(db::Tx& tx, const std::vector<std::string>& keys) {
  db::Params params;
  const std::string table = KeyTable(keys, params);
  auto res =
      tx.Query(std::string(kLockCountersHead) + table + std::string(kLockCountersTail), params);
  if (!res) return core::Fail(res.error());
  return {};
}

// The counters among these keys that no kept file names, as committed: read
// without locks (rows a keep has written and not yet placed are its own
// until it raises the counter).
core::Result<std::vector<std::string>> UnnamedCounters(db::Tx& tx,
                                                       const std::vector<std::string>& keys) {
  db::Params params;
  const std::string table = KeyTable(keys, params);
  return Keys(tx, std::string(kUnnamedCountersHead) + table + std::string(kUnnamedCountersTail),
              params);
}

// Deletes the counters among these keys (locked) that no kept file names. A
// keep that raises one of them waits for this transaction's end and makes
// the counter anew once it is gone.
core::Status DropUnnamedCounters(db::Tx& tx, const std::vector<std::string>& keys) {
  auto unnamed = UnnamedCounters(tx, keys);
  if (!unnamed) return core::Fail(unnamed.error());
  if (unnamed->empty()) return {};
  db::Params dropped;
  const std::string drop = KeyList(*unnamed, dropped);
  auto res = tx.Exec(std::string(kDropCountersHead) + drop + ")", dropped);
  if (!res) return core::Fail(res.error());
  return {};
}

}  // namespace

namespace detail {

core::Status ForgetReadImportMeters(db::Pool& pool, int64_t id,
                                    const std::function<core::Status(db::Tx&)>& last) {
  for (bool more = true; more;) {
    auto done =
        database::InTx(pool, db::Isolation::kReadCommitted, [&](db::Tx& tx) -> core::Status {
          more = false;
          auto chunk = Keys(tx, kMetersOfFile, {id, static_cast<int64_t>(kForgetPerStatement)});
          if (!chunk) return core::Fail(chunk.error());
          const std::vector<std::string>& keys = *chunk;
          if (!keys.empty()) {
            if (auto st = LockCounters(tx, keys); !st) return st;
            std::function<void(int64_t)> hook;
            {
              std::lock_guard lock(ForgetHookMu());
              hook = ForgetHook();
            }
            if (hook) hook(id);
            auto forgot = tx.Exec(kForgetMeters, {id, static_cast<int64_t>(keys.size())});
            if (!forgot) return core::Fail(forgot.error());
            if (auto st = DropUnnamedCounters(tx, keys); !st) return st;
          }
          if (keys.size() == kForgetPerStatement) {
            more = true;
            return {};
          }
          return last(tx);
        });
    if (!done) return core::Fail(done.error().error);
  }
  return {};
}

}  // namespace detail

void SetForgetHookForTest(std::function<void(int64_t id)> hook) {
  std::lock_guard lock(ForgetHookMu());
  ForgetHook() = std::move(hook);
}

core::Status DeleteReadImport(db::Pool& pool, int64_t id) {
  auto st = detail::ForgetReadImportMeters(pool, id, [id](db::Tx& tx) -> core::Status {
    if (auto res = tx.Exec(kDeleteParts, {id}); !res) return core::Fail(res.error());
    if (auto res = tx.Exec(kDeleteImport, {id}); !res) return core::Fail(res.error());
    return {};
  });
  if (!st) return core::Fail(core::Wrap(st.error(), "failed to remove finished meter read import"));
  return {};
}

core::Result<std::optional<std::string>> PurgeReadImportCounters(db::Pool& pool,
                                                                 const std::string& after) {
  std::optional<std::string> next;
  auto done = database::InTx(pool, db::Isolation::kReadCommitted, [&](db::Tx& tx) -> core::Status {
    next.reset();
    auto chunk = Keys(tx, kCountersAfter, {after, static_cast<int64_t>(kForgetPerStatement)});
    if (!chunk) return core::Fail(chunk.error());
    const std::vector<std::string>& keys = *chunk;
    if (keys.empty()) return {};
    if (keys.size() == kForgetPerStatement) next = keys.back();
    // Those no kept file names, as committed (no lock): only they are
    // locked, and looked at again under the lock.
    auto unnamed = UnnamedCounters(tx, keys);
    if (!unnamed) return core::Fail(unnamed.error());
    if (unnamed->empty()) return {};
    if (auto st = LockCounters(tx, *unnamed); !st) return st;
    return DropUnnamedCounters(tx, *unnamed);
  });
  if (!done) {
    return core::Fail(
        core::Wrap(done.error().error, "failed to remove counters of meter read imports"));
  }
  return next;
}

}  // namespace database
