// The schema steps (the files of schema/) this release ships, and the check
// at start-up that the database was given every one of them.
//
// Schema reaches a database through scripts/schema.sh (which scripts/db.sh
// and scripts/cluster.sh run): it applies the files the database lacks and
// records each in table schema_files. The service applies no DDL itself
// (on a cluster every DDL statement holds every node's commits, and several
// instances start at once); it refuses to start on a database that lacks a
// step, since its code reads what the step adds.
#pragma once

#include <span>
#include <string_view>

#include "core/result.h"
#include "db/db.h"

namespace database {

// The names of the files of schema/ this release was built with, in name
// order.
std::span<const std::string_view> ShippedSchemaSteps();

// Succeeds when the database's record (schema_files) names every shipped
// step; steps it names beyond them (a later release's, another
// component's) are no concern. Fails with a text for the operator naming
// the missing steps, or saying that the database holds no record, or
// wrapping the database's error when the record cannot be read.
[[nodiscard]] core::Status CheckSchemaSteps(db::Database& h,
                                            std::span<const std::string_view> shipped);

}  // namespace database
