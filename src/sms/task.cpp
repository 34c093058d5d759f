/*
 * Runs the passes that take due messages from the queue and deliver them. OutboundTask::Pass calls
 * RunPass with the current context; RunPass goes through the configured portals, and ServePortal
 * picks a batch, starts its deliveries and waits for them all before the next portal. The database
 * is reached only through PassSteps, which DatabaseSteps fills for the service. An exception from
 * a delivery is caught around that delivery; one from a pick-up ends the pass and gives the task a
 * new context.
 */
#include "sms/task.h"

#include <condition_variable>
#include <exception>
#include <string>
#include <vector>

#include "clog/clog.h"
#include "database/kept_hand_backs.h"
#include "sms/outbound.h"

namespace sms {
namespace {

// Counts the deliveries of one portal down to zero.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  size_t left = 0;

  void Done() {
    std::lock_guard lock(mu);
    // Counted and notified under the lock, so Wait cannot miss the change between testing left and
    // going to sleep.
    if (--left == 0) cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return left == 0; });
  }
};

void ServePortal(const core::Context& ctx, const PassSteps& steps, core::Executor* executor,
                 const std::string& portal, const config::SMSConfig& settings) {
  const clog::Logger& log = clog::From(ctx);
  log.Debug("running outbound SMS processors for portal", {clog::StrCut("portal", portal)});
  if (steps.before) steps.before(ctx, portal);
  std::vector<database::SMS> picked;
  for (int i = 0; i < kPassBatch; ++i) {
    auto m = steps.pick(portal, settings.SMSRetryWindow);
    if (!m) {
      log.Error("failed to pick up SMS message",
                {clog::StrCut("portal", portal), clog::Err(m.error())});
      // The database's failure meets the pick-ups after it too: the portal
      // delivers what it has and the next pass asks again.
      if (db::IsDatabaseCause(m.error())) break;
      continue;
    }
    // An empty pick-up does not end the round; the remaining ones are still asked for.
    if (m->Uniq == 0) continue;
    if (m->Settled) {
      log.Warn("SMS taken over from a stopped sender whose call may have gone out, not sent again",
               {clog::StrCut("portal", portal), clog::Raw("message", m->LogObject())});
      continue;
    }
    picked.push_back(std::move(*m));
  }
  if (picked.empty()) return;

  // Shared with every job, so the counter outlives whichever side lets go of it last.
  auto pending = std::make_shared<Pending>();
  // Set to the full count before the first job starts; counting up job by job could let an early
  // finish reach zero while others are still to come.
  pending->left = picked.size();
  for (auto& m : picked) {
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("prepairng to send message", {clog::StrCut("portal", portal),
                                              clog::Raw("sms config", config::LogObject(settings)),
                                              clog::Raw("message", m.LogObject())});
    }
    // The delivery guards itself and holds copies of what it reads: whatever
    // happens, it counts down.
    auto deliver = [ctx, deliver_one = steps.deliver, portal, pending,
                    m = std::move(m)](std::stop_token) {
      try {
        deliver_one(ctx, portal, m);
      } catch (const std::exception& e) {
        clog::From(ctx).Error("SMS delivery failed",
                              {clog::Int("uniq", m.Uniq), clog::Err(e.what())});
      } catch (...) {
        clog::From(ctx).Error("SMS delivery failed",
                              {clog::Int("uniq", m.Uniq), clog::Err("unknown exception")});
      }
      // Reached after a normal return and after a caught exception alike; a delivery that skipped
      // it would leave Wait blocked for ever.
      pending->Done();
      return core::Status{};
    };
    // Passed without a move, so the job is still whole when the executor refuses it and can run on
    // this thread.
    if (!executor || !executor->Run("smsDelivery", deliver)) deliver(std::stop_token{});
  }
  pending->Wait();
}

}  // namespace

// The steps hold the pool by reference, so it must outlive them; instance is copied into the
// pick-up step.
PassSteps DatabaseSteps(db::Pool& h, std::string instance, std::chrono::milliseconds lease) {
  return PassSteps{
      [&h, instance = std::move(instance), lease](std::string_view portal, int8_t retry) {
        return database::GetQueuedMessageForSending(h, portal, retry,
                                                    database::NewClaim(instance, lease));
      },
      [&h](const core::Context& ctx, std::string_view portal, const database::SMS& m) {
        (void)RunOutboundProcessor(ctx, h, portal, m);
      },
      [&h](const core::Context& ctx, std::string_view portal) {
        // A failed hand-back is passed over here and the pick-ups go ahead.
        auto back = database::HandBackKept(h, database::Queue::kSMS, portal);
        if (back && *back > 0) {
          clog::From(ctx).Info("SMS messages not sent handed back once the database answered",
                               {clog::StrCut("portal", portal), clog::Int("handed back", *back)});
        }
      },
  };
}

void RunPass(const core::Context& ctx, const PassSteps& steps, core::Executor* executor,
             std::stop_token stop) {
  const config::Config& cfg = config::FromContext(ctx);
  for (const auto& [portal, settings] : cfg.Coms.SMS) {
    // Looked at only between portals: one already begun finishes its deliveries.
    if (stop.stop_requested()) return;
    ServePortal(ctx, steps, executor, portal, settings);
  }
}

OutboundTask::OutboundTask(std::function<core::Context()> make_context, PassSteps steps,
                           core::Executor* executor)
    : make_context_(std::move(make_context)), steps_(std::move(steps)), executor_(executor) {
  ctx_ = std::make_shared<const core::Context>(make_context_());
}

void OutboundTask::Pass(std::stop_token stop) {
  std::shared_ptr<const core::Context> ctx;
  {
    std::lock_guard lock(mu_);
    // Only the pointer is copied under the lock. The pass then runs unlocked, so CorrelationID
    // does not wait for it, and the copy keeps this context alive throughout.
    ctx = ctx_;
  }
  std::string fault;
  try {
    RunPass(*ctx, steps_, executor_, stop);
    return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  clog::From(*ctx).Error("outbound processors paniced, will need to be restarted to resume",
                         {clog::Err(fault)});
  std::lock_guard lock(mu_);
  // make_context_ runs while mu_ is held, so it must not call CorrelationID on this task, which
  // would lock the same mutex again.
  ctx_ = std::make_shared<const core::Context>(make_context_());
}

std::string OutboundTask::CorrelationID() const {
  std::lock_guard lock(mu_);
  return ctx_->rq_id;
}

}  // namespace sms
