#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "database/readimports.h"
#include "support/db_fixture.h"

namespace database {
namespace {

using testsupport::TestDb;
using namespace std::chrono_literals;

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

// The places of a file on its meters, as "meter:pos" in the order of the meters.
std::string Places(int64_t id) {
  std::string out;
  for (const auto& line : testsupport::QueryLines(
           "SELECT CONCAT(meter, ':', IFNULL(pos, '-')) FROM readimportmeters WHERE import_id = " +
           std::to_string(id) + " ORDER BY meter")) {
    out += (out.empty() ? "" : " ") + line;
  }
  return out;
}

std::vector<int64_t> Sorted(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The order, step by step over one set of kept files: places rise per meter
// (a meter's names without letter case or accents are one meter); a file
// waits only for earlier unfinished files on a meter it shares; a file kept
// by an earlier version (places unset, or no meters listed at all) goes
// before the files with places on the meters it shares with them, and
// after the earlier version's files before it; a finished or set-aside file
// holds nothing back.
TEST(ReadImportsDb, AFileWaitsForEarlierUnfinishedFilesOnItsMeters) {
  auto& pool = TestDb::Get().pool();
  auto keep = [&](const std::vector<std::string>& meters) {
    auto k = InsertReadImport(pool, ReadImport{}, 0, {}, meters);
    EXPECT_TRUE(k) << k.error().message();
    return k ? *k : int64_t{-1};
  };
  auto earlier = [&](int64_t id) {
    auto seq =
        testsupport::QueryValue("SELECT seq FROM readimports WHERE id = " + std::to_string(id));
    auto older = EarlierVersionFiles(pool);
    EXPECT_TRUE(older) << older.error().message();
    auto e = EarlierReadImports(pool, id, std::stoll(seq), older && *older);
    EXPECT_TRUE(e) << e.error().message();
    return e ? Sorted(*e) : std::vector<int64_t>{-1};
  };
  auto unfinished = [&](std::vector<int64_t> ids) {
    auto u = UnfinishedReadImports(pool, ids);
    EXPECT_TRUE(u) << u.error().message();
    return u ? Sorted(*u) : std::vector<int64_t>{-1};
  };
  using Ids = std::vector<int64_t>;
  const int64_t x = keep({"ord-m1", "ord-\xc3\xa9"});  // é
  const int64_t y = keep({"ord-\xc3\x89"});            // É
  const int64_t z = keep({"ord-m3"});
  const int64_t w = keep({"ord-m1", "ord-m3"});
  EXPECT_EQ(
      testsupport::QueryValue("SELECT seq - id FROM readimports WHERE id = " + std::to_string(w)),
      std::to_string(kPlacedSeq));
  const std::string m1 = testsupport::QueryValue(
      "SELECT pos FROM readimportmeters WHERE meter = 'ord-m1' AND import_id = " +
      std::to_string(x));
  const std::string m3 = testsupport::QueryValue(
      "SELECT pos FROM readimportmeters WHERE meter = 'ord-m3' AND import_id = " +
      std::to_string(z));
  EXPECT_EQ(Places(x), "ord-\xc3\xa9:1 ord-m1:1");
  // É is é as the keys compare: y is placed on that meter's counter, its row
  // spelt as its file spells it.
  EXPECT_EQ(Places(y), "ord-\xc3\x89:2");
  EXPECT_EQ(Places(w), "ord-m1:2 ord-m3:2");
  EXPECT_EQ(m1 + m3, "11");

  struct OrderCase {
    const char* what;
    int64_t file;
    Ids waits_for;
  };
  auto check = [&](const std::vector<OrderCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(earlier(c.file), Sorted(c.waits_for)) << c.what;
  };
  check({{"first on its meters", x, {}},
         {"after x on the same meter in another case", y, {x}},
         {"first on its meter", z, {}},
         {"after x and z, one meter each", w, {x, z}}});
  EXPECT_EQ(unfinished({x, y, z, w, 999999}), Sorted({x, y, z, w}));
  ASSERT_TRUE(DeleteReadImport(pool, x));
  ASSERT_TRUE(SetAsideReadImport(pool, z));
  EXPECT_EQ(unfinished({x, y, z, w}), Sorted({y, w}));
  check({{"x finished", y, {}}, {"x finished, z set aside", w, {}}});

  // Kept by the earlier version: a seq from its counter, meters without places.
  TestDb::Get().MustExec(
      "INSERT INTO readimports (rqid, total_reads, seq) VALUES ('ord-old1', 0, 5);"
      "INSERT INTO readimportmeters (import_id, meter) SELECT id, 'ord-m3' FROM readimports "
      "WHERE rqid = 'ord-old1';"
      "INSERT INTO readimports (rqid, total_reads, seq) VALUES ('ord-old2', 0, 7);"
      "INSERT INTO readimportmeters (import_id, meter) SELECT id, 'ord-m3' FROM readimports "
      "WHERE rqid = 'ord-old2';"
      "INSERT INTO readimports (rqid, total_reads) VALUES ('ord-none', 0)");
  auto id_of = [](const char* rqid) {
    return std::stoll(testsupport::QueryValue(std::string("SELECT id FROM readimports WHERE "
                                                          "rqid = '") +
                                              rqid + "'"));
  };
  const int64_t old1 = id_of("ord-old1"), old2 = id_of("ord-old2"), none = id_of("ord-none");
  auto older = EarlierVersionFiles(pool);
  ASSERT_TRUE(older) << older.error().message();
  EXPECT_TRUE(*older);
  auto unlisted = UnlistedReadImports(pool);
  ASSERT_TRUE(unlisted) << unlisted.error().message();
  ASSERT_EQ(unlisted->size(), 1u);
  EXPECT_EQ((*unlisted)[0].ID, none);
  auto listed = ListReadImportMeters(pool, none, {"ord-m3", "ord-m9"});
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_TRUE(*listed);
  EXPECT_LT(**listed, 5);  // before the earlier version's own files
  const int64_t v = keep({"ord-m9"});
  check({{"the earlier version's files before it on its meter", w, {old1, old2, none}},
         {"the earlier version's first file on the meter", none, {}},
         {"the earlier version's file after another of its own", old2, {none, old1}},
         {"a file kept since, on a meter of no earlier file", y, {}},
         {"a file kept since, after a listed file on its meter", v, {none}}});
  for (int64_t id : {old1, old2, none, y, w, v}) ASSERT_TRUE(DeleteReadImport(pool, id));
  older = EarlierVersionFiles(pool);
  ASSERT_TRUE(older);
  EXPECT_FALSE(*older);
}

// A caller with a portal orders only the meters whose readings it may store:
// not the meters the registry holds under another portal, in any spelling
// the registry takes for theirs; its own and those the registry lacks, yes.
TEST(ReadImportsDb, OtherPortalsMetersAreNamed) {
  auto& pool = TestDb::Get().pool();
  TestDb::Get().MustExec(
      "INSERT INTO meters (portal, account, locid, id, serialnumber, com) VALUES "
      "('op-p1', 'a', 'l', 'OP-1', 'OP-1', 'none'), ('op-p2', 'a', 'l', 'OP-2', 'OP-2', 'none'), "
      "('unassigned', 'a', 'l', 'OP-3', 'OP-3', 'none'), "
      "('op-p2', 'a', 'l', 'OPUNIQ', 'OPUNIQ', 'none')");
  struct Spelling {
    const char* what;
    std::string key;
    bool theirs;
  };
  const std::vector<Spelling> spellings = {
      {"another portal's meter, exactly", "OPUNIQ", true},
      {"in lower case", "opuniq", true},
      {"with a trailing space", "OPUNIQ ", true},
      {"with a zero-width space inside", "OP\xe2\x80\x8bUNIQ", true},
      {"with a soft hyphen inside", "OP\xc2\xadUNIQ", true},
      {"with a full-width letter", "\xef\xbc\xafPUNIQ", true},
      {"with an accent, another meter", "\xc3\x93PUNIQ", false},
      {"a meter of no portal's", "op-3", true},
      {"the caller's own meter", "op-1", false},
      {"a meter the registry lacks", "op-4", false},
  };
  std::vector<std::string> keys;
  for (const auto& s : spellings) keys.push_back(s.key);
  std::sort(keys.begin(), keys.end());
  auto theirs = OtherPortalMeters(pool, "op-p1", keys);
  ASSERT_TRUE(theirs) << theirs.error().message();
  for (const auto& s : spellings) {
    EXPECT_EQ(std::count(theirs->begin(), theirs->end(), s.key), s.theirs ? 1 : 0) << s.what;
  }
  EXPECT_TRUE(std::is_sorted(theirs->begin(), theirs->end()));
}

// Two instances keep files at once. One's keeping transaction is held right
// after its order step (the hook): the other keeps a file on other meters
// meanwhile, and a file on a shared meter once the held one has committed,
// placed after it.
TEST(ReadImportsDb, KeepingMeetsOnlyOnSharedMeters) {
  auto& db = TestDb::Get();
  auto second = db::Pool::Open(db.params());
  ASSERT_TRUE(second) << second.error().message();
  std::promise<void> arrived, release;
  auto released = release.get_future().share();
  SetKeepHookForTest([&, once = std::make_shared<std::once_flag>()](std::string_view rqid) {
    if (rqid != "held") return;
    std::call_once(*once, [&] { arrived.set_value(); });
    // Bounded: a test that failed before the release lets it go.
    (void)released.wait_for(120s);
  });
  auto keep_on = [](db::Pool& pool, const char* rqid, std::vector<std::string> meters) {
    return std::async(std::launch::async, [&pool, rqid, meters] {
      ReadImport rec;
      rec.RqID = rqid;
      return InsertReadImport(pool, rec, 0, {}, meters);
    });
  };
  auto held = keep_on(db.pool(), "held", {"km-a", "km-shared"});
  const bool met = arrived.get_future().wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(met) << "the held keeping never reached its order step";
  auto other = keep_on(**second, "other", {"km-b"});
  auto shared = keep_on(**second, "shared", {"km-shared"});
  const bool other_kept = other.wait_for(60s) == std::future_status::ready;
  // What the shared file did meanwhile (it may only wait).
  const bool shared_done = shared.wait_for(0s) == std::future_status::ready;
  release.set_value();
  SetKeepHookForTest(nullptr);
  ASSERT_TRUE(held.wait_for(120s) == std::future_status::ready);
  ASSERT_TRUE(shared.wait_for(120s) == std::future_status::ready);
  EXPECT_TRUE(other_kept) << "a file on other meters waited for the held keeping";
  EXPECT_FALSE(shared_done) << "a file on a shared meter was kept past the held one";
  auto h = held.get();
  auto o = other.get();
  auto s = shared.get();
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_TRUE(o) << o.error().message();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(Places(*h), "km-a:1 km-shared:1");
  EXPECT_EQ(Places(*o), "km-b:1");
  EXPECT_EQ(Places(*s), "km-shared:2");
  auto e = EarlierReadImports(**second, *s, kPlacedSeq + *s, false);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(*e, std::vector<int64_t>{*h});
  for (int64_t id : {*h, *o, *s}) ASSERT_TRUE(DeleteReadImport(db.pool(), id));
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

namespace claims_test {

using namespace std::chrono_literals;

// A job's claim check that stops once before its statement until the test
// lets it go: the job is then inside its batch (its rows written, its
// transaction open, its last statement not run).
class HeldCheck {
 public:
  explicit HeldCheck(WriteGuard check) : check_(std::move(check)) {}

  WriteGuard Guard() {
    return [this](Database& tx, std::optional<int64_t> progress) {
      {
        std::unique_lock lock(mu_);
        if (!entered_) {
          entered_ = true;
          cv_.notify_all();
          // Bounded: a test that fails before it lets go ends all the same.
          cv_.wait_for(lock, 60s, [this] { return released_; });
        }
      }
      return check_(tx, progress);
    };
  }
  bool AwaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  WriteGuard check_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// Readings of two meters, a quarter hour apart.
MeterReads Quarters(const std::string& prefix, int slots) {
  MeterReads reads;
  const core::TimePoint start =
      std::chrono::sys_days(std::chrono::year(2021) / std::chrono::March / 1);
  for (int k = 0; k < slots; ++k) {
    for (int m = 0; m < 2; ++m) {
      MeterRead r;
      r.Portal = "p_claims";
      r.Account = r.LocID = "unassigned";
      r.SerialNumber = r.DeviceID = prefix + std::to_string(m);
      r.Source = "test";
      r.Multiplier = 1;
      r.BillingTimestamp = start + 15min * k;
      r.SumForwardActive = 1000.0 * (k + 1);
      reads.push_back(r);
    }
  }
  return reads;
}

// Another instance's own pool: a statement that waits for a row lock gives
// up after a second (error 1205), so a wait fails the test with what it met.
std::unique_ptr<db::Pool> OtherInstance() {
  db::ConnParams p = TestDb::Get().params();
  p.lock_wait_s = 1;
  auto pool = db::Pool::Open(p);
  if (!pool) throw std::runtime_error(pool.error().message());
  return std::move(*pool);
}

std::string Rows(const std::string& prefix) {
  return testsupport::QueryValue(
      "SELECT CONCAT_WS('/', COUNT(*), COUNT(DISTINCT serialnumber, billingtimestamp)) FROM "
      "meterreads WHERE serialnumber LIKE '" +
      prefix + "%'");
}

// A job of instance "one" held inside its batch: the other instance takes up
// a free file, renews its own claims and records another job's progress,
// and instance "one" renews its claims (the held one's included), none of
// them waiting for the held job; let go, the job stores its batch.
TEST(ReadImportClaimsDb, AJobInsideItsBatchHoldsNoRowOthersWait) {
  auto& pool = TestDb::Get().pool();
  auto other = OtherInstance();
  const Claim held = NewClaim("one", 60s);
  const Claim theirs = NewClaim("two", 60s);
  const Claim their_next = NewClaim("two", 60s);
  const Claim taker = NewClaim("two", 60s);
  const MeterReads reads = Quarters("HELD-", 50);
  auto file = InsertReadImport(pool, ReadImport{}, reads, held);
  auto their_file = InsertReadImport(pool, ReadImport{}, {}, theirs);
  auto their_next_file = InsertReadImport(pool, ReadImport{}, {}, their_next);
  auto free_file = InsertReadImport(pool, ReadImport{}, {});
  ASSERT_TRUE(file && their_file && their_next_file && free_file);

  HeldCheck check(
      [&](Database& tx, std::optional<int64_t>) { return HoldReadImport(tx, *file, held); });
  std::vector<core::Status> stored;
  std::thread job([&] {
    MeterReadWriter w(core::Context{}, pool, check.Guard());
    stored = w.Store(reads);
  });
  struct LetGo {  // the job goes on whatever the test met
    HeldCheck& c;
    std::thread& t;
    ~LetGo() {
      c.Release();
      if (t.joinable()) t.join();
    }
  } let_go{check, job};
  ASSERT_TRUE(check.AwaitEntered()) << "the job never reached its claim check";

  auto taken = ClaimReadImport(*other, *free_file, "", true, taker);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(*taken);
  auto renewed = RenewReadImportClaims(*other, {{*their_file, theirs.by}}, 60s);
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(*renewed, 1);
  auto recorded = SetReadImportProgress(*other, *their_next_file, their_next, 0, 0);
  ASSERT_TRUE(recorded) << recorded.error().message();
  EXPECT_TRUE(*recorded);
  auto own = RenewReadImportClaims(*other, {{*file, held.by}}, 60s);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(*own, 1);

  check.Release();
  job.join();
  ASSERT_EQ(stored.size(), reads.size());
  for (const auto& st : stored) EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(Rows("HELD-"), "100/100");
  for (int64_t id : {*file, *their_file, *their_next_file, *free_file}) {
    EXPECT_TRUE(DeleteReadImport(pool, id));
  }
}

// The same job held inside its batch past its lease (its instance paused):
// the other instance takes the file over at once, within the lease and one
// pass; let go, the held job's last statement finds the claim gone and
// nothing of its batch is stored; the taker stores every reading once.
TEST(ReadImportClaimsDb, AJobPausedPastItsLeaseIsTakenOverAndStoresNothing) {
  auto& pool = TestDb::Get().pool();
  auto other = OtherInstance();
  constexpr auto kLease = 1s;
  const Claim paused = NewClaim("paused", kLease);
  const Claim taker = NewClaim("taker", 60s);
  const MeterReads reads = Quarters("PAUSED-", 50);
  auto file = InsertReadImport(pool, ReadImport{}, reads, paused);
  ASSERT_TRUE(file) << file.error().message();

  HeldCheck check(
      [&](Database& tx, std::optional<int64_t>) { return HoldReadImport(tx, *file, paused); });
  std::vector<core::Status> stored;
  std::thread job([&] {
    MeterReadWriter w(core::Context{}, pool, check.Guard());
    stored = w.Store(reads);
  });
  struct LetGo {
    HeldCheck& c;
    std::thread& t;
    ~LetGo() {
      c.Release();
      if (t.joinable()) t.join();
    }
  } let_go{check, job};
  ASSERT_TRUE(check.AwaitEntered()) << "the job never reached its claim check";

  std::this_thread::sleep_for(kLease + 200ms);  // the lease lapses
  auto kept = ListReadImports(*other);
  ASSERT_TRUE(kept) << kept.error().message();
  auto it =
      std::find_if(kept->begin(), kept->end(), [&](const ReadImport& r) { return r.ID == *file; });
  ASSERT_NE(it, kept->end());
  EXPECT_TRUE(it->Free) << "claimed by " << it->ClaimedBy;
  auto taken = ClaimReadImport(*other, *file, paused.by, true, taker);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(*taken);

  check.Release();
  job.join();
  ASSERT_EQ(stored.size(), reads.size());
  for (const auto& st : stored) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsNotOurs(st.error())) << st.error().message();
  }
  EXPECT_EQ(Rows("PAUSED-"), "0/0");

  MeterReadWriter w(core::Context{}, *other,
                    [&](Database& tx, std::optional<int64_t> progress) -> core::Result<bool> {
                      if (!progress) return HoldReadImport(tx, *file, taker);
                      return SetReadImportProgress(tx, *file, taker, *progress, 0);
                    });
  std::vector<core::Status> again;
  w.Submit(
      reads, [&](const MeterReads&, std::vector<core::Status>& st) { again = std::move(st); },
      static_cast<int64_t>(reads.size()));
  w.Flush();
  ASSERT_EQ(again.size(), reads.size());
  for (const auto& st : again) EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(Rows("PAUSED-"), "100/100");
  // The taker's batch carried its progress under its claim.
  kept = ListReadImports(pool);
  ASSERT_TRUE(kept) << kept.error().message();
  it = std::find_if(kept->begin(), kept->end(), [&](const ReadImport& r) { return r.ID == *file; });
  ASSERT_NE(it, kept->end());
  EXPECT_EQ(it->ClaimedBy, taker.by);
  EXPECT_EQ(it->StoredReads, static_cast<int64_t>(reads.size()));
  EXPECT_TRUE(DeleteReadImport(pool, *file));
}

}  // namespace claims_test

}  // namespace
}  // namespace database
