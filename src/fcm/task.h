// The push task: one pass picks up to ten queued messages and delivers them
// side by side, then waits for all of them.
#pragma once

#include <chrono>
#include <string>

#include "core/context.h"
#include "db/db.h"

namespace fcm {

// One pass: ten pick-ups (each a claim of the instance for the lease given),
// the deliveries on reused workers, joined.
void ProcessQueue(const core::Context& ctx, db::Pool& pool, const std::string& instance,
                  std::chrono::milliseconds lease);

}  // namespace fcm
