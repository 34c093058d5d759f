#include "database/meterread_rules.h"

#include <strings.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "config/config.h"

namespace database::readrules {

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

namespace {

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

constexpr int64_t kZeroKey = std::numeric_limits<int64_t>::min();

int64_t CivilKey(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s) {
  if (y == 0 && mo == 0 && d == 0) return kZeroKey;
  return ((((y * 13 + mo) * 32 + d) * 24 + h) * 60 + mi) * 60 + s;
}

}  // namespace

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

// ---- what the table's columns hold ----

namespace {

// A text as utf8mb4 reads it: its characters (surrogates count as the
// server takes them) and the byte offset of the character after the first
// `width` (the end when there are no more). None when it is not well formed.
struct Utf8Scan {
  int64_t chars = 0;
  size_t cut = 0;
};

std::optional<Utf8Scan> ScanUtf8(std::string_view s, int64_t width) {
  Utf8Scan out{0, s.size()};
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    if (c >= 0xF5 || (c >= 0x80 && c < 0xC2)) return std::nullopt;
    if (c >= 0xF0) {
      n = 4;
    } else if (c >= 0xE0) {
      n = 3;
    } else if (c >= 0xC2) {
      n = 2;
    }
    if (s.size() - i < n) return std::nullopt;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return std::nullopt;
    }
    if (n > 2) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) {
        return std::nullopt;  // an overlong form, or past U+10FFFF
      }
    }
    if (out.chars == width) out.cut = i;
    ++out.chars;
    i += n;
  }
  return out;
}

core::Error Refused(std::string_view what, std::string_view column) {
  return core::Error(core::ErrorKind::kInvalid,
                     std::string(what) + " for column '" + std::string(column) + "'");
}

std::optional<core::Error> TextRefusal(const ColumnRule& c, std::string_view column,
                                       std::string_view v) {
  if (c.kind != ColumnRule::Kind::kText) return std::nullopt;
  const auto scan = ScanUtf8(v, c.width);
  if (!scan) return Refused("Incorrect string value", column);
  if (scan->chars <= c.width) return std::nullopt;
  // Past the width the server cuts ASCII white space with a note only.
  if (v.find_first_not_of(" \t\n\v\f\r", scan->cut) == std::string_view::npos) {
    return std::nullopt;
  }
  return Refused("Data too long", column);
}

