// The batch writer's plan of rows, without a database: what it writes for a
// batch given what is known of each meter's stored readings.
#include "database/meterread_rules.h"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace database::readrules {
namespace {

int64_t Key(const std::string& when) {
  auto k = TextKey(when);
  EXPECT_TRUE(k.has_value()) << when;
  return k.value_or(0);
}

constexpr const char* kBoundary = "2024-03-03 12:00:00";

// Meter "A" as stored before the batch; meter "B" has no stored readings.
struct Stored {
  bool has_prev = false;
  double prev = 0;
  std::string prev_when;
  std::vector<std::pair<std::string, int64_t>> window;  // good readings: time, usagediff
  std::vector<std::string> taken;                       // times of stored rows of "A"
};

struct In {
  std::string serial;
  std::string when;
  double s;
  double usage_in = 0;
  std::string status_in;
};

struct Want {
  size_t index;
  double usage;
  std::string status;
};

struct Case {
  std::string name;
  Stored stored;
  std::vector<In> reads;
  std::vector<Want> want;
};

// Average rule from 2 good readings of the week, threshold 1 kWh, factor 1,
// at most 5 kWh.
Limits TestLimits() {
  Limits l;
  l.avg_days_min = 2;
  l.threshold = 1000;
  l.max_perc = 1;
  l.max_usage = 5000;
  return l;
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"first reading has no usage", {}, {{"A", "2024-03-10 10:00:00", 1000}}, {{0, 0, ""}}},
      {"six digits roll over",
       {true, 999950, "2024-03-09 10:00:00", {}, {}},
       {{"A", "2024-03-10 10:00:00", 30}},
       {{0, 80, ""}}},
      {"fewer digits are suspect and not carried",
       {true, 99950, "2024-03-09 10:00:00", {}, {}},
       {{"A", "2024-03-10 10:00:00", 30}, {"A", "2024-03-10 11:00:00", 99960}},
       {{0, -99920, "SUSPECT"}, {1, 10, ""}}},
      // A register of 0 keeps the usage it brings; as a good reading it is
      // then the previous one of the next.
      {"zero register keeps its usage",
       {true, 1000, "2024-03-09 10:00:00", {}, {}},
       {{"A", "2024-03-10 10:00:00", 0, 7}, {"A", "2024-03-10 11:00:00", 1100}},
       {{0, 7, ""}, {1, 1100, ""}}},
      {"previous good reading carried forward",
       {true, 1000, "2024-03-09 10:00:00", {}, {}},
       {{"A", "2024-03-10 10:00:00", 1100}, {"A", "2024-03-10 11:00:00", 1300}},
       {{0, 100, ""}, {1, 200, ""}}},
      {"an earlier good reading is not the previous one",
       {true, 1000, "2024-03-10 10:00:00", {}, {}},
       {{"A", "2024-03-10 09:00:00", 1100}, {"A", "2024-03-10 11:00:00", 1200}},
       {{0, 100, ""}, {1, 200, ""}}},
      {"a status brought along stays and is not the previous one",
       {true, 1000, "2024-03-09 10:00:00", {}, {}},
       {{"A", "2024-03-10 10:00:00", 1500, 0, "INVALID"}, {"A", "2024-03-10 11:00:00", 1200}},
       {{0, 500, "INVALID"}, {1, 200, ""}}},
      {"duplicate in the batch dropped",
       {true, 1000, "2024-03-09 10:00:00", {}, {}},
       {{"A", "2024-03-10 10:00:00", 1100},
        {"A", "2024-03-10 10:00:00", 1200},
        {"A", "2024-03-10 11:00:00", 1300}},
       {{0, 100, ""}, {2, 200, ""}}},
      {"duplicate of a stored row dropped and not carried",
       {true, 1000, "2024-03-09 10:00:00", {}, {"2024-03-10 10:00:00"}},
       {{"A", "2024-03-10 10:00:00", 1100}, {"A", "2024-03-10 11:00:00", 1300}},
       {{1, 300, ""}}},
      // The reading before the boundary has left the window: the mean is 1000.
      {"window average, cut at the boundary",
       {true,
        3000,
        "2024-03-09 10:00:00",
        {{"2024-03-01 10:00:00", 100000},
         {"2024-03-08 10:00:00", 1000},
         {"2024-03-09 10:00:00", 1000}},
        {}},
       {{"A", "2024-03-10 10:00:00", 4001}, {"A", "2024-03-10 11:00:00", 4000}},
       {{0, 1001, "SUSPECT"}, {1, 1000, ""}}},
      // One good reading in the week: only the 5 kWh rule; the new good
      // reading joins the window, so the average rule applies to the next.
      {"window carried forward",
       {true, 1000, "2024-03-09 10:00:00", {{"2024-03-09 10:00:00", 1000}}, {}},
       {{"A", "2024-03-10 10:00:00", 5000}, {"A", "2024-03-10 11:00:00", 7600}},
       {{0, 4000, ""}, {1, 2600, "SUSPECT"}}},
      {"over the largest usage without enough readings",
       {true, 1000, "2024-03-09 10:00:00", {}, {}},
       {{"A", "2024-03-10 10:00:00", 6001}},
       {{0, 5001, "SUSPECT"}}},
      // Each meter its own previous reading and window.
      {"meters interleaved",
       {true, 1000, "2024-03-09 10:00:00", {}, {}},
       {{"B", "2024-03-10 10:00:00", 50},
        {"A", "2024-03-10 10:00:00", 1100},
        {"B", "2024-03-10 11:00:00", 80},
        {"A", "2024-03-10 11:00:00", 1150}},
       {{0, 0, ""}, {1, 100, ""}, {2, 30, ""}, {3, 50, ""}}},
  };
  return cases;
}

