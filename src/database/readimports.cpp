#include "database/readimports.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace database {
namespace {

// Claims are stamped and compared by the server's clock in UTC, as the
// queues' claims are.
constexpr std::string_view kInsertImport =
    "INSERT INTO readimports (rqid, login, scope_portal, total_reads, claimed_by, claim_until) "
    "VALUES (?, ?, ?, ?, ?, IF(? = '', NULL, UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND))";
constexpr std::string_view kInsertParts =
    "INSERT INTO readimportparts (import_id, part, data) VALUES ";
constexpr std::string_view kListImports =
    "SELECT id, rqid, login, scope_portal, total_reads, stored_reads, state_reads, claimed_by, "
    "claim_until IS NULL OR claim_until < UTC_TIMESTAMP(6), seq FROM readimports ORDER BY id";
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
// Writes of no row into each table a file's job writes: refused as the job's
// own writes would be (a read-only server, a missing table, a privilege
// taken away).
constexpr std::string_view kWriteProbes[] = {
    "INSERT INTO meterreads SELECT * FROM meterreads WHERE FALSE",
    "UPDATE meters SET meterstate = meterstate WHERE FALSE",
    "INSERT INTO life SELECT * FROM life WHERE FALSE",
};
constexpr std::string_view kClaimImport =
    "UPDATE readimports SET claimed_by = ?, claim_until = UTC_TIMESTAMP(6) + INTERVAL ? "
    "MICROSECOND WHERE id = ? AND claimed_by = ? AND (? = 0 OR claim_until IS NULL OR "
    "claim_until < UTC_TIMESTAMP(6))";
constexpr std::string_view kRenewClaimsHead =
    "UPDATE readimports SET claim_until = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND "
    "WHERE claimed_by IN (";
constexpr size_t kRenewTokens = 256;  // tokens per renewal statement
constexpr std::string_view kReleaseImport =
    "UPDATE readimports SET claim_until = NULL WHERE id = ? AND claimed_by = ?";
constexpr std::string_view kClaimant = "SELECT claimed_by FROM readimports WHERE id = ?";
constexpr std::string_view kSetClaimedProgress =
    "UPDATE readimports SET stored_reads = ?, state_reads = ?, "
    "claim_until = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND WHERE id = ? AND claimed_by = ?";
constexpr std::string_view kHoldClaim =
    "UPDATE readimports SET claim_until = GREATEST(UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND, "
    "IFNULL(claim_until, UTC_TIMESTAMP(6)) + INTERVAL 1 MICROSECOND) "
    "WHERE id = ? AND claimed_by = ?";
constexpr std::string_view kImportParts =
    "SELECT data FROM readimportparts WHERE import_id = ? ORDER BY part";
constexpr std::string_view kSetProgress =
    "UPDATE readimports SET stored_reads = ?, state_reads = ? WHERE id = ?";
constexpr std::string_view kDeleteParts = "DELETE FROM readimportparts WHERE import_id = ?";
constexpr std::string_view kDeleteMeters = "DELETE FROM readimportmeters WHERE import_id = ?";
constexpr std::string_view kDeleteImport = "DELETE FROM readimports WHERE id = ?";

int64_t Micros(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// The forms of the encoded bytes. Form 1 (every field at full width) is still
// read: files kept by an earlier build are resumed from it.
constexpr unsigned char kFixedEncoding = 1;
// Form 2: per reading a bit mask of the fields that differ from the reading
// before (a field equal to it takes no bytes), then those fields: whole
// numbers as variable-length integers, times as the change from the reading
// before, a double that holds a whole number as that number, texts as their
// length and bytes.
constexpr unsigned char kCompactEncoding = 2;

// Parts per insert statement, and the bytes they may hold together.
constexpr size_t kPartsPerInsert = 128;
constexpr size_t kBytesPerInsert = size_t{4} << 20;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void U64(uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    out_.append(b, 8);
  }
  void Var(uint64_t v) {
    char b[10];
    size_t n = 0;
    while (v >= 0x80) {
      b[n++] = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    b[n++] = static_cast<char>(v);
    out_.append(b, n);
  }
  void SVar(int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    Var((u << 1) ^ (v < 0 ? ~uint64_t{0} : 0));
  }
  void Str(const std::string& s) {
    Var(s.size());
    out_ += s;
  }
  // A whole number up to 2^53 (not -0) as that number, anything else as its bits.
  void F64(double v) {
    constexpr double kWhole = 9007199254740992.0;  // 2^53
    if (v == std::trunc(v) && std::fabs(v) <= kWhole && !(v == 0 && std::signbit(v))) {
      const auto n = static_cast<int64_t>(v);
      const uint64_t zigzag = (static_cast<uint64_t>(n) << 1) ^ (n < 0 ? ~uint64_t{0} : 0);
      Var(zigzag << 1);  // the low bit clear: a whole number
      return;
    }
    Var(1);
    U64(std::bit_cast<uint64_t>(v));
  }
  // The change from the time before, modulo 2^64.
  void Time(core::TimePoint t, core::TimePoint before) {
    SVar(static_cast<int64_t>(static_cast<uint64_t>(t.time_since_epoch().count()) -
                              static_cast<uint64_t>(before.time_since_epoch().count())));
  }

 private:
  std::string& out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool done() const { return pos_ == in_.size(); }
  void Fail() { ok_ = false; }
  uint64_t U64() {
    if (in_.size() - pos_ < 8) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
      v |= static_cast<uint64_t>(static_cast<unsigned char>(in_[pos_ + static_cast<size_t>(i)]))
           << (8 * i);
    }
    pos_ += 8;
    return v;
  }
  int64_t I64() { return static_cast<int64_t>(U64()); }
  double Bits() { return std::bit_cast<double>(U64()); }
  std::string FixedStr() { return Take(U64()); }
  core::TimePoint FixedTime() { return core::TimePoint(core::TimePoint::duration(I64())); }

  uint64_t Var() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ == in_.size()) break;
      const auto b = static_cast<unsigned char>(in_[pos_++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    ok_ = false;
    return 0;
  }
  int64_t SVar() {
    const uint64_t u = Var();
    return static_cast<int64_t>((u >> 1) ^ (u & 1 ? ~uint64_t{0} : 0));
  }
  std::string Str() { return Take(Var()); }
  double F64() {
    const uint64_t u = Var();
    if (u == 1) return Bits();
    if ((u & 1) != 0) {
      ok_ = false;
      return 0;
    }
    const auto z = u >> 1;  // zigzag of the whole number
    return static_cast<double>(static_cast<int64_t>((z >> 1) ^ (z & 1 ? ~uint64_t{0} : 0)));
  }
  core::TimePoint Time(core::TimePoint before) {
    const auto d = static_cast<uint64_t>(SVar());
    return core::TimePoint(core::TimePoint::duration(
        static_cast<int64_t>(static_cast<uint64_t>(before.time_since_epoch().count()) + d)));
  }

 private:
  std::string Take(uint64_t n) {
    if (!ok_ || in_.size() - pos_ < n) {
      ok_ = false;
      return {};
    }
    std::string s(in_.substr(pos_, n));
    pos_ += n;
    return s;
  }

  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The fields of the compact form, one mask bit each, in their order.
enum Field : unsigned {
  kUniq,
  kPortal,
  kAccount,
  kLocID,
  kMeterName,
  kSerialNumber,
  kBillingTimestamp,
  kMultiplier,
  kReading,
  kUsage,
  kDeviceID,
  kDeviceIsSerial,  // no bytes: the device ID is the reading's serial number
  kSource,
  kStatus,
  kTimezoneIndex,
  kLastMod,
  kSumForwardActive,
  kSumReverseActive,
  kSumForwardReactive,
  kSumReverseReactive,
  kUsageDiff,
  kTOUBucket1Wh,
  kDemandPeakW,
  kEstimate,
  kXML,
  kMeterState,
};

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

bool SameBits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

void DecodeFixed(Reader& in, MeterReads& out) {
  while (in.ok() && !in.done()) {
    MeterRead r;
    r.Uniq = in.I64();
    r.Portal = in.FixedStr();
    r.Account = in.FixedStr();
    r.LocID = in.FixedStr();
    r.MeterName = in.FixedStr();
    r.SerialNumber = in.FixedStr();
    r.BillingTimestamp = in.FixedTime();
    r.Multiplier = in.Bits();
    r.Reading = in.Bits();
    r.Usage = in.Bits();
    r.DeviceID = in.FixedStr();
    r.Source = in.FixedStr();
    r.Status = in.FixedStr();
    r.TimezoneIndex = in.I64();
    r.LastMod = in.FixedTime();
    r.SumForwardActive = in.Bits();
    r.SumReverseActive = in.Bits();
    r.SumForwardReactive = in.Bits();
    r.SumReverseReactive = in.Bits();
    r.UsageDiff = in.I64();
    r.TOUBucket1Wh = in.I64();
    r.DemandPeakW = in.I64();
    r.Estimate = in.I64();
    if (in.U64() != 0) r.XML = in.FixedStr();
    r.MeterState = in.FixedStr();
    if (in.ok()) out.push_back(std::move(r));
  }
}

void DecodeCompact(Reader& in, MeterReads& out) {
  MeterRead before;
  while (in.ok() && !in.done()) {
    const uint64_t mask = in.Var();
    if (mask >> (kMeterState + 1) != 0) {  // a bit of no field, wherever it stands
      in.Fail();
      break;
    }
    auto has = [mask](Field f) { return (mask >> f & 1) != 0; };
    MeterRead r = before;
    if (has(kUniq)) r.Uniq = in.SVar();
    if (has(kPortal)) r.Portal = in.Str();
    if (has(kAccount)) r.Account = in.Str();
    if (has(kLocID)) r.LocID = in.Str();
    if (has(kMeterName)) r.MeterName = in.Str();
    if (has(kSerialNumber)) r.SerialNumber = in.Str();
    if (has(kBillingTimestamp)) r.BillingTimestamp = in.Time(before.BillingTimestamp);
    if (has(kMultiplier)) r.Multiplier = in.F64();
    if (has(kReading)) r.Reading = in.F64();
    if (has(kUsage)) r.Usage = in.F64();
    if (has(kDeviceID)) r.DeviceID = in.Str();
    if (has(kDeviceIsSerial)) r.DeviceID = r.SerialNumber;
    if (has(kSource)) r.Source = in.Str();
    if (has(kStatus)) r.Status = in.Str();
    if (has(kTimezoneIndex)) r.TimezoneIndex = in.SVar();
    if (has(kLastMod)) r.LastMod = in.Time(before.LastMod);
    if (has(kSumForwardActive)) r.SumForwardActive = in.F64();
    if (has(kSumReverseActive)) r.SumReverseActive = in.F64();
    if (has(kSumForwardReactive)) r.SumForwardReactive = in.F64();
    if (has(kSumReverseReactive)) r.SumReverseReactive = in.F64();
    if (has(kUsageDiff)) r.UsageDiff = in.SVar();
    if (has(kTOUBucket1Wh)) r.TOUBucket1Wh = in.SVar();
    if (has(kDemandPeakW)) r.DemandPeakW = in.SVar();
    if (has(kEstimate)) r.Estimate = in.SVar();
    if (has(kXML)) {
      r.XML.reset();
      if (in.Var() != 0) r.XML = in.Str();
    }
    if (has(kMeterState)) r.MeterState = in.Str();
    if (!in.ok()) break;
    out.push_back(r);
    before = std::move(r);
  }
}

}  // namespace

ReadsEncoder::ReadsEncoder() { Clear(); }
ReadsEncoder::~ReadsEncoder() = default;

void ReadsEncoder::Clear() {
  out_.clear();
  out_.push_back(static_cast<char>(kCompactEncoding));
  before_ = MeterRead{};
  count_ = 0;
}

std::string ReadsEncoder::Take() {
  std::string bytes = std::move(out_);
  Clear();
  return bytes;
}

void ReadsEncoder::Add(const MeterRead& r) {
  const MeterRead& b = before_;
  Writer w(out_);
  {
    uint64_t mask = 0;
    auto set = [&mask](Field f, bool differs) {
      if (differs) mask |= uint64_t{1} << f;
    };
    set(kUniq, r.Uniq != b.Uniq);
    set(kPortal, r.Portal != b.Portal);
    set(kAccount, r.Account != b.Account);
    set(kLocID, r.LocID != b.LocID);
    set(kMeterName, r.MeterName != b.MeterName);
    set(kSerialNumber, r.SerialNumber != b.SerialNumber);
    set(kBillingTimestamp, r.BillingTimestamp != b.BillingTimestamp);
    set(kMultiplier, !SameBits(r.Multiplier, b.Multiplier));
    set(kReading, !SameBits(r.Reading, b.Reading));
    set(kUsage, !SameBits(r.Usage, b.Usage));
    if (r.DeviceID != b.DeviceID)
      set(r.DeviceID == r.SerialNumber ? kDeviceIsSerial : kDeviceID, true);
    set(kSource, r.Source != b.Source);
    set(kStatus, r.Status != b.Status);
    set(kTimezoneIndex, r.TimezoneIndex != b.TimezoneIndex);
    set(kLastMod, r.LastMod != b.LastMod);
    set(kSumForwardActive, !SameBits(r.SumForwardActive, b.SumForwardActive));
    set(kSumReverseActive, !SameBits(r.SumReverseActive, b.SumReverseActive));
    set(kSumForwardReactive, !SameBits(r.SumForwardReactive, b.SumForwardReactive));
    set(kSumReverseReactive, !SameBits(r.SumReverseReactive, b.SumReverseReactive));
    set(kUsageDiff, r.UsageDiff != b.UsageDiff);
    set(kTOUBucket1Wh, r.TOUBucket1Wh != b.TOUBucket1Wh);
    set(kDemandPeakW, r.DemandPeakW != b.DemandPeakW);
    set(kEstimate, r.Estimate != b.Estimate);
    set(kXML, r.XML != b.XML);
    set(kMeterState, r.MeterState != b.MeterState);
    w.Var(mask);
    auto has = [mask](Field f) { return (mask >> f & 1) != 0; };
    if (has(kUniq)) w.SVar(r.Uniq);
    if (has(kPortal)) w.Str(r.Portal);
    if (has(kAccount)) w.Str(r.Account);
    if (has(kLocID)) w.Str(r.LocID);
    if (has(kMeterName)) w.Str(r.MeterName);
    if (has(kSerialNumber)) w.Str(r.SerialNumber);
    if (has(kBillingTimestamp)) w.Time(r.BillingTimestamp, b.BillingTimestamp);
    if (has(kMultiplier)) w.F64(r.Multiplier);
    if (has(kReading)) w.F64(r.Reading);
    if (has(kUsage)) w.F64(r.Usage);
    if (has(kDeviceID)) w.Str(r.DeviceID);
    if (has(kSource)) w.Str(r.Source);
    if (has(kStatus)) w.Str(r.Status);
    if (has(kTimezoneIndex)) w.SVar(r.TimezoneIndex);
    if (has(kLastMod)) w.Time(r.LastMod, b.LastMod);
    if (has(kSumForwardActive)) w.F64(r.SumForwardActive);
    if (has(kSumReverseActive)) w.F64(r.SumReverseActive);
    if (has(kSumForwardReactive)) w.F64(r.SumForwardReactive);
    if (has(kSumReverseReactive)) w.F64(r.SumReverseReactive);
    if (has(kUsageDiff)) w.SVar(r.UsageDiff);
    if (has(kTOUBucket1Wh)) w.SVar(r.TOUBucket1Wh);
    if (has(kDemandPeakW)) w.SVar(r.DemandPeakW);
    if (has(kEstimate)) w.SVar(r.Estimate);
    if (has(kXML)) {
      w.Var(r.XML ? 1 : 0);
      if (r.XML) w.Str(*r.XML);
    }
    if (has(kMeterState)) w.Str(r.MeterState);
  }
  before_ = r;
  ++count_;
}

std::string EncodeReads(const MeterRead* first, size_t count) {
  ReadsEncoder enc;
  for (size_t i = 0; i < count; ++i) enc.Add(first[i]);
  return enc.Take();
}

core::Status DecodeReads(std::string_view bytes, MeterReads& out) {
  const core::Error malformed("malformed kept meter reads");
  if (bytes.empty()) return core::Fail(malformed);
  const auto form = static_cast<unsigned char>(bytes[0]);
  if (form != kFixedEncoding && form != kCompactEncoding) return core::Fail(malformed);
  Reader in(bytes.substr(1));
  if (form == kFixedEncoding) {
    DecodeFixed(in, out);
  } else {
    DecodeCompact(in, out);
  }
  if (!in.ok() || !in.done()) return core::Fail(malformed);
  return {};
}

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
                                        claim.by, Micros(claim.lease)});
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
    if (auto res = tx.Exec(kDeleteMeters, {id}); !res) return core::Fail(res.error());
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

