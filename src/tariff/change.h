// What the changes of a tariff share: the caller's login, the audit note of a
// change, the answer to a failed transaction step and the printed dates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "clog/clog.h"
#include "core/context.h"
#include "core/result.h"
#include "core/time.h"
#include "db/db.h"
#include "life/life.h"

namespace date {
class time_zone;
}

namespace tariff {

// The literal arrow between a stored and a requested value in a change list.
inline constexpr std::string_view kArrow = " &rarr; ";

// The caller's login (empty when the context has no caller).
std::string CallerLogin(const core::Context& ctx);

// An audit note of a tariff change: event "tariff", login the caller's.
life::Life TariffNote(const core::Context& ctx, std::string_view portal, std::string_view account,
                      std::string_view locid, std::string_view serial_number,
                      std::string description);

// Records the note inside the change's transaction. A failure is logged
// ("failed to record life note") and dropped, unless it lost the transaction
// itself (deadlock, lock wait timeout, connection gone): then the change
// cannot commit, and the failure is returned so that the change fails.
[[nodiscard]] core::Status RecordNote(const core::Context& ctx, db::Tx& tx, const life::Life& note);

// The log lines and wrapping of a failed transaction of one operation.
struct TxTexts {
  std::string_view begin_log;      // logged when the transaction cannot start
  std::string_view begin_wrap;     // wraps the start's error; empty: returned as it is
  std::string_view commit_log;     // logged when the commit fails
  std::string_view commit_wrap{};  // wraps the commit's error; empty: returned as it is
};

// Logs a failed step (the work step has logged its own failure) and gives
// the operation's error: the start's and the commit's error wrapped as
// given, the work's as it is.
core::Error TxError(const clog::Logger& log, const db::TxFailure& failure, const TxTexts& texts);

// "2006-01-02 15:04:05" in a zone (nullptr: UTC) or at a fixed offset.
std::string StampIn(core::TimePoint t, const date::time_zone* zone);
std::string StampAt(core::TimePoint t, int offset);
// "2006-01-02" in a zone (nullptr: UTC).
std::string DayIn(core::TimePoint t, const date::time_zone* zone);

// The items joined with ", ".
std::string Join(const std::vector<std::string>& items);

// printf's "%f" (six decimals).
std::string SixDecimals(double v);

}  // namespace tariff
