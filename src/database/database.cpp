/*
 * Runs statements and builds SQL text for table code that handles many rows or keys at once. Rows
 * travel in two forms: as separate placeholders (KeyTable, ValuesGroups) or as one JSON text that
 * the server unpacks with JSON_TABLE. For the JSON form, the cell order written by JsonRows must
 * match the column paths produced by JsonColumns. InsertRows builds on that form, binding columns
 * with equal values once and sending the rest as JSON. The remaining code wraps errors, checks
 * that a write still belongs to its writer, and streams sorted key/value rows to a callback.
 */
#include "database/database.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <variant>
#include <vector>

#include "core/time.h"

namespace database {
namespace {

// Serves both as the message of NotOurs and as the ending IsNotOurs looks for, so both must keep
// using this one constant.
constexpr std::string_view kNotOurs = "the work is no longer this writer's: it was taken over";

}  // namespace

core::Status RunQuery(Database& h, std::string_view sql, const db::Params& params) {
  auto r = h.Exec(sql, params);
  if (!r) return core::Fail(core::Wrap(r.error(), "failed to run query"));
  return {};
}

// Shared by Begin and the InTx template in the header, so both report a failed start with the same
// text.
core::Error BeginError(const core::Error& cause) {
  return core::Wrap(cause, "failed to start DB transaction");
}

core::Error NotOurs() { return core::Error(core::ErrorKind::kConflict, std::string(kNotOurs)); }

// Matches the end of the message because wrapping puts its text in front. A wrapper that appended
// text or changed the kind would make a lost claim look like an ordinary failure.
bool IsNotOurs(const core::Error& err) {
  return err.Is(core::ErrorKind::kConflict) && err.message().ends_with(kNotOurs);
}

core::Status CheckGuard(const WriteGuard& guard, Database& tx, std::optional<int64_t> progress) {
  if (!guard) return {};
  auto held = guard(tx, progress);
  // The guard's own failure goes back unchanged, so that a failed check is not taken for work that
  // has passed to another writer.
  if (!held) return core::Fail(held.error());
  if (!*held) return core::Fail(NotOurs());
  return {};
}

core::Result<std::unique_ptr<db::Tx>> Begin(db::Pool& pool) {
  auto tx = pool.Begin();
  if (!tx) return core::Fail(BeginError(tx.error()));
  return tx;
}

// Two rows of one key give "(SELECT ? AS i, ? AS k0 UNION ALL SELECT ?, ?) AS ks". The first
// SELECT alone names the columns, since a union takes its names from there. rows must be at least
// 1, as 0 leaves empty parentheses.
std::string KeyTable(size_t rows, size_t width) {
  std::string out = "(";
  for (size_t r = 0; r < rows; ++r) {
    out += r == 0 ? "SELECT ? AS i" : " UNION ALL SELECT ?";
    for (size_t k = 0; k < width; ++k) {
      out += ", ?";
      if (r == 0) out += " AS k" + std::to_string(k);
    }
  }
  out += ") AS ks";
  return out;
}

// The index goes first to match column i. The number of keys must equal the width given to the key
// table; it is not checked here.
void AddKeyRow(db::Params& params, size_t index, std::initializer_list<std::string_view> keys) {
  params.emplace_back(static_cast<uint64_t>(index));
  for (auto k : keys) params.emplace_back(k);
}

core::Result<int64_t> MultiRowKeyStep(Database& h) {
  auto row = h.QueryRow("SELECT @@innodb_autoinc_lock_mode, @@auto_increment_increment");
  if (!row) return core::Fail(row.error());
  int64_t mode = 0;
  int64_t step = 1;
  if (auto st = row->Scan(mode, step); !st) return core::Fail(st.error());
  // A step below 1 cannot space keys apart, so it gets the same answer as interleaved mode: 0, one
  // statement per row.
  if (mode == 2 || step < 1) return int64_t{0};
  return step;
}

std::string ValuesGroups(size_t rows, size_t width) {
  std::string group = "(";
  for (size_t k = 0; k < width; ++k) group += k == 0 ? "?" : ", ?";
  group += ")";
  std::string out;
  // The extra 2 per row is room for the ", " separator.
  out.reserve(rows * (group.size() + 2));
  for (size_t r = 0; r < rows; ++r) {
    if (r) out += ", ";
    out += group;
  }
  return out;
}

void AppendJsonText(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the test below 0x20 and be
    // escaped as control bytes. The cast keeps UTF-8 text intact.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += ch;
    }
  }
  out += '"';
}

