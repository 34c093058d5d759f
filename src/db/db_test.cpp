// The database layer against the real server (scripts/db.sh start).
#include "db/db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/caller_text.h"
#include "db/conn.h"
#include "support/db_fixture.h"
#include "support/db_proxy.h"

namespace {

using core::ErrorKind;
using core::TimePoint;

TimePoint Utc(int y, int mo, int d, int h, int mi, int s, int64_t nanos = 0) {
  return core::FromCivil({y, mo, d, h, mi, s, nanos}, nullptr);
}

class DbTest : public ::testing::Test {
 protected:
  testsupport::TestDb& tdb = testsupport::TestDb::Get();
  db::Pool& pool = tdb.pool();

  std::unique_ptr<db::Pool> OpenPool(std::function<void(db::ConnParams&)> adjust) {
    db::ConnParams p = tdb.params();
    adjust(p);
    auto r = db::Pool::Open(p);
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : nullptr;
  }

  db::Row One(db::Database& d, std::string_view sql, const db::Params& params = {}) {
    auto r = d.QueryRow(sql, params);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : db::Row();
  }

  int64_t ConnectionId(db::Database& d) {
    int64_t id = 0;
    EXPECT_TRUE(One(d, "SELECT CONNECTION_ID()").Scan(id));
    return id;
  }
};

TEST_F(DbTest, EveryParamTypeRoundTrips) {
  tdb.MustExec(R"(DROP TABLE IF EXISTS rt; CREATE TABLE rt (
      id INT AUTO_INCREMENT PRIMARY KEY, i BIGINT, u BIGINT UNSIGNED, d DOUBLE, f FLOAT,
      s VARCHAR(100), b LONGBLOB, m DECIMAL(14,2), t DATETIME(6), flag TINYINT(1), n INT NULL))");
  const std::string blob = std::string("a\0b\xff", 4) + std::string(100000, 'z');
  const std::string text =
      "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80";  // héllo ✓ 😀 (4-byte UTF-8)
  const TimePoint t = Utc(2021, 8, 16, 8, 4, 5, 250000000);
  const int64_t imin = std::numeric_limits<int64_t>::min();
  const uint64_t umax = std::numeric_limits<uint64_t>::max();
  auto ins =
      pool.Exec("INSERT INTO rt (i, u, d, f, s, b, m, t, flag, n) VALUES (?,?,?,?,?,?,?,?,?,?)",
                {imin, umax, 0.1, 3.3f, text, blob, db::Decimal{"12345678901.23"}, t, true,
                 std::optional<int>()});
  ASSERT_TRUE(ins) << ins.error().message();
  EXPECT_EQ(ins->rows_affected, 1u);
  EXPECT_EQ(ins->last_insert_id, 1u);

  db::Row row = One(pool, "SELECT i, u, d, f, s, b, m, t, flag, n FROM rt WHERE id = ?",
                    {ins->last_insert_id});
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0, f = 0;
  std::string s, b, m;
  TimePoint tt;
  bool flag = false;
  std::optional<int64_t> n = 7;
  ASSERT_TRUE(row.Scan(i, u, d, f, s, b, m, tt, flag, n));
  EXPECT_EQ(i, imin);
  EXPECT_EQ(u, umax);
  EXPECT_EQ(d, 0.1);
  EXPECT_EQ(f, 3.3);  // a FLOAT reads as its shortest digits
  EXPECT_EQ(s, text);
  EXPECT_EQ(b, blob);
  EXPECT_EQ(m, "12345678901.23");
  EXPECT_EQ(tt, t);
  EXPECT_TRUE(flag);
  EXPECT_FALSE(n.has_value());
  EXPECT_EQ(row.cell(1).type, db::Cell::Type::kUint);
  EXPECT_EQ(row.cell(6).type, db::Cell::Type::kText);
  EXPECT_EQ(row.name(6), "m");

  // Decimal text parses exactly into a double.
  double md = 0;
  ASSERT_TRUE(row.ScanOne(6, md));
  EXPECT_EQ(md, 12345678901.23);

  // Other column types as the client sees them.
  tdb.MustExec("DROP TABLE IF EXISTS rt2; CREATE TABLE rt2 (tm TIME(1), y YEAR, j JSON, dd DATE)");
  ASSERT_TRUE(pool.Exec("INSERT INTO rt2 VALUES (?, ?, ?, ?)",
                        {"-12:30:00.5", 2021, R"({"a": 1})", "2024-02-29"}));
  std::string tod, json;
  int32_t year = 0;
  TimePoint date;
  ASSERT_TRUE(One(pool, "SELECT tm, y, j, dd FROM rt2").Scan(tod, year, json, date));
  EXPECT_EQ(tod, "-12:30:00.5");
  EXPECT_EQ(year, 2021);
  EXPECT_EQ(json, R"({"a": 1})");
  EXPECT_EQ(date, Utc(2024, 2, 29, 0, 0, 0));
}

TEST_F(DbTest, BadDecimalTextIsRejected) {
  tdb.MustExec("DROP TABLE IF EXISTS dec_bad; CREATE TABLE dec_bad (m DECIMAL(14,2) NOT NULL)");
  auto r = pool.Exec("INSERT INTO dec_bad (m) VALUES (?)", {db::Decimal{"12.3x"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Error 1265 (01000)"), std::string::npos)
      << r.error().message();
}

TEST_F(DbTest, DatetimesAreWallClockInTheConfiguredZone) {
  tdb.MustExec(
      "DROP TABLE IF EXISTS tz; CREATE TABLE tz (zone VARCHAR(40), k INT, t DATETIME(6) NOT NULL)");
  struct Case {
    std::string zone;
    TimePoint t;
    std::string wall;
  };
  const Case cases[] = {
      {"", Utc(2021, 8, 16, 8, 4, 5, 250000000), "2021-08-16 08:04:05.250000"},
      {"Africa/Johannesburg", Utc(2021, 8, 16, 8, 4, 5, 250000000), "2021-08-16 10:04:05.250000"},
      {"America/New_York", Utc(2021, 8, 16, 8, 4, 5), "2021-08-16 04:04:05.000000"},   // EDT
      {"America/New_York", Utc(2021, 1, 15, 12, 0, 0), "2021-01-15 07:00:00.000000"},  // EST
      {"America/New_York", core::kZeroTime, "0000-00-00 00:00:00.000000"},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " " + c.wall);
    auto zp = OpenPool([&](db::ConnParams& p) { p.time_zone = c.zone; });
    ASSERT_TRUE(zp);
    ++k;
    auto ins = zp->Exec("INSERT INTO tz (zone, k, t) VALUES (?, ?, ?)", {c.zone, k, c.t});
    ASSERT_TRUE(ins) << ins.error().message();
    std::string wall;
    TimePoint back;
    auto row =
        One(*zp, "SELECT DATE_FORMAT(t, '%Y-%m-%d %H:%i:%s.%f'), t FROM tz WHERE k = ?", {k});
    ASSERT_TRUE(row.Scan(wall, back));
    EXPECT_EQ(wall, c.wall);
    EXPECT_EQ(back, c.t);
  }
  // A literal zero date reads as the zero time.
  TimePoint z = Utc(2000, 1, 1, 0, 0, 0);
  ASSERT_TRUE(One(pool, "SELECT CAST('0000-00-00 00:00:00' AS DATETIME)").Scan(z));
  EXPECT_TRUE(core::IsZeroTime(z));
}

TEST_F(DbTest, NullScans) {
  db::Row row = One(pool, "SELECT NULL AS theme");
  const std::string pre = "sql: Scan error on column index 0, name \"theme\": ";
  struct Case {
    std::string name;
    std::function<core::Status()> scan;
    std::string want;
  };
  std::string s;
  int64_t i64 = 0;
  int32_t i32 = 0;
  uint64_t u64 = 0;
  double f64 = 0;
  float f32 = 0;
  bool b = false;
  TimePoint t;
  const Case cases[] = {
      {"string", [&] { return row.Scan(s); }, "converting NULL to string is unsupported"},
      {"int64", [&] { return row.Scan(i64); }, "converting NULL to int64 is unsupported"},
      {"int32", [&] { return row.Scan(i32); }, "converting NULL to int32 is unsupported"},
      {"uint64", [&] { return row.Scan(u64); }, "converting NULL to uint64 is unsupported"},
      {"float64", [&] { return row.Scan(f64); }, "converting NULL to float64 is unsupported"},
      {"float32", [&] { return row.Scan(f32); }, "converting NULL to float32 is unsupported"},
      {"bool", [&] { return row.Scan(b); },
       "sql/driver: couldn't convert <nil> (<nil>) into type bool"},
      {"time", [&] { return row.Scan(t); },
       "unsupported Scan, storing driver.Value type <nil> into type *time.Time"},
  };
  for (const auto& c : cases) {
    auto st = c.scan();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), pre + c.want);
  }

  // OrZero and optional take NULL.
  s = "x";
  i64 = 5;
  b = true;
  t = Utc(2020, 1, 1, 0, 0, 0);
  std::optional<std::string> os = "y";
  db::Row nulls = One(pool, "SELECT NULL, NULL, NULL, NULL, NULL");
  ASSERT_TRUE(nulls.Scan(db::OrZero(s), db::OrZero(i64), db::OrZero(b), db::OrZero(t), os));
  EXPECT_EQ(s, "");
  EXPECT_EQ(i64, 0);
  EXPECT_FALSE(b);
  EXPECT_TRUE(core::IsZeroTime(t));
  EXPECT_FALSE(os.has_value());
  db::Row vals = One(pool, "SELECT 'v', 9");
  ASSERT_TRUE(vals.Scan(db::OrZero(s), os));
  EXPECT_EQ(s, "v");
  EXPECT_EQ(os, "9");
}

TEST_F(DbTest, ConversionsAndTheirErrors) {
  db::Row row = One(pool,
                    "SELECT 'ab' AS x, 3000000000 AS big, CAST('12.50' AS DECIMAL(6,2)) AS m, "
                    "18446744073709551615 AS umax, 1 AS one, '0' AS zero, 2 AS two, 'yes' AS yes, "
                    "1000000e0 AS mil, -1 AS neg");
  const std::string pre = "sql: Scan error on column index ";
  int64_t i64 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  double f64 = 0;
  bool b = false;
  std::string s;
  struct Case {
    std::function<core::Status()> scan;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {[&] { return row.ScanOne(0, i64); }, pre + "0, name \"x\": converting driver.Value type "
                                                  "[]uint8 (\"ab\") to a int64: invalid syntax"},
      {[&] { return row.ScanOne(1, i32); },
       pre + "1, name \"big\": converting driver.Value type int64 (\"3000000000\") to a int32: "
             "value out of range"},
      {[&] { return row.ScanOne(1, i64); }, ""},
      {[&] { return row.ScanOne(2, i64); }, pre + "2, name \"m\": converting driver.Value type "
                                                  "[]uint8 (\"12.50\") to a int64: invalid syntax"},
      {[&] { return row.ScanOne(2, f64); }, ""},
      {[&] { return row.ScanOne(3, i64); },
       pre + "3, name \"umax\": converting driver.Value type []uint8 (\"18446744073709551615\") to "
             "a int64: value "
             "out of range"},
      {[&] { return row.ScanOne(4, b); }, ""},
      {[&] { return row.ScanOne(5, b); }, ""},
      {[&] { return row.ScanOne(6, b); },
       pre + "6, name \"two\": sql/driver: couldn't convert 2 into type bool"},
      {[&] { return row.ScanOne(7, b); },
       pre + "7, name \"yes\": sql/driver: couldn't convert \"yes\" into type bool"},
      {[&] { return row.ScanOne(8, s); }, ""},
      {[&] { return row.ScanOne(9, u32); }, pre + "9, name \"neg\": converting driver.Value type "
                                                  "int64 (\"-1\") to a uint32: invalid syntax"},
      {[&] { return row.Scan(s, s); }, "sql: expected 10 destination arguments in Scan, not 2"},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    auto st = cases[k].scan();
    EXPECT_EQ(st ? std::string() : st.error().message(), cases[k].want) << "case " << k;
  }
  EXPECT_EQ(f64, 12.5);
  EXPECT_EQ(i64, 3000000000);
  EXPECT_EQ(s, "1e+06");  // a DOUBLE as text, as Go's shortest %g
  ASSERT_TRUE(row.ScanOne(5, b));
  EXPECT_FALSE(b);
}

