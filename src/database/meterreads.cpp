#include "database/meterreads.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "clog/clog.h"
#include "config/config.h"
#include "core/context.h"
#include "database/meterread_rules.h"
#include "database/meters.h"
#include "database/portals.h"

namespace database {
namespace {

using namespace readrules;

#define VANTU_READ_INSERT                                                                  \
  "INSERT INTO meterreads (portal, account, locid, serialnumber, deviceid, source, "       \
  "billingtimestamp, multiplier, sumforwardactive, sumreverseactive, sumforwardreactive, " \
  "sumreversereactive, usagediff, toubucket1wh, status) VALUES "
#define VANTU_READ_COLUMNS                                                           \
  "SELECT uniq, portal, account, locid, serialnumber, deviceid, source, status, "    \
  "billingtimestamp, lastmod, multiplier, sumforwardactive, sumreverseactive, "      \
  "sumforwardreactive, sumreversereactive, usagediff, toubucket1wh, timezoneindex, " \
  "demandpeakw, est, xml FROM meterreads WHERE portal = ? AND serialnumber = ?"

// Drops a row whose unique key is stored already; any other fault of a row
// (a value too long or out of range) still fails the statement.
constexpr std::string_view kInsertRead = VANTU_READ_INSERT
    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE uniq = uniq";
// Opening reads: the head, then one values group per reading.
constexpr std::string_view kInsertFirstReadHead =
    "INSERT INTO meterreads (portal, account, locid, serialnumber, deviceid, source, "
    "billingtimestamp, multiplier, sumforwardactive, usagediff) VALUES ";
constexpr std::string_view kInsertFirstReadValues = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr size_t kFirstReadParams = 10;
constexpr std::string_view kAllReads = VANTU_READ_COLUMNS;
constexpr std::string_view kReadsInRange =
    VANTU_READ_COLUMNS " AND billingtimestamp >= ? AND billingtimestamp <= ?";
#undef VANTU_READ_INSERT
#undef VANTU_READ_COLUMNS

// The previous good reading of a meter (any portal).
constexpr std::string_view kLastGoodRead =
    "SELECT sumforwardactive, usagediff, billingtimestamp FROM meterreads "
    "WHERE serialnumber = ? AND status <> 'INVALID' AND status <> 'SUSPECT' "
    "ORDER BY billingtimestamp DESC LIMIT 1";
// The number and mean usage of the good readings of the last seven days.
constexpr std::string_view kUsageAvgs =
    "SELECT COUNT(uniq), IFNULL(AVG(usagediff), 0) FROM meterreads "
    "WHERE serialnumber = ? AND status <> 'SUSPECT' AND status <> 'INVALID' "
    "AND billingtimestamp > NOW() - INTERVAL 7 DAY";

// The usage of the last two days that no bill has counted yet.
constexpr std::string_view kUnbilledUsage =
    "SELECT SUM(usagediff) / 1000 FROM meterreads "
    "WHERE serialnumber = ? AND account = ? AND (status = '' OR status IS NULL) "
    "AND source IS NOT NULL AND source <> 'SUSPECT' AND usagediff > 0 "
    "AND billingtimestamp > NOW() - INTERVAL 2 DAY";

// The batch writer's form of the same reads, for many meters in one query:
// per meter (tagged with its position) part 0 the previous good reading,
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
// Parameters of one inserted row.
constexpr size_t kReadParams = 15;

void OmitZero(core::JsonWriter& w, std::string_view key, double v) {
  if (v != 0) w.Key(key).Double(v);
}
void OmitZero(core::JsonWriter& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}

void AppendRowParams(db::Params& p, const MeterRead& r, const std::string& portal, double usage,
                     const std::string& status) {
  p.emplace_back(portal);
  p.emplace_back(r.Account);
  p.emplace_back(r.LocID);
  p.emplace_back(r.SerialNumber);
  p.emplace_back(r.DeviceID);
  p.emplace_back(r.Source);
  p.emplace_back(r.BillingTimestamp);
  p.emplace_back(r.Multiplier);
  p.emplace_back(r.SumForwardActive);
  p.emplace_back(r.SumReverseActive);
  p.emplace_back(r.SumForwardReactive);
  p.emplace_back(r.SumReverseReactive);
  p.emplace_back(usage);
  p.emplace_back(r.SumForwardActive);
  p.emplace_back(status);
}

struct LastRead {
  double Register = 0;
  int64_t UsageDiff = 0;
  core::TimePoint Billing = core::kZeroTime;
};

core::Result<LastRead> getLastMeterRead(Database& h, std::string_view serial) {
  auto row = h.QueryRow(kLastGoodRead, {serial});
  if (!row) return core::Fail(row.error());
  LastRead l;
  if (auto st = row->Scan(l.Register, l.UsageDiff, l.Billing); !st) return core::Fail(st.error());
  return l;
}

struct UsageAvgs {
  int64_t count = 0;
  double avg = 0;
};

core::Result<UsageAvgs> getMeterUsageAvgs(Database& h, const MeterRead& r) {
  auto row = h.QueryRow(kUsageAvgs, {r.SerialNumber});
  if (!row) return core::Fail(row.error());
  UsageAvgs a;
  if (auto st = row->Scan(a.count, a.avg); !st) return core::Fail(st.error());
  return a;
}

// One row of the read columns.
core::Status ScanRead(const db::Row& row, MeterRead& r) {
  auto st =
      row.Scan(r.Uniq, r.Portal, r.Account, r.LocID, r.SerialNumber, r.DeviceID, r.Source, r.Status,
               db::OrZero(r.BillingTimestamp), db::OrZero(r.LastMod), r.Multiplier,
               r.SumForwardActive, r.SumReverseActive, r.SumForwardReactive, r.SumReverseReactive,
               r.UsageDiff, r.TOUBucket1Wh, r.TimezoneIndex, r.DemandPeakW, r.Estimate, r.XML);
  if (!st) return core::Fail(core::Wrap(st.error(), "failed to parse meter read information"));
  return {};
}

core::Result<MeterReads> ReadList(Database& h, std::string_view sql, const db::Params& params,
                                  std::string_view fail_text) {
  auto rows = h.Query(sql, params);
  if (!rows) return core::Fail(core::Wrap(rows.error(), fail_text));
  MeterReads out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    MeterRead r;
    if (auto st = ScanRead(row, r); !st) return core::Fail(st.error());
    out.push_back(std::move(r));
  }
  return out;
}

// The same rows handed to each as they are read, without keeping them.
core::Status ReadEach(Database& h, std::string_view sql, const db::Params& params,
                      std::string_view fail_text, const MeterReadFn& each) {
  bool from_rows = false;  // the failure came from a row or each, not from the read
  MeterRead r;
  auto st = h.QueryEach(sql, params, [&](const db::Row& row) -> core::Status {
    from_rows = true;
    r = MeterRead{};
    if (auto scanned = ScanRead(row, r); !scanned) return scanned;
    if (auto done = each(r); !done) return done;
    from_rows = false;
    return {};
  });
  if (!st && !from_rows) return core::Fail(core::Wrap(st.error(), fail_text));
  return st;
}

// The columns of kInsertRead, as AppendRowParams gives them.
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

// ---- record forms ----

void MeterRead::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("portal", Portal);
  OmitEmpty(w, "account", Account);
  OmitEmpty(w, "locid", LocID);
  OmitEmpty(w, "metername", MeterName);
  w.Field("serialnumber", SerialNumber);
  w.Field("datetime", BillingTimestamp);
  OmitZero(w, "multiplier", Multiplier);
  OmitZero(w, "reading", Reading);
  OmitZero(w, "usage", Usage);
  OmitEmpty(w, "deviceid", DeviceID);
  OmitEmpty(w, "source", Source);
  OmitEmpty(w, "status", Status);
  OmitZero(w, "timezoneindex", TimezoneIndex);
  w.Field("lastmod", LastMod);
  OmitZero(w, "sumforwardactive", SumForwardActive);
  OmitZero(w, "sumreverseactive", SumReverseActive);
  OmitZero(w, "sumforwardreactive", SumForwardReactive);
  OmitZero(w, "sumreversereactive", SumReverseReactive);
  OmitZero(w, "usagediff", UsageDiff);
  OmitZero(w, "toubucket1wh", TOUBucket1Wh);
  OmitZero(w, "demandpeakw", DemandPeakW);
  OmitZero(w, "estimate", Estimate);
  if (XML) w.Field("xml", *XML);
  OmitEmpty(w, "meterstate", MeterState);
  w.EndObject();
}

