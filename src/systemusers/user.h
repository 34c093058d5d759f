// The caller of a request.
#pragma once

#include "core/context.h"

namespace database {
struct SystemUser;
}

namespace systemusers {

// The caller stored in the context by the authentication check; an empty
// record (empty login) when there is none. Never fails.
const database::SystemUser& Get(const core::Context& ctx);

}  // namespace systemusers
