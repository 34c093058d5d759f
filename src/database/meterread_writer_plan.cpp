// The batch writer's plan of a batch of meter reads: the stored state of
// its meters, read in few queries, the duplicates already stored, and the
// rows to insert.
#include "database/meterread_writer.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/config.h"
#include "database/meterread_rules.h"
#include "database/portals.h"

namespace database {
namespace {

using namespace readrules;

// The batch writer's form of the single insert's reads (the previous good
// reading, the good readings of the last seven days), for many meters in one
// query: per meter (tagged with its position) part 0 the previous good reading,
// part 1 the good readings after the seven-day boundary, part 2 the newest
// time. Times travel as the wall-clock text the table holds, so the writer
// compares them exactly as the database does.
constexpr std::string_view kStatePrev =
    ", 0, sumforwardactive, usagediff, CAST(billingtimestamp AS CHAR) FROM meterreads "
    "WHERE serialnumber = ? AND status <> 'INVALID' AND status <> 'SUSPECT' "
    "ORDER BY billingtimestamp DESC LIMIT 1)";
constexpr std::string_view kStateWindow =
    ", 1, 0, usagediff, CAST(billingtimestamp AS CHAR) FROM meterreads "
    "WHERE serialnumber = ? AND status <> 'SUSPECT' AND status <> 'INVALID' "
    "AND billingtimestamp > ?)";
constexpr std::string_view kStateNewest =
    ", 2, 0, 0, CAST(MAX(billingtimestamp) AS CHAR) FROM meterreads WHERE serialnumber = ?)";
constexpr std::string_view kWindowStart = "SELECT CAST(NOW() - INTERVAL 7 DAY AS CHAR)";
constexpr std::string_view kStoredKeysHead =
    "SELECT serialnumber, CAST(billingtimestamp AS CHAR) FROM meterreads WHERE serialnumber IN (";
constexpr std::string_view kStoredKeysTail = ") AND billingtimestamp BETWEEN ? AND ?";

// How the table's columns take values: a row the database is certain to
// refuse is found before the write.
constexpr std::string_view kColumnTypes =
    "SELECT COLUMN_NAME, DATA_TYPE, COLUMN_TYPE, CAST(IFNULL(CHARACTER_MAXIMUM_LENGTH, 0) AS "
    "SIGNED), IFNULL(CHARACTER_SET_NAME, '') FROM information_schema.COLUMNS "
    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'meterreads'";

// Serial numbers per duplicate query and per state query (padded with the
// last one, so one text serves each; the state query has a short text too,
// for the few meters of a small file: every padding repeat is looked up).
constexpr size_t kKeyQuerySerials = 50;
constexpr size_t kStateQuerySerials = 32;
constexpr size_t kStateShortQuery = 4;
// Rows per execution of the insert over a batch.
constexpr size_t kInsertRows = 2500;

// The columns of detail::kInsertRead, as AppendRowParams (meterreads.cpp) gives them.
db::BulkRows InsertRows() {
  using T = db::BulkRows::Type;
  return db::BulkRows({T::kText, T::kText, T::kText, T::kText, T::kText, T::kText, T::kTime,
                       T::kDouble, T::kDouble, T::kDouble, T::kDouble, T::kDouble, T::kDouble,
                       T::kDouble, T::kText});
}

void AppendRow(db::BulkRows& b, const MeterRead& r, const std::string& portal, double usage,
               const std::string& status) {
  b.Text(portal)
      .Text(r.Account)
      .Text(r.LocID)
      .Text(r.SerialNumber)
      .Text(r.DeviceID)
      .Text(r.Source)
      .Time(r.BillingTimestamp)
      .Double(r.Multiplier)
      .Double(r.SumForwardActive)
      .Double(r.SumReverseActive)
      .Double(r.SumForwardReactive)
      .Double(r.SumReverseReactive)
      .Double(usage)
      .Double(r.SumForwardActive)
      .Text(status);
}

// The state query of `size` serial numbers (kStateQuerySerials, or
// kStateShortQuery for the few meters of a small file).
const std::string& MeterStateSql(size_t size) {
  auto text = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      const std::string tag = "(SELECT " + std::to_string(i);
      if (i > 0) s += " UNION ALL ";
      s += tag;
      s += kStatePrev;
      s += " UNION ALL " + tag;
      s += kStateWindow;
      s += " UNION ALL " + tag;
      s += kStateNewest;
    }
    return s;
  };
  static const std::string short_text = text(kStateShortQuery);
  static const std::string long_text = text(kStateQuerySerials);
  return size == kStateShortQuery ? short_text : long_text;
}

const std::string& StoredKeysSql() {
  static const std::string text = [] {
    std::string s(kStoredKeysHead);
    for (size_t i = 0; i < kKeyQuerySerials; ++i) s += i == 0 ? "?" : ", ?";
    s += kStoredKeysTail;
    return s;
  }();
  return text;
}

}  // namespace