std::optional<core::Error> NumberRefusal(const ColumnRule& c, std::string_view column, double v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  switch (c.kind) {
    case ColumnRule::Kind::kDouble:
      if (!std::isfinite(v)) return Refused("Out of range value", column);
      return std::nullopt;
    case ColumnRule::Kind::kBigint: {
      if (std::isnan(v)) return std::nullopt;  // not told for certain: the database decides
      // The server rounds to the nearest (ties to even) and takes 2^63 as
      // the largest value.
      const double whole = std::nearbyint(v);
      if (whole < -kTwo63 || whole > kTwo63) return Refused("Out of range value", column);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

void RowRules::Set(std::string_view column, std::string_view data_type,
                   std::string_view column_type, int64_t max_chars, std::string_view charset) {
  struct Named {
    std::string_view name;
    ColumnRule* rule;
  };
  const Named columns[] = {
      {"portal", &portal},
      {"account", &account},
      {"locid", &locid},
      {"serialnumber", &serialnumber},
      {"deviceid", &deviceid},
      {"source", &source},
      {"status", &status},
      {"multiplier", &multiplier},
      {"sumforwardactive", &sumforwardactive},
      {"sumreverseactive", &sumreverseactive},
      {"sumforwardreactive", &sumforwardreactive},
      {"sumreversereactive", &sumreversereactive},
      {"usagediff", &usagediff},
      {"toubucket1wh", &toubucket1wh},
  };
  // Column names compare without regard to letter case, as the server's do.
  const auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
  };
  ColumnRule* rule = nullptr;
  for (const Named& c : columns) {
    if (same(c.name, column)) rule = c.rule;
  }
  if (rule == nullptr) return;
  *rule = ColumnRule{};
  if (same(data_type, "varchar") && same(charset, "utf8mb4") && max_chars > 0) {
    *rule = ColumnRule{ColumnRule::Kind::kText, max_chars};
  } else if (same(data_type, "double") && same(column_type, "double")) {
    rule->kind = ColumnRule::Kind::kDouble;
  } else if (same(data_type, "bigint") && column_type.find("unsigned") == std::string_view::npos) {
    rule->kind = ColumnRule::Kind::kBigint;
  }
}

std::optional<core::Error> RowRefusal(const RowRules& rules, const MeterRead& r,
                                      std::string_view portal, double usage,
                                      std::string_view status) {
  // In the order of the insert's columns: the first refused is named.
  const std::pair<const ColumnRule*, std::pair<std::string_view, std::string_view>> texts[] = {
      {&rules.portal, {"portal", portal}},
      {&rules.account, {"account", r.Account}},
      {&rules.locid, {"locid", r.LocID}},
      {&rules.serialnumber, {"serialnumber", r.SerialNumber}},
      {&rules.deviceid, {"deviceid", r.DeviceID}},
      {&rules.source, {"source", r.Source}},
  };
  for (const auto& [rule, value] : texts) {
    if (auto e = TextRefusal(*rule, value.first, value.second)) return e;
  }
  const std::pair<const ColumnRule*, std::pair<std::string_view, double>> numbers[] = {
      {&rules.multiplier, {"multiplier", r.Multiplier}},
      {&rules.sumforwardactive, {"sumforwardactive", r.SumForwardActive}},
      {&rules.sumreverseactive, {"sumreverseactive", r.SumReverseActive}},
      {&rules.sumforwardreactive, {"sumforwardreactive", r.SumForwardReactive}},
      {&rules.sumreversereactive, {"sumreversereactive", r.SumReverseReactive}},
      {&rules.usagediff, {"usagediff", usage}},
      {&rules.toubucket1wh, {"toubucket1wh", r.SumForwardActive}},
  };
  for (const auto& [rule, value] : numbers) {
    if (auto e = NumberRefusal(*rule, value.first, value.second)) return e;
  }
  return TextRefusal(rules.status, "status", status);
}

void PlanUndo::Touch(MeterState& m) {
  before_.push_back(Before{&m, m.has_prev, m.prev_register, m.prev_key, m.newest_key});
}

void PlanUndo::Added(MeterState& m, int64_t key, int64_t usagediff) {
  added_.push_back(Entry{&m, key, usagediff});
}

void PlanUndo::Apply() {
  for (auto e = added_.rbegin(); e != added_.rend(); ++e) {
    auto [first, last] = e->meter->window.equal_range(e->key);
    // Entries of one key keep the order they were added in: the latest last.
    while (last != first) {
      --last;
      if (last->second != e->usagediff) continue;
      e->meter->window.erase(last);
      e->meter->window_sum -= e->usagediff;
      break;
    }
  }
  for (const Before& b : before_) {
    b.meter->has_prev = b.has_prev;
    b.meter->prev_register = b.prev_register;
    b.meter->prev_key = b.prev_key;
    b.meter->newest_key = b.newest_key;
  }
  Clear();
}

void PlanUndo::Clear() {
  before_.clear();
  added_.clear();
}

std::vector<PlannedRow> PlanBatch(const std::vector<BatchRead>& batch, int64_t boundary,
                                  std::set<std::pair<std::string, int64_t>>& taken, PlanUndo* undo,
                                  const RowRules* rules, std::vector<RefusedRow>* refused) {
  std::vector<PlannedRow> rows;
  rows.reserve(batch.size());
  std::set<const MeterState*> seen;
  std::string status;
  for (size_t i = 0; i < batch.size(); ++i) {
    MeterState* m = batch[i].meter;
    if (m == nullptr) continue;
    if (seen.insert(m).second) {
      m->Evict(boundary);
      if (undo != nullptr) undo->Touch(*m);
    }
    const MeterRead& r = *batch[i].read;
    const int64_t key = batch[i].key;
    status = r.Status;
    const double usage = RegisterUsage(r.SumForwardActive, r.Usage, status, m->has_prev,
                                       m->has_prev ? m->prev_register : 0);
    const auto count = static_cast<int64_t>(m->window.size());
    CheckPlausible(status, usage, count, DecimalAverage(m->window_sum, count), batch[i].limits);
    // The server checks the values before the key: a refused row is refused
    // even where it would be a duplicate.
    if (rules != nullptr && refused != nullptr) {
      const std::string_view portal = batch[i].portal != nullptr ? *batch[i].portal : r.Portal;
      if (auto e = RowRefusal(*rules, r, portal, usage, status)) {
        refused->push_back(RefusedRow{i, std::move(*e)});
        continue;
      }
    }
    if (!taken.emplace(r.SerialNumber, key).second) continue;  // dropped as a duplicate
    rows.push_back(PlannedRow{i, usage, status});
    if (!m->newest_key || key > *m->newest_key) m->newest_key = key;
    if (!IsGood(status)) continue;
    if (!m->has_prev || key > m->prev_key) {
      m->has_prev = true;
      m->prev_register = r.SumForwardActive;
      m->prev_key = key;
    }
    if (key > boundary) {
      m->Add(key, StoredWhole(usage));
      if (undo != nullptr) undo->Added(*m, key, StoredWhole(usage));
    }
  }
  return rows;
}

}  // namespace database::readrules
