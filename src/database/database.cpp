#include "database/database.h"

namespace database {

core::Status RunQuery(Database& h, std::string_view sql, const db::Params& params) {
  auto r = h.Exec(sql, params);
  if (!r) return core::Fail(core::Wrap(r.error(), "failed to run query"));
  return {};
}

core::Error BeginError(const core::Error& cause) {
  return core::Wrap(cause, "failed to start DB transaction");
}

core::Result<std::unique_ptr<db::Tx>> Begin(db::Pool& pool) {
  auto tx = pool.Begin();
  if (!tx) return core::Fail(BeginError(tx.error()));
  return tx;
}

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
  if (mode == 2 || step < 1) return int64_t{0};
  return step;
}

std::string ValuesGroups(size_t rows, size_t width) {
  std::string group = "(";
  for (size_t k = 0; k < width; ++k) group += k == 0 ? "?" : ", ?";
  group += ")";
  std::string out;
  out.reserve(rows * (group.size() + 2));
  for (size_t r = 0; r < rows; ++r) {
    if (r) out += ", ";
    out += group;
  }
  return out;
}

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

core::Status ForEachKeyPair(Database& h, std::string_view sql, const db::Params& params,
                            std::string_view read_fail,
                            const std::function<core::Error(const core::Error&)>& row_fail,
                            const KeyPairFn& each) {
  bool from_rows = false;  // the failure came from a row or each, not from the read
  bool pending = false;    // key and value hold a pair not yet handed over
  std::string key, value, next_key, next_value;
  auto st = h.QueryEach(sql, params, [&](const db::Row& row) -> core::Status {
    from_rows = true;
    next_key.clear();
    next_value.clear();
    if (auto scanned = row.Scan(db::OrZero(next_key), db::OrZero(next_value)); !scanned) {
      return core::Fail(row_fail(scanned.error()));
    }
    if (pending && next_key != key) {
      if (auto done = each(key, value); !done) return done;
    }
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
  if (pending) return each(key, value);
  return {};
}

}  // namespace database
