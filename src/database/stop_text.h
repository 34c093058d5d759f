// What start-up says when it stops on something the operator must mend in
// the database: a privilege or the login the server refuses the service's
// user, or a database the server does not have. Every start-up step that
// stops the process says it in these words.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "database/privileges.h"

namespace database {

// The text for a failure met at start-up: for a privilege refused (1142,
// 1143), the login or the database refused (1045, 1044) or an unknown
// database (1049, the service's database named database) what the operator
// must do, beside the server's words (which name the privilege, the user
// and the table, never the password); any other failure's own text, cut as
// the log cuts an error. At most a few KiB.
// role: a role of the user, not its default, that grants what was refused
// (the database, 1044): named with the statement that makes it the default.
std::string StopText(const core::Error& err, std::string_view database,
                     const RoleNotDefault* role = nullptr);

// The text for the privileges the check found refused (report.refused not
// empty): each table and privilege, the server's words for one, and the
// grant that gives them all, or the role of the user that grants them but
// is not its default role (report.role) and the statement that makes it so.
// At most a few KiB: the tables are the release's.
std::string StopText(const PrivilegeReport& report);

}  // namespace database
