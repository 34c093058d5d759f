#include "tasks/background.h"

#include "http/handlers/env.h"

namespace tasks {

void runBackgroundTasks(const handlers::Env& env) {
  (void)env;
  // Periodic tasks are added here as their work is built.
}

}  // namespace tasks
