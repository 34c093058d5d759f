#include "database/numbers.h"

#include "core/strconv.h"

namespace database {
namespace {

constexpr std::string_view kIncrement = "UPDATE numbers SET num=num+1 WHERE tbl=?";
constexpr std::string_view kIncrementBy = "UPDATE numbers SET num=num+? WHERE tbl=?";
constexpr std::string_view kGiveBack = "UPDATE numbers SET num=num-? WHERE tbl=?";
constexpr std::string_view kReadBack = "SELECT pre, num, len FROM numbers WHERE tbl=?";
constexpr std::string_view kLock = "SELECT num FROM numbers WHERE tbl=? FOR UPDATE";

}  // namespace

std::string FormatNumber(std::string_view pre, std::string_view num, int64_t len) {
  std::string out(pre);
  if (len > 0 && num.size() < static_cast<size_t>(len)) {
    out.append(static_cast<size_t>(len) - num.size(), '0');
  }
  out.append(num);
  return out;
}

core::Result<std::vector<std::string>> NextNumbers(Database& h, std::string_view tbl, int64_t count,
                                                   std::string_view read_fail) {
  std::vector<std::string> out;
  if (count <= 0) return out;
  core::Status st =
      count == 1 ? RunQuery(h, kIncrement, {tbl}) : RunQuery(h, kIncrementBy, {count, tbl});
  if (!st) return core::Fail(st.error());
  auto row = h.QueryRow(kReadBack, {tbl});
  if (!row) return core::Fail(core::Wrap(row.error(), read_fail));
  std::string pre, num_text;
  int64_t len = 0;
  if (auto scanned = row->Scan(pre, num_text, len); !scanned) {
    return core::Fail(core::Wrap(scanned.error(), read_fail));
  }
  if (count == 1) {
    out.push_back(FormatNumber(pre, num_text, len));
    return out;
  }
  // The block ends at the number read back; each identifier is formed as the
  // single increment would have formed it.
  auto last = core::ParseInt(num_text, 64);
  if (!last) return core::Fail(core::Wrap(last.error(), read_fail));
  out.reserve(static_cast<size_t>(count));
  for (int64_t n = *last - count + 1; n <= *last; ++n) {
    out.push_back(FormatNumber(pre, std::to_string(n), len));
  }
  return out;
}

core::Result<std::string> NextNumber(Database& h, std::string_view tbl,
                                     std::string_view read_fail) {
  auto ids = NextNumbers(h, tbl, 1, read_fail);
  if (!ids) return core::Fail(ids.error());
  return std::move(ids->front());
}

core::Status LockNumbers(Database& h, std::string_view tbl) {
  auto rows = h.Query(kLock, {tbl});
  if (!rows) return core::Fail(rows.error());
  return {};
}

core::Status ReturnNumbers(Database& h, std::string_view tbl, int64_t count) {
  if (count <= 0) return {};
  return RunQuery(h, kGiveBack, {count, tbl});
}

}  // namespace database
