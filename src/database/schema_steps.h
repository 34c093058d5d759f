// The schema steps (the files of schema/) this release ships, and the check
// at start-up that the database was given every one of them.
//
// Schema reaches a database through scripts/schema.sh (which scripts/db.sh
// and scripts/cluster.sh run): it applies the files the database lacks, or
// whose content changed, and records each with the SHA-256 of its content in
// table schema_files. The service applies no DDL itself (on a cluster every
// DDL statement holds every node's commits, and several instances start at
// once); it refuses to start on a database that lacks a step, since its code
// reads what the step adds.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "database/start_wait.h"
#include "db/db.h"

namespace database {

// A file of schema/ as this release was built with it.
struct ShippedStep {
  std::string_view name;
  std::string_view sha256;  // of its content, in lower-case hex
};

// The files of schema/ this release was built with, in name order.
std::span<const ShippedStep> ShippedSchemaSteps();

// Succeeds when the database's record (schema_files) names every shipped
// step, with the names of the steps whose recorded SHA-256 is not the
// release's (a step mended since it was applied, or a rollback to a release
// that ships an older content: scripts/schema.sh applies such a file again);
// steps it names beyond them (a later release's, another component's) are no
// concern. Fails with a text for the operator naming the missing steps, or
// saying that the database holds no record, or wrapping the database's error
// when the record cannot be read (a record the service's user may not read
// at all, which the server's catalogue hides, is its refusal of SELECT).
[[nodiscard]] core::Result<std::vector<std::string>> CheckSchemaSteps(
    db::Database& h, std::span<const ShippedStep> shipped);

// CheckSchemaSteps under AwaitAnswer (a cluster node that answers a ping but
// has not yet joined the primary component refuses every query). Missing
// steps, a missing record and a privilege the database refuses the
// service's user fail at once.
[[nodiscard]] core::Result<std::vector<std::string>> AwaitSchemaSteps(
    db::Database& h, std::span<const ShippedStep> shipped, const StartWait& wait);

}  // namespace database
