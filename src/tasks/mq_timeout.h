// The expiry and purge of meter requests: at start and every 30 minutes,
// mq rows still "INPROGRESS" after data_retention.mq_expire_freq minutes
// become "FAIL"/"TIMEOUT" (the meter's state put back, a "mqtimeout" note),
// and closed rows older than mq_purge_freq days are deleted.
#pragma once

#include <cstdint>
#include <stop_token>

#include "core/result.h"

namespace core {
struct Context;
}
namespace db {
class Database;
}

namespace tasks {

struct Settings;

struct TimeoutCounts {
  int64_t expired = 0;
  int64_t purged = 0;
};

// One pass. A row expires on its own (by its key, while still
// "INPROGRESS"); only a row that this pass really closed has its meter's
// state put back and its note written, so a callback that closed it in the
// meantime keeps what it set.
TimeoutCounts TimeoutRequestsPass(const core::Context& ctx, db::Database& h, int64_t expire_minutes,
                                  int64_t purge_days, std::stop_token stop = {});

// The periodic task (at start, then 30 minutes after the end of each pass).
core::Status timeoutRequests(const Settings& s, std::stop_token stop);

}  // namespace tasks
