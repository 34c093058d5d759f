// The rules of the meter-read store without the database: the usage since
// the previous good reading (with the register's roll-over), the
// plausibility checks against the seven-day average, and the batch writer's
// plan of the rows to write for a batch of readings, given what is known of
// each meter's stored readings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "database/meterreads.h"

namespace config {
struct Config;
}

namespace database::readrules {

// Sums of whole watt-hours and their scaled means do not overflow.
__extension__ typedef __int128 Int128;

// The plausibility limits of a portal, in watt-hours and as a factor.
struct Limits {
  int64_t avg_days_min = 0;
  double threshold = 0;  // Wh
  double max_perc = 0;   // factor
  double max_usage = 0;  // Wh
};

Limits LimitsOf(const config::Config& cfg, std::string_view portal);

// The usage since the previous good register prev (has_prev false: none, or
// a lookup that may be ignored) for a reading with forward register s that
// brings usage_in. A negative usage is a roll-over of a register of six or
// more digits, else the reading becomes "SUSPECT".
double RegisterUsage(double s, double usage_in, std::string& status, bool has_prev, double prev);

// Marks the reading "SUSPECT" when its usage is implausible for the count and
// mean usage of the meter's good readings of the last seven days.
void CheckPlausible(std::string& status, double usage, int64_t count, double avg, const Limits& l);

// Neither "SUSPECT" nor "INVALID".
bool IsGood(std::string_view status);

// ---- wall-clock keys: times ordered and compared as the table's DATETIME values ----

// The key of a time as the table stores it (fraction of the second dropped).
int64_t WallKey(core::TimePoint t, const date::time_zone* zone);
// The key of "YYYY-MM-DD hh:mm:ss[.ffffff]".
std::optional<int64_t> TextKey(const std::string& text);
// The wall-clock text of a time as the table would store it.
std::string WallText(core::TimePoint t, const date::time_zone* zone);

// The mean of whole numbers as the database gives it: a decimal with four
// fraction digits, rounded half away from zero, read as a float.
double DecimalAverage(Int128 sum, int64_t count);

// The whole number the database stores for a float bound to a BIGINT
// column: the nearest, ties to even.
int64_t StoredWhole(double v);

// ---- what the table's columns hold ----

// How a column takes a value, as far as the process can tell for certain:
// text of utf8mb4 characters up to a width, a DOUBLE, a signed BIGINT.
// kUnknown leaves every value to the database.
struct ColumnRule {
  enum class Kind { kUnknown, kText, kDouble, kBigint };
  Kind kind = Kind::kUnknown;
  int64_t width = 0;  // kText: characters
};

// The rules of the columns that a row of the insert writes.
struct RowRules {
  ColumnRule portal, account, locid, serialnumber, deviceid, source, status;
  ColumnRule multiplier, sumforwardactive, sumreverseactive, sumforwardreactive, sumreversereactive;
  ColumnRule usagediff, toubucket1wh;

  // The rule of the named column from its type as the server describes it
  // (DATA_TYPE, COLUMN_TYPE, CHARACTER_MAXIMUM_LENGTH, CHARACTER_SET_NAME of
  // information_schema.COLUMNS); a type it does not know stays kUnknown, a
  // column the insert does not write is ignored.
  void Set(std::string_view column, std::string_view data_type, std::string_view column_type,
           int64_t max_chars, std::string_view charset);
};

// The refusal that the server in strict mode is certain to give a row with
// these values, or none (the database then decides): a text that is not
// UTF-8 as utf8mb4 reads it, or that has characters past its column's width
// other than the ASCII white space the server cuts with a note; a DOUBLE
// that is not finite; a float bound to a BIGINT whose nearest whole number
// lies outside it. The row is the reading's with `portal`, `usage` and
// `status` (the values its insert writes).
std::optional<core::Error> RowRefusal(const RowRules& rules, const MeterRead& r,
                                      std::string_view portal, double usage,
                                      std::string_view status);

// ---- the batch plan ----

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

// One reading of a batch as the plan sees it.
struct BatchRead {
  const MeterRead* read = nullptr;
  MeterState* meter = nullptr;          // null: not part of the plan (stored on its own)
  int64_t key = 0;                      // WallKey of its billing time
  Limits limits;                        // of the portal its row gets
  const std::string* portal = nullptr;  // the portal its row gets; null: the reading's
};

// A row to write: the reading at that position of the batch, with the
// usage and status the rules gave it.
struct PlannedRow {
  size_t index = 0;
  double usage = 0;
  std::string status;
};

// A reading of the batch (its position) whose row the database would refuse.
struct RefusedRow {
  size_t index = 0;
  core::Error error;
};

// What a plan changed in its meters' states, to put them back as they were
// when its rows are not written. Plans are undone in the reverse order of
// their making, each before its meters' states are dropped. A window entry
// that a later plan has evicted meanwhile stays out (its boundary only moves
// on).
class PlanUndo {
 public:
  // Before the plan first changes the meter (after its eviction).
  void Touch(MeterState& m);
  void Added(MeterState& m, int64_t key, int64_t usagediff);
  // Puts every meter touched back; the log is then empty.
  void Apply();
  void Clear();

 private:
  struct Before {
    MeterState* meter;
    bool has_prev;
    double prev_register;
    int64_t prev_key;
    std::optional<int64_t> newest_key;
  };
  struct Entry {
    MeterState* meter;
    int64_t key;
    int64_t usagediff;
  };
  std::vector<Before> before_;
  std::vector<Entry> added_;
};

// The readings' rows under the rules, in batch order, exactly as storing
// them one by one would give: each meter's window is first cut at the
// seven-day boundary; a reading's usage is measured against its meter's
// previous good reading and checked against the window's count and mean;
// a reading whose (serial number, key) is in taken is dropped as a duplicate;
// a written reading becomes its meter's newest, and when good also its
// previous good reading (when later) and a member of the window (when after
// the boundary). taken gains the keys of the rows planned; undo, when
// given, what the plan changed. With rules, a reading whose row the database
// would refuse (RowRefusal, with the usage and status the rules gave it) is
// not planned and goes to refused instead: like a refused insert, it is
// neither a duplicate nor a previous reading of the readings after it.
std::vector<PlannedRow> PlanBatch(const std::vector<BatchRead>& batch, int64_t boundary,
                                  std::set<std::pair<std::string, int64_t>>& taken,
                                  PlanUndo* undo = nullptr, const RowRules* rules = nullptr,
                                  std::vector<RefusedRow>* refused = nullptr);

}  // namespace database::readrules