const Limits& MeterReadWriter::Impl::LimitsFor(const std::string& portal) {
  auto it = limits.find(portal);
  if (it == limits.end()) {
    it = limits.emplace(portal, LimitsOf(config::FromContext(ctx), portal)).first;
  }
  return it->second;
}

// The rules of the table's columns, read once; none (every value left to
// the database) while they cannot be read.
const RowRules* MeterReadWriter::Impl::Rules() {
  if (rules) return &*rules;
  auto rows = pool.Query(kColumnTypes);
  if (!rows) return nullptr;
  RowRules got;
  for (const auto& row : *rows) {
    std::string column, data_type, column_type, charset;
    int64_t max_chars = 0;
    if (!row.Scan(column, data_type, column_type, max_chars, charset)) return nullptr;
    got.Set(column, data_type, column_type, max_chars, charset);
  }
  rules = got;
  return &*rules;
}

// Reads the stored state of the meters: the previous good reading, the
// good readings after the boundary and the newest time of each.
core::Status MeterReadWriter::Impl::Load(Database& h,
                                         const std::vector<const std::string*>& serials,
                                         const std::string& boundary) {
  for (size_t first = 0; first < serials.size(); first += kStateQuerySerials) {
    const size_t n = std::min(kStateQuerySerials, serials.size() - first);
    const size_t size = n <= kStateShortQuery ? kStateShortQuery : kStateQuerySerials;
    db::Params p;
    p.reserve(size * 4);
    for (size_t k = 0; k < size; ++k) {
      const std::string& serial = *serials[first + std::min(k, n - 1)];
      p.emplace_back(serial);
      p.emplace_back(serial);
      p.emplace_back(boundary);
      p.emplace_back(serial);
    }
    auto rows = h.Query(MeterStateSql(size), p);
    if (!rows) return core::Fail(rows.error());
    std::vector<MeterState*> state(n);
    for (size_t k = 0; k < n; ++k) {
      state[k] = &meters[*serials[first + k]];
      *state[k] = MeterState{};
    }
    for (const auto& row : *rows) {
      int64_t i = -1, part = 0, usagediff = 0;
      double reg = 0;
      std::optional<std::string> when;
      auto st = row.Scan(i, part, reg, usagediff, when);
      if (i < 0 || static_cast<size_t>(i) >= n) continue;  // a padding repeat
      MeterState& m = *state[static_cast<size_t>(i)];
      if (m.one_by_one) continue;
      const auto key = st && when ? TextKey(*when) : std::nullopt;
      if (st && part == 2) {
        m.newest_key = key;
      } else if (!key) {
        // A NULL time fails the lookup: InsertMeterRead reports it.
        m = MeterState{};
        m.one_by_one = true;
      } else if (part == 0) {
        m.has_prev = true;
        m.prev_register = reg;
        m.prev_key = *key;
      } else {
        m.Add(*key, usagediff);
      }
    }
    for (MeterState* m : state) m->loaded = !m->one_by_one;
  }
  return {};
}