TEST_F(DbTest, DoublesReadAsTextLikeGo) {
  const std::pair<double, std::string> cases[] = {
      {100, "100"},       {123456, "123456"}, {1e6, "1e+06"},        {0.1, "0.1"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2.5e-7, "-2.5e-07"}, {1.5e300, "1.5e+300"},
  };
  for (const auto& [v, want] : cases) {
    std::string s;
    ASSERT_TRUE(One(pool, "SELECT ?", {v}).Scan(s));
    EXPECT_EQ(s, want);
  }
}

TEST_F(DbTest, NoRowsAndStatementErrors) {
  auto r = pool.QueryRow("SELECT 1 FROM DUAL WHERE 1 = ?", {2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sql: no rows in result set");
  EXPECT_TRUE(r.error().Is(ErrorKind::kNoRows));

  auto q = pool.Query("SELECT 1 FROM DUAL WHERE 1 = ?", {2});
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->empty());

  auto count = pool.Query("SELECT ?, ?", {1});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), "sql: expected 2 arguments, got 1");

  auto syntax = pool.Exec("SELEKT 1");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().Is(ErrorKind::kInternal));
  EXPECT_EQ(
      syntax.error().message().rfind("Error 1064 (42000): You have an error in your SQL syntax", 0),
      0u)
      << syntax.error().message();
  EXPECT_FALSE(db::IsDuplicateKey(syntax.error()));
}

// Rows read one at a time: the same rows and values as a stored read (texts
// longer than the row buffer included), an early stop that leaves the
// connection usable, and the same reading inside a transaction.
TEST_F(DbTest, QueryEachHandsOverTheRowsOfAStoredRead) {
  tdb.MustExec(R"(DROP TABLE IF EXISTS qe; CREATE TABLE qe (
      id INT PRIMARY KEY, s TEXT NULL, m DECIMAL(14,2), t DATETIME NULL))");
  for (int i = 1; i <= 300; ++i) {
    std::string s =
        i % 7 == 0 ? std::string(9000 + static_cast<size_t>(i), 'x') : "r" + std::to_string(i);
    ASSERT_TRUE(pool.Exec("INSERT INTO qe VALUES (?, ?, ?, ?)",
                          {i, i % 11 == 0 ? db::Param(nullptr) : db::Param(s),
                           db::Decimal{std::to_string(i) + ".25"}, Utc(2021, 8, 16, 1, 2, 3)}));
  }
  constexpr std::string_view kSql = "SELECT id, s, m, t FROM qe WHERE id > ? ORDER BY id";
  auto stored = pool.Query(kSql, {0});
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(stored->size(), 300u);
  auto same = [](const db::Row& a, const db::Row& b) {
    std::optional<std::string> sa, sb;
    int64_t ia = 0, ib = 0;
    std::string ma, mb;
    TimePoint ta, tb;
    EXPECT_TRUE(a.Scan(ia, sa, ma, ta));
    EXPECT_TRUE(b.Scan(ib, sb, mb, tb));
    return ia == ib && sa == sb && ma == mb && ta == tb && a.name(1) == b.name(1);
  };
  for (db::Database* handle : {static_cast<db::Database*>(&pool)}) {
    size_t n = 0;
    ASSERT_TRUE(handle->QueryEach(kSql, {0}, [&](const db::Row& row) -> core::Status {
      EXPECT_TRUE(same(row, (*stored)[n])) << "row " << n;
      ++n;
      return {};
    }));
    EXPECT_EQ(n, 300u);
  }

  // A reader that stops early ends the read with its own failure; the pool's
  // connections are fit for the next statements.
  auto small = OpenPool([](db::ConnParams& p) { p.pool_size = 1; });
  ASSERT_TRUE(small);
  size_t seen = 0;
  auto stopped = small->QueryEach(kSql, {0}, [&](const db::Row&) -> core::Status {
    if (++seen == 5) return core::Fail("enough");
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "enough");
  EXPECT_EQ(seen, 5u);
  auto count = small->QueryRow("SELECT COUNT(*) FROM qe");
  ASSERT_TRUE(count) << count.error().message();
  int64_t total = 0;
  ASSERT_TRUE(count->Scan(total));
  EXPECT_EQ(total, 300);

  // While the rows come, the reader may use the pool for other statements.
  size_t inner = 0;
  ASSERT_TRUE(pool.QueryEach(kSql, {290}, [&](const db::Row& row) -> core::Status {
    int64_t id = 0;
    EXPECT_TRUE(row.ScanOne(0, id));
    auto again = pool.QueryRow("SELECT id FROM qe WHERE id = ?", {id});
    EXPECT_TRUE(again);
    ++inner;
    return {};
  }));
  EXPECT_EQ(inner, 10u);

  // In a transaction: the same rows, and the transaction serves statements meanwhile.
  auto tx = pool.Begin();
  ASSERT_TRUE(tx);
  size_t in_tx = 0;
  ASSERT_TRUE((*tx)->QueryEach(kSql, {0}, [&](const db::Row& row) -> core::Status {
    EXPECT_TRUE(same(row, (*stored)[in_tx]));
    if (in_tx++ == 0) {
      EXPECT_TRUE((*tx)->QueryRow("SELECT 1"));
    }
    return {};
  }));
  EXPECT_EQ(in_tx, 300u);
  ASSERT_TRUE((*tx)->Commit());

  // A failing statement fails before any row.
  size_t none = 0;
  auto bad = pool.QueryEach("SELECT nosuch FROM qe", {}, [&](const db::Row&) -> core::Status {
    ++none;
    return {};
  });
  EXPECT_FALSE(bad);
  EXPECT_EQ(none, 0u);
}

// A connection keeps its statements prepared with what it read them into;
// after the table changes under a "SELECT *", the same statement reads the
// columns the table has now with their new types (also on the connection
// that read the old ones), long values and short ones after them.
TEST_F(DbTest, CachedStatementReadsTheColumnsOfAChangedTable) {
  tdb.MustExec(R"(DROP TABLE IF EXISTS shape; CREATE TABLE shape (
      id INT PRIMARY KEY, a VARCHAR(10) NOT NULL, b INT NOT NULL);
      INSERT INTO shape VALUES (1, 'one', 11), (2, 'two', 22))");
  auto one = OpenPool([](db::ConnParams& p) {
    p.pool_size = 1;
    p.pool_core = 1;
  });
  ASSERT_TRUE(one);
  constexpr std::string_view kSql = "SELECT * FROM shape WHERE id <= ? ORDER BY id";
  const std::string long_text(10000, 'L');
  struct Case {
    const char* change;                    // run before the read (nothing for the first)
    bool same_connection;                  // the read runs on the connection of the last one
    std::vector<std::string> names;        // the columns read
    std::vector<std::string> first, last;  // their values (as text) in rows 1 and 2
  };
  // A change of the column count makes the client library give up the
  // connection; the read then runs on a new one.
  const std::vector<Case> cases = {
      {"", false, {"id", "a", "b"}, {"1", "one", "11"}, {"2", "two", "22"}},
      {"ALTER TABLE shape MODIFY b DOUBLE NOT NULL; UPDATE shape SET b = 22.5 WHERE id = 2",
       true,
       {"id", "a", "b"},
       {"1", "one", "11.000000"},
       {"2", "two", "22.500000"}},
      {"ALTER TABLE shape MODIFY b TEXT NOT NULL",
       true,
       {"id", "a", "b"},
       {"1", "one", "11"},
       {"2", "two", "22.5"}},
      {"UPDATE shape SET b = REPEAT('L', 10000) WHERE id = 1",
       true,
       {"id", "a", "b"},
       {"1", "one", long_text},
       {"2", "two", "22.5"}},
      {"UPDATE shape SET b = 'short' WHERE id = 1",
       true,
       {"id", "a", "b"},
       {"1", "one", "short"},
       {"2", "two", "22.5"}},
      {"ALTER TABLE shape ADD COLUMN c VARCHAR(5) NOT NULL DEFAULT 'cc' AFTER a",
       false,
       {"id", "a", "c", "b"},
       {"1", "one", "cc", "short"},
       {"2", "two", "cc", "22.5"}},
      {"UPDATE shape SET c = '5'; ALTER TABLE shape MODIFY c INT NOT NULL",
       true,
       {"id", "a", "c", "b"},
       {"1", "one", "5", "short"},
       {"2", "two", "5", "22.5"}},
  };
  auto text_of = [](const db::Row& row, size_t i) {
    const db::Cell& c = row.cell(i);
    switch (c.type) {
      case db::Cell::Type::kText:
        return std::string(c.text);
      case db::Cell::Type::kDouble:
        return std::to_string(c.d);
      default:
        return std::to_string(c.i);
    }
  };
  int64_t connection = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    if (*c.change) tdb.MustExec(c.change);
    auto rows = one->Query(kSql, {2});
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 2u);
    for (size_t r = 0; r < 2; ++r) {
      const db::Row& row = (*rows)[r];
      const auto& want = r == 0 ? c.first : c.last;
      ASSERT_EQ(row.size(), c.names.size());
      for (size_t k = 0; k < row.size(); ++k) {
        EXPECT_EQ(row.name(k), c.names[k]);
        EXPECT_EQ(text_of(row, k), want[k]) << "row " << r << " column " << k;
      }
    }
    // Read one at a time, the same.
    size_t seen = 0;
    ASSERT_TRUE(one->QueryEach(kSql, {2}, [&](const db::Row& row) -> core::Status {
      EXPECT_EQ(row.size(), c.names.size());
      for (size_t k = 0; k < row.size() && k < c.names.size(); ++k) {
        EXPECT_EQ(row.name(k), c.names[k]);
        EXPECT_EQ(text_of(row, k), (seen == 0 ? c.first : c.last)[k]);
      }
      ++seen;
      return {};
    }));
    EXPECT_EQ(seen, 2u);
    const int64_t id = ConnectionId(*one);
    if (c.same_connection) {
      EXPECT_EQ(id, connection);
    }
    connection = id;
  }
}

TEST_F(DbTest, StrictModeMakesTruncationAnError) {
  tdb.MustExec(
      "DROP TABLE IF EXISTS strict_t; CREATE TABLE strict_t (s VARCHAR(3) NOT NULL, n INT NOT "
      "NULL, t DATETIME NOT NULL)");
  struct Case {
    db::Params params;
    std::string want_prefix;  // "" for success
  };
  const Case cases[] = {
      {{"abcd", 1, core::kZeroTime}, "Error 1406 (22001): Data too long for column 's'"},
      {{"abc", "x1", core::kZeroTime},
       "Error 1366 (22007): Incorrect integer value: 'x1' for column"},
      {{"abc", 1, "2021-02-30 00:00:00"}, "Error 1292 (22007): Incorrect datetime value"},
      {{"abc", 1, core::kZeroTime}, ""},  // zero dates stay allowed
  };
  for (const auto& c : cases) {
    auto r = pool.Exec("INSERT INTO strict_t (s, n, t) VALUES (?, ?, ?)", c.params);
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().rfind(c.want_prefix, 0), 0u) << r.error().message();
    }
  }
}

