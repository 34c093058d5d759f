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

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace database
