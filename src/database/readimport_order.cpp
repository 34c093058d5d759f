// The order of kept meter-read files: their meters, their places on each,
// and the earlier unfinished files a job waits for.
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>

#include "database/blank_key.h"
#include "database/readimport_forget.h"
#include "database/readimports.h"

namespace database {
namespace {

// Claims are stamped and compared by the server's clock in UTC, as the
// queues' claims are.
constexpr std::string_view kInsertImport =
    "INSERT INTO readimports (rqid, login, scope_portal, party, total_reads, claimed_by, "
    "claim_until) VALUES (?, ?, ?, ?, ?, ?, IF(? = '', NULL, UTC_TIMESTAMP(6) + INTERVAL ? "
    "MICROSECOND))";
// Instances of the earlier version read seq: a file kept here is later than
// every file of theirs.
constexpr std::string_view kSetSeq = "UPDATE readimports SET seq = id + ? WHERE id = ?";
constexpr std::string_view kInsertParts =
    "INSERT INTO readimportparts (import_id, part, data) VALUES ";
// The file's meters, without places yet: rows of its own, which nobody else
// meets. Keys the column's collation takes for one meter are listed once.
constexpr std::string_view kInsertMeters =
    "INSERT IGNORE INTO readimportmeters (import_id, meter) VALUES ";
constexpr size_t kMetersPerStatement = 1000;
// The order step, last in the keeping transaction and set-based: the
// counters of the file's meters raised in the order of the meters (two files
// lock the rows they share in one order), then the file's place on each
// meter read from its counter. A counter row is held from its raise to the
// commit only: two statements.
constexpr std::string_view kRaiseCounters =
    "INSERT INTO readimportmeterseq (meter, last) "
    "SELECT meter, 1 FROM readimportmeters WHERE import_id = ? ORDER BY meter "
    "ON DUPLICATE KEY UPDATE last = last + 1";
constexpr std::string_view kSetPlaces =
    "UPDATE readimportmeters m FORCE INDEX (PRIMARY) JOIN readimportmeterseq s ON s.meter = "
    "m.meter "
    "SET m.pos = s.last WHERE m.import_id = ?";
// A file kept by a version before any order goes before every file with a
// seq of its own, in the order of the IDs among such files (such a version
// ran on one server, whose IDs follow the acceptance).
constexpr int64_t kUnorderedBase = int64_t{1} << 62;
constexpr std::string_view kPlaceUnordered =
    "UPDATE readimports SET seq = id - ? WHERE id = ? AND seq IS NULL";
constexpr std::string_view kSeqOf = "SELECT seq FROM readimports WHERE id = ?";
constexpr std::string_view kUnlisted =
    "SELECT id, scope_portal FROM readimports WHERE seq IS NULL ORDER BY id LIMIT 16";
constexpr std::string_view kEarlierVersion =
    "SELECT id FROM readimports WHERE seq IS NULL OR seq < ? LIMIT 1";
// What a file waits for, looked up by its own meters: on each, the nearest
// file with a lower place (a range of the index (meter, pos) read backwards,
// one row); that file waits in turn for the one before it. Files without
// places (kept by an earlier version) are asked apart, only while any are
// kept. For a file without places, those without places and a lower seq.
constexpr std::string_view kPlacesOfFile =
    "SELECT meter, pos FROM readimportmeters WHERE import_id = ? AND pos IS NOT NULL";
// On one meter, the nearest file with a lower place: a range of the index
// (meter, pos) read backwards, one row (a look correlated with the file's
// own rows would read every later file's row on the meter as well).
constexpr std::string_view kNearestEarlier =
    "(SELECT import_id FROM readimportmeters WHERE meter = ? AND pos < ? ORDER BY pos DESC "
    "LIMIT 1)";
constexpr size_t kNearestPerStatement = 200;
constexpr std::string_view kAnyOtherFile = "SELECT id FROM readimports WHERE id <> ? LIMIT 1";
constexpr std::string_view kEarlierOfEarlierVersion =
    "SELECT DISTINCT o.import_id FROM readimportmeters m JOIN readimportmeters o "
    "ON o.meter = m.meter AND o.pos IS NULL AND o.import_id <> m.import_id "
    "WHERE m.import_id = ?";
constexpr std::string_view kEarlierUnplaced =
    "SELECT DISTINCT o.import_id FROM readimportmeters m JOIN readimportmeters o "
    "ON o.meter = m.meter AND o.pos IS NULL AND o.import_id <> m.import_id "
    "JOIN readimports oi ON oi.id = o.import_id AND oi.seq < ? WHERE m.import_id = ?";
constexpr std::string_view kUnfinishedHead =
    "SELECT DISTINCT import_id FROM readimportmeters WHERE import_id IN (";
constexpr size_t kIdsPerStatement = 256;
// The keys of a file (with their index) that name a meter of another portal.
constexpr std::string_view kOtherPortalHead = "SELECT f.i FROM (";
constexpr std::string_view kOtherPortalTail =
    ") f WHERE EXISTS (SELECT 1 FROM meters m WHERE m.serialnumber = f.k AND m.portal <> ?)";

// Units of work a keeping transaction may run in all: rounds of db::InTx.
constexpr int kKeepRounds = 4;

constexpr const char* kOrderFail = "failed to read the order of meter read imports";

int64_t OrderMicros(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// The parts go in multi-row statements of at most this many parts and bytes.
constexpr size_t kPartsPerInsert = 128;
constexpr size_t kBytesPerInsert = size_t{4} << 20;

std::mutex& KeepHookMu() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& KeepHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}
// Runs `sql` (head, then "(?, ?)"-like groups of `group`) over the keys in
// statements of at most kMetersPerStatement keys; bind(params, key) adds a
// group's parameters.
template <class Bind>
core::Status EachChunk(db::Database& h, std::string_view head, std::string_view group,
                       std::string_view tail, const std::vector<std::string>& keys,
                       const Bind& bind) {
  for (size_t from = 0; from < keys.size(); from += kMetersPerStatement) {
    const size_t n = std::min(kMetersPerStatement, keys.size() - from);
    std::string sql(head);
    db::Params params;
    params.reserve(2 * n);
    for (size_t k = 0; k < n; ++k) {
      if (k) sql += ", ";
      sql += group;
      bind(params, keys[from + k]);
    }
    sql += tail;
    if (auto res = h.Exec(sql, params); !res) return core::Fail(res.error());
  }
  return {};
}

// Lists the meters of the kept file `id` (without places).
core::Status InsertMeters(db::Tx& tx, int64_t id, const std::vector<std::string>& meters) {
  return EachChunk(tx, kInsertMeters, "(?, ?)", "", meters,
                   [id](db::Params& p, const std::string& m) {
                     p.emplace_back(id);
                     p.emplace_back(m);
                   });
}

// The order step: raises the counters of the file's meters and sets its
// place on each, two set-based statements.
core::Status PlaceMeters(db::Tx& tx, int64_t id) {
  if (auto res = tx.Exec(kRaiseCounters, {id}); !res) return core::Fail(res.error());
  if (auto res = tx.Exec(kSetPlaces, {id}); !res) return core::Fail(res.error());
  return {};
}

core::Status InsertParts(db::Tx& tx, int64_t id, const std::vector<std::string>& parts) {
  for (size_t from = 0; from < parts.size();) {
    size_t to = from;
    size_t bytes = 0;
    while (to < parts.size() && to - from < kPartsPerInsert &&
           (to == from || bytes + parts[to].size() <= kBytesPerInsert)) {
      bytes += parts[to].size();
      ++to;
    }
    std::string sql(kInsertParts);
    db::Params params;
    params.reserve(3 * (to - from));
    for (size_t k = from; k < to; ++k) {
      sql += k == from ? "(?, ?, ?)" : ", (?, ?, ?)";
      params.emplace_back(id);
      params.emplace_back(static_cast<int64_t>(k));
      params.emplace_back(parts[k]);
    }
    if (auto res = tx.Exec(sql, params); !res) return core::Fail(res.error());
    from = to;
  }
  return {};
}

// The IDs that a query gives (its first column).
core::Result<std::vector<int64_t>> Ids(db::Database& h, std::string_view sql,
                                       const db::Params& params) {
  auto rows = h.Query(sql, params);
  if (!rows) return core::Fail(rows.error());
  std::vector<int64_t> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    int64_t id = 0;
    if (auto st = row.Scan(id); !st) return core::Fail(st.error());
    out.push_back(id);
  }
  return out;
}

// On each meter of the placed file `id`, the nearest file with a lower
// place, each once.
core::Result<std::vector<int64_t>> NearestEarlier(db::Database& h, int64_t id) {
  auto rows = h.Query(kPlacesOfFile, {id});
  if (!rows) return core::Fail(rows.error());
  std::vector<std::pair<std::string, int64_t>> places;
  places.reserve(rows->size());
  for (const auto& row : *rows) {
    std::pair<std::string, int64_t> p;
    if (auto st = row.Scan(p.first, p.second); !st) return core::Fail(st.error());
    places.push_back(std::move(p));
  }
  std::vector<int64_t> out;
  // A file of many meters with no other file kept has none before it (a file
  // kept later is placed after it): its meters are not looked at one by one.
  if (places.size() > kNearestPerStatement) {
    auto others = h.Query(kAnyOtherFile, {id});
    if (!others) return core::Fail(others.error());
    if (others->empty()) return out;
  }
  for (size_t from = 0; from < places.size(); from += kNearestPerStatement) {
    const size_t n = std::min(kNearestPerStatement, places.size() - from);
    std::string sql;
    db::Params params;
    params.reserve(2 * n);
    for (size_t k = 0; k < n; ++k) {
      if (k) sql += " UNION ";
      sql += kNearestEarlier;
      params.emplace_back(places[from + k].first);
      params.emplace_back(places[from + k].second);
    }
    auto got = Ids(h, sql, params);
    if (!got) return core::Fail(got.error());
    out.insert(out.end(), got->begin(), got->end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::vector<std::string> ReadImportMeters(const MeterReads& reads) {
  std::vector<std::string> out;
  out.reserve(reads.size());
  for (const auto& r : reads) {
    if (!BlankKey(r.SerialNumber)) out.push_back(r.SerialNumber);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void SetKeepHookForTest(std::function<void(std::string_view rqid)> hook) {
  std::lock_guard lock(KeepHookMu());
  KeepHook() = std::move(hook);
}

std::string PartyOf(const ReadImport& rec) {
  if (!rec.Party.empty()) return rec.Party;
  if (rec.ScopePortal) return "portal " + *rec.ScopePortal;
  return "login " + rec.Login;
}

core::Result<int64_t> InsertReadImport(db::Pool& pool, const ReadImport& rec,
                                       const MeterReads& reads, const Claim& claim) {
  std::vector<std::string> parts;
  for (size_t first = 0; first < reads.size(); first += kReadImportPartReads) {
    const size_t n = std::min(kReadImportPartReads, reads.size() - first);
    parts.push_back(EncodeReads(reads.data() + first, n));
  }
  return InsertReadImport(pool, rec, static_cast<int64_t>(reads.size()), parts,
                          ReadImportMeters(reads), claim);
}

core::Result<int64_t> InsertReadImport(db::Pool& pool, const ReadImport& rec, int64_t total_reads,
                                       const std::vector<std::string>& parts,
                                       const std::vector<std::string>& meters, const Claim& claim) {
  int64_t id = 0;
  // Read committed: the statements lock the rows they write and the counters
  // they raise, no gaps beside them (which files on other meters would meet).
  auto keep = [&](db::Tx& tx) -> core::Status {
    auto head = tx.Exec(kInsertImport, {rec.RqID, rec.Login, rec.ScopePortal, PartyOf(rec),
                                        total_reads, claim.by, claim.by, OrderMicros(claim.lease)});
    if (!head) return core::Fail(head.error());
    id = static_cast<int64_t>(head->last_insert_id);
    if (auto res = tx.Exec(kSetSeq, {kPlacedSeq, id}); !res) return core::Fail(res.error());
    if (auto st = InsertParts(tx, id, parts); !st) return st;
    if (auto st = InsertMeters(tx, id, meters); !st) return st;
    // The order step last: the counters it raises are held only until the
    // commit.
    if (auto st = PlaceMeters(tx, id); !st) return st;
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lock(KeepHookMu());
      hook = KeepHook();
    }
    if (hook) hook(rec.RqID);
    return {};
  };
  // Two files kept at once on a shared meter through two nodes of a cluster
  // meet as a certification conflict, and the later one is kept again: a
  // hot meter may lose more runs than one unit of work has (kKeepRounds
  // units in all).
  // A unit held by lock waits (an instance paused while keeping) is not run
  // again past its own runs.
  db::TxResult done;
  for (int round = 1;; ++round) {
    done = database::InTx(pool, db::Isolation::kReadCommitted, keep);
    if (done || round == kKeepRounds || done.error().step == db::TxStep::kBegin ||
        !db::IsDeadlock(done.error().error)) {
      break;
    }
  }
  if (!done) return core::Fail(core::Wrap(done.error().error, "failed to keep meter read import"));
  return id;
}

core::Result<std::vector<std::string>> OtherPortalMeters(Database& h, std::string_view portal,
                                                         const std::vector<std::string>& meters) {
  // The server says which of the file's own keys name another portal's
  // meter (by their index): the keys compare by the registry's collation
  // there, and the answer names them as the file spells them.
  std::vector<char> theirs(meters.size(), 0);
  for (size_t from = 0; from < meters.size(); from += kMetersPerStatement) {
    const size_t n = std::min(kMetersPerStatement, meters.size() - from);
    std::string sql(kOtherPortalHead);
    db::Params params;
    params.reserve(2 * n + 1);
    for (size_t k = 0; k < n; ++k) {
      sql += k ? " UNION ALL SELECT ?, ?" : "SELECT ? AS i, ? AS k";
      params.emplace_back(static_cast<int64_t>(from + k));
      params.emplace_back(meters[from + k]);
    }
    sql += kOtherPortalTail;
    params.emplace_back(std::string(portal));
    auto rows = h.Query(sql, params);
    if (!rows) {
      return core::Fail(core::Wrap(rows.error(), "failed to look up the portals of meters"));
    }
    for (const auto& row : *rows) {
      int64_t at = 0;
      if (auto st = row.Scan(at); !st) {
        return core::Fail(core::Wrap(st.error(), "failed to look up the portals of meters"));
      }
      if (at >= 0 && static_cast<size_t>(at) < meters.size()) theirs[static_cast<size_t>(at)] = 1;
    }
  }
  std::vector<std::string> out;
  for (size_t k = 0; k < meters.size(); ++k) {
    if (theirs[k]) out.push_back(meters[k]);
  }
  return out;
}

core::Result<std::optional<int64_t>> ListReadImportMeters(db::Pool& pool, int64_t id,
                                                          const std::vector<std::string>& meters) {
  std::optional<int64_t> seq;
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    seq.reset();
    auto placed = tx.Exec(kPlaceUnordered, {kUnorderedBase, id});
    if (!placed) return core::Fail(placed.error());
    if (placed->rows_affected == 1) {
      if (auto st = InsertMeters(tx, id, meters); !st) return st;
    }
    auto row = tx.QueryRow(kSeqOf, {id});
    if (!row)
      return row.error().Is(core::ErrorKind::kNoRows) ? core::Status{} : core::Fail(row.error());
    int64_t at = 0;
    if (auto st = row->Scan(at); !st) return st;
    seq = at;
    return {};
  });
  if (!done) {
    return core::Fail(core::Wrap(done.error().error, "failed to list meters of meter read import"));
  }
  return seq;
}

core::Result<std::vector<ReadImport>> UnlistedReadImports(Database& h) {
  auto rows = h.Query(kUnlisted);
  if (!rows) return core::Fail(core::Wrap(rows.error(), kOrderFail));
  std::vector<ReadImport> out;
  for (const auto& row : *rows) {
    ReadImport r;
    if (auto st = row.Scan(r.ID, r.ScopePortal); !st) {
      return core::Fail(core::Wrap(st.error(), kOrderFail));
    }
    out.push_back(std::move(r));
  }
  return out;
}

core::Result<bool> EarlierVersionFiles(Database& h) {
  auto row = h.QueryRow(kEarlierVersion, {kPlacedSeq});
  if (row) return true;
  if (row.error().Is(core::ErrorKind::kNoRows)) return false;
  return core::Fail(core::Wrap(row.error(), kOrderFail));
}

core::Status SetAsideReadImport(db::Pool& pool, int64_t id) {
  auto st = detail::ForgetReadImportMeters(pool, id, [id](db::Tx& tx) -> core::Status {
    if (auto res = tx.Exec(kPlaceUnordered, {kUnorderedBase, id}); !res) {
      return core::Fail(res.error());
    }
    return {};
  });
  if (!st) return core::Fail(core::Wrap(st.error(), "failed to set aside meter read import"));
  return {};
}

core::Result<std::vector<int64_t>> EarlierReadImports(Database& h, int64_t id, int64_t seq,
                                                      bool earlier_version) {
  if (seq < kPlacedSeq) {
    auto got = Ids(h, kEarlierUnplaced, {seq, id});
    if (!got) return core::Fail(core::Wrap(got.error(), kOrderFail));
    return got;
  }
  auto got = NearestEarlier(h, id);
  if (got && earlier_version) {
    auto older = Ids(h, kEarlierOfEarlierVersion, {id});
    if (!older) return core::Fail(core::Wrap(older.error(), kOrderFail));
    got->insert(got->end(), older->begin(), older->end());
    std::sort(got->begin(), got->end());
    got->erase(std::unique(got->begin(), got->end()), got->end());
  }
  if (!got) return core::Fail(core::Wrap(got.error(), kOrderFail));
  return got;
}

core::Result<std::vector<int64_t>> EarlierReadImports(db::Pool& pool, int64_t id, int64_t seq,
                                                      bool earlier_version) {
  auto tx = pool.Begin(db::Isolation::kReadCommitted, db::Start::kCaughtUp);
  if (!tx) return core::Fail(core::Wrap(tx.error(), kOrderFail));
  auto got = EarlierReadImports(**tx, id, seq, earlier_version);
  (void)(*tx)->Rollback();
  return got;
}

core::Result<std::vector<int64_t>> UnfinishedReadImports(Database& h,
                                                         const std::vector<int64_t>& ids) {
  std::vector<int64_t> out;
  for (size_t from = 0; from < ids.size(); from += kIdsPerStatement) {
    const size_t n = std::min(kIdsPerStatement, ids.size() - from);
    std::string sql(kUnfinishedHead);
    db::Params params;
    params.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      sql += k ? ", ?" : "?";
      params.emplace_back(ids[from + k]);
    }
    sql += ')';
    auto got = Ids(h, sql, params);
    if (!got) return core::Fail(core::Wrap(got.error(), kOrderFail));
    out.insert(out.end(), got->begin(), got->end());
  }
  return out;
}

}  // namespace database