// The session's texts compare as the tables' keys: two characters beyond
// the Basic Multilingual Plane, or an accented letter and the plain one, are
// two texts; letter case and width are not.
TEST_F(DbTest, TheSessionComparesTextsAsTheKeys) {
  std::string collation;
  ASSERT_TRUE(One(pool, "SELECT @@collation_connection").Scan(collation));
  EXPECT_EQ(collation, "utf8mb4_uca1400_as_ci");
  struct Case {
    std::string a, b;
    int64_t equal;
  };
  const Case cases[] = {
      {"EM-\U0001F60E", "EM-\U0001F600", 0},
      {"\u00e9", "e", 0},
      {"\u00c9", "\u00e9", 1},
      {"\u00df", "ss", 0},
      {"A-1", "A1", 0},
      {"\uff21", "A", 1},
  };
  for (const Case& c : cases) {
    int64_t equal = -1;
    ASSERT_TRUE(One(pool, "SELECT ? = ?", {c.a, c.b}).Scan(equal));
    EXPECT_EQ(equal, c.equal) << c.a << " = " << c.b;
  }
}

TEST_F(DbTest, BulkRowsRunOneStatementOverEveryRow) {
  tdb.MustExec(
      "DROP TABLE IF EXISTS bulk; CREATE TABLE bulk (k INT PRIMARY KEY, i BIGINT NULL, "
      "d DOUBLE NULL, s VARCHAR(8) NULL, t DATETIME(6) NULL)");
  constexpr std::string_view kInsert =
      "INSERT INTO bulk (k, i, d, s, t) VALUES (?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE k = k";
  using T = db::BulkRows::Type;
  db::BulkRows rows({T::kInt, T::kInt, T::kDouble, T::kText, T::kTime});
  // Wall clock in the zone of the pool, as every other statement writes it.
  auto zp = OpenPool([](db::ConnParams& p) { p.time_zone = "Africa/Johannesburg"; });
  ASSERT_TRUE(zp);
  const std::string text = "h\xc3\xa9llo \xf0\x9f\x98\x80";  // héllo 😀: 7 characters
  struct Want {
    int64_t k;
    std::optional<int64_t> i;
    std::optional<double> d;
    std::optional<std::string> s;
    std::optional<std::string> wall;
  };
  std::vector<Want> want = {
      {1, -5, 0.25, text, "2021-08-16 10:04:05.250000"},
      {2, {}, {}, {}, {}},
      {3, std::numeric_limits<int64_t>::max(), -1e300, "", "0000-00-00 00:00:00.000000"},
  };
  rows.Int(1).Int(-5).Double(0.25).Text(text).Time(Utc(2021, 8, 16, 8, 4, 5, 250000000));
  rows.Int(2).Null().Null().Null().Null();
  rows.Int(3)
      .Int(std::numeric_limits<int64_t>::max())
      .Double(-1e300)
      .Text("")
      .Time(core::kZeroTime);
  for (int64_t k = 4; k < 2004; ++k) {  // NULLs spread over the columns
    const TimePoint t = Utc(2022, 1, 1, 0, 0, 0) + std::chrono::seconds(k);
    char wall[40];  // two hours ahead of UTC
    std::snprintf(wall, sizeof wall, "2022-01-01 02:%02d:%02d.000000", static_cast<int>(k / 60),
                  static_cast<int>(k % 60));
    Want w{k, k * 7, k / 4.0, std::to_string(k), wall};
    rows.Int(k);
    k % 5 == 0 ? (w.i.reset(), rows.Null()) : rows.Int(*w.i);
    k % 7 == 0 ? (w.d.reset(), rows.Null()) : rows.Double(*w.d);
    k % 11 == 0 ? (w.s.reset(), rows.Null()) : rows.Text(*w.s);
    k % 13 == 0 ? (w.wall.reset(), rows.Null()) : rows.Time(t);
    want.push_back(std::move(w));
  }
  ASSERT_EQ(rows.size(), want.size());
  auto done = db::InTx(*zp, [&](db::Tx& tx) -> core::Status {
    auto r = tx.ExecBulk(kInsert, rows);
    if (!r) return core::Fail(r.error());
    EXPECT_EQ(r->rows_affected, want.size());
    // Again with one stored key and one new: the stored one is dropped, not counted.
    rows.Clear();
    rows.Int(1).Int(0).Double(0).Text("x").Time(core::kZeroTime);
    rows.Int(9999).Int(0).Double(0).Text("x").Time(core::kZeroTime);
    r = tx.ExecBulk(kInsert, rows);
    if (!r) return core::Fail(r.error());
    EXPECT_EQ(r->rows_affected, 1u);
    // The same statement run row by row afterwards.
    r = tx.Exec(kInsert, {10000, 1, 1.0, "y", core::kZeroTime});
    if (!r) return core::Fail(r.error());
    EXPECT_EQ(r->rows_affected, 1u);
    return {};
  });
  ASSERT_TRUE(done) << done.error().error.message();
  want.push_back({9999, 0, 0.0, "x", "0000-00-00 00:00:00.000000"});
  want.push_back({10000, 1, 1.0, "y", "0000-00-00 00:00:00.000000"});

  auto got =
      zp->Query("SELECT k, i, d, s, DATE_FORMAT(t, '%Y-%m-%d %H:%i:%s.%f') FROM bulk ORDER BY k");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), want.size());
  for (size_t n = 0; n < want.size(); ++n) {
    Want g;
    ASSERT_TRUE((*got)[n].Scan(g.k, g.i, g.d, g.s, g.wall));
    const Want& w = want[n];
    ASSERT_EQ(g.k, w.k);
    EXPECT_EQ(g.i, w.i) << w.k;
    EXPECT_EQ(g.d, w.d) << w.k;
    EXPECT_EQ(g.s, w.s) << w.k;
    EXPECT_EQ(g.wall, w.wall) << w.k;
  }
}

TEST_F(DbTest, AFailingBulkRowFailsTheStatementAndGoesWithTheTransaction) {
  tdb.MustExec(
      "DROP TABLE IF EXISTS bulkf; CREATE TABLE bulkf (k INT PRIMARY KEY, s VARCHAR(3) NOT NULL)");
  constexpr std::string_view kInsert = "INSERT INTO bulkf (k, s) VALUES (?, ?)";
  using T = db::BulkRows::Type;
  db::BulkRows rows({T::kInt, T::kText});
  rows.Int(1).Text("abc").Int(2).Text("abcd").Int(3).Text("ab");  // row 2: too long
  db::BulkRows dup({T::kInt, T::kText});
  dup.Int(4).Text("a").Int(4).Text("b");
  db::BulkRows mistyped({T::kInt, T::kText});
  mistyped.Int(5).Int(6);
  db::BulkRows short_row({T::kInt, T::kText});
  short_row.Int(7);
  struct Case {
    const db::BulkRows* rows;
    std::string want_prefix;
  };
  const Case cases[] = {
      {&rows, "Error 1406 (22001): Data too long for column 's'"},
      {&dup, "Error 1062 (23000): Duplicate entry '4'"},
      {&mistyped, "sql: bulk rows with a value of the wrong type"},
      {&short_row, "sql: bulk rows with a value of the wrong type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_prefix);
    auto done = db::InTx(pool, [&](db::Tx& tx) -> core::Status {
      auto r = tx.ExecBulk(kInsert, *c.rows);
      if (!r) return core::Fail(core::Wrap(r.error(), "failed to store the rows"));
      return {};
    });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().step, db::TxStep::kWork);
    const std::string& text = done.error().error.message();
    EXPECT_NE(text.find(c.want_prefix), std::string::npos) << text;
    if (c.want_prefix.starts_with("Error")) {
      EXPECT_EQ(core::CallerText(text), "failed to store the rows") << text;
    }
    int64_t stored = -1;
    ASSERT_TRUE(One(pool, "SELECT COUNT(*) FROM bulkf").Scan(stored));
    EXPECT_EQ(stored, 0);
  }
}

TEST_F(DbTest, ABulkInsertReturnsEachRowsKeyInTheRowsOrder) {
  // Another writer inserts into the same table meanwhile: each row's key is
  // read back, whatever keys the other writer draws in between.
  tdb.MustExec(
      "DROP TABLE IF EXISTS bulkk; CREATE TABLE bulkk (uniq BIGINT AUTO_INCREMENT PRIMARY KEY, "
      "s VARCHAR(8) NOT NULL)");
  constexpr std::string_view kInsert = "INSERT INTO bulkk (s) VALUES (?) RETURNING uniq";
  using T = db::BulkRows::Type;
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) (void)pool.Exec("INSERT INTO bulkk (s) VALUES ('other')");
  });
  db::BulkRows rows({T::kText});
  for (int run = 0; run < 20; ++run) {
    rows.Clear();
    for (int k = 0; k < 500; ++k) rows.Text("r" + std::to_string(run * 500 + k));
    auto done = db::InTx(pool, [&](db::Tx& tx) -> core::Status {
      auto keys = tx.QueryBulk(kInsert, rows);
      if (!keys) return core::Fail(keys.error());
      EXPECT_EQ(keys->size(), 500u);
      for (size_t k = 0; k < keys->size(); ++k) {
        int64_t key = 0;
        if (auto st = (*keys)[k].Scan(key); !st) return st;
        std::string s;
        if (auto st = One(tx, "SELECT s FROM bulkk WHERE uniq = ?", {key}).Scan(s); !st) {
          return st;
        }
        EXPECT_EQ(s, "r" + std::to_string(run * 500 + static_cast<int>(k)));
      }
      // No rows: no result, nothing written.
      db::BulkRows none({T::kText});
      auto empty = tx.QueryBulk(kInsert, none);
      if (!empty) return core::Fail(empty.error());
      EXPECT_TRUE(empty->empty());
      // The connection stays in step for the next statement.
      auto after = tx.QueryRow("SELECT COUNT(*) FROM bulkk WHERE s LIKE 'r%'");
      if (!after) return core::Fail(after.error());
      return {};
    });
    ASSERT_TRUE(done) << done.error().error.message();
  }
  stop = true;
  other.join();
}

TEST_F(DbTest, DuplicateKeyIsAConflict) {
  tdb.MustExec(
      "DROP TABLE IF EXISTS dup; CREATE TABLE dup (k VARCHAR(10) PRIMARY KEY, u VARCHAR(10), "
      "UNIQUE KEY by_u (u))");
  ASSERT_TRUE(pool.Exec("INSERT INTO dup (k, u) VALUES (?, ?)", {"x", "a"}));
  auto r = pool.Exec("INSERT INTO dup (k, u) VALUES (?, ?)", {"x", "b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Error 1062 (23000): Duplicate entry 'x' for key 'PRIMARY'");
  EXPECT_TRUE(r.error().Is(ErrorKind::kConflict));
  EXPECT_TRUE(db::IsDuplicateKey(r.error()));
  EXPECT_TRUE(db::IsDuplicateKey(core::Wrap(r.error(), "failed to insert")));
  auto r2 = pool.Exec("INSERT INTO dup (k, u) VALUES (?, ?)", {"y", "a"});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "Error 1062 (23000): Duplicate entry 'a' for key 'by_u'");
}

