#include "tasks/background.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>

#include "clog/clog.h"
#include "core/context.h"
#include "core/executor.h"
#include "db/db.h"
#include "email/email.h"
#include "fcm/task.h"
#include "meter/read/import_job.h"
#include "sms/task.h"
#include "tasks/meter_pending.h"
#include "tasks/mq_timeout.h"
#include "tasks/socket_files.h"
#include "tasks/unit_wallets.h"

namespace tasks {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// One background task: started when `when` allows it; `work` is one pass,
// repeated `period` after the end of each pass (a zero period runs it once).
struct Task {
  const char* name;
  bool (*when)(const Settings&);
  core::Status (*work)(const Settings&, std::stop_token);
  milliseconds period;
};

bool Always(const Settings&) { return true; }

bool SendSMS(const Settings& s) { return s.cfg && s.db && s.cfg->Coms.SendSMS; }

// The SMS queue: one pass over the portals of coms.sms. The task keeps its
// correlation ID from one pass to the next (a new one after a fault).
core::Status smsProcesses(const Settings& s, std::stop_token stop) {
  static std::once_flag once;
  static std::unique_ptr<sms::OutboundTask> task;
  std::call_once(once, [&s] {
    task = std::make_unique<sms::OutboundTask>([s] { return TaskContext(s); },
                                               sms::DatabaseSteps(*s.db),
                                               s.runtime ? s.runtime->executor : nullptr);
  });
  task->Pass(stop);
  return {};
}

bool PushOn(const Settings& s) { return s.cfg && s.db && !s.cfg->FcmToken.empty(); }

// The push queue: up to ten messages a pass, delivered side by side. The
// task keeps one correlation ID for its whole life.
core::Status fcmProcesses(const Settings& s, std::stop_token) {
  static std::once_flag once;
  static std::unique_ptr<core::Context> ctx;
  std::call_once(once, [&s] { ctx = std::make_unique<core::Context>(TaskContext(s)); });
  fcm::ProcessQueue(*ctx, *s.db);
  return {};
}

// Tasks are added here together with their work, one row each, in this order:
// meterPending (always, 60 s), timeoutRequests (always, 30 min), smsProcesses
// (coms.send_sms, 1 s), emailProcesses (coms.send_email, one loop per portal
// table of coms.email, 3 s), fcmProcesses (fcm_token set, 500 ms),
// syncUnitWallets (always, 24 h).
const Task kTasks[] = {
    {"createSocketFiles", Always, createSocketFiles, 0ms},
    {"smsProcesses", SendSMS, smsProcesses, 1s},
    {"meterPending", Always, meterPending, 60s},
    {"fcmProcesses", PushOn, fcmProcesses, 500ms},
    {"timeoutRequests", Always, timeoutRequests, 30min},
    {"syncUnitWallets", Always, syncUnitWallets, 24h},
};

// emailProcesses: one delivery task per portal table of coms.email, each
// running a cycle at once and then 3 s after the end of each cycle. The
// tasks share one logger (one correlation ID). A cycle's error or fault is
// logged and the next cycle runs.
void emailProcesses(const Settings& s, core::Executor& ex) {
  auto ctx = std::make_shared<const core::Context>(TaskContext(s));
  for (const auto& [name, settings] : s.cfg->Coms.Email) {
    auto job = [s, ctx, portal = name, cfg = settings](std::stop_token stop) -> core::Status {
      const clog::Logger& log = clog::From(*ctx);
      log.Debug("running email processor for portal", {clog::Str("portal", portal)});
      core::Status done;
      try {
        done = email::SendPendingEmails(*s.db, log, cfg, portal, {.stop = stop});
      } catch (const std::exception& fault) {
        done = core::Fail(core::ErrorKind::kInternal, fault.what());
      }
      if (!done) {
        log.Error("error sending emails for portal",
                  {clog::Str("portal", portal), clog::Err(done.error())});
      } else {
        log.Debug("successfully ran email processor for portal", {clog::Str("portal", portal)});
      }
      return {};
    };
    if (!ex.Every("emailProcesses " + name, 3s, std::move(job))) {
      clog::Process().Error("background task not started",
                            {clog::Str("task", "emailProcesses"), clog::Str("portal", name)});
    }
  }
}

}  // namespace

core::Context TaskContext(const Settings& s) {
  core::Context base;
  base.config = s.cfg;
  base.runtime = s.runtime;
  return clog::NewTaskContext(base);
}

void runBackgroundTasks(const Settings& s) {
  core::Executor* ex = s.runtime ? s.runtime->executor : nullptr;
  for (const Task& task : kTasks) {
    if (!task.when(s)) continue;
    auto job = [&task, s](std::stop_token stop) { return task.work(s, stop); };
    const bool started = ex && (task.period == 0ms ? ex->Run(task.name, job)
                                                   : ex->Every(task.name, task.period, job));
    if (!started)
      clog::Process().Error("background task not started", {clog::Str("task", task.name)});
  }
  if (s.cfg && s.cfg->Coms.SendEmail && ex && s.db) emailProcesses(s, *ex);
  // Meter-read files accepted before the last stop resume ahead of the
  // files accepted from now on (the hold is taken here, before the server
  // listens, and dropped once every kept file has its place).
  auto hold = std::make_shared<std::unique_ptr<meter::read::MeterQueue::Hold>>(
      meter::read::MeterQueue::Process().HoldNew());
  auto resume = [s, hold](std::stop_token stop) {
    return meter::read::ResumeImports(TaskContext(s), *s.db, stop, std::move(*hold));
  };
  if (!ex || !s.db || !ex->Run("resumeMeterReadImports", std::move(resume))) {
    clog::Process().Error("background task not started",
                          {clog::Str("task", "resumeMeterReadImports")});
  }
}

}  // namespace tasks
