// The push task: one pass picks up to ten queued messages and delivers them
// side by side, then waits for all of them.
#pragma once

#include "core/context.h"
#include "db/db.h"

namespace fcm {

// One pass: ten pick-ups, the deliveries on reused workers, joined.
void ProcessQueue(const core::Context& ctx, db::Pool& pool);

}  // namespace fcm
