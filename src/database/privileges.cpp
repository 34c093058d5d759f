#include "database/privileges.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace database {
namespace {

constexpr std::string_view kWho = "SELECT CURRENT_USER(), DATABASE()";
// A column of each table the user may see (the catalogue shows only those),
// for the UPDATE probe: it names one column and reads none.
constexpr std::string_view kColumns =
    "SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
    "DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION";
// The table that records the schema steps: only read.
constexpr std::string_view kRecord = "schema_files";

// An identifier in backquotes.
std::string Quoted(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  return out + "`";
}

// A text in single quotes, as an account's parts are written.
std::string Literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// CURRENT_USER()'s "user@host" as 'user'@'host'.
std::string Account(std::string_view current) {
  const size_t at = current.rfind('@');
  if (at == std::string_view::npos) return Literal(current);
  return Literal(current.substr(0, at)) + "@" + Literal(current.substr(at + 1));
}

struct Probe {
  std::string_view privilege;
  std::string sql;
};

// A statement of each privilege: prepared, the server checks the privilege
// and runs nothing. The UPDATE sets a column to NULL rather than to itself,
// which would read it (a SELECT privilege) too.
std::vector<Probe> Probes(std::string_view table, std::string_view column) {
  const std::string t = Quoted(table);
  if (table == kRecord) return {{"SELECT", "SELECT * FROM " + t + " LIMIT 0"}};
  return {{"SELECT", "SELECT * FROM " + t + " LIMIT 0"},
          {"INSERT", "INSERT INTO " + t + " () VALUES ()"},
          {"UPDATE", "UPDATE " + t + " SET " + Quoted(column) + " = NULL WHERE FALSE"},
          {"DELETE", "DELETE FROM " + t + " WHERE FALSE"}};
}

}  // namespace

core::Result<PrivilegeReport> CheckPrivileges(db::Pool& pool,
                                              std::span<const std::string_view> tables) {
  auto fail = [](const core::Error& e) {
    return core::Fail(core::Wrap(e, "failed checking the privileges of the service's user"));
  };
  PrivilegeReport report;
  auto who = pool.QueryRow(kWho);
  if (!who) return fail(who.error());
  std::string current;
  if (auto st = who->Scan(current, report.database); !st) return fail(st.error());
  report.account = Account(current);

  std::unordered_map<std::string, std::string> first_column;
  auto columns = pool.Query(kColumns);
  if (!columns) return fail(columns.error());
  for (const auto& row : *columns) {
    std::string table, column;
    if (auto st = row.Scan(table, column); !st) return fail(st.error());
    first_column.try_emplace(std::move(table), std::move(column));
  }

  std::vector<std::string_view> asked(tables.begin(), tables.end());
  asked.push_back(kRecord);
  for (std::string_view table : asked) {
    // A table the user may not see at all refuses every privilege before
    // the column is looked at.
    const auto column = first_column.find(std::string(table));
    TableRefusal refusal{std::string(table), {}};
    for (const Probe& probe :
         Probes(table, column != first_column.end() ? column->second : "uniq")) {
      auto st = pool.PrepareOnly(probe.sql);
      if (st) continue;
      // A table that does not exist is the schema steps' to tell.
      if (db::IsMissingTable(st.error())) break;
      if (!db::IsTableRefusal(st.error())) return fail(st.error());
      refusal.privileges.push_back(probe.privilege);
      if (report.said.empty()) report.said = st.error().message();
    }
    if (!refusal.privileges.empty()) report.refused.push_back(std::move(refusal));
  }
  return report;
}

}  // namespace database
