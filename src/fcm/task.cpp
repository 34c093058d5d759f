/*
 * Runs one pass of push sending. Rows are claimed one at a time on the calling thread, then each
 * claimed message goes to a shared worker pool, or is delivered on the calling thread when the
 * pool takes no job. The jobs borrow the context, the database pool, the picked rows and the latch
 * from the caller's stack, so the wait at the end also keeps those references valid.
 */
#include "fcm/task.h"

#include <exception>
#include <latch>
#include <vector>

#include "clog/clog.h"
#include "core/work_pool.h"
#include "database/fcm.h"
#include "database/kept_hand_backs.h"
#include "fcm/message.h"

namespace fcm {
namespace {

constexpr int kPickUps = 10;

core::WorkPool& Workers() {
  static core::WorkPool pool(
      core::WorkPool::Options{kPickUps, kPickUps * 4, std::chrono::seconds(60)});
  return pool;
}

// A delivery never ends the process: a fault is logged and its row marked "ERROR".
void Deliver(const core::Context& ctx, db::Pool& pool, const database::FCM& m) {
  const auto& log = clog::From(ctx);
  try {
    // An error returned here is just logged; the row is written by this function only after an
    // exception.
    if (auto st = RunProcessor(ctx, pool, m); !st) {
      log.Error("FCM  processor has returned with an error",
                {clog::Raw("message", m.LogObject()), clog::Err(st.error())});
    }
  } catch (const std::exception& e) {
    log.Error("FCM delivery failed unexpectedly",
              {clog::Raw("message", m.LogObject()), clog::Err(e.what())});
    database::FCM failed = m;
    failed.Action = database::FCMAction::kError;
    failed.LastMod = ctx.Now();
    if (auto st = database::UpdateFCM(pool, failed); !st) {
      log.Error("failed to update the FCM record", {clog::Err(st.error())});
    }
  }
}

}  // namespace

void ProcessQueue(const core::Context& ctx, db::Pool& pool, const std::string& instance,
                  std::chrono::milliseconds lease) {
  const auto& log = clog::From(ctx);
  log.Debug("running FCM processor");
  // Messages an earlier pass could not hand back while the database was away.
  if (auto back = database::HandBackKept(pool, database::Queue::kPush, ""); back && *back > 0) {
    log.Info("FCM messages not sent handed back once the database answered",
             {clog::Int("handed back", *back)});
  }
  std::vector<database::FCM> picked;
  for (int i = 0; i < kPickUps; ++i) {
    auto m = database::GetQueuedFCM(pool, database::NewClaim(instance, lease));
    if (!m) {
      // An empty pick-up does not end the pass; the remaining tries still run.
      if (m.error().Is(core::ErrorKind::kNoRows)) continue;
      log.Error("failed to fetch FCM message", {clog::Err(m.error())});
      // The database's failure meets the pick-ups after it too: the cycle
      // delivers what it has and the next one asks again.
      if (db::IsDatabaseCause(m.error())) break;
      continue;
    }
    if (m->Settled) {
      log.Warn(
          "FCM taken over from a stopped sender whose request may have gone out, not sent "
          "again",
          {clog::Raw("message", m->LogObject())});
      continue;
    }
    if (m->Uniq != 0) picked.push_back(std::move(*m));
  }
  if (picked.empty()) return;
  // The count must match the picked messages: each one counts down once, on a worker or in the
  // fallback below, or the wait would never end.
  std::latch done(static_cast<std::ptrdiff_t>(picked.size()));
  for (const auto& m : picked) {
    log.LogLazy(clog::Level::kDebug, "prepairng to send message",
                [&] { return std::vector<clog::Field>{clog::Raw("message", m.LogObject())}; });
    // Points into picked, which no longer grows once this loop starts, so the address holds until
    // the wait returns.
    const database::FCM* msg = &m;
    if (!Workers().Submit([&ctx, &pool, msg, &done] {
          Deliver(ctx, pool, *msg);
          done.count_down();
        })) {
      Deliver(ctx, pool, m);
      done.count_down();
    }
  }
  done.wait();
}

}  // namespace fcm