// The texts of a reading in its log object are cut (JsonWriter::ForLog): a
// reading of a file may carry a field of megabytes.
std::string MeterRead::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("uniq", Uniq)
      .Field("portal", Portal)
      .Field("account", Account)
      .Field("locid", LocID)
      .Field("metername", MeterName)
      .Field("serialnumber", SerialNumber)
      .Field("billingtimestamp", BillingTimestamp)
      .Field("multiplier", Multiplier)
      .Field("deviceid", DeviceID)
      .Field("source", Source)
      .Field("status", Status)
      .Field("timezoneindex", TimezoneIndex)
      .Field("sumforwardactive", SumForwardActive)
      .Field("sumreverseactive", SumReverseActive)
      .Field("sumforwardreactive", SumForwardReactive)
      .Field("sumreversereactive", SumReverseReactive)
      .Field("usagediff", UsageDiff)
      .Field("toubucket1wh", TOUBucket1Wh)
      .Field("demandpeakw", DemandPeakW)
      .Field("estimate", Estimate)
      .Field("meterstate", MeterState)
      .EndObject();
  return w.Take();
}

void WriteJson(core::JsonWriter& w, const MeterReads& reads) {
  if (reads.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& r : reads) r.WriteJson(w);
  w.EndArray();
}

double meterMaxRead(int digits) {
  if (digits <= 0) return 0;
  return std::strtod(std::string(static_cast<size_t>(digits), '9').c_str(), nullptr);
}

