#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "database/readimports.h"
#include "support/db_fixture.h"

namespace database {
namespace {

using testsupport::TestDb;

// Every field set, with the values a text or JSON round trip would bend:
// a NaN register, a multiplier of 0, a time to the tick, bytes of every
// kind, an empty XML beside an absent one.
MeterRead Odd(int i) {
  MeterRead r;
  r.Uniq = -i;
  r.Portal = "p";
  r.Account = "";
  r.LocID = std::string("l\0\xff", 3);
  r.MeterName = "name \"" + std::to_string(i) + "\"";
  r.SerialNumber = "S" + std::to_string(i % 7);
  r.BillingTimestamp = core::TimePoint(core::TimePoint::duration(1620000000123456789 + i));
  r.Multiplier = 0;
  r.Reading = -0.0;
  r.Usage = 1e-300;
  r.DeviceID = "d";
  r.Source = "src";
  r.Status = i % 2 ? "SUSPECT" : "";
  r.TimezoneIndex = std::numeric_limits<int64_t>::min();
  r.LastMod = core::kZeroTime;
  r.SumForwardActive = std::numeric_limits<double>::quiet_NaN();
  r.SumReverseActive = std::numeric_limits<double>::infinity();
  r.SumForwardReactive = 0.1 + i;
  r.SumReverseReactive = 1e21;
  r.UsageDiff = std::numeric_limits<int64_t>::max();
  r.TOUBucket1Wh = 3;
  r.DemandPeakW = 4;
  r.Estimate = 5;
  if (i % 3 == 0) r.XML = "";
  r.MeterState = "connected";
  return r;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void ExpectSame(const MeterRead& a, const MeterRead& b) {
  EXPECT_EQ(a.Uniq, b.Uniq);
  EXPECT_EQ(a.Portal, b.Portal);
  EXPECT_EQ(a.Account, b.Account);
  EXPECT_EQ(a.LocID, b.LocID);
  EXPECT_EQ(a.MeterName, b.MeterName);
  EXPECT_EQ(a.SerialNumber, b.SerialNumber);
  EXPECT_EQ(a.BillingTimestamp, b.BillingTimestamp);
  EXPECT_TRUE(SameBits(a.Multiplier, b.Multiplier));
  EXPECT_TRUE(SameBits(a.Reading, b.Reading));
  EXPECT_TRUE(SameBits(a.Usage, b.Usage));
  EXPECT_EQ(a.DeviceID, b.DeviceID);
  EXPECT_EQ(a.Source, b.Source);
  EXPECT_EQ(a.Status, b.Status);
  EXPECT_EQ(a.TimezoneIndex, b.TimezoneIndex);
  EXPECT_EQ(a.LastMod, b.LastMod);
  EXPECT_TRUE(SameBits(a.SumForwardActive, b.SumForwardActive));
  EXPECT_TRUE(SameBits(a.SumReverseActive, b.SumReverseActive));
  EXPECT_TRUE(SameBits(a.SumForwardReactive, b.SumForwardReactive));
  EXPECT_TRUE(SameBits(a.SumReverseReactive, b.SumReverseReactive));
  EXPECT_EQ(a.UsageDiff, b.UsageDiff);
  EXPECT_EQ(a.TOUBucket1Wh, b.TOUBucket1Wh);
  EXPECT_EQ(a.DemandPeakW, b.DemandPeakW);
  EXPECT_EQ(a.Estimate, b.Estimate);
  EXPECT_EQ(a.XML, b.XML);
  EXPECT_EQ(a.MeterState, b.MeterState);
}

TEST(ReadImportsDb, KeptFileComesBackExactlyWithItsProgressAndIsForgotten) {
  auto& pool = TestDb::Get().pool();
  MeterReads reads;
  const size_t n = 2 * kReadImportPartReads + 3;  // three parts, the last short
  for (size_t i = 0; i < n; ++i) reads.push_back(Odd(static_cast<int>(i)));
  ReadImport rec;
  rec.RqID = "rq-1";
  rec.Login = "rita";
  rec.ScopePortal = "p";
  auto first = InsertReadImport(pool, rec, reads);
  ASSERT_TRUE(first) << first.error().message();
  ReadImport all;
  all.RqID = "rq-2";
  auto second = InsertReadImport(pool, all, {});
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(SetReadImportProgress(pool, *first, 1000, 0));

  auto kept = ListReadImports(pool);
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_EQ(kept->size(), 2u);
  const ReadImport& a = (*kept)[0];
  EXPECT_EQ(a.ID, *first);
  EXPECT_EQ(a.RqID, "rq-1");
  EXPECT_EQ(a.Login, "rita");
  EXPECT_EQ(a.ScopePortal, std::optional<std::string>("p"));
  EXPECT_EQ(a.TotalReads, static_cast<int64_t>(n));
  EXPECT_EQ(a.StoredReads, 1000);
  EXPECT_EQ(a.StateReads, 0);
  EXPECT_EQ((*kept)[1].ScopePortal, std::nullopt);
  EXPECT_EQ((*kept)[1].TotalReads, 0);

  auto back = GetReadImportReads(pool, *first);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), n);
  for (size_t i = 0; i < n; ++i) ExpectSame((*back)[i], reads[i]);

