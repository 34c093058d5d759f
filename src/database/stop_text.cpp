/*
 * Turns a database failure met at start-up into a text that joins the server's words with the
 * operator's next step. One StopText sorts a single error by its cause; the other sums up a whole
 * privilege report. Both cut the server's words through Said and share MakeDefault for the case
 * where a role already grants what is missing, so that advice reads the same from either.
 */
#include "database/stop_text.h"

#include <utility>
#include <vector>

#include "clog/clog.h"
#include "db/db.h"

namespace database {
namespace {

constexpr std::string_view kStartAgain = "then start the service again";

// The server's words, cut as the log cuts an error.
std::string Said(std::string_view text) { return clog::AtMost(text, clog::kCutError); }

// What to do about a role of the user that is not its default role: only
// the default role takes effect at log-in.
std::string MakeDefault(std::string_view role, std::string_view account, std::string_view what) {
  // The role is quoted as an identifier because the text offers a statement to be run as it
  // stands. The account is put in unchanged, so the caller must pass it in the form the statement
  // takes.
  const std::string quoted = QuotedIdentifier(role);
  return "the user holds the role " + quoted + ", which grants " + std::string(what) +
         ", but not as its default role, the only one a log-in takes: run SET DEFAULT ROLE " +
         quoted + " FOR " + std::string(account) + ", " + std::string(kStartAgain);
}

// Joins the items with ", " and gives an empty string for an empty list.
std::string Listed(const std::vector<std::string_view>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + std::string(item);
  return out;
}

}  // namespace

std::string StopText(const core::Error& err, std::string_view database,
                     const RoleNotDefault* role) {
  const std::string said = Said(err.message());
  if (db::IsLoginRefusal(err)) {
    return "the database refused the service's user its login: " + said +
           "; check user and passwd of [database.master] and the hosts the user may connect "
           "from, " +
           std::string(kStartAgain);
  }
  if (db::IsDatabaseRefusal(err)) {
    // The server says so of a database it does not have too, to a user that
    // holds no privilege on any such.
    if (role) {
      // The role is considered only in this branch; for the other causes the argument has no
      // effect on the text.
      return "the database refused the service's user its database: " + said + "; " +
             MakeDefault(role->role, role->account, "it");
    }
    return "the database refused the service's user its database: " + said +
           "; grant the user SELECT, INSERT, UPDATE and DELETE on it, or set name of "
           "[database.master] to the database that holds the service's tables, " +
           std::string(kStartAgain);
  }
  if (db::IsPrivilegeRefusal(err)) {
    return "the database refused the service's user a privilege: " + said +
           "; grant it (the service's user needs SELECT, INSERT, UPDATE and DELETE on the "
           "service's tables), " +
           std::string(kStartAgain);
  }
  if (db::IsUnknownDatabase(err)) {
    const std::string name(database);
    return "the database server has no database " + name + ": " + said +
           "; create it and apply schema/ to it with scripts/schema.sh " + name +
           " (which creates a missing database), or set name of [database.master] to the "
           "database that holds the service's tables, " +
           std::string(kStartAgain);
  }
  // No known cause, so no advice: the server's words stand alone, already cut.
  return said;
}

// Groups the refused tables by their privileges, then advises either a default role or a grant.
// Refusals of INSERT, UPDATE on sms and on stsmq and of SELECT on meters read "INSERT, UPDATE on
// sms, stsmq; SELECT on meters".
std::string StopText(const PrivilegeReport& report) {
  // Tables that lack the same privileges are named together.
  std::vector<std::pair<std::vector<std::string_view>, std::vector<std::string_view>>> groups;
  for (const TableRefusal& r : report.refused) {
    // Lists are equal only with the same privileges in the same order. The linear search keeps the
    // groups in the order in which they first appear in the report.
    auto it = groups.begin();
    while (it != groups.end() && it->first != r.privileges) ++it;
    if (it == groups.end()) {
      groups.emplace_back(r.privileges, std::vector<std::string_view>{});
      // emplace_back may move the vector's storage, which makes the old iterator invalid, so it is
      // taken anew.
      it = groups.end() - 1;
    }
    it->second.push_back(r.table);
  }
  std::string missing;
  for (const auto& [privileges, tables] : groups) {
    missing += (missing.empty() ? "" : "; ") + Listed(privileges) + " on " + Listed(tables);
  }
  const std::string on = QuotedIdentifier(report.database) + ".*";
  // A role that already holds the privileges only has to become the default, so no grant is
  // suggested then.
  if (!report.role.empty()) {
    return "the database refused the service's user privileges it needs: " + missing +
           " (the server: " + Said(report.said) + "); " +
           MakeDefault(report.role, report.account, "them");
  }
  return "the database refused the service's user privileges it needs: " + missing +
         " (the server: " + Said(report.said) +
         "); grant them, e.g. GRANT SELECT, INSERT, UPDATE, DELETE ON " + on + " TO " +
         report.account + ", " + std::string(kStartAgain);
}

}  // namespace database
