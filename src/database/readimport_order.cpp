// The order of kept meter-read files: their meters, their places, and the
// earlier unfinished file a job waits for.
#include <algorithm>
#include <chrono>

#include "database/readimports.h"

namespace database {
namespace {

// Claims are stamped and compared by the server's clock in UTC, as the
// queues' claims are.
constexpr std::string_view kInsertImport =
    "INSERT INTO readimports (rqid, login, scope_portal, total_reads, claimed_by, claim_until) "
    "VALUES (?, ?, ?, ?, ?, IF(? = '', NULL, UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND))";
constexpr std::string_view kInsertParts =
    "INSERT INTO readimportparts (import_id, part, data) VALUES ";
constexpr std::string_view kInsertMeters =
    "INSERT IGNORE INTO readimportmeters (import_id, meter) VALUES ";
constexpr size_t kMetersPerInsert = 1000;
// The order of acceptance: one row that every keeping transaction raises
// last, so that two of them meet on it (a lock here, a certification
// conflict between nodes of a cluster) and their places follow their commits.
constexpr std::string_view kNextSeq =
    "INSERT INTO readimportseq (id, last) VALUES (1, 1) ON DUPLICATE KEY UPDATE last = last + 1";
constexpr std::string_view kLastSeq = "SELECT last FROM readimportseq WHERE id = 1";
constexpr std::string_view kSetSeq = "UPDATE readimports SET seq = ? WHERE id = ?";
// A file kept by an earlier version goes before every file with a place of
// its own, in the order of the IDs among such files (an earlier version ran
// on one server, whose IDs follow the acceptance).
constexpr int64_t kEarlierVersionBase = int64_t{1} << 62;
constexpr std::string_view kPlaceEarlier =
    "UPDATE readimports SET seq = id - ? WHERE id = ? AND seq IS NULL";
constexpr std::string_view kSeqOf = "SELECT seq FROM readimports WHERE id = ?";
constexpr std::string_view kUnlisted =
    "SELECT id FROM readimports WHERE seq IS NULL AND id <> ? AND (? >= 0 OR id < ?) LIMIT 1";
constexpr std::string_view kEarlierSharing =
    "SELECT o.import_id FROM readimportmeters m JOIN readimportmeters o ON o.meter = m.meter "
    "AND o.import_id <> m.import_id JOIN readimports oi ON oi.id = o.import_id AND oi.seq < ? "
    "WHERE m.import_id = ? LIMIT 1";

int64_t OrderMicros(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// The parts go in multi-row statements of at most this many parts and bytes.
constexpr size_t kPartsPerInsert = 128;
constexpr size_t kBytesPerInsert = size_t{4} << 20;
constexpr std::string_view kForgetMeters = "DELETE FROM readimportmeters WHERE import_id = ?";

// Lists the meters of the kept file `id`, a few statements of many rows.
core::Status InsertMeters(db::Tx& tx, int64_t id, const std::vector<std::string>& meters) {
  for (size_t from = 0; from < meters.size(); from += kMetersPerInsert) {
    const size_t n = std::min(kMetersPerInsert, meters.size() - from);
    std::string sql(kInsertMeters);
    db::Params params;
    params.reserve(2 * n);
    for (size_t k = 0; k < n; ++k) {
      sql += k ? ", (?, ?)" : "(?, ?)";
      params.emplace_back(id);
      params.emplace_back(meters[from + k]);
    }
    if (auto res = tx.Exec(sql, params); !res) return core::Fail(res.error());
  }
  return {};
}

}  // namespace

std::string ReadImportMeterKey(std::string_view serial) {
  std::string key(serial);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::vector<std::string> ReadImportMeters(const MeterReads& reads) {
  std::vector<std::string> out;
  out.reserve(reads.size());
  for (const auto& r : reads) out.push_back(ReadImportMeterKey(r.SerialNumber));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

core::Result<int64_t> InsertReadImport(db::Pool& pool, const ReadImport& rec,
                                       const MeterReads& reads, const Claim& claim) {
  std::vector<std::string> parts;
  for (size_t first = 0; first < reads.size(); first += kReadImportPartReads) {
    const size_t n = std::min(kReadImportPartReads, reads.size() - first);
    parts.push_back(EncodeReads(reads.data() + first, n));
  }
  auto kept = InsertReadImport(pool, rec, static_cast<int64_t>(reads.size()), parts,
                               ReadImportMeters(reads), claim);
  if (!kept) return core::Fail(kept.error());
  return kept->id;
}

core::Result<KeptReadImport> InsertReadImport(db::Pool& pool, const ReadImport& rec,
                                              int64_t total_reads,
                                              const std::vector<std::string>& parts,
                                              const std::vector<std::string>& meters,
                                              const Claim& claim) {
  KeptReadImport kept;
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    auto head = tx.Exec(kInsertImport, {rec.RqID, rec.Login, rec.ScopePortal, total_reads, claim.by,
                                        claim.by, OrderMicros(claim.lease)});
    if (!head) return core::Fail(head.error());
    kept.id = static_cast<int64_t>(head->last_insert_id);
    // The parts go in a few multi-row statements.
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
        params.emplace_back(kept.id);
        params.emplace_back(static_cast<int64_t>(k));
        params.emplace_back(parts[k]);
      }
      auto res = tx.Exec(sql, params);
      if (!res) return core::Fail(res.error());
      from = to;
    }
    if (auto st = InsertMeters(tx, kept.id, meters); !st) return st;
    // The place last: the row it raises is held only until the commit.
    if (auto res = tx.Exec(kNextSeq); !res) return core::Fail(res.error());
    auto row = tx.QueryRow(kLastSeq);
    if (!row) return core::Fail(row.error());
    if (auto st = row->Scan(kept.seq); !st) return st;
    if (auto res = tx.Exec(kSetSeq, {kept.seq, kept.id}); !res) return core::Fail(res.error());
    return {};
  });
  if (!done) return core::Fail(core::Wrap(done.error().error, "failed to keep meter read import"));
  return kept;
}

