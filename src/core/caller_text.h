// What of an error text may reach a caller.
#pragma once

#include <string_view>

namespace core {

// The text before the database's own message ("Error <number> (<state>): ..."
// of the server or its client library, as the database layer words it: it
// names tables, columns, keys and values), without the ": ", ", " or blank
// that joined it and without a label ", err" or ", error" left before it. A text without such a
// message comes back whole. The whole text belongs in the log only.
std::string_view CallerText(std::string_view text);

}  // namespace core