core::Result<bool> ReadImportWritable(Database& h, int64_t id, const Claim& claim,
                                      int64_t stored_reads, int64_t state_reads) {
  for (std::string_view probe : kWriteProbes) {
    if (auto res = h.Exec(probe); !res) {
      return core::Fail(core::Wrap(res.error(), "failed to write for meter read import"));
    }
  }
  auto ours = SetReadImportProgress(h, id, claim, stored_reads, state_reads);
  if (!ours) return core::Fail(core::Wrap(ours.error(), "failed to write for meter read import"));
  return *ours;
}

core::Result<std::vector<ReadImport>> ListReadImports(Database& h) {
  const char* fail = "failed to list kept meter read imports";
  auto rows = h.Query(kListImports);
  if (!rows) return core::Fail(core::Wrap(rows.error(), fail));
  std::vector<ReadImport> out;
  for (const auto& row : *rows) {
    ReadImport r;
    int64_t free = 0;
    auto st = row.Scan(r.ID, r.RqID, r.Login, r.ScopePortal, r.TotalReads, r.StoredReads,
                       r.StateReads, r.ClaimedBy, free, r.Seq);
    if (!st) return core::Fail(core::Wrap(st.error(), fail));
    r.Free = free != 0;
    out.push_back(std::move(r));
  }
  return out;
}