core::Result<std::optional<int64_t>> ListReadImportMeters(db::Pool& pool, int64_t id,
                                                          const std::vector<std::string>& meters) {
  std::optional<int64_t> seq;
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    seq.reset();
    auto placed = tx.Exec(kPlaceEarlier, {kEarlierVersionBase, id});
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

core::Status SetAsideReadImport(db::Pool& pool, int64_t id) {
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    if (auto res = tx.Exec(kPlaceEarlier, {kEarlierVersionBase, id}); !res) {
      return core::Fail(res.error());
    }
    if (auto res = tx.Exec(kForgetMeters, {id}); !res) return core::Fail(res.error());
    return {};
  });
  if (!done) {
    return core::Fail(core::Wrap(done.error().error, "failed to set aside meter read import"));
  }
  return {};
}

core::Result<std::optional<int64_t>> EarlierReadImport(db::Pool& pool, int64_t id, int64_t seq) {
  const char* fail = "failed to read the order of meter read imports";
  auto tx = pool.Begin(db::Isolation::kReadCommitted, db::Start::kCaughtUp);
  if (!tx) return core::Fail(core::Wrap(tx.error(), fail));
  std::optional<int64_t> earlier;
  core::Status st = [&]() -> core::Status {
    const std::pair<std::string_view, db::Params> asks[] = {{kUnlisted, {id, seq, id}},
                                                            {kEarlierSharing, {seq, id}}};
    for (const auto& [sql, params] : asks) {
      auto row = (*tx)->QueryRow(sql, params);
      if (!row) {
        if (row.error().Is(core::ErrorKind::kNoRows)) continue;
        return core::Fail(row.error());
      }
      int64_t other = 0;
      if (auto scanned = row->Scan(other); !scanned) return scanned;
      earlier = other;
      return {};
    }
    return {};
  }();
  (void)(*tx)->Rollback();
  if (!st) return core::Fail(core::Wrap(st.error(), fail));
  return earlier;
}

}  // namespace database