  ASSERT_TRUE(DeleteReadImport(pool, *first));
  kept = ListReadImports(pool);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].ID, *second);
  back = GetReadImportReads(pool, *first);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

// Files kept one after the other get rising places. A file waits for an
// earlier unfinished file that shares a meter (as the registry's collation
// compares them), never for one on other meters or a later one. A file kept
// by an earlier version (no place) holds back every numbered file until its
// meters are listed; it then goes before them.
TEST(ReadImportsDb, AFileWaitsForEarlierUnfinishedFilesOnItsMeters) {
  auto& pool = TestDb::Get().pool();
  auto keep = [&](const std::vector<std::string>& meters) {
    auto k = InsertReadImport(pool, ReadImport{}, 0, {}, meters);
    EXPECT_TRUE(k) << k.error().message();
    return k ? *k : KeptReadImport{};
  };
  auto earlier = [&](int64_t id, int64_t seq) {
    auto e = EarlierReadImport(pool, id, seq);
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : std::optional<int64_t>(-1);
  };
  const KeptReadImport x = keep({"ord-m1", "ord-\xc3\xa9"});  // é
  const KeptReadImport y = keep({"ord-\xc3\x89"});            // É
  const KeptReadImport z = keep({"ord-m3"});
  EXPECT_LT(x.seq, y.seq);
  EXPECT_LT(y.seq, z.seq);
  EXPECT_EQ(earlier(x.id, x.seq), std::nullopt);
  EXPECT_EQ(earlier(y.id, y.seq), x.id);
  EXPECT_EQ(earlier(z.id, z.seq), std::nullopt);
  ASSERT_TRUE(DeleteReadImport(pool, x.id));
  EXPECT_EQ(earlier(y.id, y.seq), std::nullopt);

  auto old = pool.Exec("INSERT INTO readimports (rqid, total_reads) VALUES ('ord-old', 0)");
  ASSERT_TRUE(old) << old.error().message();
  const auto old_id = static_cast<int64_t>(old->last_insert_id);
  EXPECT_EQ(earlier(z.id, z.seq), old_id);
  auto placed = ListReadImportMeters(pool, old_id, {"ord-m3"});
  ASSERT_TRUE(placed) << placed.error().message();
  ASSERT_TRUE(*placed);
  EXPECT_LT(**placed, x.seq);
  EXPECT_EQ(earlier(old_id, **placed), std::nullopt);
  EXPECT_EQ(earlier(y.id, y.seq), std::nullopt);
  EXPECT_EQ(earlier(z.id, z.seq), old_id);
  ASSERT_TRUE(DeleteReadImport(pool, old_id));
  EXPECT_EQ(earlier(z.id, z.seq), std::nullopt);
  ASSERT_TRUE(DeleteReadImport(pool, y.id));
  ASSERT_TRUE(DeleteReadImport(pool, z.id));
}

