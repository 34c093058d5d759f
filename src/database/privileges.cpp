#include "database/privileges.h"

#include <algorithm>
#include <memory>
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
    "SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? "
    "ORDER BY TABLE_NAME, ORDINAL_POSITION";
// The table that records the schema steps: only read.
constexpr std::string_view kRecord = "schema_files";
// The roles granted to the user itself (a role granted to a role comes with
// it) that are not its default role.
constexpr std::string_view kOtherRoles =
    "SELECT ROLE_NAME FROM information_schema.APPLICABLE_ROLES WHERE GRANTEE = CURRENT_USER() "
    "AND IS_DEFAULT = 'NO' ORDER BY ROLE_NAME";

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

// A statement of each privilege on the table of the database: prepared, the
// server checks the privilege and runs nothing. The UPDATE sets a column to
// NULL rather than to itself, which would read it (a SELECT privilege) too.
std::vector<Probe> Probes(std::string_view database, std::string_view table,
                          std::string_view column) {
  const std::string t = QuotedIdentifier(database) + "." + QuotedIdentifier(table);
  if (table == kRecord) return {{"SELECT", "SELECT * FROM " + t + " LIMIT 0"}};
  return {{"SELECT", "SELECT * FROM " + t + " LIMIT 0"},
          {"INSERT", "INSERT INTO " + t + " () VALUES ()"},
          {"UPDATE", "UPDATE " + t + " SET " + QuotedIdentifier(column) + " = NULL WHERE FALSE"},
          {"DELETE", "DELETE FROM " + t + " WHERE FALSE"}};
}

// The first column of each table of the database that the session may see.
core::Result<std::unordered_map<std::string, std::string>> FirstColumns(db::Pool& pool,
                                                                        std::string_view database) {
  std::unordered_map<std::string, std::string> first;
  auto columns = pool.Query(kColumns, {database});
  if (!columns) return core::Fail(columns.error());
  for (const auto& row : *columns) {
    std::string table, column;
    if (auto st = row.Scan(table, column); !st) return core::Fail(st.error());
    first.try_emplace(std::move(table), std::move(column));
  }
  return first;
}

// The column for a table's UPDATE probe: any column will do where the
// catalogue shows none (the table is hidden: every privilege is refused
// before the column is looked at).
std::string_view ColumnOf(const std::unordered_map<std::string, std::string>& first,
                          std::string_view table) {
  const auto it = first.find(std::string(table));
  return it != first.end() ? std::string_view(it->second) : std::string_view("uniq");
}

// A session of its own for the questions about roles, which a role set
// stays with: a pool of one connection.
core::Result<std::unique_ptr<db::Pool>> SideSession(db::ConnParams params) {
  params.pool_size = 1;
  params.pool_core = 1;
  return db::Pool::Open(std::move(params));
}

// Whether every privilege refused on the database passes with the role set
// (a role name quoted, or NONE: the user's own privileges alone). One on a
// table that does not exist counts: the privilege is checked first. The
// role is set again before each statement: a connection refused a
// privilege is not kept.
core::Result<bool> Grants(db::Pool& side, const std::string& role, std::string_view database,
                          std::span<const TableRefusal> refused) {
  const std::string set = "SET ROLE " + role;
  if (auto r = side.Exec(set); !r) return core::Fail(r.error());
  // The columns the role shows, for the UPDATE probes.
  auto first = FirstColumns(side, database);
  if (!first) return core::Fail(first.error());
  for (const TableRefusal& r : refused) {
    for (const Probe& probe : Probes(database, r.table, ColumnOf(*first, r.table))) {
      if (std::find(r.privileges.begin(), r.privileges.end(), probe.privilege) ==
          r.privileges.end()) {
        continue;
      }
      if (auto again = side.Exec(set); !again) return core::Fail(again.error());
      auto st = side.PrepareOnly(probe.sql);
      if (st || db::IsMissingTable(st.error())) continue;
      if (!db::IsPrivilegeRefusal(st.error())) return core::Fail(st.error());
      return false;
    }
  }
  return true;
}

// The first role of the user, not its default, that grants every privilege
// refused on the database; asked on a side session. None when the user's
// own privileges pass alone.
core::Result<std::optional<std::string>> RoleGranting(db::Pool& side, std::string_view database,
                                                      std::span<const TableRefusal> refused) {
  auto roles = side.Query(kOtherRoles);
  if (!roles) return core::Fail(roles.error());
  if (roles->empty()) return std::optional<std::string>();
  auto own = Grants(side, "NONE", database, refused);
  if (!own) return core::Fail(own.error());
  if (*own) return std::optional<std::string>();
  for (const auto& row : *roles) {
    std::string role;
    if (auto st = row.Scan(role); !st) return core::Fail(st.error());
    auto with = Grants(side, QuotedIdentifier(role), database, refused);
    if (!with) return core::Fail(with.error());
    if (*with) return std::optional<std::string>(std::move(role));
  }
  return std::optional<std::string>();
}

}  // namespace

std::string QuotedIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  return out + "`";
}

core::Result<std::optional<RoleNotDefault>> RoleForDatabase(db::ConnParams params) {
  auto fail = [](const core::Error& e) {
    return core::Fail(core::Wrap(e, "failed asking for the roles of the service's user"));
  };
  const std::string database = std::move(params.database);
  params.database.clear();
  auto side = SideSession(std::move(params));
  if (!side) return fail(side.error());
  auto who = (*side)->QueryRow("SELECT CURRENT_USER()");
  if (!who) return fail(who.error());
  std::string current;
  if (auto st = who->Scan(current); !st) return fail(st.error());
  // The database is the user's with the role when it may read the record
  // of the schema steps, which start-up reads first.
  const TableRefusal record{std::string(kRecord), {"SELECT"}};
  auto role = RoleGranting(**side, database, {&record, 1});
  if (!role) return fail(role.error());
  if (!*role) return std::optional<RoleNotDefault>();
  return std::optional<RoleNotDefault>(RoleNotDefault{std::move(**role), Account(current)});
}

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

  auto first_column = FirstColumns(pool, report.database);
  if (!first_column) return fail(first_column.error());

  std::vector<std::string_view> asked(tables.begin(), tables.end());
  asked.push_back(kRecord);
  for (std::string_view table : asked) {
    TableRefusal refusal{std::string(table), {}};
    for (const Probe& probe : Probes(report.database, table, ColumnOf(*first_column, table))) {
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
  if (report.refused.empty()) return report;
  // The roles only add a hint: asked in vain, the grant is named as it is.
  if (auto side = SideSession(pool.params()); side) {
    auto role = RoleGranting(**side, report.database, report.refused);
    if (role && *role) report.role = std::move(**role);
  }
  return report;
}

}  // namespace database