// ---- single reading ----

core::Status InsertMeterRead(const core::Context& ctx, Database& h, const MeterRead& r) {
  const config::Config& cfg = config::FromContext(ctx);
  const std::string portal = r.Portal.empty() ? getPortal(h, "", "", r.SerialNumber) : r.Portal;
  const Limits lim = LimitsOf(cfg, portal);

  bool has_prev = false;
  double prev = 0;
  auto last = getLastMeterRead(h, r.SerialNumber);
  if (last) {
    has_prev = true;
    prev = last->Register;
  } else if (!last.error().Is(core::ErrorKind::kNoRows) && r.SumForwardActive > 0) {
    return core::Fail(last.error());
  }
  std::string status = r.Status;
  const double usage = RegisterUsage(r.SumForwardActive, r.Usage, status, has_prev, prev);

  auto avgs = getMeterUsageAvgs(h, r);
  if (!avgs) return core::Fail(core::Wrap(avgs.error(), "failed to get average usage for meter"));
  CheckPlausible(status, usage, avgs->count, avgs->avg, lim);

  db::Params p;
  p.reserve(kReadParams);
  AppendRowParams(p, r, portal, usage, status);
  auto res = h.Exec(kInsertRead, p);
  if (!res) return core::Fail(res.error());
  return {};
}

core::Status InsertFirstRead(Database& h, const MeterRead& read) {
  return InsertFirstReads(h, std::span<const MeterRead>(&read, 1));
}

core::Status InsertFirstReads(Database& h, std::span<const MeterRead> reads) {
  if (reads.empty()) return {};
  std::string sql(kInsertFirstReadHead);
  db::Params params;
  params.reserve(reads.size() * kFirstReadParams);
  for (size_t i = 0; i < reads.size(); ++i) {
    const MeterRead& r = reads[i];
    if (i > 0) sql += ',';
    sql += kInsertFirstReadValues;
    params.emplace_back(r.Portal);
    params.emplace_back(r.Account);
    params.emplace_back(r.LocID);
    params.emplace_back(r.SerialNumber);
    params.emplace_back(r.DeviceID);
    params.emplace_back(r.Source);
    params.emplace_back(r.BillingTimestamp);
    params.emplace_back(r.Multiplier);
    params.emplace_back(r.SumForwardActive);
    params.emplace_back(r.UsageDiff);
  }
  auto res = h.Exec(sql, params);
  if (!res) return core::Fail(res.error());
  return {};
}

