// The privileges the service's user needs on the tables of this release,
// asked of the server at start-up: a privilege it lacks would otherwise be
// met by the first request that needs it, long after the start.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/db.h"

namespace database {

// A name (a database, table, column or role) in backquotes, as SQL writes it.
std::string QuotedIdentifier(std::string_view name);

// The tables this release reads and writes: every table the files of
// schema/ create, in the order they create them (written from schema/ when
// the build is configured).
std::span<const std::string_view> ReleaseTables();

// The privileges the service's user lacks on one table.
struct TableRefusal {
  std::string table;
  // Of SELECT, INSERT, UPDATE and DELETE, in that order.
  std::vector<std::string_view> privileges;
};

// What the server refused the service's user.
struct PrivilegeReport {
  std::vector<TableRefusal> refused;  // in the order of the tables asked about
  std::string said;                   // the server's words for the first refusal
  std::string account;                // the account the server took the login as: 'user'@'host'
  std::string database;               // the service's database
  // A role the user holds, but not as its default role, that grants every
  // privilege refused (empty: none). Only the default role takes effect at
  // log-in, so the service's sessions never hold it.
  std::string role;
};

// A role of the service's user, not its default one, that grants what the
// server refused, and the account ('user'@'host') that holds it.
struct RoleNotDefault {
  std::string role;
  std::string account;
};

// Whether a role the user holds (granted to it directly), but not as its
// default role, grants what the server refused the user its database
// (1044): with the role set on a session of its own (no database chosen),
// the service's database can be read. Nullopt when no role does; fails,
// wrapping the database's error, when the server could not be asked.
[[nodiscard]] core::Result<std::optional<RoleNotDefault>> RoleForDatabase(db::ConnParams params);

// Asks the server whether the service's user holds SELECT, INSERT, UPDATE
// and DELETE on each of tables and SELECT on schema_files: a statement of
// each kind is prepared, never run ("SELECT * ... LIMIT 0", "INSERT ...
// () VALUES ()", "UPDATE ... WHERE FALSE", "DELETE ... WHERE FALSE"), so the
// server decides what counts as a grant (on the table or its columns, on
// the database, on every database, through a role or PUBLIC). A table that
// does not exist is left to the check of the schema steps. Fails, wrapping
// the database's error, when the server could not be asked.
[[nodiscard]] core::Result<PrivilegeReport> CheckPrivileges(
    db::Pool& pool, std::span<const std::string_view> tables);

}  // namespace database
