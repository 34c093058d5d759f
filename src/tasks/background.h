// The background task starter.
#pragma once

namespace handlers {
struct Env;
}

namespace tasks {

// Starts every background task on a thread of its own and returns.
void runBackgroundTasks(const handlers::Env& env);

}  // namespace tasks