core::Result<MeterReads> GetAllMeterReads(Database& h, const Meter& m) {
  return ReadList(h, kAllReads, {m.Portal, m.SerialNumber}, "failed to get all reads for meter");
}

core::Status GetMeterReadsEach(Database& h, const Meter& m, core::TimePoint from,
                               core::TimePoint to, const MeterReadFn& each) {
  if (core::IsZeroTime(from)) {
    return ReadEach(h, kAllReads, {m.Portal, m.SerialNumber}, "failed to get all reads for meter",
                    each);
  }
  return ReadEach(h, kReadsInRange, {m.Portal, m.SerialNumber, from, to},
                  "failed to get list of meter reads for date range", each);
}

core::Result<double> GetUnbilledUsage(Database& h, std::string_view serial,
                                      std::string_view account) {
  auto row = h.QueryRow(kUnbilledUsage, {serial, account});
  if (!row) return core::Fail(row.error());
  std::optional<double> usage;
  if (auto st = row->Scan(usage); !st) return core::Fail(st.error());
  return usage.value_or(0);
}

core::Result<MeterReads> GetAllMeterReadsDateRange(Database& h, const Meter& m,
                                                   core::TimePoint from, core::TimePoint to) {
  return ReadList(h, kReadsInRange, {m.Portal, m.SerialNumber, from, to},
                  "failed to get list of meter reads for date range");
}

// ---- the batch writer ----

struct MeterReadWriter::Impl {
  // One batch on its way: the readings, their plan, the rows to insert and
  // the outcome.
  struct Batch {
    MeterReads reads;
    Done done;
    std::vector<size_t> order;        // order[j]: the reading taken j-th
    std::vector<std::string> filled;  // portals taken from the registry
    std::vector<const std::string*> portal;
    std::vector<bool> one_by_one;  // readings of meters whose state could not be read
    // Readings (their index) whose rows the database would refuse, with
    // what it would say: not written, told failed.
    std::vector<std::pair<size_t, core::Error>> refused;
    std::vector<db::BulkRows> rows;  // a slice of the rows per execution
    uint64_t planned = 0;            // rows planned
    std::string boundary;            // the seven-day boundary it was planned with
    readrules::PlanUndo undo;        // what its plan changed in the meters' states
    bool tried = false;              // its rows went to the database
    core::Status written;            // the plan's or the write's failure
    // The caller's position after the batch, which its transaction records
    // through the guard when it stores the whole batch at once.
    std::optional<int64_t> progress;
  };

  core::Context ctx;
  db::Pool& pool;
  WriteGuard guard;
  std::unordered_map<std::string, MeterState> meters;
  std::unordered_map<std::string, Limits> limits;
  std::optional<RowRules> rules;  // the table's columns, once read
  // The batch being written on the writer's thread (started with the first
  // such batch): `task` while the thread has it.
  std::unique_ptr<Batch> inflight;
  MeterReads spare;                    // the emptied list of a batch told
  std::optional<core::Error> stalled;  // the database's failure that stopped the writer
  std::mutex mu;
  std::condition_variable cv;
  Batch* task = nullptr;
  bool quit = false;
  std::thread thread;

  Impl(const core::Context& c, db::Pool& p, WriteGuard g) : ctx(c), pool(p), guard(std::move(g)) {}

  const Limits& LimitsFor(const std::string& portal) {
    auto it = limits.find(portal);
    if (it == limits.end()) {
      it = limits.emplace(portal, LimitsOf(config::FromContext(ctx), portal)).first;
    }
    return it->second;
  }

