#include "database/meterreads.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "clog/clog.h"
#include "config/config.h"
#include "core/context.h"
#include "database/meters.h"
#include "database/portals.h"

namespace database {
namespace {

// Sums of whole watt-hours and their scaled means do not overflow.
__extension__ typedef __int128 Int128;

#define VANTU_READ_INSERT                                                                  \
  "INSERT INTO meterreads (portal, account, locid, serialnumber, deviceid, source, "       \
  "billingtimestamp, multiplier, sumforwardactive, sumreverseactive, sumforwardreactive, " \
  "sumreversereactive, usagediff, toubucket1wh, status) VALUES "
#define VANTU_READ_COLUMNS                                                           \
  "SELECT uniq, portal, account, locid, serialnumber, deviceid, source, status, "    \
  "billingtimestamp, lastmod, multiplier, sumforwardactive, sumreverseactive, "      \
  "sumforwardreactive, sumreversereactive, usagediff, toubucket1wh, timezoneindex, " \
  "demandpeakw, est, xml FROM meterreads WHERE portal = ? AND serialnumber = ?"

constexpr std::string_view kInsertReadHead = VANTU_READ_INSERT;
constexpr std::string_view kInsertReadRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Drops a row whose unique key is stored already; any other fault of a row
// (a value too long or out of range) still fails the statement.
constexpr std::string_view kInsertReadTail = " ON DUPLICATE KEY UPDATE uniq = uniq";
constexpr std::string_view kInsertRead = VANTU_READ_INSERT
    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE uniq = uniq";
constexpr std::string_view kInsertFirstRead =
    "INSERT INTO meterreads (portal, account, locid, serialnumber, deviceid, source, "
    "billingtimestamp, multiplier, sumforwardactive, usagediff) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?)";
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

// Serial numbers per duplicate query and per state query (padded with the
// last one, so one text serves each).
constexpr size_t kKeyQuerySerials = 50;
constexpr size_t kStateQuerySerials = 32;
// Rows per multi-row insert, largest first; a batch is cut into these sizes.
constexpr std::array<size_t, 5> kInsertSizes = {500, 100, 20, 5, 1};
// Parameters of one inserted row.
constexpr size_t kReadParams = 15;

void OmitEmpty(core::JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}
void OmitZero(core::JsonWriter& w, std::string_view key, double v) {
  if (v != 0) w.Key(key).Double(v);
}
void OmitZero(core::JsonWriter& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}

// ---- the usage and plausibility rules ----

struct Limits {
  int64_t avg_days_min = 0;
  double threshold = 0;  // Wh
  double max_perc = 0;   // factor
  double max_usage = 0;  // Wh
};

Limits LimitsOf(const config::Config& cfg, std::string_view portal) {
  Limits l;
  if (auto it = cfg.AmiConfig.find(std::string(portal)); it != cfg.AmiConfig.end()) {
    l.avg_days_min = it->second.ReadAvgDaysMin;
  }
  l.threshold = config::GetReadUsageThresHold(cfg, portal);
  l.max_perc = config::GetReadMaxPerc(cfg, portal);
  l.max_usage = config::GetReadMaxUsage(cfg, portal);
  return l;
}

// Decimal digits of the integer part of p; none below 1.
int Digits(double p) {
  double t = std::trunc(p);
  if (!(t >= 1)) return 0;
  if (t < 9.0e18) {
    int d = 0;
    for (auto n = static_cast<int64_t>(t); n > 0; n /= 10) ++d;
    return d;
  }
  int d = 0;
  for (; t >= 1; t = std::floor(t / 10)) ++d;
  return d;
}

// The usage since the previous good register prev (has_prev false: none, or
// a lookup that may be ignored) for a reading with forward register s that
// brings usage_in. A negative usage is a roll-over of a register of six or
// more digits, else the reading becomes "SUSPECT".
double RegisterUsage(double s, double usage_in, std::string& status, bool has_prev, double prev) {
  double usage = usage_in;
  if (s > 0) usage = has_prev ? s - prev : 0;
  if (usage < 0) {
    const int d = Digits(prev);
    if (d < 6) {
      status = kReadSuspect;
    } else {
      usage = std::round(((meterMaxRead(d) - prev) + s) + 1);
    }
  }
  return usage;
}

void CheckPlausible(std::string& status, double usage, int64_t count, double avg, const Limits& l) {
  if (count < l.avg_days_min) {
    if (usage > l.max_usage) status = kReadSuspect;
  } else if ((usage > l.threshold || avg > l.threshold) && usage > avg * l.max_perc) {
    status = kReadSuspect;
  }
}

bool IsGood(std::string_view status) { return status != kReadSuspect && status != kReadInvalid; }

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

core::Result<MeterReads> ReadList(Database& h, std::string_view sql, const db::Params& params,
                                  std::string_view fail_text) {
  auto rows = h.Query(sql, params);
  if (!rows) return core::Fail(core::Wrap(rows.error(), fail_text));
  MeterReads out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    MeterRead r;
    auto st =
        row.Scan(r.Uniq, r.Portal, r.Account, r.LocID, r.SerialNumber, r.DeviceID, r.Source,
                 r.Status, db::OrZero(r.BillingTimestamp), db::OrZero(r.LastMod), r.Multiplier,
                 r.SumForwardActive, r.SumReverseActive, r.SumForwardReactive, r.SumReverseReactive,
                 r.UsageDiff, r.TOUBucket1Wh, r.TimezoneIndex, r.DemandPeakW, r.Estimate, r.XML);
    if (!st) return core::Fail(core::Wrap(st.error(), "failed to parse meter read information"));
    out.push_back(std::move(r));
  }
  return out;
}

// ---- wall-clock keys: times ordered and compared as the table's DATETIME values ----

constexpr int64_t kZeroKey = std::numeric_limits<int64_t>::min();

int64_t CivilKey(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s) {
  if (y == 0 && mo == 0 && d == 0) return kZeroKey;
  return ((((y * 13 + mo) * 32 + d) * 24 + h) * 60 + mi) * 60 + s;
}

// The key of a time as the table stores it (fraction of the second dropped).
int64_t WallKey(core::TimePoint t, const date::time_zone* zone) {
  if (core::IsZeroTime(t)) return kZeroKey;
  core::CivilTime c = core::ToCivil(t, zone);
  return CivilKey(c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// The key of "YYYY-MM-DD hh:mm:ss[.ffffff]".
std::optional<int64_t> TextKey(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) {
    return std::nullopt;
  }
  return CivilKey(y, mo, d, h, mi, s);
}

// The mean of whole numbers as the database gives it: a decimal with four
// fraction digits, rounded half away from zero, read as a float.
double DecimalAverage(Int128 sum, int64_t count) {
  if (count == 0) return 0;
  const Int128 scaled = sum * 10000;
  Int128 q = scaled / count;
  Int128 rem = scaled % count;
  if (rem < 0) rem = -rem;
  if (2 * rem >= count) q += scaled < 0 ? -1 : 1;
  constexpr Int128 kExact = static_cast<Int128>(1) << 53;
  if (q < kExact && q > -kExact) return static_cast<double>(q) / 10000.0;
  const bool neg = q < 0;
  if (neg) q = -q;
  std::string digits;
  for (; q > 0; q /= 10) digits.insert(digits.begin(), static_cast<char>('0' + (q % 10)));
  while (digits.size() < 5) digits.insert(digits.begin(), '0');
  digits.insert(digits.end() - 4, '.');
  if (neg) digits.insert(digits.begin(), '-');
  return std::strtod(digits.c_str(), nullptr);
}

// The whole number the database stores for a float bound to a BIGINT
// column: the nearest, ties to even.
int64_t StoredWhole(double v) {
  double r = std::nearbyint(v);
  if (!(r > -9.2e18 && r < 9.2e18)) return 0;  // the insert fails; the batch is redone
  return static_cast<int64_t>(r);
}

// The wall-clock text of a time as the table would store it.
std::string WallText(core::TimePoint t, const date::time_zone* zone) {
  if (core::IsZeroTime(t)) return "0000-00-00 00:00:00";
  core::CivilTime c = core::ToCivil(t, zone);
  char b[48];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return b;
}

const std::string& InsertSql(size_t rows) {
  static const auto texts = [] {
    std::map<size_t, std::string> m;
    for (size_t n : kInsertSizes) {
      std::string s(kInsertReadHead);
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) s += ", ";
        s += kInsertReadRow;
      }
      s += kInsertReadTail;
      m.emplace(n, std::move(s));
    }
    return m;
  }();
  return texts.at(rows);
}