core::Result<std::vector<std::string>> GetReadImportParts(Database& h, int64_t id) {
  const char* fail = "failed to load kept meter reads";
  auto rows = h.Query(kImportParts, {id});
  if (!rows) return core::Fail(core::Wrap(rows.error(), fail));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    std::string data;
    if (auto st = row.Scan(data); !st) return core::Fail(core::Wrap(st.error(), fail));
    out.push_back(std::move(data));
  }
  return out;
}

core::Result<MeterReads> GetReadImportReads(Database& h, int64_t id) {
  const char* fail = "failed to load kept meter reads";
  auto rows = h.Query(kImportParts, {id});
  if (!rows) return core::Fail(core::Wrap(rows.error(), fail));
  MeterReads out;
  for (const auto& row : *rows) {
    std::string data;
    if (auto st = row.Scan(data); !st) return core::Fail(core::Wrap(st.error(), fail));
    if (auto st = DecodeReads(data, out); !st) return core::Fail(core::Wrap(st.error(), fail));
  }
  return out;
}

core::Status SetReadImportProgress(Database& h, int64_t id, int64_t stored_reads,
                                   int64_t state_reads) {
  auto res = h.Exec(kSetProgress, {stored_reads, state_reads, id});
  if (!res)
    return core::Fail(core::Wrap(res.error(), "failed to record meter read import progress"));
  return {};
}