  // The rules of the table's columns, read once; none (every value left to
  // the database) while they cannot be read.
  const RowRules* Rules() {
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
  core::Status Load(Database& h, const std::vector<const std::string*>& serials,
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

  // Notes a failure of the database's own (db::IsDatabaseCause), or a guard
  // that found the work no longer the writer's (IsNotOurs): from then on the
  // writer writes nothing, and every reading it is given fails with it, so
  // that no reading is stored after one that the database could not take
  // (each reading is measured against the one before it in time).
  bool Stalls(const core::Error& err) {
    if (!db::IsDatabaseCause(err) && !IsNotOurs(err)) return false;
    if (!stalled) stalled = err;
    return true;
  }

  // InsertMeterRead for each reading marked, in the given order. Once one
  // fails for the database, the rest are not tried and fail with it.
  void OneByOne(const MeterReads& reads, const std::vector<size_t>& order,
                std::vector<core::Status>& out, const std::vector<bool>& todo) {
    for (size_t i : order) {
      if (!todo[i]) continue;
      if (stalled) {
        out[i] = core::Fail(*stalled);
        continue;
      }
      out[i] = StoreAlone(reads[i]);
      if (!out[i]) Stalls(out[i].error());
    }
  }

  // InsertMeterRead of one reading, in a transaction with the guard (last)
  // when there is one.
  core::Status StoreAlone(const MeterRead& r) {
    if (!guard) return InsertMeterRead(ctx, pool, r);
    auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
      if (auto st = InsertMeterRead(ctx, tx, r); !st) return st;
      return CheckGuard(guard, tx);
    });
    if (!done) return core::Fail(std::move(done.error().error));
    return {};
  }

  // Stores the readings of positions [from, to) of todo (the batch's
  // readings in time order) as a batch of their own, in one transaction.
  // False when that is refused: what its plan changed is undone. Their
  // statuses go to out.
  bool TrySpan(const Batch& b, const std::vector<size_t>& todo, size_t from, size_t to,
               std::vector<core::Status>& out) {
    Batch span;
    span.boundary = b.boundary;
    span.reads.reserve(to - from);
    for (size_t j = from; j < to; ++j) {
      span.reads.push_back(b.reads[todo[j]]);
      span.reads.back().Portal = *b.portal[todo[j]];
    }
    span.written = Plan(span);
    Write(span);
    if (!span.written) {
      span.undo.Apply();
      Stalls(span.written.error());
      return false;
    }
    std::vector<core::Status> got(span.reads.size());
    for (const auto& [k, err] : span.refused) got[k] = core::Fail(err);
    if (std::find(span.one_by_one.begin(), span.one_by_one.end(), true) != span.one_by_one.end()) {
      OneByOne(span.reads, span.order, got, span.one_by_one);
    }
    for (size_t k = 0; k < got.size(); ++k) out[todo[from + k]] = std::move(got[k]);
    return true;
  }

  // A batch refused for a value of its own readings (the transaction rolled
  // back, its plan undone): the refused readings are found by halving
  // (Refused), each stored on its own through InsertMeterRead so that its
  // failure is its own. Each reading is stored once, in time order,
  // measured against the reading stored before it; a refused reading costs
  // a few transactions (a logarithm of the batch), and each reading is
  // tried in a logarithm of the batch's transactions at most, however many
  // readings of the batch are refused.
  void Split(Batch& b, std::vector<core::Status>& out) {
    std::vector<size_t> todo;  // the readings of the plan, in time order
    todo.reserve(b.reads.size());
    for (size_t i : b.order) {
      if (!b.one_by_one[i]) todo.push_back(i);
    }
    size_t next = 0;  // the readings before it are decided
    if (!todo.empty()) Refused(b, todo, 0, todo.size(), next, out);
    // What the database's failure left untried fails with it.
    for (size_t j = next; j < todo.size() && stalled; ++j) out[todo[j]] = core::Fail(*stalled);
  }

