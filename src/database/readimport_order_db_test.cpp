// The order of kept meter-read files: what it keeps (a counter per meter
// that a kept file names, no longer) and what a file's look-up reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/readimports.h"
#include "support/db_fixture.h"

namespace database {
namespace {

using testsupport::QueryValue;
using testsupport::TestDb;
using namespace std::chrono_literals;

int64_t Keep(db::Pool& pool, const std::string& rqid, const std::vector<std::string>& meters) {
  ReadImport rec;
  rec.RqID = rqid;
  auto k = InsertReadImport(pool, rec, 0, {}, meters);
  EXPECT_TRUE(k) << k.error().message();
  return k ? *k : int64_t{-1};
}

std::string Counter(const std::string& meter) {
  return QueryValue("SELECT IFNULL((SELECT last FROM readimportmeterseq WHERE meter = '" + meter +
                    "'), '-')");
}

std::string PlaceOf(int64_t id, const std::string& meter) {
  return QueryValue("SELECT pos FROM readimportmeters WHERE import_id = " + std::to_string(id) +
                    " AND meter = '" + meter + "'");
}

// Waits, bounded, until a statement like `pattern` (of the test's own user)
// has run for a while: it waits for a row lock another transaction holds.
bool Waits(const std::string& pattern) {
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (QueryValue("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '" +
                   pattern + "' AND TIME_MS > 500") != "0") {
      return true;
    }
  }
  return false;
}

// A gate a hook holds its transaction at until the test opens it (bounded:
// a test that failed before opening it lets it go).
struct Gate {
  std::promise<void> arrived, open;
  std::shared_future<void> opened = open.get_future().share();
  std::once_flag once;
  void Hold() {
    std::call_once(once, [this] { arrived.set_value(); });
    (void)opened.wait_for(120s);
  }
};

// A counter lives while a kept file names its meter, and goes with the last
// one. Where a keep and the end of the last file on a meter meet, the places
// still follow the commits: a keep that raised the counter holds the end
// until it has committed (the counter stays, the next file comes after it),
// and a keep that comes while the end holds the counter makes it anew.
TEST(ReadImportOrderDb, ACounterGoesWithTheLastKeptFileNamingIt) {
  auto& db = TestDb::Get();
  auto& pool = db.pool();
  auto second = db::Pool::Open(db.params());
  ASSERT_TRUE(second) << second.error().message();

  const int64_t a = Keep(pool, "cg-a", {"cg-1", "cg-2"});
  const int64_t b = Keep(pool, "cg-b", {"cg-2"});
  EXPECT_EQ(Counter("cg-1") + " " + Counter("cg-2"), "1 2");
  ASSERT_TRUE(DeleteReadImport(pool, a));
  EXPECT_EQ(Counter("cg-1") + " " + Counter("cg-2"), "- 2") << "cg-2 is b's still";

  {  // c's keep has raised cg-2 when b, the last file on it, ends.
    Gate gate;
    SetKeepHookForTest([&gate](std::string_view rqid) {
      if (rqid == "cg-c") gate.Hold();
    });
    auto c = std::async(std::launch::async, [&] { return Keep(pool, "cg-c", {"cg-2"}); });
    ASSERT_EQ(gate.arrived.get_future().wait_for(60s), std::future_status::ready);
    auto end_b = std::async(std::launch::async, [&] { return DeleteReadImport(**second, b); });
    const bool waited = Waits("SELECT s.meter FROM (%readimportmeterseq%FOR UPDATE");
    gate.open.set_value();
    SetKeepHookForTest(nullptr);
    ASSERT_EQ(c.wait_for(120s), std::future_status::ready);
    ASSERT_EQ(end_b.wait_for(120s), std::future_status::ready);
    EXPECT_TRUE(waited) << "b's end did not wait for the counter c holds";
    const int64_t cid = c.get();
    EXPECT_TRUE(end_b.get());
    EXPECT_EQ(PlaceOf(cid, "cg-2"), "3");
    EXPECT_EQ(Counter("cg-2"), "3") << "the counter went while c names its meter";
    const int64_t d = Keep(pool, "cg-d", {"cg-2"});
    EXPECT_EQ(PlaceOf(d, "cg-2"), "4");
    auto e = EarlierReadImports(pool, d, kPlacedSeq + d, false);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(*e, std::vector<int64_t>{cid}) << "d goes after c";
    ASSERT_TRUE(DeleteReadImport(pool, cid));
    ASSERT_TRUE(DeleteReadImport(pool, d));
    EXPECT_EQ(Counter("cg-2"), "-");
  }

  {  // f's keep comes while the end of e, the last file on cg-3, holds it.
    const int64_t e = Keep(pool, "cg-e", {"cg-3"});
    Gate gate;
    SetForgetHookForTest([&gate, e](int64_t id) {
      if (id == e) gate.Hold();
    });
    auto end_e = std::async(std::launch::async, [&] { return DeleteReadImport(pool, e); });
    ASSERT_EQ(gate.arrived.get_future().wait_for(60s), std::future_status::ready);
    auto f = std::async(std::launch::async, [&] { return Keep(**second, "cg-f", {"cg-3"}); });
    const bool waited = Waits("INSERT INTO readimportmeterseq %");
    gate.open.set_value();
    ASSERT_EQ(end_e.wait_for(120s), std::future_status::ready);
    ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
    SetForgetHookForTest(nullptr);
    EXPECT_TRUE(waited) << "f's keep did not wait for the counter e's end holds";
    EXPECT_TRUE(end_e.get());
    const int64_t fid = f.get();
    EXPECT_EQ(PlaceOf(fid, "cg-3"), "1") << "f's place is not on a counter made anew";
    EXPECT_EQ(Counter("cg-3"), "1");
    const int64_t g = Keep(pool, "cg-g", {"cg-3"});
    auto before_g = EarlierReadImports(pool, g, kPlacedSeq + g, false);
    ASSERT_TRUE(before_g) << before_g.error().message();
    EXPECT_EQ(*before_g, std::vector<int64_t>{fid}) << "g goes after f";
    ASSERT_TRUE(DeleteReadImport(pool, fid));
    ASSERT_TRUE(DeleteReadImport(pool, g));
  }
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM readimportmeterseq WHERE meter LIKE 'cg-%'"), "0");

  // With no counter left, the purge has nothing to do and says it is done.
  ASSERT_EQ(QueryValue("SELECT COUNT(*) FROM readimportmeterseq"), "0");
  auto none = PurgeReadImportCounters(pool, "");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  // Counters that an earlier version left behind go by the purge; those a
  // kept file names stay.
  const int64_t h = Keep(pool, "cg-h", {"cg-5"});
  db.MustExec("INSERT INTO readimportmeterseq (meter, last) VALUES ('cg-4', 7), ('cg-6', 2)");
  std::string after;
  for (int n = 0; n < 10000; ++n) {
    auto next = PurgeReadImportCounters(pool, after);
    ASSERT_TRUE(next) << next.error().message();
    if (!*next) break;
    after = **next;
  }
  EXPECT_EQ(Counter("cg-4") + " " + Counter("cg-5") + " " + Counter("cg-6"), "- 1 -");
  ASSERT_TRUE(DeleteReadImport(pool, h));
}

// A file of more meters than one statement lists is placed on each of them
// once (two spellings of one meter are one meter), after the files kept
// before it and before those kept after it; its look-up, with other files
// kept, still finds the one before it.
TEST(ReadImportOrderDb, AFileOfManyMetersIsPlacedOnEachOnce) {
  auto& pool = TestDb::Get().pool();
  const int64_t first = Keep(pool, "mm-a", {"mm-00007", "mm-02000"});
  std::vector<std::string> many = {"MM-00007"};
  for (int n = 0; n < 2500; ++n) {
    char key[16];
    std::snprintf(key, sizeof key, "mm-%05d", n);
    many.emplace_back(key);
  }
  std::sort(many.begin(), many.end());
  const int64_t big = Keep(pool, "mm-big", many);
  const int64_t last = Keep(pool, "mm-c", {"mm-02000", "mm-09999"});
  const std::string of_big = " FROM readimportmeters WHERE import_id = " + std::to_string(big);
  EXPECT_EQ(QueryValue("SELECT COUNT(*)" + of_big), "2500");
  EXPECT_EQ(QueryValue("SELECT COUNT(*)" + of_big + " AND pos IS NULL"), "0");
  EXPECT_EQ(PlaceOf(big, "mm-00001") + " " + PlaceOf(big, "mm-00007") + " " +
                PlaceOf(big, "mm-02000") + " " + PlaceOf(last, "mm-02000"),
            "1 2 2 3");
  EXPECT_EQ(Counter("mm-00007") + " " + Counter("mm-02499") + " " + Counter("mm-09999"), "2 1 1");
  auto before_big = EarlierReadImports(pool, big, kPlacedSeq + big, false);
  ASSERT_TRUE(before_big) << before_big.error().message();
  EXPECT_EQ(*before_big, std::vector<int64_t>{first});
  auto before_last = EarlierReadImports(pool, last, kPlacedSeq + last, false);
  ASSERT_TRUE(before_last) << before_last.error().message();
  EXPECT_EQ(*before_last, std::vector<int64_t>{big});
  for (int64_t id : {first, big, last}) ASSERT_TRUE(DeleteReadImport(pool, id));
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM readimportmeterseq WHERE meter LIKE 'mm-%'"), "0");
}

// A file's look-up reads, on each of its meters, the nearest earlier file
// only, however many files are kept before it or after it there.
TEST(ReadImportOrderDb, ALookUpReadsOneEarlierFilePerMeter) {
  auto& pool = TestDb::Get().pool();
  const std::vector<std::string> meters = {"lu-1", "lu-2", "lu-3", "lu-4"};
  std::vector<int64_t> kept;
  for (int n = 0; n < 300; ++n) kept.push_back(Keep(pool, "lu-" + std::to_string(n), meters));
  struct LookUpCase {
    const char* what;
    size_t at;  // the file looked up, by its place among the kept
  };
  for (const LookUpCase& c :
       {LookUpCase{"the last of 300", 299}, LookUpCase{"the second of 300", 1},
        LookUpCase{"in the middle", 150}}) {
    auto tx = pool.Begin(db::Isolation::kReadCommitted);
    ASSERT_TRUE(tx) << tx.error().message();
    // Rows read by an index (a look at the status reads none of them).
    auto index_reads = [&tx] {
      auto row = (*tx)->QueryRow(
          "SELECT SUM(VARIABLE_VALUE) FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME "
          "IN ('HANDLER_READ_KEY', 'HANDLER_READ_NEXT', 'HANDLER_READ_PREV', "
          "'HANDLER_READ_FIRST', 'HANDLER_READ_LAST')");
      int64_t n = -1;
      if (row) (void)row->Scan(n);
      return n;
    };
    const int64_t before = index_reads();
    const int64_t id = kept[c.at];
    auto e = EarlierReadImports(**tx, id, kPlacedSeq + id, false);
    const int64_t read = index_reads() - before;
    (void)(*tx)->Rollback();
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(*e, std::vector<int64_t>{kept[c.at - 1]}) << c.what;
    // Four meters: the file's rows and one earlier row on each, a few reads
    // each (every kept file's rows there would be 1,200).
    EXPECT_LT(read, 60) << c.what << ": the look-up read " << read << " rows by index";
  }
  for (int64_t id : kept) ASSERT_TRUE(DeleteReadImport(pool, id));
}

}  // namespace
}  // namespace database