core::Result<bool> SetReadImportProgress(Database& h, int64_t id, const Claim& claim,
                                         int64_t stored_reads, int64_t state_reads) {
  auto res =
      h.Exec(kSetClaimedProgress, {stored_reads, state_reads, Micros(claim.lease), id, claim.by});
  if (!res)
    return core::Fail(core::Wrap(res.error(), "failed to record meter read import progress"));
  return res->rows_affected == 1;
}

core::Result<bool> HoldReadImport(Database& tx, int64_t id, const Claim& claim) {
  auto res = tx.Exec(kHoldClaim, {Micros(claim.lease), id, claim.by});
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to hold meter read import claim"));
  return res->rows_affected == 1;
}

core::Result<bool> ClaimReadImport(Database& h, int64_t id, std::string_view seen_by,
                                   bool only_free, const Claim& claim) {
  auto res = h.Exec(kClaimImport,
                    {claim.by, Micros(claim.lease), id, seen_by, int64_t{only_free ? 1 : 0}});
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to claim meter read import"));
  return res->rows_affected == 1;
}

core::Status RenewReadImportClaims(Database& h, const std::vector<std::string>& by,
                                   std::chrono::milliseconds lease) {
  for (size_t first = 0; first < by.size(); first += kRenewTokens) {
    const size_t n = std::min(kRenewTokens, by.size() - first);
    std::string sql(kRenewClaimsHead);
    db::Params p;
    p.reserve(n + 1);
    p.emplace_back(Micros(lease));
    for (size_t k = 0; k < n; ++k) {
      sql += k ? ", ?" : "?";
      p.emplace_back(by[first + k]);
    }
    sql += ')';
    if (auto res = h.Exec(sql, p); !res) {
      return core::Fail(core::Wrap(res.error(), "failed to renew meter read import claims"));
    }
  }
  return {};
}

