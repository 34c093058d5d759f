// The SMS task: passes over the portals of coms.sms, each picking up to ten
// due messages and delivering them at the same time before the next portal.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/context.h"
#include "core/executor.h"
#include "database/sms.h"

namespace sms {

// Most messages of one portal picked and delivered in one pass.
inline constexpr int kPassBatch = 10;

// What a pass calls: the pick-up of one due message of a portal (Uniq 0:
// none), and one delivery attempt. Tests count and time them. before, when
// set, runs first for each portal.
struct PassSteps {
  std::function<core::Result<database::SMS>(std::string_view portal, int8_t retry)> pick;
  std::function<void(const core::Context& ctx, std::string_view portal, const database::SMS&)>
      deliver;
  std::function<void(const core::Context& ctx, std::string_view portal)> before = nullptr;
};

// The steps of the service: GetQueuedMessageForSending (each pick-up a new
// claim of the instance for the lease given) and RunOutboundProcessor on the
// pool; before them, the portal's messages that an earlier pass could not
// hand back while the database was away are handed back
// (database::HandBackKept).
PassSteps DatabaseSteps(db::Pool& h, std::string instance, std::chrono::milliseconds lease);

// One pass: for each portal of coms.sms, ten pick-ups one after the other,
// then one delivery per picked message on the executor's workers (in the
// caller's thread when the executor takes no more jobs), all finished before
// the next portal. No new portal is begun once a stop is requested.
void RunPass(const core::Context& ctx, const PassSteps& steps, core::Executor* executor,
             std::stop_token stop);

// The task across its passes: one correlation ID from its start; a fault
// (exception) inside a pass is logged ("outbound processors paniced, will
// need to be restarted to resume") and the task starts over with a new ID.
class OutboundTask {
 public:
  // make_context gives the task context (a new correlation ID each call).
  OutboundTask(std::function<core::Context()> make_context, PassSteps steps,
               core::Executor* executor);
  // One pass under the fault guard.
  void Pass(std::stop_token stop);
  // The correlation ID of the current start (tests).
  std::string CorrelationID() const;

 private:
  std::function<core::Context()> make_context_;
  PassSteps steps_;
  core::Executor* executor_;
  mutable std::mutex mu_;
  std::shared_ptr<const core::Context> ctx_;
};

}  // namespace sms
