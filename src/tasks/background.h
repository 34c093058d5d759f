// The background task starter.
#pragma once

namespace handlers {
struct Env;
}

namespace tasks {

// Starts every background task that its switch allows, each on a thread of
// its own, and returns once the connector pipes have been made; the periodic
// tasks run on until the process ends.
void runBackgroundTasks(const handlers::Env& env);

}  // namespace tasks
