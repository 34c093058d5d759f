#include "tasks/background.h"

#include <chrono>
#include <thread>
#include <vector>

#include "http/handlers/env.h"
#include "tasks/socket_files.h"

namespace tasks {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// One background task: started when `when` allows it; `work` is one pass,
// repeated `period` after the end of each pass (a zero period runs it once).
// The starter returns only after the tasks marked `awaited` have ended.
struct Task {
  const char* name;
  bool (*when)(const handlers::Env&);
  void (*work)(const handlers::Env&);
  milliseconds period;
  bool awaited;
};

bool Always(const handlers::Env&) { return true; }

// Tasks are added here together with their work, one row each, in this order:
// meterPending (always, 60 s), timeoutRequests (always, 30 min), smsProcesses
// (coms.send_sms, 1 s), emailProcesses (coms.send_email, one loop per portal
// table of coms.email, 3 s), fcmProcesses (fcm_token set, 500 ms),
// syncUnitWallets (always, 24 h).
const Task kTasks[] = {
    {"createSocketFiles", Always, createSocketFiles, 0ms, true},
};

void Run(const Task& task, const handlers::Env& env) {
  if (task.period == 0ms) {
    task.work(env);
    return;
  }
  for (;;) {
    task.work(env);
    std::this_thread::sleep_for(task.period);
  }
}

}  // namespace

void runBackgroundTasks(const handlers::Env& env) {
  std::vector<std::thread> awaited;
  for (const Task& task : kTasks) {
    if (!task.when(env)) continue;
    std::thread t(Run, std::cref(task), std::cref(env));
    if (task.awaited) {
      awaited.push_back(std::move(t));
    } else {
      t.detach();
    }
  }
  for (auto& t : awaited) t.join();
}

}  // namespace tasks
