/*
 * Stores meter readings one by one and reads them back from the meterreads table. A new reading is
 * measured against the newest good row of its meter, judged against the limits of its portal and
 * the meter's recent average, and only then inserted; opening readings skip those rules and go in
 * as given. The queries that return whole readings share one column list and one row scanner, and
 * either collect the rows or hand them on singly. Every function works on the Database handle it
 * is given, so the caller decides whether it runs inside a transaction.
 */
#include "database/meterreads.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "config/config.h"
#include "core/context.h"
#include "database/meterread_rules.h"
#include "database/meterread_sql.h"
#include "database/meters.h"
#include "database/portals.h"

namespace database {
namespace {

using namespace readrules;

// ScanRead takes these 21 columns by position, so a column added or moved here must be added or
// moved there too. The text ends inside the WHERE clause so that kReadsInRange can append its
// bounds; the portal and serial number are therefore the first two parameters of both queries.
#define VANTU_READ_COLUMNS                                                           \
  "SELECT uniq, portal, account, locid, serialnumber, deviceid, source, status, "    \
  "billingtimestamp, lastmod, multiplier, sumforwardactive, sumreverseactive, "      \
  "sumforwardreactive, sumreversereactive, usagediff, toubucket1wh, timezoneindex, " \
  "demandpeakw, est, xml FROM meterreads WHERE portal = ? AND serialnumber = ?"

// Opening reads: the head, then one values group per reading.
constexpr std::string_view kInsertFirstReadHead =
    "INSERT INTO meterreads (portal, account, locid, serialnumber, deviceid, source, "
    "billingtimestamp, multiplier, sumforwardactive, usagediff) VALUES ";
// One placeholder per column of the head above, ten in all. The head, this group, kFirstReadParams
// and the order of values in InsertFirstReads have to change together.
constexpr std::string_view kInsertFirstReadValues = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr size_t kFirstReadParams = 10;
constexpr std::string_view kAllReads = VANTU_READ_COLUMNS;
constexpr std::string_view kReadsInRange =
    VANTU_READ_COLUMNS " AND billingtimestamp >= ? AND billingtimestamp <= ?";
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

// Parameters of one inserted row.
constexpr size_t kReadParams = 15;

// A NaN differs from 0 and so is still passed on to the writer; a negative zero is left out.
void OmitZero(core::JsonWriter& w, std::string_view key, double v) {
  if (v != 0) w.Key(key).Double(v);
}
// Kept apart from the double form so that large integers are not rounded on their way to the text.
void OmitZero(core::JsonWriter& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}

// Appends the fifteen values of one row (kReadParams), in the order the insert statement binds
// them. Portal, usage and status come from the caller because they may differ from what the
// reading brought.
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
  // The forward register goes in a second time, for toubucket1wh. That column is an integer, so a
  // register of 1002.5 is kept there as 1002.
  p.emplace_back(r.SumForwardActive);
  p.emplace_back(status);
}

struct LastRead {
  double Register = 0;
  int64_t UsageDiff = 0;
  core::TimePoint Billing = core::kZeroTime;
};

// The query has no upper bound on time: it takes the newest good row of the meter, so readings
// must be stored in time order for that row to be the one before. A meter without a good row comes
// back as an error, which InsertMeterRead tells from a real failure by its kind.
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

// An aggregate without GROUP BY yields a row even when nothing matches, so a new meter gives count
// 0 and average 0 here, not an error.
core::Result<UsageAvgs> getMeterUsageAvgs(Database& h, const MeterRead& r) {
  auto row = h.QueryRow(kUsageAvgs, {r.SerialNumber});
  if (!row) return core::Fail(row.error());
  UsageAvgs a;
  if (auto st = row->Scan(a.count, a.avg); !st) return core::Fail(st.error());
  return a;
}

// One row of the read columns.
core::Status ScanRead(const db::Row& row, MeterRead& r) {
  // Filled by position in the order of the shared column list. XML is optional, so a NULL stays
  // distinct from an empty text.
  auto st =
      row.Scan(r.Uniq, r.Portal, r.Account, r.LocID, r.SerialNumber, r.DeviceID, r.Source, r.Status,
               db::OrZero(r.BillingTimestamp), db::OrZero(r.LastMod), r.Multiplier,
               r.SumForwardActive, r.SumReverseActive, r.SumForwardReactive, r.SumReverseReactive,
               r.UsageDiff, r.TOUBucket1Wh, r.TimezoneIndex, r.DemandPeakW, r.Estimate, r.XML);
  if (!st) return core::Fail(core::Wrap(st.error(), "failed to parse meter read information"));
  return {};
}

// All or nothing: one row that cannot be parsed fails the call and the rows before it are dropped.
// Only a failed query gets fail_text, as ScanRead words its own errors.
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
    // Set before the row is handled and cleared only once it succeeded, so a read that breaks off
    // between two rows leaves it false.
    from_rows = true;
    // The one object serves all rows; without the reset a value of the row before could show
    // through.
    r = MeterRead{};
    if (auto scanned = ScanRead(row, r); !scanned) return scanned;
    if (auto done = each(r); !done) return done;
    from_rows = false;
    return {};
  });
  // Only a failure of the read itself is given fail_text. A parse error already has its text, and
  // an error of the callback has to reach the caller unchanged.
  if (!st && !from_rows) return core::Fail(core::Wrap(st.error(), fail_text));
  return st;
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
  // Written even when it is the zero time, as is lastmod below; the log form names this same value
  // billingtimestamp.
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
  // Tests for presence, not content: an empty but stored XML is still written.
  if (XML) w.Field("xml", *XML);
  OmitEmpty(w, "meterstate", MeterState);
  w.EndObject();
}