TEST(MeterReadRules, PlanOfABatch) {
  const int64_t boundary = Key(kBoundary);
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::map<std::string, MeterState> meters;
    MeterState& a = meters["A"];
    a.has_prev = c.stored.has_prev;
    a.prev_register = c.stored.prev;
    if (a.has_prev) a.prev_key = Key(c.stored.prev_when);
    for (const auto& [when, usagediff] : c.stored.window) a.Add(Key(when), usagediff);
    std::set<std::pair<std::string, int64_t>> taken;
    for (const auto& when : c.stored.taken) taken.emplace("A", Key(when));
    meters["B"];

    MeterReads reads;
    for (const auto& in : c.reads) {
      MeterRead r;
      r.SerialNumber = in.serial;
      r.SumForwardActive = in.s;
      r.Usage = in.usage_in;
      r.Status = in.status_in;
      reads.push_back(r);
    }
    std::vector<BatchRead> batch;
    for (size_t i = 0; i < reads.size(); ++i) {
      batch.push_back(
          BatchRead{&reads[i], &meters[reads[i].SerialNumber], Key(c.reads[i].when), TestLimits()});
    }
    // The states as the plan finds them once cut at the boundary.
    std::map<std::string, MeterState> before = meters;
    for (auto& [serial, m] : before) m.Evict(boundary);
    const auto taken_before = taken;
    PlanUndo undo;
    const auto rows = PlanBatch(batch, boundary, taken, &undo);
    ASSERT_EQ(rows.size(), c.want.size());
    for (size_t k = 0; k < rows.size(); ++k) {
      EXPECT_EQ(rows[k].index, c.want[k].index) << "row " << k;
      EXPECT_EQ(rows[k].usage, c.want[k].usage) << "row " << k;
      EXPECT_EQ(rows[k].status, c.want[k].status) << "row " << k;
      // A written row's key is taken from then on.
      EXPECT_TRUE(taken.count({reads[rows[k].index].SerialNumber, batch[rows[k].index].key}));
    }
    // Undone, the states are as the plan found them, and the same plan
    // comes out again.
    undo.Apply();
    for (const auto& [serial, m] : before) {
      const MeterState& now = meters[serial];
      EXPECT_EQ(now.has_prev, m.has_prev) << serial;
      EXPECT_EQ(now.prev_register, m.prev_register) << serial;
      EXPECT_EQ(now.prev_key, m.prev_key) << serial;
      EXPECT_EQ(now.newest_key, m.newest_key) << serial;
      EXPECT_EQ(now.window, m.window) << serial;
      EXPECT_TRUE(now.window_sum == m.window_sum) << serial;
    }
    taken = taken_before;
    const auto again = PlanBatch(batch, boundary, taken);
    ASSERT_EQ(again.size(), rows.size());
    for (size_t k = 0; k < rows.size(); ++k) {
      EXPECT_EQ(again[k].usage, rows[k].usage) << "row " << k;
      EXPECT_EQ(again[k].status, rows[k].status) << "row " << k;
    }
  }
}