std::string WallClockText(core::TimePoint t, const date::time_zone* zone) {
  if (core::IsZeroTime(t)) return "0000-00-00 00:00:00";
  const core::CivilTime c = core::ToCivil(t, zone);
  char b[64];
  // The division cuts nanoseconds to microseconds without rounding: 123456789 is written as
  // .123456.
  const int n =
      std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", c.year, c.month, c.day,
                    c.hour, c.minute, c.second, static_cast<long long>(c.nanos / 1000));
  return std::string(b, static_cast<size_t>(n));
}

namespace {

// Appends one cell. A new alternative of Param::Value needs a branch here, or its cell would be
// left blank and break the JSON, and one in SameParam, whose last line treats types it does not
// test as equal.
void AppendJsonValue(std::string& out, const db::Param& p, const date::time_zone* zone) {
  const db::Param::Value& v = p.value();
  char b[64];
  if (std::holds_alternative<std::nullptr_t>(v)) {
    out += "null";
  } else if (auto* iv = std::get_if<int64_t>(&v)) {
    auto r = std::to_chars(b, b + sizeof b, *iv);
    out.append(b, r.ptr);
  } else if (auto* uv = std::get_if<uint64_t>(&v)) {
    auto r = std::to_chars(b, b + sizeof b, *uv);
    out.append(b, r.ptr);
  } else if (auto* dv = std::get_if<double>(&v)) {
    // The shortest text that reads back as the same double.
    auto r = std::to_chars(b, b + sizeof b, *dv);
    // In quotes the server takes the digits as text instead of parsing and reprinting a JSON
    // number. It also keeps the JSON valid for nan and inf, which have no JSON number form.
    out += '"';
    out.append(b, r.ptr);
    out += '"';
  } else if (auto* sv = std::get_if<std::string>(&v)) {
    AppendJsonText(out, *sv);
  } else if (auto* tv = std::get_if<core::TimePoint>(&v)) {
    out += '"';
    out += WallClockText(*tv, zone);
    out += '"';
  } else if (auto* decv = std::get_if<db::Decimal>(&v)) {
    AppendJsonText(out, decv->text);
  }
}

// path_from is the array position of the first numbered column. With prefix "k" and path_from 1,
// k0 reads '$[1]' and k1 reads '$[2]', leaving '$[0]' to the column in first. ERROR ON ERROR fails
// the statement where the default would quietly turn an unreadable cell into NULL.
std::string JsonColumns(size_t width, std::string_view first, std::string_view prefix,
                        size_t path_from) {
  std::string out = "JSON_TABLE(?, '$[*]' COLUMNS (";
  out += first;
  for (size_t k = 0; k < width; ++k) {
    const std::string n = std::to_string(k);
    out += ", ";
    out += prefix;
    out += n + " LONGTEXT PATH '$[" + std::to_string(k + path_from) + "]' ERROR ON ERROR";
  }
  out += "))";
  return out;
}

}  // namespace

namespace {

// The JSON rows of the cells flat[picked[0]], flat[picked[1]], ..., width a row.
std::string JsonRows(const db::Params& flat, const std::vector<size_t>& picked, size_t width,
                     const date::time_zone* zone) {
  std::string out;
  out.reserve(picked.size() * 12 + 2);
  out += '[';
  for (size_t k = 0; k < picked.size(); ++k) {
    // Testing width first avoids a modulo by zero.
    if (width && k % width == 0) {
      if (k) out += "],";
      out += '[';
    } else {
      out += ',';
    }
    AppendJsonValue(out, flat[picked[k]], zone);
  }
  if (!picked.empty()) out += ']';
  out += ']';
  return out;
}

}  // namespace