  // Stores [from, to) of todo, which was refused as a whole. Its first
  // refused reading is found by halving the part that holds it (a first
  // half stored whole leaves the second refused; a first half refused
  // leaves the second to try later) and goes on its own; then the rest of
  // the part is tried whole, once. Refused again, each half left for later
  // is tried whole in turn (the last is refused when those before it were
  // stored) and a refused one is searched the same way, within itself. So a
  // reading meets one such search per halving of what holds it.
  void Refused(const Batch& b, const std::vector<size_t>& todo, size_t from, size_t to,
               size_t& next, std::vector<core::Status>& out) {
    std::vector<std::pair<size_t, size_t>> later;  // right to left
    size_t pos = from, hi = to;                    // [pos, hi) is refused
    while (hi - pos > 1) {
      const size_t mid = pos + (hi - pos) / 2;
      if (TrySpan(b, todo, pos, mid, out)) {
        next = pos = mid;
        continue;
      }
      if (stalled) return;
      later.emplace_back(mid, hi);
      hi = mid;
    }
    const size_t i = todo[pos];
    out[i] = StoreAlone(b.reads[i]);
    if (!out[i] && Stalls(out[i].error())) return;
    if (out[i]) meters.erase(b.reads[i].SerialNumber);  // read again: stored on its own
    next = ++pos;
    if (pos == to) return;
    if (later.size() > 1) {
      if (TrySpan(b, todo, pos, to, out)) {
        next = to;
        return;
      }
      if (stalled) return;
    }
    // What is left of [pos, to) is refused as a whole: known once it was tried.
    bool rest_refused = later.size() > 1;
    for (size_t k = later.size(); k-- > 0;) {
      const auto [lo, up] = later[k];
      if (k > 0 || !rest_refused) {
        if (TrySpan(b, todo, lo, up, out)) {
          next = up;
          continue;
        }
        if (stalled) return;
        rest_refused = false;
      }
      Refused(b, todo, lo, up, next, out);
      if (stalled) return;
    }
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
  core::Status Plan(Batch& b) {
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

  // Writes the planned rows in one transaction, the guard last, with the
  // batch's progress when the transaction stores every reading of the batch
  // (run again from the start after a deadlock: the rows are the same, the
  // server stored none of them).
  void Write(Batch& b) noexcept {
    if (!b.written || b.planned == 0) return;
    b.tried = true;
    try {
      const bool whole =
          std::find(b.one_by_one.begin(), b.one_by_one.end(), true) == b.one_by_one.end();
      auto stored = db::InTx(pool, [&](db::Tx& h) -> core::Status {
        uint64_t affected = 0;
        for (const db::BulkRows& values : b.rows) {
          auto res = h.ExecBulk(kInsertRead, values);
          if (!res) return core::Fail(res.error());
          affected += res->rows_affected;
        }
        // A row the database dropped was stored by another writer meanwhile.
        if (affected != b.planned) {
          return core::Fail(core::Error("a reading was stored meanwhile by another writer"));
        }
        // Last: the work is still the writer's (else nothing of this is stored).
        return CheckGuard(guard, h, whole ? b.progress : std::nullopt);
      });
      if (!stored) b.written = core::Fail(std::move(stored.error().error));
    } catch (const std::exception& e) {
      b.written = core::Fail(core::Error(std::string("failed storing meter reads: ") + e.what()));
    }
    b.rows.clear();
  }

  // What this writer knew of the batch's meters is read again later.
  void Forget(const Batch& b) {
    for (const auto& r : b.reads) meters.erase(r.SerialNumber);
  }

  // Tells the batch's outcome: the readings its plan set apart as refused
  // fail with what the database would say; a write refused all the same
  // (rolled back) is split to find the readings refused, each part planned
  // again (so each failure is reported for its own reading); after a plan
  // that failed every reading is stored on its own;
  // readings of meters whose state could not be read are stored on their own.
  void Finish(Batch& b) {
    std::vector<core::Status> out(b.reads.size());
    const auto any_alone = [&b] {
      return std::find(b.one_by_one.begin(), b.one_by_one.end(), true) != b.one_by_one.end();
    };
    if (!b.written && Stalls(b.written.error())) {
      // Not a reading's fault: no reading is tried on its own.
      for (auto& st : out) st = core::Fail(*stalled);
    } else if (!b.written && b.tried) {
      clog::From(ctx).Warn(
          "a batch of meter reads was refused, looking for the refused reading",
          {clog::Int("reads", static_cast<int64_t>(b.reads.size())), clog::Err(b.written.error())});
      b.undo.Apply();
      Split(b, out);
      if (any_alone()) OneByOne(b.reads, b.order, out, b.one_by_one);
    } else if (!b.written) {
      clog::From(ctx).Warn(
          "storing a batch of meter reads one by one",
          {clog::Int("reads", static_cast<int64_t>(b.reads.size())), clog::Err(b.written.error())});
      Forget(b);
      OneByOne(b.reads, b.order, out, std::vector<bool>(b.reads.size(), true));
    } else {
      for (const auto& [i, err] : b.refused) out[i] = core::Fail(err);
      if (any_alone()) OneByOne(b.reads, b.order, out, b.one_by_one);
    }
    if (b.done) b.done(b.reads, out);
    b.reads.clear();
    if (b.reads.capacity() > spare.capacity()) spare = std::move(b.reads);
  }

  // Waits for the batch being written (if any) and finishes it. False when
  // it was not written whole.
  bool FinishInflight() {
    if (!inflight) return true;
    WaitInflight();
    std::unique_ptr<Batch> b = std::move(inflight);
    const bool whole = b->written.has_value();
    Finish(*b);
    return whole;
  }

  // The writer's thread: writes each batch handed to it.
  void Loop() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return task != nullptr || quit; });
      if (task == nullptr) return;
      Batch* b = task;
      lock.unlock();
      Write(*b);
      lock.lock();
      task = nullptr;
      cv.notify_all();
    }
  }

  // Waits for the writer's thread to be done with the batch being written.
  void WaitInflight() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return task == nullptr; });
  }

  void Submit(MeterReads reads, Done done, std::optional<int64_t> progress) {
    auto b = std::make_unique<Batch>();
    b->reads = std::move(reads);
    b->done = std::move(done);
    b->progress = progress;
    b->written = stalled ? core::Status(core::Fail(*stalled)) : Plan(*b);
    // The batch written before this one, told once this one is on its way.
    std::unique_ptr<Batch> before;
    if (inflight) {
      WaitInflight();
      if (inflight->written) {
        before = std::move(inflight);
        // Readings it left to store one by one go first: one the database
        // fails stops this batch too.
        if (std::find(before->one_by_one.begin(), before->one_by_one.end(), true) !=
            before->one_by_one.end()) {
          Finish(*before);
          before.reset();
          if (stalled) b->written = core::Fail(*stalled);
        }
      } else {
        // The plan went on from rows that were not stored: it is undone
        // before the batch before is stored as it can be, and made again
        // from what is stored then.
        const bool planned = b->written.has_value();
        b->undo.Apply();
        FinishInflight();
        // Nothing is written after a batch the database could not take.
        if (stalled) {
          b->written = core::Fail(*stalled);
        } else if (planned) {
          auto again = std::make_unique<Batch>();
          again->reads = std::move(b->reads);
          again->done = std::move(b->done);
          again->progress = b->progress;
          b = std::move(again);
          b->written = Plan(*b);
        }
      }
    }
    if (b->written && b->planned > 0) {
      if (!thread.joinable()) thread = std::thread([this] { Loop(); });
      inflight = std::move(b);
      std::lock_guard lock(mu);
      task = inflight.get();
      cv.notify_all();
    }
    if (before) Finish(*before);
    if (b) Finish(*b);  // not handed over: stored one by one, or nothing to write
  }

  void Preload(const std::vector<std::string>& serials) {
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

  std::vector<core::Status> Store(const MeterReads& reads) {
    std::vector<core::Status> out;
    auto b = std::make_unique<Batch>();
    b->reads = reads;
    b->done = [&out](const MeterReads&, std::vector<core::Status>& st) { out = std::move(st); };
    FinishInflight();
    b->written = stalled ? core::Status(core::Fail(*stalled)) : Plan(*b);
    Write(*b);
    Finish(*b);
    return out;
  }

  ~Impl() {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return task == nullptr; });
      quit = true;
      cv.notify_all();
    }
    if (thread.joinable()) thread.join();
  }
};

MeterReadWriter::MeterReadWriter(const core::Context& ctx, db::Pool& pool, WriteGuard guard)
    : impl_(std::make_unique<Impl>(ctx, pool, std::move(guard))) {}
MeterReadWriter::~MeterReadWriter() = default;

std::vector<core::Status> MeterReadWriter::Store(const MeterReads& reads) {
  return impl_->Store(reads);
}

void MeterReadWriter::Submit(MeterReads reads, Done done, std::optional<int64_t> progress) {
  impl_->Submit(std::move(reads), std::move(done), progress);
}

void MeterReadWriter::Flush() { impl_->FinishInflight(); }

void MeterReadWriter::Preload(const std::vector<std::string>& serials) { impl_->Preload(serials); }

MeterReads MeterReadWriter::Spare() { return std::move(impl_->spare); }

}  // namespace database
