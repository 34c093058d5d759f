#include "database/readimports.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace database {
namespace {

constexpr std::string_view kInsertImport =
    "INSERT INTO readimports (rqid, login, scope_portal, total_reads) VALUES (?, ?, ?, ?)";
constexpr std::string_view kInsertPart =
    "INSERT INTO readimportparts (import_id, part, data) VALUES (?, ?, ?)";
constexpr std::string_view kListImports =
    "SELECT id, rqid, login, scope_portal, total_reads, stored_reads, state_reads "
    "FROM readimports ORDER BY id";
constexpr std::string_view kImportParts =
    "SELECT data FROM readimportparts WHERE import_id = ? ORDER BY part";
constexpr std::string_view kSetProgress =
    "UPDATE readimports SET stored_reads = ?, state_reads = ? WHERE id = ?";
constexpr std::string_view kDeleteParts = "DELETE FROM readimportparts WHERE import_id = ?";
constexpr std::string_view kDeleteImport = "DELETE FROM readimports WHERE id = ?";

// The form of the encoded bytes; a change of the record changes it.
constexpr unsigned char kEncodingVersion = 1;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void I64(int64_t v) { U64(static_cast<uint64_t>(v)); }
  void F64(double v) { U64(std::bit_cast<uint64_t>(v)); }
  void Str(const std::string& s) {
    U64(s.size());
    out_ += s;
  }
  void Time(core::TimePoint t) { I64(t.time_since_epoch().count()); }

 private:
  std::string& out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool done() const { return pos_ == in_.size(); }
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
  double F64() { return std::bit_cast<double>(U64()); }
  std::string Str() {
    const uint64_t n = U64();
    if (!ok_ || in_.size() - pos_ < n) {
      ok_ = false;
      return {};
    }
    std::string s(in_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  core::TimePoint Time() { return core::TimePoint(core::TimePoint::duration(I64())); }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace

std::string EncodeReads(const MeterRead* first, size_t count) {
  std::string out;
  out.reserve(1 + count * 200);
  out.push_back(static_cast<char>(kEncodingVersion));
  Writer w(out);
  for (size_t i = 0; i < count; ++i) {
    const MeterRead& r = first[i];
    w.I64(r.Uniq);
    w.Str(r.Portal);
    w.Str(r.Account);
    w.Str(r.LocID);
    w.Str(r.MeterName);
    w.Str(r.SerialNumber);
    w.Time(r.BillingTimestamp);
    w.F64(r.Multiplier);
    w.F64(r.Reading);
    w.F64(r.Usage);
    w.Str(r.DeviceID);
    w.Str(r.Source);
    w.Str(r.Status);
    w.I64(r.TimezoneIndex);
    w.Time(r.LastMod);
    w.F64(r.SumForwardActive);
    w.F64(r.SumReverseActive);
    w.F64(r.SumForwardReactive);
    w.F64(r.SumReverseReactive);
    w.I64(r.UsageDiff);
    w.I64(r.TOUBucket1Wh);
    w.I64(r.DemandPeakW);
    w.I64(r.Estimate);
    w.U64(r.XML ? 1 : 0);
    if (r.XML) w.Str(*r.XML);
    w.Str(r.MeterState);
  }
  return out;
}

core::Status DecodeReads(std::string_view bytes, MeterReads& out) {
  const core::Error malformed("malformed kept meter reads");
  if (bytes.empty() || static_cast<unsigned char>(bytes[0]) != kEncodingVersion) {
    return core::Fail(malformed);
  }
  Reader in(bytes.substr(1));
  while (in.ok() && !in.done()) {
    MeterRead r;
    r.Uniq = in.I64();
    r.Portal = in.Str();
    r.Account = in.Str();
    r.LocID = in.Str();
    r.MeterName = in.Str();
    r.SerialNumber = in.Str();
    r.BillingTimestamp = in.Time();
    r.Multiplier = in.F64();
    r.Reading = in.F64();
    r.Usage = in.F64();
    r.DeviceID = in.Str();
    r.Source = in.Str();
    r.Status = in.Str();
    r.TimezoneIndex = in.I64();
    r.LastMod = in.Time();
    r.SumForwardActive = in.F64();
    r.SumReverseActive = in.F64();
    r.SumForwardReactive = in.F64();
    r.SumReverseReactive = in.F64();
    r.UsageDiff = in.I64();
    r.TOUBucket1Wh = in.I64();
    r.DemandPeakW = in.I64();
    r.Estimate = in.I64();
    if (in.U64() != 0) r.XML = in.Str();
    r.MeterState = in.Str();
    if (in.ok()) out.push_back(std::move(r));
  }
  if (!in.ok()) return core::Fail(malformed);
  return {};
}

core::Result<int64_t> InsertReadImport(db::Pool& pool, const ReadImport& rec,
                                       const MeterReads& reads) {
  int64_t id = 0;
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    auto head = tx.Exec(kInsertImport,
                        {rec.RqID, rec.Login, rec.ScopePortal, static_cast<int64_t>(reads.size())});
    if (!head) return core::Fail(head.error());
    id = static_cast<int64_t>(head->last_insert_id);
    int part = 0;
    for (size_t first = 0; first < reads.size(); first += kReadImportPartReads, ++part) {
      const size_t n = std::min(kReadImportPartReads, reads.size() - first);
      auto res = tx.Exec(kInsertPart, {id, part, EncodeReads(reads.data() + first, n)});
      if (!res) return core::Fail(res.error());
    }
    return {};
  });
  if (!done) return core::Fail(core::Wrap(done.error().error, "failed to keep meter read import"));
  return id;
}

core::Result<std::vector<ReadImport>> ListReadImports(Database& h) {
  const char* fail = "failed to list kept meter read imports";
  auto rows = h.Query(kListImports);
  if (!rows) return core::Fail(core::Wrap(rows.error(), fail));
  std::vector<ReadImport> out;
  for (const auto& row : *rows) {
    ReadImport r;
    auto st =
        row.Scan(r.ID, r.RqID, r.Login, r.ScopePortal, r.TotalReads, r.StoredReads, r.StateReads);
    if (!st) return core::Fail(core::Wrap(st.error(), fail));
    out.push_back(std::move(r));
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

core::Status DeleteReadImport(db::Pool& pool, int64_t id) {
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    if (auto res = tx.Exec(kDeleteParts, {id}); !res) return core::Fail(res.error());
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
