// What a connection uses of its server: the options, the handlers, the work
// pool, the budget of request bodies and the connection table. Set up before
// the first connection and only read afterwards, but for the stop.
#pragma once

#include <atomic>
#include <exception>
#include <memory>

#include "core/work_pool.h"
#include "http/body_budget.h"
#include "http/connection/answer_head.h"
#include "http/connection/read_clock.h"
#include "http/connection/table.h"
#include "http/connection/write_clock.h"
#include "http/server_options.h"

namespace http {

struct Serving {
  explicit Serving(ServerOptions o, Handler h, InlineCheck i)
      : opts(std::move(o)),
        read_clock{opts.header_timeout, opts.idle_timeout, opts.body_window, opts.body_min_rate},
        write_clock{opts.write_window, opts.write_min_rate},
        handler(std::move(h)),
        is_inline(std::move(i)),
        work(opts.work),
        table({opts.max_connections, opts.header_timeout, opts.body_min_rate}) {
    if (opts.body_budget > 0) budget = std::make_shared<BodyBudget>(opts.body_budget);
  }

  // Runs the handler; an escaped exception becomes a plain 500.
  void Handle(Request& request, Reply& reply) {
    try {
      handler(request, reply);
    } catch (const std::exception& e) {
      InternalError(request, reply, "handler failed", e);
    }
  }

  const ServerOptions opts;
  const ReadClock::Options read_clock;
  const WriteClock::Options write_clock;
  const Handler handler;
  const InlineCheck is_inline;
  core::WorkPool work;                 // the handlers that may block
  std::shared_ptr<BodyBudget> budget;  // none: no bound
  ConnectionTable table;
  std::atomic<bool> stopping{false};
};

}  // namespace http
