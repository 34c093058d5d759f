// Shared table operations.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "db/db.h"

namespace database {

using db::Database;

// Runs a statement and drops its result. Error: "failed to run query: %w".
[[nodiscard]] core::Status RunQuery(Database& h, std::string_view sql, const db::Params& params = {});

// Starts a transaction on the pool. Error: "failed to start DB transaction: %w".
[[nodiscard]] core::Result<std::unique_ptr<db::Tx>> Begin(db::Pool& pool);

// Escapes "\", "%" and "_" of an outside text for use inside a LIKE pattern.
std::string EscapeLike(std::string_view text);

}  // namespace database