core::Status ReleaseReadImport(Database& h, int64_t id, std::string_view by) {
  if (auto res = h.Exec(kReleaseImport, {id, by}); !res) {
    return core::Fail(core::Wrap(res.error(), "failed to hand back meter read import"));
  }
  return {};
}

core::Result<std::optional<std::string>> ReadImportClaimant(Database& h, int64_t id) {
  auto row = h.QueryRow(kClaimant, {id});
  if (!row) {
    if (row.error().Is(core::ErrorKind::kNoRows)) return std::optional<std::string>();
    return core::Fail(core::Wrap(row.error(), "failed to read meter read import claim"));
  }
  std::string by;
  if (auto st = row->Scan(by); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to read meter read import claim"));
  }
  return std::optional<std::string>(std::move(by));
}

core::Status DeleteReadImport(db::Pool& pool, int64_t id) {
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    if (auto res = tx.Exec(kDeleteParts, {id}); !res) return core::Fail(res.error());
    if (auto res = tx.Exec(kDeleteMeters, {id}); !res) return core::Fail(res.error());
    if (auto res = tx.Exec(kDeleteImport, {id}); !res) return core::Fail(res.error());
    return {};
  });
  if (!done) {
    return core::Fail(
        core::Wrap(done.error().error, "failed to remove finished meter read import"));
  }
  return {};
}

}  // namespace database