// Four cells a, b, c, d at width 2 give [[a,b],[c,d]]: a multiple of width closes the row before
// it and opens the next. No cells give [], which JSON_TABLE reads as no rows. The caller must pass
// whole rows, as a short last row is not detected.
std::string JsonRows(const db::Params& flat, size_t width, const date::time_zone* zone) {
  std::string out;
  out.reserve(flat.size() * 12 + 2);
  out += '[';
  for (size_t k = 0; k < flat.size(); ++k) {
    if (width && k % width == 0) {
      if (k) out += "],";
      out += '[';
    } else {
      out += ',';
    }
    AppendJsonValue(out, flat[k], zone);
  }
  if (!flat.empty()) out += ']';
  out += ']';
  return out;
}

std::string JsonTable(size_t width, std::string_view alias) {
  return JsonColumns(width, "n FOR ORDINALITY", "c", 0) + " AS " + std::string(alias);
}

// The ORDER BY is needed because a derived table promises no row order of its own.
std::string JsonSelect(size_t width) {
  std::string out = "SELECT ";
  for (size_t k = 0; k < width; ++k) {
    if (k) out += ", ";
    out += "j.c" + std::to_string(k);
  }
  out += " FROM " + JsonTable(width, "j") + " ORDER BY j.n";
  return out;
}

// The index is cell 0 of a row, so the matching JsonRows call must be given width + 1, not width.
std::string JsonKeyTable(size_t width) {
  return JsonColumns(width, "i BIGINT UNSIGNED PATH '$[0]' ERROR ON ERROR", "k", 1) + " AS ks";
}

namespace {

// Strict on purpose of InsertRows: a false "different" merely costs extra JSON cells, while a
// false "same" would write the first row's value into all rows. Signed 1 and unsigned 1 therefore
// count as different.
bool SameParam(const db::Param& a, const db::Param& b) {
  const db::Param::Value& x = a.value();
  const db::Param::Value& y = b.value();
  if (x.index() != y.index()) return false;
  if (auto* d = std::get_if<db::Decimal>(&x)) return d->text == std::get<db::Decimal>(y).text;
  if (auto* f = std::get_if<double>(&x)) {
    // Bit for bit: 0.0 and -0.0 differ, NaN equals itself.
    return std::memcmp(f, &std::get<double>(y), sizeof(double)) == 0;
  }
  if (auto* i = std::get_if<int64_t>(&x)) return *i == std::get<int64_t>(y);
  if (auto* u = std::get_if<uint64_t>(&x)) return *u == std::get<uint64_t>(y);
  if (auto* t = std::get_if<std::string>(&x)) return *t == std::get<std::string>(y);
  if (auto* t = std::get_if<core::TimePoint>(&x)) return *t == std::get<core::TimePoint>(y);
  return true;  // both null
}

}  // namespace