TEST(ReadImportsDb, DamagedBytesAreRefused) {
  const MeterRead r = Odd(1);
  const std::string bytes = EncodeReads(&r, 1);
  MeterReads out;
  ASSERT_TRUE(DecodeReads(bytes, out));
  ASSERT_EQ(out.size(), 1u);
  for (const std::string& bad :
       {std::string(), bytes.substr(0, bytes.size() - 1), "\x03" + bytes.substr(1), bytes + "x"}) {
    MeterReads none;
    auto st = DecodeReads(bad, none);
    ASSERT_FALSE(st) << bad.size();
    EXPECT_EQ(st.error().message(), "malformed kept meter reads");
  }
}

// The fixed-width form that earlier builds kept (form 1): every number in
// eight bytes, every text after its length in eight bytes.
std::string FixedForm(const MeterReads& reads) {
  std::string out(1, '\x01');
  auto u64 = [&out](uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto f64 = [&](double v) { u64(std::bit_cast<uint64_t>(v)); };
  auto str = [&](const std::string& s) {
    u64(s.size());
    out += s;
  };
  auto tm = [&](core::TimePoint t) { u64(static_cast<uint64_t>(t.time_since_epoch().count())); };
  for (const MeterRead& r : reads) {
    u64(static_cast<uint64_t>(r.Uniq));
    str(r.Portal);
    str(r.Account);
    str(r.LocID);
    str(r.MeterName);
    str(r.SerialNumber);
    tm(r.BillingTimestamp);
    f64(r.Multiplier);
    f64(r.Reading);
    f64(r.Usage);
    str(r.DeviceID);
    str(r.Source);
    str(r.Status);
    u64(static_cast<uint64_t>(r.TimezoneIndex));
    tm(r.LastMod);
    f64(r.SumForwardActive);
    f64(r.SumReverseActive);
    f64(r.SumForwardReactive);
    f64(r.SumReverseReactive);
    u64(static_cast<uint64_t>(r.UsageDiff));
    u64(static_cast<uint64_t>(r.TOUBucket1Wh));
    u64(static_cast<uint64_t>(r.DemandPeakW));
    u64(static_cast<uint64_t>(r.Estimate));
    u64(r.XML ? 1 : 0);
    if (r.XML) str(*r.XML);
    str(r.MeterState);
  }
  return out;
}

// Readings that follow each other with some fields alike, some not: whole
// and fractional registers, negative and extreme numbers, times going back,
// a device ID equal to the serial number or not, XML coming and going.
TEST(ReadImportsDb, CompactFormKeepsEveryFieldAndEarlierFormsStillRead) {
  MeterReads reads;
  for (int i = 0; i < 12; ++i) {
    MeterRead r = Odd(i);
    if (i % 4 == 1) r.DeviceID = r.SerialNumber;
    if (i % 4 == 2) r.SumForwardActive = -1000.0 * i;
    if (i % 4 == 3) r.SumForwardActive = 9007199254740993.0;  // beyond 2^53
    if (i == 5) r.BillingTimestamp = core::kZeroTime;
    if (i == 6) r.LastMod = core::TimePoint::max();
    if (i == 7) r.Uniq = std::numeric_limits<int64_t>::min();
    if (i == 8) r.Reading = 0;
    r.Multiplier = i % 2 ? 1 : -2.5;
    reads.push_back(r);
    reads.push_back(r);  // the same again: a mask and nothing more
  }
  const std::string compact = EncodeReads(reads.data(), reads.size());
  const std::string fixed = FixedForm(reads);
  EXPECT_LT(compact.size(), fixed.size() / 2);
  for (const std::string* bytes : {&compact, &fixed}) {
    MeterReads back;
    ASSERT_TRUE(DecodeReads(*bytes, back));
    ASSERT_EQ(back.size(), reads.size());
    for (size_t i = 0; i < reads.size(); ++i) ExpectSame(back[i], reads[i]);
  }
}

}  // namespace
}  // namespace database
