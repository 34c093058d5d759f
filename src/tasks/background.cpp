#include "tasks/background.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "clog/clog.h"
#include "config/config.h"
#include "core/context.h"
#include "core/executor.h"
#include "database/claims.h"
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
// A leased pass runs in one instance at a time and once per period across
// the instances that share the database (RunLeased).
struct Task {
  const char* name;
  bool (*when)(const Settings&);
  core::Status (*work)(const Settings&, std::stop_token);
  milliseconds period;
  bool leased = false;
};

// This instance's id on its claims and leases.
const std::string& Instance(const Settings& s) {
  static const std::string id = s.cfg ? config::InstanceName(*s.cfg) : std::string("local");
  return id;
}

// The longest time between two passes over the kept meter-read files
// (shorter for a short lease: the pass renews the claims of the jobs).
constexpr milliseconds kTakeUpPeriod = 15s;

milliseconds Lease(const Settings& s) {
  return s.cfg ? milliseconds(config::LeaseLength(*s.cfg)) : milliseconds(300000);
}

// Runs one pass under the lease row of `name`: only when no other instance
// holds it and the pass is due (period after the end of the last pass in
// any instance; an instance's first pass is due at its start, as a single
// instance runs its passes at start). The lease is renewed a few times per lease length while
// the pass runs; a renewal that finds the lease taken over asks the pass to
// stop. The lease is handed back when the pass ends, due again a period on.
core::Status RunLeased(const Settings& s, const std::string& name, milliseconds period,
                       std::stop_token stop,
                       const std::function<core::Status(std::stop_token)>& work) {
  if (!s.db) return work(stop);
  const database::Lease lease{name, Instance(s), Lease(s)};
  bool first = false;
  {
    static std::mutex mu;
    static std::set<std::string> started;
    std::lock_guard lock(mu);
    first = started.insert(name).second;
  }
  auto taken = database::TakeLease(*s.db, lease, first);
  if (!taken) {
    clog::Process().Error("failed to take pass lease",
                          {clog::Str("task", name), clog::Err(taken.error())});
    return {};
  }
  if (!*taken) return {};  // another instance runs it, or ran it within the period
  std::stop_source pass;
  std::stop_callback forward(stop, [&pass] { pass.request_stop(); });
  std::mutex mu;
  std::condition_variable_any wake;
  std::jthread renewer([&](std::stop_token done) {
    std::unique_lock lock(mu);
    while (!done.stop_requested()) {
      if (wake.wait_for(lock, done, lease.length / 4, [] { return false; })) break;
      if (done.stop_requested()) break;
      lock.unlock();
      auto held = database::RenewLease(*s.db, lease);
      lock.lock();
      if (held && !*held) {
        clog::Process().Error("pass lease taken over, stopping the pass",
                              {clog::Str("task", name), clog::Str("instance", lease.holder)});
        pass.request_stop();
        return;
      }
      if (!held) {
        clog::Process().Error("failed to renew pass lease",
                              {clog::Str("task", name), clog::Err(held.error())});
      }
    }
  });
  core::Status done;
  try {
    done = work(pass.get_token());
  } catch (...) {
    renewer.request_stop();
    renewer.join();
    (void)database::ReleaseLease(*s.db, lease, period);
    throw;
  }
  renewer.request_stop();
  renewer.join();
  if (auto st = database::ReleaseLease(*s.db, lease, period); !st) {
    clog::Process().Error("failed to hand back pass lease",
                          {clog::Str("task", name), clog::Err(st.error())});
  }
  return done;
}

bool Always(const Settings&) { return true; }

bool SendSMS(const Settings& s) { return s.cfg && s.db && s.cfg->Coms.SendSMS; }

// The SMS queue: one pass over the portals of coms.sms. The task keeps its
// correlation ID from one pass to the next (a new one after a fault).
core::Status smsProcesses(const Settings& s, std::stop_token stop) {
  static std::once_flag once;
  static std::unique_ptr<sms::OutboundTask> task;
  std::call_once(once, [&s] {
    task = std::make_unique<sms::OutboundTask>([s] { return TaskContext(s); },
                                               sms::DatabaseSteps(*s.db, Instance(s), Lease(s)),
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
  fcm::ProcessQueue(*ctx, *s.db, Instance(s), Lease(s));
  return {};
}

// Tasks are added here together with their work, one row each, in this order:
// meterPending (always, 60 s), timeoutRequests (always, 30 min), smsProcesses
// (coms.send_sms, 1 s), emailProcesses (coms.send_email, one loop per portal
// table of coms.email, 3 s), fcmProcesses (fcm_token set, 500 ms),
// syncUnitWallets (always, 24 h).
// The queues (SMS, push, e-mail) are shared out by claims, row by row; the
// passes over the whole database run under a lease.
const Task kTasks[] = {
    {"createSocketFiles", Always, createSocketFiles, 0ms},
    {"smsProcesses", SendSMS, smsProcesses, 1s},
    {"meterPending", Always, meterPending, 60s, true},
    {"fcmProcesses", PushOn, fcmProcesses, 500ms},
    {"timeoutRequests", Always, timeoutRequests, 30min, true},
    {"syncUnitWallets", Always, syncUnitWallets, 24h, true},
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
        done = email::SendPendingEmails(*s.db, log, cfg, portal,
                                        database::NewClaim(Instance(s), Lease(s)),
                                        {.stop = stop, .ehlo_name = s.cfg->Coms.EhloName});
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
    const milliseconds period = task.leased && s.pass_period > 0ms ? s.pass_period : task.period;
    auto job = [&task, s, period](std::stop_token stop) {
      if (!task.leased) return task.work(s, stop);
      return RunLeased(s, task.name, period, stop,
                       [&task, &s](std::stop_token pass) { return task.work(s, pass); });
    };
    const bool started =
        ex && (period == 0ms ? ex->Run(task.name, job) : ex->Every(task.name, period, job));
    if (!started)
      clog::Process().Error("background task not started", {clog::Str("task", task.name)});
  }
  if (s.cfg && s.cfg->Coms.SendEmail && ex && s.db) emailProcesses(s, *ex);
  // Kept meter-read files that nobody holds are taken up by a pass that
  // also renews the claims of this instance's import jobs. Files kept
  // before the start keep their places in the order of acceptance, ahead of
  // the files accepted from now on.
  const milliseconds period =
      s.pass_period > 0ms ? s.pass_period : std::min<milliseconds>(kTakeUpPeriod, Lease(s) / 4);
  auto take_up =
      [s, ctx = std::make_shared<const core::Context>(TaskContext(s))](std::stop_token stop) {
        // A failure is logged there; the next pass tries again.
        (void)meter::read::TakeUpImports(*ctx, *s.db, stop);
        return core::Status{};
      };
  if (!ex || !s.db || !ex->Every("takeUpMeterReadImports", period, std::move(take_up))) {
    clog::Process().Error("background task not started",
                          {clog::Str("task", "takeUpMeterReadImports")});
  }
}

}  // namespace tasks
