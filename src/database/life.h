// Table life: audit notes, written only.
#pragma once

#include "database/database.h"

namespace life {
struct Life;
}

namespace database {

// Inserts the note (portal, login, account, locid, serialnumber, created,
// lifeevent, description); lastmod is left to the database. The insert's
// error is returned as it is.
[[nodiscard]] core::Status InsertLifeNote(Database& h, const life::Life& note);

}  // namespace database