// What the plan leaves behind is what the next batch of the same writer
// starts from: the newest key, the previous good reading and the window
// (cut at the boundary, whole watt-hours stored as the database rounds).
TEST(MeterReadRules, StateAfterABatch) {
  const int64_t boundary = Key(kBoundary);
  MeterState m;
  m.Add(Key("2024-03-01 10:00:00"), 500);  // before the boundary
  MeterRead good, suspect, old;
  good.SerialNumber = suspect.SerialNumber = old.SerialNumber = "A";
  good.SumForwardActive = 1002.5;  // usage 2.5, stored as 2
  suspect.SumForwardActive = 900;  // below the previous: SUSPECT
  old.SumForwardActive = 1000;     // good, but before the boundary
  std::vector<BatchRead> batch = {
      {&old, &m, Key("2024-03-02 10:00:00"), TestLimits()},
      {&good, &m, Key("2024-03-10 10:00:00"), TestLimits()},
      {&suspect, &m, Key("2024-03-10 11:00:00"), TestLimits()},
  };
  std::set<std::pair<std::string, int64_t>> taken;
  const auto rows = PlanBatch(batch, boundary, taken);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].status, "SUSPECT");
  EXPECT_EQ(m.newest_key, Key("2024-03-10 11:00:00"));
  EXPECT_TRUE(m.has_prev);
  EXPECT_EQ(m.prev_register, 1002.5);
  EXPECT_EQ(m.prev_key, Key("2024-03-10 10:00:00"));
  ASSERT_EQ(m.window.size(), 1u);
  EXPECT_EQ(m.window.begin()->second, 2);
  EXPECT_EQ(m.window_sum, 2);
}

TEST(MeterReadRules, DecimalAverageRoundsLikeTheDatabase) {
  const std::pair<std::pair<int64_t, int64_t>, double> cases[] = {
      {{0, 0}, 0},          {{2, 3}, 0.6667}, {{-2, 3}, -0.6667},
      {{1, 8}, 0.125},      {{1, 3}, 0.3333}, {{5, 2}, 2.5},
      {{1, 20000}, 0.0001}, {{1, 30000}, 0},  {{3, 20000}, 0.0002},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(DecimalAverage(in.first, in.second), want) << in.first << "/" << in.second;
  }
}

}  // namespace
}  // namespace database::readrules

namespace database::readrules {
namespace {

// The column types the process reads exactly: a utf8mb4 VARCHAR (its width
// as the server reports it), a plain DOUBLE, a signed BIGINT. Any other
// type (another character set, a width the server reports other than ours,
// a DOUBLE with a scale, an unsigned BIGINT, TEXT) leaves the values to the
// database; so does a column the rules were not told of.
TEST(RowRules, OnlyTypesReadExactlyAreChecked) {
  struct Type {
    std::string column, data_type, column_type;
    int64_t max_chars;
    std::string charset;
    std::string value;  // a deviceid, or a usage
    bool refused;
  };
  const std::string w80(80, 'w');
  const std::vector<Type> types = {
      {"deviceid", "varchar", "varchar(64)", 64, "utf8mb4", w80, true},
      {"DeviceID", "VARCHAR", "varchar(64)", 64, "utf8mb4", w80, true},
      {"deviceid", "varchar", "varchar(100)", 100, "utf8mb4", w80, false},
      {"deviceid", "varchar", "varchar(64)", 64, "utf8mb3", w80, false},
      {"deviceid", "varchar", "varchar(64)", 64, "latin1", "\xC3", false},
      {"deviceid", "text", "text", 65535, "utf8mb4", w80, false},
      {"deviceid", "varchar", "varchar(64)", 64, "utf8mb4", "\xC3", true},
      {"usagediff", "bigint", "bigint(20)", 0, "", "1e20", true},
      {"usagediff", "bigint", "bigint(20) unsigned", 0, "", "1e20", false},
      {"usagediff", "double", "double", 0, "", "1e20", false},
      {"usagediff", "decimal", "decimal(30,0)", 0, "", "1e20", false},
  };
  for (const Type& t : types) {
    SCOPED_TRACE(t.column + " " + t.column_type + " " + t.charset);
    RowRules rules;
    rules.Set(t.column, t.data_type, t.column_type, t.max_chars, t.charset);
    MeterRead r;
    double usage = 0;
    if (t.column == "usagediff") {
      usage = std::stod(t.value);
    } else {
      r.DeviceID = t.value;
    }
    const auto refused = RowRefusal(rules, r, "p", usage, "");
    EXPECT_EQ(refused.has_value(), t.refused);
    if (refused) {
      EXPECT_TRUE(refused->Is(core::ErrorKind::kInvalid));
      // Named as the insert writes it.
      std::string column = t.column;
      for (char& c : column) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_NE(refused->message().find("column '" + column + "'"), std::string::npos)
          << refused->message();
    }
  }
  // A plain DOUBLE refuses what is not finite; the rules of no column refuse nothing.
  RowRules rules;
  rules.Set("sumreverseactive", "double", "double", 0, "");
  MeterRead r;
  r.SumReverseActive = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(RowRefusal(rules, r, "p", 0, ""));
  r.SumReverseActive = 1e300;
  EXPECT_FALSE(RowRefusal(rules, r, "p", 0, ""));
  r.SumReverseActive = std::numeric_limits<double>::infinity();
  r.DeviceID = w80;
  EXPECT_FALSE(RowRefusal(RowRules{}, r, std::string(100, 'p'), 1e300, std::string(99, 's')));
}

}  // namespace
}  // namespace database::readrules