// A statement refused for the database's own state (a table or column that
// is missing) is the database's failure; one refused for the values it
// carried, by a trigger's SIGNAL, or a row not found, is not. The
// database's is noted as the thread's trouble wherever it fails, and loses
// the transaction it ran in, whatever the work makes of it: what was done
// around it is never committed. A value refused leaves the transaction to
// the work.
TEST_F(DbTest, DatabaseCausesAreToldFromRefusedValues) {
  tdb.MustExec(
      "DROP TABLE IF EXISTS cause; CREATE TABLE cause (k VARCHAR(4) PRIMARY KEY, n INT NOT NULL); "
      "CREATE TRIGGER cause_no_delete BEFORE DELETE ON cause FOR EACH ROW SIGNAL SQLSTATE "
      "'45000' SET MESSAGE_TEXT = 'rows of cause stay', MYSQL_ERRNO = 30001; "
      "CREATE TRIGGER cause_no_update BEFORE UPDATE ON cause FOR EACH ROW SIGNAL SQLSTATE "
      "'HY000' SET MESSAGE_TEXT = 'rows of cause are fixed'");
  ASSERT_TRUE(pool.Exec("INSERT INTO cause (k, n) VALUES ('a', 1)"));
  struct Case {
    const char* sql;
    bool cause;
  };
  const Case cases[] = {
      {"SELECT k FROM cause_gone", true},
      {"UPDATE cause SET gone = 1", true},
      {"INSERT INTO cause (k, n) VALUES ('toolong', 1)", false},
      {"INSERT INTO cause (k, n) VALUES ('a', 2)", false},
      {"INSERT INTO cause (k, n) VALUES ('b', NULL)", false},
      {"SELECT k FROM cause WHERE k = 'none'", false},
      {"SELECT (SELECT k FROM cause UNION ALL SELECT k FROM cause)", false},
      // Raised by a trigger: SQLSTATE 45000 (its own error number), and
      // another state with the SIGNAL's error number 1644.
      {"DELETE FROM cause WHERE k = 'a'", false},
      {"UPDATE cause SET n = 2 WHERE k = 'a'", false},
      // A JSON text that does not read (error 4037): the statement's value.
      {"SELECT j.a FROM JSON_TABLE('[1,', '$[*]' COLUMNS (a INT PATH '$')) AS j", false},
  };
  for (const Case& c : cases) {
    const std::string_view sql = c.sql;
    core::Error err;
    if (sql.starts_with("SELECT")) {
      auto r = pool.QueryRow(sql);
      ASSERT_FALSE(r) << sql;
      err = r.error();
    } else {
      auto r = pool.Exec(sql);
      ASSERT_FALSE(r) << sql;
      err = r.error();
    }
    EXPECT_EQ(db::IsDatabaseCause(err), c.cause) << sql << ": " << err.message();
    EXPECT_EQ(db::IsDatabaseCause(core::Wrap(err, "failed")), c.cause) << sql;
  }
  tdb.MustExec("DROP TABLE IF EXISTS cause_w; CREATE TABLE cause_w (k INT)");
  auto fails = [](db::Database& d, std::string_view sql) {
    return sql.starts_with("SELECT") ? !d.QueryRow(sql) : !d.Exec(sql);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const db::Trouble noted = c.cause ? db::Trouble::kUnavailable : db::Trouble::kNone;
    {
      db::TroubleWatch watch;
      EXPECT_TRUE(fails(pool, c.sql));
      EXPECT_EQ(watch.seen(), noted);
    }
    db::TroubleWatch watch;
    // The work steps over the failure, as one that takes a default for it would.
    auto done = db::InTx(pool, [&](db::Tx& tx) -> core::Status {
      if (auto w = tx.Exec("INSERT INTO cause_w (k) VALUES (1)"); !w) return core::Fail(w.error());
      EXPECT_TRUE(fails(tx, c.sql));
      return {};
    });
    EXPECT_EQ(done.has_value(), !c.cause);
    EXPECT_EQ(testsupport::QueryValue("SELECT COUNT(*) FROM cause_w"), c.cause ? "0" : "1");
    EXPECT_EQ(watch.seen(), noted);
    ASSERT_TRUE(pool.Exec("DELETE FROM cause_w"));
  }
}

TEST_F(DbTest, TransactionsCommitRollBackAndRollBackWhenDropped) {
  tdb.MustExec("DROP TABLE IF EXISTS txt; CREATE TABLE txt (k VARCHAR(10) PRIMARY KEY)");
  auto count = [&](std::string_view k) {
    int64_t n = -1;
    EXPECT_TRUE(One(pool, "SELECT COUNT(*) FROM txt WHERE k = ?", {k}).Scan(n));
    return n;
  };
  {
    auto tx = pool.Begin();
    ASSERT_TRUE(tx) << tx.error().message();
    EXPECT_TRUE((*tx)->InTx());
    EXPECT_EQ(&(*tx)->pool(), &pool);
    ASSERT_TRUE((*tx)->Exec("INSERT INTO txt (k) VALUES (?)", {"committed"}));
    int64_t seen = 0;
    ASSERT_TRUE(One(**tx, "SELECT COUNT(*) FROM txt WHERE k = ?", {"committed"}).Scan(seen));
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(count("committed"), 0);  // not visible outside yet
    ASSERT_TRUE((*tx)->Commit());
    auto again = (*tx)->Exec("INSERT INTO txt (k) VALUES (?)", {"late"});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "sql: transaction has already been committed or rolled back");
  }
  {
    auto tx = pool.Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("INSERT INTO txt (k) VALUES (?)", {"rolledback"}));
    ASSERT_TRUE((*tx)->Rollback());
  }
  {
    auto tx = pool.Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("INSERT INTO txt (k) VALUES (?)", {"dropped"}));
  }
  EXPECT_EQ(count("committed"), 1);
  EXPECT_EQ(count("rolledback"), 0);
  EXPECT_EQ(count("dropped"), 0);
}

// Read committed holds for the one transaction begun with it: each of its
// reads sees what others committed since, and the next transaction on the
// same connection is back at repeatable read (one snapshot throughout).
TEST_F(DbTest, ReadCommittedHoldsForItsTransactionOnly) {
  tdb.MustExec("DROP TABLE IF EXISTS iso; CREATE TABLE iso (k INT PRIMARY KEY)");
  auto one = OpenPool([](db::ConnParams& p) { p.pool_size = 1; });
  ASSERT_TRUE(one);
  int k = 0;
  // Rows counted by the transaction before and after another connection commits one.
  auto seen = [&](db::Isolation iso) {
    auto tx = one->Begin(iso);
    EXPECT_TRUE(tx) << tx.error().message();
    if (!tx) return std::pair<int64_t, int64_t>{-1, -1};
    EXPECT_EQ((*tx)->isolation(), iso);
    int64_t before = -1, after = -1;
    EXPECT_TRUE(One(**tx, "SELECT COUNT(*) FROM iso").Scan(before));
    tdb.MustExec("INSERT INTO iso (k) VALUES (" + std::to_string(++k) + ")");
    EXPECT_TRUE(One(**tx, "SELECT COUNT(*) FROM iso").Scan(after));
    EXPECT_TRUE((*tx)->Commit());
    return std::pair{before, after};
  };
  EXPECT_EQ(seen(db::Isolation::kReadCommitted), (std::pair<int64_t, int64_t>{0, 1}));
  EXPECT_EQ(seen(db::Isolation::kRepeatableRead), (std::pair<int64_t, int64_t>{1, 1}));
  EXPECT_EQ(seen(db::Isolation::kReadCommitted), (std::pair<int64_t, int64_t>{2, 3}));
  auto tx = one->Begin();
  ASSERT_TRUE(tx);
  EXPECT_EQ((*tx)->isolation(), db::Isolation::kRepeatableRead);
}

