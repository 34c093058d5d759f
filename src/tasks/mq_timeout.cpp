#include "tasks/mq_timeout.h"

#include <optional>
#include <string>
#include <string_view>

#include "clog/clog.h"
#include "config/config.h"
#include "core/context.h"
#include "database/ami.h"
#include "database/mq.h"
#include "life/life.h"
#include "meter/ami.h"
#include "tasks/background.h"

namespace tasks {
namespace {

// The state a meter goes back to when its request expired, and the states
// its command sets; none: the state is not touched.
std::optional<database::ExpiredStates> StatesOf(std::string_view command) {
  if (command == "PENDINGDISCO" || command == "DISCONNECT") {
    return database::ExpiredStates{meter::kStateConnected,
                                   {meter::kStatePendingDisco, meter::kStateDisconnecting}};
  }
  if (command == "CONNECT") {
    return database::ExpiredStates{meter::kStateDisconnected,
                                   {meter::kStateConnect, meter::kStateConnecting}};
  }
  return std::nullopt;
}

}  // namespace

TimeoutCounts TimeoutRequestsPass(const core::Context& ctx, db::Database& h, int64_t expire_minutes,
                                  int64_t purge_days, std::stop_token stop) {
  const auto& log = clog::From(ctx);
  TimeoutCounts counts;
  log.Debug("looking for old meter requests to expire");
  auto rows = database::OldMQRequests(h, expire_minutes);
  if (!rows) {
    log.Error("fetching list of old requests encontered an error", {clog::Err(rows.error())});
  }
  for (const auto& row : rows ? *rows : database::MQEntries{}) {
    if (stop.stop_requested()) break;
    // A failed expiry still puts the state back and records the note: the
    // row stays open and is listed again by the next pass.
    auto changed = database::ExpireMQRow(h, row.uniq);
    if (!changed) {
      log.Error("failed to expire old meter requests",
                {clog::Str("serialnumber", row.ID), clog::Str("command", row.Command),
                 clog::Err(changed.error())});
    }
    log.Debug("count of expired meter requests",
              {clog::Str("serialnumber", row.ID), clog::Str("command", row.Command),
               clog::Int("count", changed.value_or(0))});
    if (changed && *changed == 0) continue;  // closed meanwhile (by a callback): left as it is
    if (changed) ++counts.expired;
    log.Debug("resetting meter state for meter",
              {clog::Str("serialnumber", row.ID), clog::Str("command", row.Command)});
    // Only a meter still where this command left it goes back: a later
    // command, or an answer that came after all, keeps what it set.
    if (auto states = StatesOf(row.Command)) {
      auto reset = database::RestoreMeterStateAfterExpiry(h, row.ID, row.uniq, *states);
      if (!reset) {
        log.Error("failed updating meter state", {clog::Err(reset.error())});
      } else if (*reset == 0) {
        log.Debug("meter state left as it is, the meter has moved on",
                  {clog::Str("serialnumber", row.ID), clog::Str("command", row.Command)});
      }
    }
    auto note = life::NewNote(row.Portal, row.Account, "", row.ID, "mqtimeout");
    if (!note) {
      log.Error("life note requires a portal",
                {clog::Raw("mq_entry", row.LogObject()), clog::Err(note.error())});
      continue;
    }
    note->Login.clear();
    note->Description = "AMI request for " + row.Command + " has timed out";
    if (auto st = life::RecordLifeNote(ctx, h, *note); !st) {
      log.Error("failed recording life note",
                {clog::Raw("life", note->LogObject()), clog::Err(st.error())});
    }
  }
  log.Debug("looking for old meter requests to remove");
  auto purged = database::PurgeOldMQRequests(h, purge_days);
  if (!purged) {
    log.Error("failed to purge old meter requests", {clog::Err(purged.error())});
  } else {
    counts.purged = *purged;
  }
  log.Debug("count of purged meter requests", {clog::Int("count", counts.purged)});
  return counts;
}

core::Status timeoutRequests(const Settings& s, std::stop_token stop) {
  // One context (one correlation ID) for the life of the task.
  static const core::Context ctx = TaskContext(s);
  if (!s.db || !s.cfg) return {};
  (void)TimeoutRequestsPass(ctx, *s.db, s.cfg->DataRetention.MQExpireFreq,
                            s.cfg->DataRetention.MQPurgeFreq, stop);
  return {};
}

}  // namespace tasks