core::Result<db::ExecResult> InsertRows(Database& h, std::string_view head, std::string_view group,
                                        size_t rows, const db::Params& flat, bool keys_read) {
  if (rows <= 1) return h.Exec(std::string(head) + std::string(group), flat);
  // The group's items: placeholders and fixed expressions.
  std::string_view inner = group;
  if (!inner.empty() && inner.front() == '(') inner.remove_prefix(1);
  if (!inner.empty() && inner.back() == ')') inner.remove_suffix(1);
  std::vector<std::string_view> items;
  size_t from = 0;
  int depth = 0;
  // Runs one step past the end so that the last item, which no comma follows, is stored too.
  // Commas inside parentheses do not split, because depth is above 0 there.
  for (size_t k = 0; k <= inner.size(); ++k) {
    if (k < inner.size()) {
      if (inner[k] == '(') ++depth;
      if (inner[k] == ')') --depth;
      if (inner[k] != ',' || depth != 0) continue;
    }
    std::string_view item = inner.substr(from, k - from);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    items.push_back(item);
    from = k + 1;
  }
  size_t width = 0;
  for (auto item : items) width += item == "?" ? 1 : 0;
  // Besides reporting a wrong count, this keeps the index r * width + c below within flat.
  if (width == 0 || flat.size() != width * rows) {
    return core::Fail("sql: expected " + std::to_string(width * rows) + " arguments, got " +
                      std::to_string(flat.size()));
  }
  // A value that is the same in every row is bound once; the others go in
  // the rows' JSON parameter.
  std::vector<bool> varies(width, false);
  size_t varying = 0;
  for (size_t c = 0; c < width; ++c) {
    for (size_t r = 1; r < rows && !varies[c]; ++r) {
      varies[c] = !SameParam(flat[c], flat[r * width + c]);
    }
    varying += varies[c] ? 1 : 0;
  }
  if (varying == 0) {  // identical rows: one cell still gives each row its place
    varies[0] = true;
    varying = 1;
  }
  std::string select = "SELECT ";
  std::vector<size_t> fixed;  // the columns bound once, in the select list's order
  size_t column = 0;
  size_t cell = 0;
  for (size_t k = 0; k < items.size(); ++k) {
    if (k) select += ", ";
    if (items[k] != "?") {
      select += items[k];
      continue;
    }
    if (varies[column]) {
      // JSON columns are numbered by varying columns alone, so the number can be lower than the
      // placeholder's position in the group.
      select += "j.c" + std::to_string(cell++);
    } else {
      select += "?";
      fixed.push_back(column);
    }
    ++column;
  }
  // Positions in flat, row by row. For group "(?, NOW(), ?)" and flat 7, "a", 7, "b" in two rows,
  // the first column is constant and the second varies: the select list is "?, NOW(), j.c0",
  // picked is 1, 3, the JSON is [["a"],["b"]], and the parameters are 7 and that JSON.
  std::vector<size_t> picked;
  picked.reserve(varying * rows);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < width; ++c) {
      if (varies[c]) picked.push_back(r * width + c);
    }
  }
  db::Params params(fixed.size() + 1, nullptr);
  std::string_view into = head;
  constexpr std::string_view kValues = "VALUES ";
  // INSERT ... SELECT takes the place of the VALUES list, so the keyword has to go.
  if (into.ends_with(kValues)) into.remove_suffix(kValues.size());
  std::string sql(into);
  sql += select;
  sql += " FROM " + JsonTable(varying, "j");
  if (keys_read) sql += " ORDER BY j.n";
  // The rows' parameter comes after the constants of the select list.
  for (size_t k = 0; k < fixed.size(); ++k) params[k] = flat[fixed[k]];
  params.back() = JsonRows(flat, picked, varying, h.pool().zone());
  return h.Exec(sql, params);
}

// The backslash is escaped as well, since it would otherwise act on the character after it. "5%_a"
// becomes "5\%\_a".
std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Holds one pair back until the key changes, which is how the last value wins. Rows (a,1), (a,2),
// (b,3) lead to each(a,2) and then each(b,3). Equal keys must be adjacent, or a key is handed over
// more than once.
core::Status ForEachKeyPair(Database& h, std::string_view sql, const db::Params& params,
                            std::string_view read_fail,
                            const std::function<core::Error(const core::Error&)>& row_fail,
                            const KeyPairFn& each) {
  bool from_rows = false;  // the failure came from a row or each, not from the read
  bool pending = false;    // key and value hold a pair not yet handed over
  std::string key, value, next_key, next_value;
  auto st = h.QueryEach(sql, params, [&](const db::Row& row) -> core::Status {
    // Set on entry and cleared just before success, so any early return leaves it true and the
    // error below is passed back without the read_fail wrapping.
    from_rows = true;
    next_key.clear();
    next_value.clear();
    if (auto scanned = row.Scan(db::OrZero(next_key), db::OrZero(next_value)); !scanned) {
      return core::Fail(row_fail(scanned.error()));
    }
    if (pending && next_key != key) {
      if (auto done = each(key, value); !done) return done;
    }
    // Swapping keeps both buffers in use from row to row instead of copying the text.
    key.swap(next_key);
    value.swap(next_value);
    pending = true;
    from_rows = false;
    return {};
  });
  if (!st) {
    if (from_rows) return st;
    return core::Fail(core::Wrap(st.error(), read_fail));
  }
  // The final pair has no later row to push it out. After a failed read it is dropped, since its
  // key might have had further rows.
  if (pending) return each(key, value);
  return {};
}

}  // namespace database