TEST_F(DbTest, InTxCommitsOrRollsBackAndNamesTheFailedStep) {
  tdb.MustExec("DROP TABLE IF EXISTS intx; CREATE TABLE intx (k VARCHAR(20) PRIMARY KEY)");
  auto count = [&](std::string_view k) {
    int64_t n = -1;
    EXPECT_TRUE(One(pool, "SELECT COUNT(*) FROM intx WHERE k = ?", {k}).Scan(n));
    return n;
  };
  auto insert = [](db::Tx& tx, std::string_view k) -> core::Status {
    auto r = tx.Exec("INSERT INTO intx (k) VALUES (?)", {k});
    if (!r) return core::Fail(r.error());
    return {};
  };

  auto ok = db::InTx(pool, [&](db::Tx& tx) { return insert(tx, "committed"); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(count("committed"), 1);

  // A failed work step: everything it did is undone, its error handed back.
  auto failed = db::InTx(pool, [&](db::Tx& tx) -> core::Status {
    if (auto st = insert(tx, "undone"); !st) return st;
    return core::Fail(ErrorKind::kInvalid, "work failed");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, db::TxStep::kWork);
  EXPECT_EQ(failed.error().error.message(), "work failed");
  EXPECT_TRUE(failed.error().error.Is(ErrorKind::kInvalid));
  EXPECT_TRUE(failed.error().rollback);
  EXPECT_EQ(count("undone"), 0);

  // An exception from the work rolls back as it passes.
  EXPECT_THROW((void)db::InTx(pool,
                              [&](db::Tx& tx) -> core::Status {
                                if (auto st = insert(tx, "thrown"); !st) return st;
                                throw std::runtime_error("boom");
                              }),
               std::runtime_error);
  EXPECT_EQ(count("thrown"), 0);

  // No connection: the begin step failed and the work never ran.
  auto nowhere = OpenPool([](db::ConnParams& p) { p.host = "/nonexistent/mysqld.sock"; });
  ASSERT_TRUE(nowhere);
  bool ran = false;
  auto no_begin = db::InTx(*nowhere, [&](db::Tx&) -> core::Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(no_begin);
  EXPECT_EQ(no_begin.error().step, db::TxStep::kBegin);
  EXPECT_TRUE(no_begin.error().error.Is(ErrorKind::kUnavailable));
  EXPECT_FALSE(ran);

  // The connection lost before the commit: the commit step failed, nothing stored.
  auto lost = db::InTx(pool, [&](db::Tx& tx) -> core::Status {
    if (auto st = insert(tx, "lost"); !st) return st;
    int64_t id = 0;
    if (auto st = One(tx, "SELECT CONNECTION_ID()").Scan(id); !st) return st;
    return tdb.Exec("KILL CONNECTION " + std::to_string(id));
  });
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().step, db::TxStep::kCommit);
  EXPECT_EQ(count("lost"), 0);
  EXPECT_TRUE(db::InTx(pool, [&](db::Tx& tx) { return insert(tx, "after"); }));
}

// A transaction the server ended is dead: the statement after the failure
// and the commit fail with the first error, so nothing runs on its own in
// autocommit. A unit of work that lost its transaction to a deadlock runs
// again from the start and stores only its last run.
TEST_F(DbTest, LostTransactionIsDeadAndADeadlockRunsTheWorkAgain) {
  tdb.MustExec(
      "DROP TABLE IF EXISTS dl; CREATE TABLE dl (k INT PRIMARY KEY, n INT NOT NULL);"
      "INSERT INTO dl VALUES (1, 0), (2, 0);"
      "DROP TABLE IF EXISTS dlw; CREATE TABLE dlw (k VARCHAR(80) PRIMARY KEY);"
      "DROP TABLE IF EXISTS heavy; CREATE TABLE heavy (i INT PRIMARY KEY)");
  auto count = [&](std::string_view k) {
    int64_t n = -1;
    EXPECT_TRUE(One(pool, "SELECT COUNT(*) FROM dlw WHERE k = ?", {k}).Scan(n));
    return n;
  };

  // Killed under a transaction: every later step fails with the first error.
  {
    auto tx = pool.Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("INSERT INTO dlw (k) VALUES ('killed')"));
    int64_t id = 0;
    ASSERT_TRUE(One(**tx, "SELECT CONNECTION_ID()").Scan(id));
    ASSERT_TRUE(tdb.Exec("KILL CONNECTION " + std::to_string(id)));
    auto first = (*tx)->Exec("INSERT INTO dlw (k) VALUES ('after kill')");
    ASSERT_FALSE(first);
    ASSERT_NE((*tx)->Lost(), nullptr);
    EXPECT_TRUE(db::LosesTransaction(first.error()));
    auto later = (*tx)->Query("SELECT 1");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), first.error().message());
    auto commit = (*tx)->Commit();
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().message(), first.error().message());
  }
  EXPECT_EQ(count("killed"), 0);
  EXPECT_EQ(count("after kill"), 0);

  // The deadlock: a second session, heavier (so the server picks the work as
  // the victim), locks row 2 and then waits for row 1, which the work holds;
  // the work then asks for row 2. The work treats the failure as a warning
  // and goes on; only its second run is stored.
  const db::TxStats before = db::Stats();
  int runs = 0;
  std::thread other;
  auto done = db::InTx(pool, [&](db::Tx& tx) -> core::Status {
    ++runs;
    const std::string tag = "run " + std::to_string(runs);
    if (auto r = tx.Exec("UPDATE dl SET n = n + 1 WHERE k = 1"); !r) return core::Fail(r.error());
    if (runs == 1) {
      other = std::thread([&] {
        auto o = pool.Begin();
        if (!o) return;
        (void)(*o)->Exec("INSERT INTO heavy SELECT seq FROM seq_1_to_500");
        (void)(*o)->Exec("UPDATE dl SET n = n + 10 WHERE k = 2");
        (void)(*o)->Exec("UPDATE dl SET n = n + 10 WHERE k = 1");  // waits for the work
        (void)(*o)->Rollback();
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      auto r = tx.Exec("UPDATE dl SET n = n + 1 WHERE k = 2");  // the deadlock
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_TRUE(db::WorthRetrying(r.error())) << r.error().message();
      }
      EXPECT_NE(tx.Lost(), nullptr);
    }
    // Taken as a warning: this write must not be stored by the lost run.
    (void)tx.Exec("INSERT INTO dlw (k) VALUES (?)", {tag});
    return {};
  });
  if (other.joinable()) other.join();
  ASSERT_TRUE(done) << done.error().error.message();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(count("run 1"), 0);
  EXPECT_EQ(count("run 2"), 1);
  int64_t n1 = -1, n2 = -1;
  EXPECT_TRUE(One(pool, "SELECT n FROM dl WHERE k = 1").Scan(n1));
  EXPECT_TRUE(One(pool, "SELECT n FROM dl WHERE k = 2").Scan(n2));
  EXPECT_EQ(n1, 1);
  EXPECT_EQ(n2, 0);
  EXPECT_EQ(db::Stats().retries, before.retries + 1);

  // A work that keeps meeting deadlocks gives up after the bounded runs, with
  // the deadlock as its failure; an ordinary failure is never run again.
  runs = 0;
  auto always = db::InTx(pool, [&](db::Tx& tx) -> core::Status {
    ++runs;
    auto r = tx.Exec("SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, MESSAGE_TEXT = 'Deadlock'");
    if (!r) return core::Fail(r.error());
    return {};
  });
  ASSERT_FALSE(always);
  EXPECT_EQ(runs, db::kTxAttempts);
  EXPECT_TRUE(db::WorthRetrying(always.error().error)) << always.error().error.message();
  EXPECT_TRUE(db::IsDeadlock(always.error().error)) << always.error().error.message();
  EXPECT_EQ(db::Stats().exhausted, before.exhausted + 1);
  runs = 0;
  auto plain = db::InTx(pool, [&](db::Tx& tx) -> core::Status {
    ++runs;
    auto r = tx.Exec("INSERT INTO dl VALUES (1, 0)");  // duplicate key: the transaction lives
    EXPECT_EQ(tx.Lost(), nullptr);
    if (!r) return core::Fail(r.error());
    return {};
  });
  ASSERT_FALSE(plain);
  EXPECT_EQ(runs, 1);

  // Nor one whose value quotes an error the server could give, or the words
  // of a transaction the server ended: the refusal's own number counts, not
  // its text. On its own it is a refusal, neither busy nor of unknown outcome.
  for (const char* k : {"Error 1213 (40001): x", "Error 1180 (HY000): x", db::kEndedText}) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(pool.Exec("INSERT INTO dlw (k) VALUES (?)", {k}));
    db::TroubleWatch seen;
    auto alone = pool.Exec("INSERT INTO dlw (k) VALUES (?)", {k});
    ASSERT_FALSE(alone);
    EXPECT_TRUE(alone.error().Is(ErrorKind::kConflict)) << alone.error().message();
    EXPECT_FALSE(db::WorthRetrying(alone.error()));
    EXPECT_FALSE(db::IsDeadlock(alone.error()));
    runs = 0;
    auto quoted = db::InTx(pool, [&](db::Tx& tx) -> core::Status {
      ++runs;
      auto r = tx.Exec("INSERT INTO dlw (k) VALUES (?)", {k});
      if (!r) return core::Fail(r.error());
      return {};
    });
    ASSERT_FALSE(quoted);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(quoted.error().error.Is(ErrorKind::kConflict));
    EXPECT_EQ(seen.seen(), db::Trouble::kNone);
  }
}

