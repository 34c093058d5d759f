// The communication types driven through a connector pipe.
#pragma once

#include <string>
#include <vector>

#include "database/com.h"

namespace core {
struct Context;
}

namespace db {
class Database;
}

namespace ami {

// Names of communication types.
using Coms = std::vector<std::string>;

// The names of the catalogue's managed types, in no fixed order. Never fails:
// a failed read is logged and gives an empty list.
Coms ManagedComs(const core::Context& ctx, db::Database& h);

// The catalogue for a log line: its first types, each with the count and
// the first of its reading sources (as many as the operator made).
std::string CatalogueLog(const database::Coms& coms);

}  // namespace ami