const std::string& MeterStateSql() {
  static const std::string text = [] {
    std::string s;
    for (size_t i = 0; i < kStateQuerySerials; ++i) {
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
  }();
  return text;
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

std::string MeterRead::LogObject() const {
  core::JsonWriter w;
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

std::string LogArray(const MeterReads& reads) {
  core::JsonWriter w;
  w.BeginArray();
  for (const auto& r : reads) w.Raw(r.LogObject());
  w.EndArray();
  return w.Take();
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

core::Status InsertFirstRead(Database& h, const MeterRead& r) {
  auto res =
      h.Exec(kInsertFirstRead, {r.Portal, r.Account, r.LocID, r.SerialNumber, r.DeviceID, r.Source,
                                r.BillingTimestamp, r.Multiplier, r.SumForwardActive, r.UsageDiff});
  if (!res) return core::Fail(res.error());
  return {};
}

core::Result<MeterReads> GetAllMeterReads(Database& h, const Meter& m) {
  return ReadList(h, kAllReads, {m.Portal, m.SerialNumber}, "failed to get all reads for meter");
}

core::Result<MeterReads> GetAllMeterReadsDateRange(Database& h, const Meter& m,
                                                   core::TimePoint from, core::TimePoint to) {
  return ReadList(h, kReadsInRange, {m.Portal, m.SerialNumber, from, to},
                  "failed to get list of meter reads for date range");
}

// ---- the batch writer ----

namespace {

// What a writer knows of one meter's stored readings.
struct MeterState {
  bool loaded = false;
  bool one_by_one = false;  // the state could not be read: InsertMeterRead for each reading
  bool has_prev = false;    // a good reading is stored
  double prev_register = 0;
  int64_t prev_key = 0;
  // The newest stored reading of any status: a later one cannot be a duplicate.
  std::optional<int64_t> newest_key;
  // Good readings after the seven-day boundary: time key -> usagediff.
  std::multimap<int64_t, int64_t> window;
  Int128 window_sum = 0;

  void Evict(int64_t boundary) {
    while (!window.empty() && window.begin()->first <= boundary) {
      window_sum -= window.begin()->second;
      window.erase(window.begin());
    }
  }
  void Add(int64_t key, int64_t usagediff) {
    window.emplace(key, usagediff);
    window_sum += usagediff;
  }
};

}  // namespace

struct MeterReadWriter::Impl {
  core::Context ctx;
  db::Pool& pool;
  std::unordered_map<std::string, MeterState> meters;
  std::unordered_map<std::string, Limits> limits;

  Impl(const core::Context& c, db::Pool& p) : ctx(c), pool(p) {}

  const Limits& LimitsFor(const std::string& portal) {
    auto it = limits.find(portal);
    if (it == limits.end()) {
      it = limits.emplace(portal, LimitsOf(config::FromContext(ctx), portal)).first;
    }
    return it->second;
  }

  // Reads the stored state of the meters: the previous good reading, the
  // good readings after the boundary and the newest time of each.
  core::Status Load(Database& h, const std::vector<const std::string*>& serials,
                    const std::string& boundary) {
    for (size_t first = 0; first < serials.size(); first += kStateQuerySerials) {
      const size_t n = std::min(kStateQuerySerials, serials.size() - first);
      db::Params p;
      p.reserve(kStateQuerySerials * 4);
      for (size_t k = 0; k < kStateQuerySerials; ++k) {
        const std::string& serial = *serials[first + std::min(k, n - 1)];
        p.emplace_back(serial);
        p.emplace_back(serial);
        p.emplace_back(boundary);
        p.emplace_back(serial);
      }
      auto rows = h.Query(MeterStateSql(), p);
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

  void OneByOne(const MeterReads& reads, std::vector<core::Status>& out,
                const std::vector<bool>& todo) {
    for (size_t i = 0; i < reads.size(); ++i) {
      if (todo[i]) out[i] = InsertMeterRead(ctx, pool, reads[i]);
    }
  }

  std::vector<core::Status> Store(const MeterReads& reads) {
    std::vector<core::Status> out(reads.size());
    if (reads.empty()) return out;
    const auto* zone = pool.zone();
    // A reading without a portal takes its meter's.
    std::vector<std::string> filled(reads.size());
    std::vector<const std::string*> portal(reads.size());
    for (size_t i = 0; i < reads.size(); ++i) {
      portal[i] = &reads[i].Portal;
      if (reads[i].Portal.empty()) {
        filled[i] = getPortal(pool, "", "", reads[i].SerialNumber);
        portal[i] = &filled[i];
      }
    }

    std::unique_ptr<db::Tx> tx;
    // Rolls back and stores each reading on its own; what this writer knew
    // of the batch's meters is read again later.
    auto redo = [&](const core::Error& why) {
      if (tx) {
        (void)tx->Rollback();
        tx.reset();
      }
      clog::From(ctx).Warn(
          "storing a batch of meter reads one by one",
          {clog::Int("reads", static_cast<int64_t>(reads.size())), clog::Err(why)});
      for (const auto& r : reads) meters.erase(r.SerialNumber);
      OneByOne(reads, out, std::vector<bool>(reads.size(), true));
      return out;
    };

    auto began = pool.Begin();
    if (!began) return redo(began.error());
    tx = std::move(*began);
    db::Tx& h = *tx;

    std::string boundary_text;
    {
      auto row = h.QueryRow(kWindowStart);
      if (!row) return redo(row.error());
      if (auto st = row->Scan(boundary_text); !st) return redo(st.error());
    }
    const auto boundary = TextKey(boundary_text);
    if (!boundary) return redo(core::Error("unreadable time " + boundary_text));

    // Each reading's meter state, loaded on first sight. Readings not after
    // their meter's newest stored one are checked for duplicates below.
    std::vector<const std::string*> unknown;
    for (const auto& r : reads) {
      auto [it, fresh] = meters.try_emplace(r.SerialNumber);
      if (fresh || (!it->second.loaded && !it->second.one_by_one)) {
        if (fresh || std::find(unknown.begin(), unknown.end(), &it->first) == unknown.end()) {
          unknown.push_back(&it->first);
        }
      }
    }
    if (auto st = Load(h, unknown, boundary_text); !st) return redo(st.error());
    std::vector<MeterState*> state(reads.size(), nullptr);
    std::vector<bool> one_by_one(reads.size(), false);
    std::vector<int64_t> keys(reads.size());
    std::vector<const std::string*> check;  // serial numbers to check
    std::set<const std::string*> seen, checked;
    size_t lo = reads.size(), hi = reads.size();
    for (size_t i = 0; i < reads.size(); ++i) {
      auto it = meters.find(reads[i].SerialNumber);
      MeterState& m = it->second;
      if (m.one_by_one) {
        one_by_one[i] = true;
        continue;
      }
      if (seen.insert(&it->first).second) m.Evict(*boundary);
      state[i] = &m;
      keys[i] = WallKey(reads[i].BillingTimestamp, zone);
      if (m.newest_key && keys[i] <= *m.newest_key) {
        if (checked.insert(&it->first).second) check.push_back(&it->first);
        if (lo == reads.size() || keys[i] < keys[lo]) lo = i;
        if (hi == reads.size() || keys[i] > keys[hi]) hi = i;
      }
    }

    // Keys already stored within the time span of those readings.
    std::set<std::pair<std::string, int64_t>> taken;
    for (size_t first = 0; first < check.size(); first += kKeyQuerySerials) {
      db::Params p;
      p.reserve(kKeyQuerySerials + 2);
      for (size_t k = 0; k < kKeyQuerySerials; ++k) {
        p.emplace_back(*check[std::min(first + k, check.size() - 1)]);
      }
      p.emplace_back(WallText(reads[lo].BillingTimestamp, zone));
      p.emplace_back(WallText(reads[hi].BillingTimestamp, zone));
      auto rows = h.Query(StoredKeysSql(), p);
      if (!rows) return redo(rows.error());
      for (const auto& row : *rows) {
        std::string serial, when;
        if (auto st = row.Scan(serial, when); !st) return redo(st.error());
        auto key = TextKey(when);
        if (!key) return redo(core::Error("unreadable time " + when));
        taken.emplace(std::move(serial), *key);
      }
    }

    // The rules, reading by reading, with the state carried forward.
    db::Params params;
    params.reserve(reads.size() * kReadParams);
    size_t rows = 0;
    std::string status;
    for (size_t i = 0; i < reads.size(); ++i) {
      MeterState* m = state[i];
      if (m == nullptr) continue;
      const MeterRead& r = reads[i];
      status = r.Status;
      const double usage = RegisterUsage(r.SumForwardActive, r.Usage, status, m->has_prev,
                                         m->has_prev ? m->prev_register : 0);
      const auto count = static_cast<int64_t>(m->window.size());
      CheckPlausible(status, usage, count, DecimalAverage(m->window_sum, count),
                     LimitsFor(*portal[i]));
      if (!taken.emplace(r.SerialNumber, keys[i]).second) continue;  // dropped as a duplicate
      AppendRowParams(params, r, *portal[i], usage, status);
      ++rows;
      if (!m->newest_key || keys[i] > *m->newest_key) m->newest_key = keys[i];
      if (!IsGood(status)) continue;
      if (!m->has_prev || keys[i] > m->prev_key) {
        m->has_prev = true;
        m->prev_register = r.SumForwardActive;
        m->prev_key = keys[i];
      }
      if (keys[i] > *boundary) m->Add(keys[i], StoredWhole(usage));
    }

    // The rows, in statements of the fixed sizes.
    uint64_t affected = 0;
    for (size_t done = 0; done < rows;) {
      size_t n = 1;
      for (size_t size : kInsertSizes) {
        if (rows - done >= size) {
          n = size;
          break;
        }
      }
      const auto from = params.begin() + static_cast<std::ptrdiff_t>(done * kReadParams);
      db::Params chunk(
          std::make_move_iterator(from),
          std::make_move_iterator(from + static_cast<std::ptrdiff_t>(n * kReadParams)));
      auto res = h.Exec(InsertSql(n), chunk);
      if (!res) return redo(res.error());
      affected += res->rows_affected;
      done += n;
    }
    // A row the database dropped was stored by another writer meanwhile.
    if (affected != rows)
      return redo(core::Error("a reading was stored meanwhile by another writer"));
    if (auto st = h.Commit(); !st) return redo(st.error());
    tx.reset();

    if (std::find(one_by_one.begin(), one_by_one.end(), true) != one_by_one.end()) {
      OneByOne(reads, out, one_by_one);
    }
    return out;
  }
};

MeterReadWriter::MeterReadWriter(const core::Context& ctx, db::Pool& pool)
    : impl_(std::make_unique<Impl>(ctx, pool)) {}
MeterReadWriter::~MeterReadWriter() = default;

std::vector<core::Status> MeterReadWriter::Store(const MeterReads& reads) {
  return impl_->Store(reads);
}

}  // namespace database