// Whatever protocol ran the statement that lost the transaction (plain,
// bulk, bulk with RETURNING, a read handed over row by row), and whether its
// connection was killed or the server broke a deadlock by rolling it back,
// the transaction is dead even when the work takes the failure as a warning:
// the next statement does not run on its own, the commit is refused, and
// nothing of it is stored.
TEST_F(DbTest, NoProtocolLetsALostTransactionCommit) {
  tdb.MustExec(
      "DROP TABLE IF EXISTS lp_child; DROP TABLE IF EXISTS lp;"
      "CREATE TABLE lp (k INT PRIMARY KEY, n INT NOT NULL);"
      "INSERT INTO lp VALUES (1, 0), (2, 0);"
      "CREATE TABLE lp_child (k INT PRIMARY KEY, parent INT NOT NULL,"
      " FOREIGN KEY (parent) REFERENCES lp (k));"
      "DROP TABLE IF EXISTS lp_mark; CREATE TABLE lp_mark (tag VARCHAR(60) PRIMARY KEY);"
      "DROP TABLE IF EXISTS lp_heavy; CREATE TABLE lp_heavy (i INT PRIMARY KEY)");
  auto status = [](const auto& r) -> core::Status {
    if (!r) return core::Fail(r.error());
    return {};
  };
  using T = db::BulkRows::Type;
  // Each statement needs the lock of row 2 of lp.
  struct Protocol {
    const char* name;
    std::function<core::Status(db::Tx&)> run;
  };
  const Protocol protocols[] = {
      {"plain", [&](db::Tx& tx) { return status(tx.Exec("UPDATE lp SET n = n + 1 WHERE k = 2")); }},
      {"bulk",
       [&](db::Tx& tx) {
         db::BulkRows rows({T::kInt, T::kInt});
         rows.Int(1).Int(1).Int(1).Int(2);
         return status(tx.ExecBulk("UPDATE lp SET n = n + ? WHERE k = ?", rows));
       }},
      {"bulk returning",
       [&](db::Tx& tx) {
         db::BulkRows rows({T::kInt, T::kInt});
         rows.Int(10).Int(1).Int(11).Int(2);
         return status(
             tx.QueryBulk("INSERT INTO lp_child (k, parent) VALUES (?, ?) RETURNING k", rows));
       }},
      {"streamed read",
       [&](db::Tx& tx) {
         return tx.QueryEach("SELECT n FROM lp WHERE k = 2 FOR UPDATE", {},
                             [](const db::Row&) { return core::Status{}; });
       }},
  };
  for (const Protocol& p : protocols) {
    for (const bool deadlock : {false, true}) {
      const std::string tag = std::string(p.name) + (deadlock ? ", deadlock" : ", killed");
      SCOPED_TRACE(tag);
      auto tx = pool.Begin();
      ASSERT_TRUE(tx);
      ASSERT_TRUE((*tx)->Exec("UPDATE lp SET n = n + 1 WHERE k = 1"));
      ASSERT_TRUE((*tx)->Exec("INSERT INTO lp_mark (tag) VALUES (?)", {tag + " before"}));
      std::thread other;
      if (deadlock) {
        // Heavier (so the server picks the work as the victim): row 2, then
        // row 1, which the work holds.
        other = std::thread([&] {
          auto o = pool.Begin();
          if (!o) return;
          (void)(*o)->Exec("INSERT INTO lp_heavy SELECT seq FROM seq_1_to_500");
          (void)(*o)->Exec("UPDATE lp SET n = n + 10 WHERE k = 2");
          (void)(*o)->Exec("UPDATE lp SET n = n + 10 WHERE k = 1");
          (void)(*o)->Rollback();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      } else {
        ASSERT_TRUE(tdb.Exec("KILL CONNECTION " + std::to_string(ConnectionId(**tx))));
      }
      core::Status lost = p.run(**tx);
      if (other.joinable()) other.join();
      ASSERT_FALSE(lost);
      if (deadlock) {
        EXPECT_TRUE(db::WorthRetrying(lost.error())) << lost.error().message();
      }
      EXPECT_NE((*tx)->Lost(), nullptr);
      // Taken as a warning: the work goes on, and nothing of it may stay.
      EXPECT_FALSE((*tx)->Exec("INSERT INTO lp_mark (tag) VALUES (?)", {tag + " after"}));
      EXPECT_FALSE((*tx)->Commit());
      int64_t marks = -1;
      EXPECT_TRUE(
          One(pool, "SELECT COUNT(*) FROM lp_mark WHERE tag LIKE ?", {tag + "%"}).Scan(marks));
      EXPECT_EQ(marks, 0);
    }
  }
  int64_t n = -1;
  EXPECT_TRUE(One(pool, "SELECT SUM(n) FROM lp").Scan(n));
  EXPECT_EQ(n, 0);

  // The server ended the transaction and the error went elsewhere: the
  // answer of the next statement says no transaction is open, and that is
  // enough to lose it.
  {
    auto tx = pool.Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("INSERT INTO lp_mark (tag) VALUES ('ended before')"));
    EXPECT_FALSE((*tx)->Exec("ROLLBACK"));
    EXPECT_NE((*tx)->Lost(), nullptr);
    EXPECT_FALSE((*tx)->Exec("INSERT INTO lp_mark (tag) VALUES ('ended after')"));
    EXPECT_FALSE((*tx)->Commit());
  }
  int64_t marks = -1;
  EXPECT_TRUE(One(pool, "SELECT COUNT(*) FROM lp_mark WHERE tag LIKE 'ended%'").Scan(marks));
  EXPECT_EQ(marks, 0);
}

// The server ends a unit's transaction and no error reaches any statement:
// during a statement, whose answer then says that no transaction is open (a
// cluster node's abort while a bulk statement ran is answered so), or
// between two statements (the stand-in rolls it back unseen), after which
// the next statement runs in a new transaction of the session. Either way
// nothing of the run is stored, the statement after the end stores nothing
// on its own, and the unit runs again and commits once.
TEST_F(DbTest, AUnitWhoseTransactionTheServerEndedSilentlyRunsAgainAndCommitsOnce) {
  tdb.MustExec("DROP TABLE IF EXISTS se; CREATE TABLE se (tag VARCHAR(40) PRIMARY KEY)");
  testsupport::DbProxy proxy(tdb.params().host);
  ASSERT_TRUE(proxy.Start());
  auto via = OpenPool([&](db::ConnParams& p) {
    p.host = "127.0.0.1";
    p.port = proxy.port();
  });
  ASSERT_TRUE(via);
  struct Case {
    const char* name;
    std::function<void(db::Tx&)> end;  // ends the transaction before "B"
  };
  const Case cases[] = {
      {"during a statement",
       [](db::Tx& tx) {
         // Answered without an error, outside any transaction.
         EXPECT_FALSE(tx.Exec("ROLLBACK"));
       }},
      {"between two statements", [&](db::Tx&) { proxy.EndTransactionOnce(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const db::TxStats before = db::Stats();
    int runs = 0;
    auto done = db::InTx(*via, [&](db::Tx& tx) -> core::Status {
      ++runs;
      const std::string run = std::string(c.name) + " " + std::to_string(runs);
      if (auto r = tx.Exec("INSERT INTO se (tag) VALUES (?)", {run + " A"}); !r) {
        return core::Fail(r.error());
      }
      if (runs == 1) c.end(tx);
      // A failure here is taken as a warning: the run must still not commit.
      (void)tx.Exec("INSERT INTO se (tag) VALUES (?)", {run + " B"});
      return {};
    });
    ASSERT_TRUE(done) << done.error().error.message();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(db::Stats().retries, before.retries + 1);
    int64_t first = -1, second = -1;
    EXPECT_TRUE(One(pool, "SELECT COUNT(*) FROM se WHERE tag LIKE ?", {std::string(c.name) + " 1%"})
                    .Scan(first));
    EXPECT_TRUE(One(pool, "SELECT COUNT(*) FROM se WHERE tag LIKE ?", {std::string(c.name) + " 2%"})
                    .Scan(second));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 2);
  }
  EXPECT_EQ(proxy.transactions_ended(), 1);
  // The pool's own statements run in autocommit again on those connections.
  ASSERT_TRUE(via->Exec("INSERT INTO se (tag) VALUES ('autocommit')"));
  int64_t n = -1;
  EXPECT_TRUE(One(pool, "SELECT COUNT(*) FROM se WHERE tag = 'autocommit'").Scan(n));
  EXPECT_EQ(n, 1);
}

// A unit that waits on a row that another holds, past every run: the
// database is busy, the caller not at fault (kUnavailable, noted as the
// thread's trouble: busy, not unreachable), and nothing is stored.
TEST_F(DbTest, ALockWaitPastEveryRunIsUnavailable) {
  tdb.MustExec(
      "DROP TABLE IF EXISTS lw; CREATE TABLE lw (k INT PRIMARY KEY, n INT NOT NULL);"
      "INSERT INTO lw VALUES (1, 0);"
      "DROP TABLE IF EXISTS lw_mark; CREATE TABLE lw_mark (k INT AUTO_INCREMENT PRIMARY KEY)");
  auto quick = OpenPool([](db::ConnParams& p) { p.lock_wait_s = 0; });
  ASSERT_TRUE(quick);
  auto holder = pool.Begin();
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->Exec("UPDATE lw SET n = n + 100 WHERE k = 1"));
  int runs = 0;
  db::TroubleWatch watch;
  auto done = db::InTx(*quick, [&](db::Tx& tx) -> core::Status {
    ++runs;
    if (auto r = tx.Exec("INSERT INTO lw_mark () VALUES ()"); !r) return core::Fail(r.error());
    if (auto r = tx.Exec("UPDATE lw SET n = n + 1 WHERE k = 1"); !r) return core::Fail(r.error());
    return {};
  });
  ASSERT_TRUE((*holder)->Rollback());
  ASSERT_FALSE(done);
  EXPECT_EQ(runs, db::kTxAttempts);
  EXPECT_TRUE(done.error().error.Is(ErrorKind::kUnavailable)) << done.error().error.message();
  EXPECT_EQ(core::CallerText(done.error().error.message()), "database busy, try again later");
  EXPECT_EQ(watch.seen(), db::Trouble::kBusy);
  int64_t marks = -1, n = -1;
  EXPECT_TRUE(One(pool, "SELECT COUNT(*) FROM lw_mark").Scan(marks));
  EXPECT_TRUE(One(pool, "SELECT n FROM lw WHERE k = 1").Scan(n));
  EXPECT_EQ(marks, 0);
  EXPECT_EQ(n, 0);
}

// A transaction whose client goes silent (an instance frozen or cut off
// between two statements) is ended by the server after the session's idle
// bound: the rows it locked are free again for everyone else, nothing of it
// is stored, and its next statement finds it gone. A lock wait of another
// session, meanwhile, is no idle time of that session.
TEST_F(DbTest, AnIdleTransactionIsEndedByTheServerAndFreesItsRows) {
  tdb.MustExec(
      "DROP TABLE IF EXISTS idl; CREATE TABLE idl (k INT PRIMARY KEY, n INT NOT NULL);"
      "INSERT INTO idl VALUES (1, 0)");
  auto idle = OpenPool([](db::ConnParams& p) { p.idle_tx_s = 1; });
  ASSERT_TRUE(idle);
  int64_t bound = 0;
  EXPECT_TRUE(One(*idle, "SELECT @@idle_transaction_timeout").Scan(bound));
  EXPECT_EQ(bound, 1);
  auto held = idle->Begin();
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->Exec("UPDATE idl SET n = n + 100 WHERE k = 1"));
  // Another session's write of that row waits (up to its own lock bound of
  // several seconds) and goes through once the server has ended the silent
  // transaction, about a second after its last statement.
  // (Were it held past that bound, this write would fail with the lock wait.)
  auto other = pool.Exec("UPDATE idl SET n = n + 1 WHERE k = 1");
  ASSERT_TRUE(other) << other.error().message();
  auto next = (*held)->Exec("UPDATE idl SET n = n + 10 WHERE k = 1");
  EXPECT_FALSE(next);
  EXPECT_FALSE((*held)->Commit());
  int64_t n = -1;
  EXPECT_TRUE(One(pool, "SELECT n FROM idl WHERE k = 1").Scan(n));
  EXPECT_EQ(n, 1);
}

// A commit that failed other than by a definite rollback may be stored: its
// answer lost (the connection dropped once the server had it), or an error
// while committing (1180: a cluster node cut off from the primary component
// once its write set had left), of a COMMIT or of a statement run on its own
// (autocommit). Its failure is of its own kind, never run again, and noted
// as trouble of the thread; the connection still standing goes on serving.
// Error 1180 where no commit was asked for, or met by a read, is unavailable
// (nothing is stored). A commit answered by a deadlock was rolled back: the
// unit runs again and is stored once. A database that cannot be reached or a
// cluster node that is not ready is unavailable.
TEST_F(DbTest, ACommitWithoutAnAnswerHasAnUnknownOutcome) {
  using Mode = testsupport::DbProxy::Mode;
  tdb.MustExec(
      "DROP TABLE IF EXISTS uo; CREATE TABLE uo (k VARCHAR(40) PRIMARY KEY); "
      "CREATE TRIGGER uo_commit_fails BEFORE INSERT ON uo FOR EACH ROW IF NEW.k LIKE 'e1180%' "
      "THEN SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1180, MESSAGE_TEXT = 'Got error 6 during "
      "COMMIT'; END IF; "
      "DROP FUNCTION IF EXISTS uo_read_fails; CREATE FUNCTION uo_read_fails() RETURNS INT BEGIN "
      "SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1180, MESSAGE_TEXT = 'Got error 6 during "
      "COMMIT'; RETURN 1; END");
  testsupport::DbProxy proxy(tdb.params().host);
  ASSERT_TRUE(proxy.Start());
  auto via = OpenPool([&](db::ConnParams& p) {
    p.host = "127.0.0.1";
    p.port = proxy.port();
  });
  ASSERT_TRUE(via);
  db::TroubleWatch watch;
  struct Case {
    const char* key;
    Mode fault;                     // set once the row is written, before the first run's commit
    bool alone;                     // the insert runs on the pool, on its own
    std::optional<ErrorKind> kind;  // none: the unit commits
    db::Trouble trouble;
    int stored;
    int runs = 1;
    bool deadlock = false;  // kFailAtCommit answers with a deadlock (it rolls back)
  };
  const Case cases[] = {
      {"dropped", Mode::kDropAtCommit, false, ErrorKind::kUnknownOutcome,
       db::Trouble::kUnknownOutcome, 1},
      {"failed", Mode::kFailAtCommit, false, ErrorKind::kUnknownOutcome,
       db::Trouble::kUnknownOutcome, 1},
      {"e1180 alone", Mode::kPass, true, ErrorKind::kUnknownOutcome, db::Trouble::kUnknownOutcome,
       0},
      {"e1180 in a transaction", Mode::kPass, false, ErrorKind::kUnavailable,
       db::Trouble::kUnavailable, 0},
      {"deadlock at the commit", Mode::kFailAtCommit, false, std::nullopt, db::Trouble::kNone, 1, 2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const int faulted = proxy.commits_faulted();
    int runs = 0;
    if (c.deadlock) {
      proxy.FailCommitsWith(1213, "40001",
                            "Deadlock found when trying to get lock; try restarting transaction");
    }
    db::TroubleWatch seen;
    core::Error err;
    if (c.alone) {
      auto r = via->Exec("INSERT INTO uo (k) VALUES (?)", {c.key});
      ASSERT_FALSE(r);
      err = r.error();
    } else {
      auto done = db::InTx(*via, [&](db::Tx& tx) -> core::Status {
        ++runs;
        auto r = tx.Exec("INSERT INTO uo (k) VALUES (?)", {c.key});
        if (!r) return core::Fail(r.error());
        proxy.SetMode(runs == 1 ? c.fault : Mode::kPass);
        return {};
      });
      proxy.SetMode(Mode::kPass);
      EXPECT_EQ(runs, c.runs);
      if (c.kind) {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().step,
                  c.fault == Mode::kPass ? db::TxStep::kWork : db::TxStep::kCommit);
        err = done.error().error;
      } else {
        ASSERT_TRUE(done) << done.error().error.message();
      }
    }
    if (c.deadlock) proxy.FailCommitsWith(1180, "HY000", "Got error 6 during COMMIT");
    if (c.kind) {
      EXPECT_TRUE(err.Is(*c.kind)) << err.message();
      EXPECT_TRUE(db::IsDatabaseCause(err));
      EXPECT_FALSE(db::WorthRetrying(err));
    }
    EXPECT_EQ(proxy.commits_faulted(), faulted + (c.fault == Mode::kPass ? 0 : 1));
    EXPECT_EQ(seen.seen(), c.trouble);
    int64_t n = -1;
    EXPECT_TRUE(One(pool, "SELECT COUNT(*) FROM uo WHERE k = ?", {c.key}).Scan(n));
    EXPECT_EQ(n, c.stored);
    // The connections that still stand go on serving, each statement on its own.
    ASSERT_TRUE(via->Exec("INSERT INTO uo (k) VALUES (?)", {std::string("after ") + c.key}));
    EXPECT_TRUE(
        One(pool, "SELECT COUNT(*) FROM uo WHERE k = ?", {std::string("after ") + c.key}).Scan(n));
    EXPECT_EQ(n, 1);
  }

  // A read that meets error 1180 stored nothing: unavailable, not unknown.
  {
    db::TroubleWatch seen;
    auto r = via->QueryRow("SELECT uo_read_fails()");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::kUnavailable)) << r.error().message();
    EXPECT_EQ(seen.seen(), db::Trouble::kUnavailable);
  }

  for (auto mode : {testsupport::DbProxy::Mode::kRefuse, testsupport::DbProxy::Mode::kNotReady}) {
    SCOPED_TRACE(mode == testsupport::DbProxy::Mode::kRefuse ? "refused" : "not ready");
    proxy.SetMode(mode);
    db::TroubleWatch outage;
    auto r = via->Query("SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::kUnavailable)) << r.error().message();
    EXPECT_EQ(outage.seen(), db::Trouble::kUnavailable);
  }
  // Trouble seen inside a watch counts for the watch around it too.
  EXPECT_EQ(watch.seen(), db::Trouble::kUnknownOutcome);
  proxy.SetMode(testsupport::DbProxy::Mode::kPass);
  db::TroubleWatch calm;
  EXPECT_TRUE(via->Query("SELECT 1"));
  EXPECT_EQ(calm.seen(), db::Trouble::kNone);
}

