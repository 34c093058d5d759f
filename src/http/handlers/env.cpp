/*
 * Prepares the context that handlers and background tasks log and run with; repeated getLogger
 * calls on one request keep what the first one set.
 */
#include "http/handlers/env.h"

#include "core/uuid.h"

namespace handlers {

const clog::Logger& getLogger(const Env& env, http::Request& req) {
  auto& ctx = req.ctx;
  if (ctx.rq_id.empty()) ctx.rq_id = core::NewCorrelationID();
  if (!ctx.config) ctx.config = env.cfg;
  if (!ctx.runtime) ctx.runtime = env.runtime;
  if (!ctx.clock && env.clock) ctx.clock = env.clock;
  // Built after rq_id is filled, since the logger takes that ID.
  if (!ctx.logger) ctx.logger = clog::NewLogger(ctx.rq_id, ctx.session_id);
  return *ctx.logger;
}

core::Context getBgLogger(const Env& env) {
  core::Context base;
  base.config = env.cfg;
  base.runtime = env.runtime;
  return clog::NewTaskContext(base);
}

}  // namespace handlers
