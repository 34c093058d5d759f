// Start-up creation of the connector pipes.
#pragma once

#include <stop_token>

#include "core/result.h"

namespace core {
struct Context;
}
namespace db {
class Database;
}

namespace tasks {

// Makes the pipe directory (with missing parents, 0755) and a pipe (0644) for
// every managed communication type of the catalogue; whatever already stands
// at a pipe path is kept. A type whose name cannot be a file name is logged
// and skipped. Each failure is logged before it is returned, as a failure
// that ends the process: the directory ("failed creating directory for
// socket files") and the catalogue ("failed fetching list of supported com
// types") at the fatal level with the cause as "error", a pipe on the process
// log ("failed creating socket file for %s connector, err: %v").
[[nodiscard]] core::Status CreateSocketFiles(const core::Context& ctx, db::Database& h);

struct Settings;

// The start-up task: CreateSocketFiles with a context of its own; a failure
// ends the process with status 1.
core::Status createSocketFiles(const Settings& s, std::stop_token stop);

}  // namespace tasks