// A statement that may write, run on the pool on its own, commits on its
// own: once it went to the server and its connection was lost before the
// answer came back, it may be stored (here it is), whichever way it ran (its
// rows read at once or one by one). It fails as a commit without an answer
// does and is not run again; the pool goes on serving. Where it cannot have
// taken effect it stays unavailable: in a transaction (lost whole with its
// connection), a read (which runs once more), a statement that never went (the
// database refuses connections). A connection the server closed while it sat
// in the pool is found so before a write goes, which then runs on another.
TEST_F(DbTest, AWriteOnItsOwnWhoseAnswerWasLostHasAnUnknownOutcome) {
  using Mode = testsupport::DbProxy::Mode;
  tdb.MustExec(
      "DROP TABLE IF EXISTS la; "
      "CREATE TABLE la (n INT AUTO_INCREMENT PRIMARY KEY, k VARCHAR(40) NOT NULL)");
  testsupport::DbProxy proxy(tdb.params().host);
  ASSERT_TRUE(proxy.Start());
  proxy.StatementsOf("/* lost */");
  auto via = OpenPool([&](db::ConnParams& p) {
    p.host = "127.0.0.1";
    p.port = proxy.port();
  });
  ASSERT_TRUE(via);
  constexpr const char* kInsert = "INSERT INTO la (k) VALUES (?) /* lost */";
  constexpr const char* kReturning = "INSERT INTO la (k) VALUES (?) RETURNING n /* lost */";
  auto status = [](const auto& r) -> core::Status {
    if (!r) return core::Fail(r.error());
    return {};
  };
  struct Case {
    const char* key;
    Mode fault;
    std::function<core::Status(const std::string& key)> run;
    ErrorKind kind;
    db::Trouble trouble;
    int stored;
    int dropped;  // answers lost: two when it ran again
  };
  const Case cases[] = {
      {"insert", Mode::kDropAtStatement,
       [&](const std::string& k) { return status(via->Exec(kInsert, {k})); },
       ErrorKind::kUnknownOutcome, db::Trouble::kUnknownOutcome, 1, 1},
      {"insert returning its row", Mode::kDropAtStatement,
       [&](const std::string& k) { return status(via->QueryRow(kReturning, {k})); },
       ErrorKind::kUnknownOutcome, db::Trouble::kUnknownOutcome, 1, 1},
      {"insert returning, row by row", Mode::kDropAtStatement,
       [&](const std::string& k) {
         return via->QueryEach(kReturning, {k}, [](const db::Row&) { return core::Status(); });
       },
       ErrorKind::kUnknownOutcome, db::Trouble::kUnknownOutcome, 1, 1},
      {"insert in a transaction", Mode::kDropAtStatement,
       [&](const std::string& k) -> core::Status {
         auto done = db::InTx(*via, [&](db::Tx& tx) { return status(tx.Exec(kInsert, {k})); });
         if (!done) return core::Fail(done.error().error);
         return {};
       },
       ErrorKind::kUnavailable, db::Trouble::kUnavailable, 0, 1},
      {"select", Mode::kDropAtStatement,
       [&](const std::string& k) {
         return status(via->Query("SELECT COUNT(*) FROM la WHERE k = ? /* lost */", {k}));
       },
       ErrorKind::kUnavailable, db::Trouble::kUnavailable, 0, 2},
      {"insert, refused", Mode::kRefuse,
       [&](const std::string& k) { return status(via->Exec(kInsert, {k})); },
       ErrorKind::kUnavailable, db::Trouble::kUnavailable, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // A connection used before is at hand (a read meeting its loss runs again).
    ASSERT_TRUE(via->Exec("INSERT INTO la (k) VALUES ('warm')"));
    const int dropped = proxy.statements_dropped();
    db::TroubleWatch seen;
    proxy.SetMode(c.fault);
    auto st = c.run(c.key);
    proxy.SetMode(Mode::kPass);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(c.kind)) << st.error().message();
    EXPECT_TRUE(db::IsDatabaseCause(st.error()));
    EXPECT_FALSE(db::WorthRetrying(st.error()));
    EXPECT_EQ(seen.seen(), c.trouble);
    EXPECT_EQ(proxy.statements_dropped(), dropped + c.dropped);
    int64_t n = -1;
    EXPECT_TRUE(One(pool, "SELECT COUNT(*) FROM la WHERE k = ?", {c.key}).Scan(n));
    EXPECT_EQ(n, c.stored);
    // The pool goes on serving the same statement.
    ASSERT_TRUE(via->Exec(kInsert, {std::string("after ") + c.key}));
  }

  // Every connection of the pool closed under it (the pooled ones too): a
  // write finds its connection dead before it goes and runs on a new one.
  proxy.SetMode(Mode::kRefuse);
  proxy.SetMode(Mode::kPass);
  db::TroubleWatch calm;
  ASSERT_TRUE(via->Exec(kInsert, {"closed while pooled"}));
  EXPECT_EQ(calm.seen(), db::Trouble::kNone);
  int64_t n = -1;
  EXPECT_TRUE(One(pool, "SELECT COUNT(*) FROM la WHERE k LIKE 'after %'").Scan(n));
  EXPECT_EQ(n, 6);
}

// Bounded work on a database that stops answering: a statement still
// unanswered at the deadline fails as on a lost connection, within the
// bound rather than the connection's read timeout; every later lease of the
// thread fails at once; the connection is closed, not pooled. A lease that
// must not wait fails at once when no connection is at hand, and a
// connection opened under a bound gives up by its end. Work the database
// answers in time is not touched.
TEST_F(DbTest, ABoundCutsOffWorkOnAStalledDatabase) {
  using Clock = std::chrono::steady_clock;
  using Mode = testsupport::DbProxy::Mode;
  testsupport::DbProxy proxy(tdb.params().host);
  ASSERT_TRUE(proxy.Start());
  auto via = OpenPool([&](db::ConnParams& p) {
    p.host = "127.0.0.1";
    p.port = proxy.port();
    p.rw_timeout_s = 60;
  });
  ASSERT_TRUE(via);
  ASSERT_TRUE(via->Query("SELECT 1"));  // one connection open, idle
  {
    db::Bound bound(*via, std::chrono::milliseconds(500));
    EXPECT_TRUE(via->Query("SELECT 1"));
    EXPECT_FALSE(bound.Cut());
  }
  EXPECT_EQ(via->stats().open, 1);

  struct Case {
    const char* name;
    int idle_before;  // connections opened (and left idle) before the stall
    db::Bound::Kind kind;
    std::chrono::milliseconds within;
  };
  using Kind = db::Bound::Kind;
  const Case cases[] = {
      {"statement unanswered", 1, Kind::kStrict, std::chrono::milliseconds(200)},
      {"statement unanswered, no wait", 1, Kind::kNoWait, std::chrono::milliseconds(200)},
      {"no connection at hand, no wait", 0, Kind::kNoWait, std::chrono::milliseconds(200)},
      {"connect unanswered", 0, Kind::kStrict, std::chrono::milliseconds(1000)},
      // Cut off once the server does not answer a probe either.
      {"statement unanswered, server probed", 1, Kind::kUnlessAlive,
       std::chrono::milliseconds(200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = OpenPool([&](db::ConnParams& p) {
      p.host = "127.0.0.1";
      p.port = proxy.port();
      p.rw_timeout_s = 60;
      p.connect_timeout_s = 60;
    });
    ASSERT_TRUE(fresh);
    if (c.idle_before > 0) {
      ASSERT_TRUE(fresh->Query("SELECT 1"));
    }
    proxy.SetMode(Mode::kStall);
    db::TroubleWatch watch;
    const auto start = Clock::now();
    {
      db::Bound bound(*fresh, c.within, c.kind);
      auto r = fresh->Query("SELECT 1");
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrorKind::kUnavailable)) << r.error().message();
      EXPECT_TRUE(bound.Cut());
      auto later = fresh->Query("SELECT 2");
      ASSERT_FALSE(later);
      EXPECT_TRUE(later.error().Is(ErrorKind::kUnavailable)) << later.error().message();
    }
    // Well within the 60 s that the connection itself would have waited.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
    EXPECT_EQ(watch.seen(), db::Trouble::kUnavailable);
    EXPECT_EQ(fresh->stats().open, 0);  // the cut connection is closed
    proxy.SetMode(Mode::kPass);
    db::Bound after(*fresh, std::chrono::milliseconds(2000));
    EXPECT_TRUE(fresh->Query("SELECT 1"));
    EXPECT_FALSE(after.Cut());
  }

  // Work that takes long on a server that answers is not cut off where the
  // server is probed: the deadline moves on while the probe is answered.
  {
    db::Bound bound(*via, std::chrono::milliseconds(200), Kind::kUnlessAlive);
    auto slow = via->Query("SELECT SLEEP(1.5)");
    EXPECT_TRUE(slow) << slow.error().message();
    EXPECT_FALSE(bound.Cut());
  }
}

TEST_F(DbTest, PoolIsBoundedUnderConcurrentUse) {
  tdb.MustExec(
      "DROP TABLE IF EXISTS counter; CREATE TABLE counter (id INT PRIMARY KEY, n INT NOT NULL); "
      "INSERT INTO counter VALUES (1, 0)");
  auto small = OpenPool([](db::ConnParams& p) { p.pool_size = 4; });
  ASSERT_TRUE(small);
  constexpr int kThreads = 16, kPerThread = 50;
  std::mutex mu;
  std::set<int64_t> ids;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) {
        if ((t + k) % 5 == 0) {
          auto tx = small->Begin();
          if (!tx || !(*tx)->Exec("UPDATE counter SET n = n + 1 WHERE id = ?", {1}) ||
              !(*tx)->Commit())
            ++failures;
          continue;
        }
        auto r = small->QueryRow("SELECT CONNECTION_ID(), ?", {k});
        int64_t id = 0, echo = -1;
        if (!r || !r->Scan(id, echo) || echo != k) {
          ++failures;
          continue;
        }
        std::lock_guard lk(mu);
        ids.insert(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(ids.size(), 4u);
  int64_t n = 0;
  ASSERT_TRUE(One(pool, "SELECT n FROM counter WHERE id = 1").Scan(n));
  int want = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kPerThread; ++k) want += (t + k) % 5 == 0;
  }
  EXPECT_EQ(n, want);
}

// Waits (bounded) until the condition holds; false when it never did.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 600; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