// Plans the batch: the readings in time order (readings of one instant
// keep theirs), so that each is measured against the reading before it in
// time as storing them one by one in that order would, whatever order they
// came in; each with the usage and status the rules give it from what is
// known of its meter, and, when the table's column rules are known, the
// readings whose rows the database would refuse set apart (told failed,
// never sent); the rows to insert. The stored state of meters not
// known yet is read first. A batch still being written is finished before
// the stored readings are looked at for duplicates (it may hold some).
// A failure leaves the batch to be stored one by one.
core::Status MeterReadWriter::Impl::Plan(Batch& b) {
  b.undo.Clear();
  b.refused.clear();
  const MeterReads& reads = b.reads;
  const auto* zone = pool.zone();
  std::vector<int64_t> keys(reads.size());
  for (size_t i = 0; i < reads.size(); ++i) keys[i] = WallKey(reads[i].BillingTimestamp, zone);
  b.order.resize(reads.size());
  std::iota(b.order.begin(), b.order.end(), size_t{0});
  if (!std::is_sorted(keys.begin(), keys.end())) {
    std::stable_sort(b.order.begin(), b.order.end(),
                     [&keys](size_t x, size_t y) { return keys[x] < keys[y]; });
  }
  // A reading without a portal takes its meter's.
  b.filled.assign(reads.size(), std::string());
  b.portal.resize(reads.size());
  for (size_t i = 0; i < reads.size(); ++i) {
    b.portal[i] = &reads[i].Portal;
    if (reads[i].Portal.empty()) {
      b.filled[i] = getPortal(pool, "", "", reads[i].SerialNumber);
      b.portal[i] = &b.filled[i];
    }
  }

  std::optional<int64_t> boundary;
  std::vector<BatchRead> batch;                 // in time order
  std::vector<const std::string*> check;        // serial numbers to check for duplicates
  size_t lo = reads.size(), hi = reads.size();  // positions in batch
  for (bool first = true;; first = false) {
    // A part of a batch keeps the batch's boundary.
    if (!first || b.boundary.empty()) {
      auto row = pool.QueryRow(kWindowStart);
      if (!row) return core::Fail(row.error());
      if (auto st = row->Scan(b.boundary); !st) return core::Fail(st.error());
    }
    boundary = TextKey(b.boundary);
    if (!boundary) return core::Fail(core::Error("unreadable time " + b.boundary));

    // Each reading's meter state, loaded on first sight.
    std::vector<const std::string*> unknown;
    for (size_t i : b.order) {
      auto [it, fresh] = meters.try_emplace(reads[i].SerialNumber);
      if (fresh || (!it->second.loaded && !it->second.one_by_one)) {
        if (fresh || std::find(unknown.begin(), unknown.end(), &it->first) == unknown.end()) {
          unknown.push_back(&it->first);
        }
      }
    }
    if (auto st = Load(pool, unknown, b.boundary); !st) return core::Fail(st.error());
    // Each reading's place in the plan; readings not after their meter's
    // newest stored one are checked for duplicates below.
    batch.assign(reads.size(), BatchRead{});
    b.one_by_one.assign(reads.size(), false);
    check.clear();
    std::unordered_set<const std::string*> checked;
    lo = hi = reads.size();
    for (size_t j = 0; j < reads.size(); ++j) {
      const size_t i = b.order[j];
      auto it = meters.find(reads[i].SerialNumber);
      MeterState& m = it->second;
      if (m.one_by_one) {
        b.one_by_one[i] = true;
        continue;
      }
      BatchRead& r = batch[j];
      r.read = &reads[i];
      r.meter = &m;
      r.key = keys[i];
      r.limits = LimitsFor(*b.portal[i]);
      r.portal = b.portal[i];
      if (m.newest_key && r.key <= *m.newest_key) {
        if (checked.insert(&it->first).second) check.push_back(&it->first);
        if (lo == reads.size() || r.key < batch[lo].key) lo = j;
        if (hi == reads.size() || r.key > batch[hi].key) hi = j;
      }
    }
    if (check.empty() || !inflight) break;
    // The batch being written may hold some of these keys: it is finished
    // first, and what it left to be read again is read again.
    FinishInflight();
  }

  // Keys already stored within the time span of those readings.
  std::set<std::pair<std::string, int64_t>> taken;
  for (size_t first = 0; first < check.size(); first += kKeyQuerySerials) {
    db::Params p;
    p.reserve(kKeyQuerySerials + 2);
    for (size_t k = 0; k < kKeyQuerySerials; ++k) {
      p.emplace_back(*check[std::min(first + k, check.size() - 1)]);
    }
    p.emplace_back(WallText(batch[lo].read->BillingTimestamp, zone));
    p.emplace_back(WallText(batch[hi].read->BillingTimestamp, zone));
    auto rows = pool.Query(StoredKeysSql(), p);
    if (!rows) return core::Fail(rows.error());
    for (const auto& row : *rows) {
      std::string serial, when;
      if (auto st = row.Scan(serial, when); !st) return core::Fail(st.error());
      auto key = TextKey(when);
      if (!key) return core::Fail(core::Error("unreadable time " + when));
      taken.emplace(std::move(serial), *key);
    }
  }

  // The rules, reading by reading, with the state carried forward; the
  // rows, a slice of them per execution of the insert.
  std::vector<RefusedRow> refused;
  const std::vector<PlannedRow> planned =
      PlanBatch(batch, *boundary, taken, &b.undo, Rules(), &refused);
  b.refused.clear();
  for (RefusedRow& r : refused) b.refused.emplace_back(b.order[r.index], std::move(r.error));
  b.planned = planned.size();
  for (size_t done = 0; done < planned.size();) {
    const size_t n = std::min(kInsertRows, planned.size() - done);
    db::BulkRows& values = b.rows.emplace_back(InsertRows());
    for (size_t k = done; k < done + n; ++k) {
      const size_t i = b.order[planned[k].index];
      AppendRow(values, reads[i], *b.portal[i], planned[k].usage, planned[k].status);
    }
    done += n;
  }
  return {};
}

void MeterReadWriter::Impl::Preload(const std::vector<std::string>& serials) {
  std::vector<const std::string*> unknown;
  for (const auto& serial : serials) {
    auto [it, fresh] = meters.try_emplace(serial);
    if (fresh) unknown.push_back(&it->first);
  }
  if (unknown.empty()) return;
  // A meter left unread here stays unknown: its batch reads it again.
  std::string boundary;
  auto row = pool.QueryRow(kWindowStart);
  if (row && row->Scan(boundary)) (void)Load(pool, unknown, boundary);
}

}  // namespace database