// The texts of a reading in its log object are cut (JsonWriter::ForLog): a
// reading of a file may carry a field of megabytes.
std::string MeterRead::LogObject() const {
  // Zero and empty values are written too, unlike in WriteJson. Reading, Usage, LastMod and XML
  // are not part of this form.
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

// Parses a text of that many nines: 6 gives 999999. The guard matters because a negative count
// would turn into a huge string length. Up to 15 digits the result is exact; 16 nines already
// round to 10^16 in a double.
double meterMaxRead(int digits) {
  if (digits <= 0) return 0;
  return std::strtod(std::string(static_cast<size_t>(digits), '9').c_str(), nullptr);
}

// ---- single reading ----

core::Status InsertMeterRead(const core::Context& ctx, Database& h, const MeterRead& r) {
  const config::Config& cfg = config::FromContext(ctx);
  // Settled before the limits, which depend on the portal. The looked-up portal is also the one
  // stored, while the caller's reading stays as it was.
  const std::string portal = r.Portal.empty() ? getPortal(h, "", "", r.SerialNumber) : r.Portal;
  const Limits lim = LimitsOf(cfg, portal);

  bool has_prev = false;
  double prev = 0;
  auto last = getLastMeterRead(h, r.SerialNumber);
  // No earlier good row is normal for a first reading and leaves has_prev false: a first register
  // of 1000 is stored with usage 0. Another lookup failure stops the insert only for a register
  // above 0, since a register of 0 keeps the usage it brings and is not measured.
  if (last) {
    has_prev = true;
    prev = last->Register;
  } else if (!last.error().Is(core::ErrorKind::kNoRows) && r.SumForwardActive > 0) {
    return core::Fail(last.error());
  }
  // A copy, because the rules below may mark the reading SUSPECT and r is const. For example, 30
  // after 999950 is a six-digit roll-over with usage 80, while 500 after 1000 is stored with usage
  // -500 as SUSPECT.
  std::string status = r.Status;
  const double usage = RegisterUsage(r.SumForwardActive, r.Usage, status, has_prev, prev);

  // Read before the insert, so the reading does not count towards the average it is judged by.
  auto avgs = getMeterUsageAvgs(h, r);
  if (!avgs) return core::Fail(core::Wrap(avgs.error(), "failed to get average usage for meter"));
  CheckPlausible(status, usage, avgs->count, avgs->avg, lim);

  db::Params p;
  p.reserve(kReadParams);
  AppendRowParams(p, r, portal, usage, status);
  auto res = h.Exec(detail::kInsertRead, p);
  if (!res) return core::Fail(res.error());
  return {};
}

core::Status InsertFirstRead(Database& h, const MeterRead& read) {
  return InsertFirstReads(h, std::span<const MeterRead>(&read, 1));
}

core::Status InsertFirstReads(Database& h, std::span<const MeterRead> reads) {
  // Without a values group the statement would be invalid SQL, so an empty list succeeds without
  // reaching the database.
  if (reads.empty()) return {};
  std::string sql(kInsertFirstReadHead);
  db::Params params;
  params.reserve(reads.size() * kFirstReadParams);
  for (size_t i = 0; i < reads.size(); ++i) {
    const MeterRead& r = reads[i];
    // Two readings give two groups parted by a comma and 20 parameters, the values of each reading
    // kept together.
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
  // The zero time as `from` lifts the whole range, so `to` is then ignored.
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
  // SUM over no rows is NULL, which a plain double could not tell apart; it becomes 0 on return.
  std::optional<double> usage;
  if (auto st = row->Scan(usage); !st) return core::Fail(st.error());
  return usage.value_or(0);
}

core::Result<MeterReads> GetAllMeterReadsDateRange(Database& h, const Meter& m,
                                                   core::TimePoint from, core::TimePoint to) {
  // Here a zero `from` has no special meaning: it is bound as an ordinary lower limit, unlike in
  // GetMeterReadsEach.
  return ReadList(h, kReadsInRange, {m.Portal, m.SerialNumber, from, to},
                  "failed to get list of meter reads for date range");
}

}  // namespace database