TEST_F(DbTest, PoolGrowsPastItsCoreWhileRowsAreLockedAndShrinksBackWhenIdle) {
  tdb.MustExec(
      "DROP TABLE IF EXISTS locked; CREATE TABLE locked (id INT PRIMARY KEY, n INT NOT NULL); "
      "INSERT INTO locked VALUES (1, 0), (2, 0)");
  // Connections to this database on the server (the test's own pool uses one).
  auto ServerConnections = [&] {
    int64_t count = -1;
    (void)One(pool, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ?",
              {tdb.name()})
        .Scan(count);
    return count;
  };
  const int64_t others = ServerConnections();
  auto grow = OpenPool([](db::ConnParams& p) {
    p.pool_size = 40;
    p.pool_core = 2;
    p.idle_close_ms = 300;
  });
  ASSERT_TRUE(grow);
  EXPECT_EQ(grow->stats().open, 0);  // connects lazily

  // One transaction holds row 1; more requests than the core wait on it.
  constexpr int kWaiters = 6;
  auto holder = grow->Begin();
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE((*holder)->Query("SELECT n FROM locked WHERE id = ? FOR UPDATE", {1}));
  std::atomic<int> failures{0};
  std::vector<std::thread> waiters;
  for (int t = 0; t < kWaiters; ++t) {
    waiters.emplace_back([&] {
      if (!grow->Exec("UPDATE locked SET n = n + 1 WHERE id = ?", {1})) ++failures;
    });
  }
  ASSERT_TRUE(Eventually([&] { return grow->stats().open - grow->stats().idle >= kWaiters + 1; }));

  // A request on another row is served meanwhile, on a connection of its own.
  auto other = grow->Exec("UPDATE locked SET n = n + 1 WHERE id = ?", {2});
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->rows_affected, 1u);
  db::Pool::Stats busy = grow->stats();
  EXPECT_GE(busy.open, kWaiters + 2);
  EXPECT_LE(busy.open, busy.limit);

  ASSERT_TRUE((*holder)->Commit());
  for (auto& th : waiters) th.join();
  EXPECT_EQ(failures.load(), 0);
  int64_t n = 0;
  ASSERT_TRUE(One(pool, "SELECT n FROM locked WHERE id = 1").Scan(n));
  EXPECT_EQ(n, kWaiters);

  // Idle past the set time, the pool closes everything beyond its core, on
  // the server too; the core stays open and serves the next request.
  EXPECT_TRUE(Eventually([&] { return grow->stats().open == 2; })) << grow->stats().open;
  EXPECT_EQ(grow->stats().idle, 2);
  int64_t on_server = -1;
  EXPECT_TRUE(Eventually([&] {
    on_server = ServerConnections();
    return on_server == others + 2;
  })) << on_server
      << " open on the server, " << others << " of other pools";
  EXPECT_GT(ConnectionId(*grow), 0);
  EXPECT_EQ(grow->stats().open, 2);
}

TEST_F(DbTest, PoolStaysBelowTheServerLimitAndWaitsOnlyAtItsLimit) {
  int64_t max_connections = 0;
  ASSERT_TRUE(One(pool, "SELECT @@max_connections").Scan(max_connections));
  auto big = OpenPool([](db::ConnParams& p) { p.pool_size = 1000000; });
  ASSERT_TRUE(big);
  EXPECT_GT(ConnectionId(*big), 0);
  const db::Pool::Stats s = big->stats();
  EXPECT_LT(s.limit, max_connections);  // room is left for other clients
  EXPECT_GE(s.limit, max_connections / 2);

  // At its limit a pool waits for a connection; past the wait it gives up.
  auto two = OpenPool([](db::ConnParams& p) {
    p.pool_size = 2;
    p.acquire_timeout_s = 3;
  });
  ASSERT_TRUE(two);
  auto a = two->Begin();
  auto b = two->Begin();
  ASSERT_TRUE(a && b);
  auto c = two->Exec("SELECT 1");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrorKind::kUnavailable));
  EXPECT_EQ(c.error().message(), "timed out waiting for a free database connection");
  // A connection given back is taken by a waiting request.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)(*a)->Commit();
  });
  auto d = two->Exec("SELECT 1");
  later.join();
  EXPECT_TRUE(d) << d.error().message();
  EXPECT_EQ(two->stats().open, 2);
}

// With thread affinity a thread runs its statements on the connection it
// keeps; a pool at its limit takes a kept connection back at once for another
// thread, hands a released one to a waiting lease, and closes the connection
// of an ended thread like any idle one.
TEST_F(DbTest, ThreadAffinityKeepsAConnectionPerThreadAndLendsItWhenShort) {
  auto one = OpenPool([](db::ConnParams& p) {
    p.pool_size = 1;
    p.pool_core = 0;
    p.idle_close_ms = 300;
    p.acquire_timeout_s = 2;  // a lease that waited for the kept connection would fail
    p.thread_affinity = true;
  });
  ASSERT_TRUE(one);
  // Let the reaper find nothing to watch and park first: a slot made after
  // that must still be swept.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Room for a connection: none is opened on the pinning thread (it must not
  // wait for one), but in the background for the next pin.
  EXPECT_FALSE(one->Pin());
  ASSERT_TRUE(Eventually([&] { return one->stats().idle == 1; }));
  ASSERT_TRUE(one->Pin());
  one->Unpin();
  const int64_t first = ConnectionId(*one);
  EXPECT_EQ(ConnectionId(*one), first);
  EXPECT_EQ(one->stats().open, 1);
  EXPECT_EQ(one->stats().idle, 1);  // kept by this thread, idle all the same
  ASSERT_TRUE(one->Pin());
  one->Unpin();

  int64_t other = 0;
  std::thread([&] { other = ConnectionId(*one); }).join();
  EXPECT_EQ(other, first);

  // The ended thread's connection sits idle past the set time: closed.
  EXPECT_TRUE(Eventually([&] { return one->stats().open == 0; })) << one->stats().open;

  auto tx = one->Begin();
  ASSERT_TRUE(tx) << tx.error().message();
  // The only connection is leased: a statement now would wait.
  EXPECT_FALSE(one->Pin());
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)(*tx)->Commit();
  });
  auto waited = one->Exec("SELECT 1");
  later.join();
  EXPECT_TRUE(waited) << waited.error().message();
  EXPECT_EQ(one->stats().open, 1);

  // A pinned connection serves every statement of its thread, even while
  // another thread waits for it; that thread gets it once the pin ends.
  ASSERT_TRUE(one->Pin());
  const int64_t pinned = ConnectionId(*one);
  std::atomic<bool> served{false};
  std::thread waiter([&] { served = static_cast<bool>(one->Exec("SELECT 1")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ConnectionId(*one), pinned);
  EXPECT_EQ(ConnectionId(*one), pinned);
  EXPECT_FALSE(served.load());
  one->Unpin();
  waiter.join();
  EXPECT_TRUE(served.load());
}

// When the server refuses a further connection for lack of room, a request
// waits for one of the pool's own connections instead of failing.
TEST_F(DbTest, PoolWaitsWhenTheServerHasNoRoom) {
  const std::string user = "lim_" + std::to_string(::getpid());
  ASSERT_TRUE(tdb.Exec("CREATE USER '" + user +
                       "'@'localhost' WITH MAX_USER_CONNECTIONS 2; GRANT ALL ON `" + tdb.name() +
                       "`.* TO '" + user + "'@'localhost'"));
  {
    auto narrow = OpenPool([&](db::ConnParams& p) {
      p.user = user;
      p.pool_size = 10;
      p.acquire_timeout_s = 10;
    });
    ASSERT_TRUE(narrow);
    auto a = narrow->Begin();
    auto b = narrow->Begin();
    ASSERT_TRUE(a && b) << (a ? b.error().message() : a.error().message());
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      (void)(*a)->Commit();
    });
    auto c = narrow->Exec("SELECT 1");
    later.join();
    EXPECT_TRUE(c) << c.error().message();
    EXPECT_EQ(narrow->stats().open, 2);
  }
  EXPECT_TRUE(tdb.Exec("DROP USER '" + user + "'@'localhost'"));
}

TEST_F(DbTest, ReconnectsAfterTheServerKilledThePooledConnection) {
  auto one = OpenPool([](db::ConnParams& p) { p.pool_size = 1; });
  ASSERT_TRUE(one);
  for (int round = 0; round < 2; ++round) {
    const int64_t before = ConnectionId(*one);
    ASSERT_GT(before, 0);
    ASSERT_TRUE(tdb.Exec("KILL CONNECTION " + std::to_string(before)));
    // Both a cached statement and a transaction work on the replacement.
    const int64_t after = ConnectionId(*one);
    EXPECT_NE(after, before);
    ASSERT_TRUE(tdb.Exec("KILL CONNECTION " + std::to_string(after)));
    auto tx = one->Begin();
    ASSERT_TRUE(tx) << tx.error().message();
    EXPECT_NE(ConnectionId(**tx), after);
    ASSERT_TRUE((*tx)->Commit());
  }
  EXPECT_TRUE(one->Ping());
}

TEST_F(DbTest, ConnectFailuresAreUnavailableAndHideThePassword) {
  const std::string secret = "s3cret-Pw!";
  const char* port_env = std::getenv("VANTU_DB_PORT");
  const int port = port_env ? std::atoi(port_env) : 33306;
  struct Case {
    std::function<void(db::ConnParams&)> adjust;
    bool login_refused;
  };
  const Case cases[] = {
      {[&](db::ConnParams& p) {
         p.host = "/nonexistent/mysqld.sock";
         p.password = secret;
       },
       false},
      {[&](db::ConnParams& p) {
         p.host = "127.0.0.1";
         p.port = port;
         p.user = "nobody_here";
         p.password = secret;
       },
       true},
  };
  for (const auto& c : cases) {
    auto bad = OpenPool(c.adjust);
    ASSERT_TRUE(bad);
    auto r = bad->Exec("SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::kUnavailable)) << r.error().message();
    EXPECT_EQ(r.error().message().find(secret), std::string::npos) << r.error().message();
    EXPECT_EQ(db::IsLoginRefusal(r.error()), c.login_refused) << r.error().message();
  }
  // The same server over TCP.
  auto tcp = OpenPool([&](db::ConnParams& p) {
    p.host = "127.0.0.1";
    p.port = port;
  });
  ASSERT_TRUE(tcp);
  EXPECT_GT(ConnectionId(*tcp), 0);
}

// A privilege the server refuses the service's user, met while it runs (a
// grant revoked), is the database's trouble for the caller, never the
// caller's fault: noted as unavailable with the refusal kept for the log. A
// transaction that met it never commits what it did around it. The
// connection that met it is not pooled again: a grant on the database
// reaches only sessions begun after it.
TEST_F(DbTest, APrivilegeRefusedIsTroubleAndItsConnectionIsNotKept) {
  const std::string user = "t_refused_" + std::to_string(getpid());
  const std::string to = " TO '" + user + "'@'localhost'";
  const std::string table = tdb.name() + ".priv_probe";
  ASSERT_TRUE(tdb.MustExec("CREATE TABLE priv_probe (v INT); CREATE OR REPLACE USER '" + user +
                           "'@'localhost' IDENTIFIED BY 'pw'; GRANT SELECT, INSERT, UPDATE ON " +
                           table + to));
  auto as_user = OpenPool([&](db::ConnParams& p) {
    p.user = user;
    p.password = "pw";
    p.pool_size = 1;
  });
  ASSERT_TRUE(as_user);
  EXPECT_TRUE(as_user->QueryRow("SELECT COUNT(*) FROM priv_probe"));
  ASSERT_TRUE(
      tdb.MustExec("REVOKE SELECT, UPDATE ON " + table + " FROM '" + user + "'@'localhost'"));
  {
    db::TroubleWatch watch;
    auto refused = as_user->QueryRow("SELECT COUNT(*) FROM priv_probe");
    ASSERT_FALSE(refused);
    EXPECT_EQ(watch.seen(), db::Trouble::kUnavailable);
    ASSERT_NE(watch.refused(), nullptr);
    EXPECT_NE(watch.refused()->message().find("SELECT command denied"), std::string::npos)
        << watch.refused()->message();
  }
  {
    db::TroubleWatch watch;
    auto tx = as_user->Begin();
    ASSERT_TRUE(tx);
    EXPECT_TRUE((*tx)->Exec("INSERT INTO priv_probe (v) VALUES (1)"));
    EXPECT_FALSE((*tx)->Exec("UPDATE priv_probe SET v = 2"));
    EXPECT_FALSE((*tx)->Commit());
    EXPECT_EQ(watch.seen(), db::Trouble::kUnavailable);
  }
  EXPECT_EQ(testsupport::QueryValue("SELECT COUNT(*) FROM priv_probe"), "0");
  ASSERT_TRUE(tdb.MustExec("GRANT SELECT ON " + tdb.name() + ".*" + to));
  EXPECT_TRUE(as_user->QueryRow("SELECT COUNT(*) FROM priv_probe"));
  tdb.MustExec("DROP USER '" + user + "'@'localhost'");
}

}  // namespace
