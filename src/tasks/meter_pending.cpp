/*
 * Works out, portal by portal, whether meters waiting in "PENDINGDISCO" may be disconnected now,
 * and sends the requests. meterPending runs one pass; MeterPendingPass reads the context's clock,
 * turns it into local time with ToLocal, asks for a holiday, then lets DiscoSchedule decide.
 * Portals that pass have their meters fetched and grouped by communication type, with one
 * disconnect call per group. The parsing and schedule functions touch no database, so they can be
 * tested with plain values. The zone and the task's context are built once and kept for the life
 * of the process.
 */
#include "tasks/meter_pending.h"

#include <chrono>
#include <vector>

#include "clog/clog.h"
#include "config/config.h"
#include "core/context.h"
#include "database/meters.h"
#include "meter/ami.h"
#include "tasks/background.h"

namespace tasks {
namespace {

// Serves twice: as the disco_mode value compared in DiscoSchedule and as the meter state that the
// pass fetches by.
constexpr std::string_view kPendingDisco = "PENDINGDISCO";
constexpr std::string_view kDiscoRange = "DISCORANGE";

// The 64-bit factor makes the last product 64-bit. Parts of a millisecond are cut off: 17:00:30
// gives 61230 seconds, so 61230000.
int64_t MillisOfDay(const core::CivilTime& c) {
  return ((c.hour * 60 + c.minute) * 60 + c.second) * int64_t{1000} + c.nanos / 1000000;
}

bool comTypeInList(const std::vector<std::string>& list, const std::string& name) {
  for (const auto& s : list) {
    if (s == name) return true;
  }
  return false;
}

// The process's local zone, looked up once.
const date::time_zone* LocalZone() {
  // The static initializer runs once, so a failed lookup stays null until the process ends.
  static const date::time_zone* zone = [] {
    auto z = core::LocateZone("Local");
    return z ? *z : nullptr;
  }();
  return zone;
}

}  // namespace

LocalTime ToLocal(core::TimePoint t, const date::time_zone* zone) {
  LocalTime l;
  l.civil = core::ToCivil(t, zone);
  using namespace std::chrono;
  // The weekday comes from the local calendar date, not from the instant, so near midnight it
  // agrees with the zone's own day.
  const year_month_day ymd{year{l.civil.year}, month{static_cast<unsigned>(l.civil.month)},
                           day{static_cast<unsigned>(l.civil.day)}};
  l.weekday = static_cast<int>(weekday{sys_days{ymd}}.c_encoding());
  return l;
}

// Reads left to right and gives up at the first character that does not fit. " 7:05" skips the
// blank, takes hour 7 and minute 5, and returns 425.
int ParseTimeOfDay(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  auto digit = [&](size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
  if (!digit(i)) return -1;
  int hour = text[i++] - '0';
  // The second hour digit is optional; a third one fails the colon check that follows.
  if (digit(i)) hour = hour * 10 + (text[i++] - '0');
  if (i >= text.size() || text[i] != ':') return -1;
  ++i;
  if (!digit(i) || !digit(i + 1)) return -1;
  const int minute = (text[i] - '0') * 10 + (text[i + 1] - '0');
  // The two minute digits must end the text, so even a trailing blank makes it unreadable.
  if (i + 2 != text.size() || hour > 23 || minute > 59) return -1;
  return hour * 60 + minute;
}

std::string HolidayDate(const core::CivilTime& c) {
  return std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day);
}

Schedule DiscoSchedule(const config::AMIConfig& cfg, const LocalTime& now,
                       std::string* start_problem, std::string* end_problem) {
  // The weekend switches are tested before the mode, so a closed weekend day wins over any
  // deadline or range.
  if ((now.weekday == 0 && !cfg.DiscoSunday) || (now.weekday == 6 && !cfg.DiscoSaturday)) {
    return Schedule::kWeekend;
  }
  const int64_t at = MillisOfDay(now.civil);
  if (cfg.DiscoMode == kPendingDisco) {
    // For "17:00" the deadline is 1020 minutes, or 61200000 ms: 16:59:59 (61199000) is still held,
    // 17:00:00 is not.
    const int deadline = ParseTimeOfDay(cfg.DiscoDeadline);
    // An unreadable deadline holds nothing back.
    if (deadline >= 0 && at < deadline * int64_t{60000}) return Schedule::kBeforeDeadline;
    return Schedule::kSend;
  }
  if (cfg.DiscoMode == kDiscoRange) {
    // Splits at every dash. The loop pushes before it tests for the end, so parts[0] exists even
    // for an empty text; parts after the second are ignored.
    std::vector<std::string_view> parts;
    std::string_view rest = cfg.DiscoDeadline;
    for (;;) {
      size_t dash = rest.find('-');
      parts.push_back(rest.substr(0, dash));
      if (dash == std::string_view::npos) break;
      rest.remove_prefix(dash + 1);
    }
    int start = ParseTimeOfDay(parts[0]);
    if (start < 0) {
      if (start_problem) *start_problem = "failed parsing disco start date";
      start = 0;  // no lower bound
    }
    // Unlike the start, a missing or unreadable end closes the range for the whole day.
    const int end = parts.size() > 1 ? ParseTimeOfDay(parts[1]) : -1;
    if (end < 0) {
      if (end_problem) *end_problem = "failed parsing disco end date";
      return Schedule::kOutsideRange;
    }
    // The end is inclusive to the millisecond: with 17:00, 17:00:00.000 is inside and 17:00:30 is
    // outside. A start later than the end leaves no time that meets both bounds.
    if (at < start * int64_t{60000} || at > end * int64_t{60000}) return Schedule::kOutsideRange;
    return Schedule::kSend;
  }
  // The modes are compared exactly, so any other text, including another letter case, sets no time
  // limit.
  return Schedule::kSend;
}

int64_t MeterPendingPass(const core::Context& ctx, db::Pool& h, const date::time_zone* zone,
                         std::stop_token stop) {
  const auto& log = clog::From(ctx);
  int64_t sent = 0;
  if (!ctx.config) return sent;
  for (const auto& [portal, cfg] : ctx.config->AmiConfig) {
    // The stop request is looked at between portals and between groups; a disconnect call already
    // begun is not cut short by this loop.
    if (stop.stop_requested()) break;
    log.Debug("checking for pending meters to disco on portal", {clog::Str("portal", portal)});
    // One clock reading per portal feeds both the holiday date and the schedule, so the two cannot
    // fall on different days.
    const core::TimePoint now_tp = ctx.Now();
    const LocalTime now = ToLocal(now_tp, zone);
    const std::string date = HolidayDate(now.civil);
    log.Debug("formatted date", {clog::Str("current date", date)});
    // A holiday check that cannot be answered holds the portal's
    // disconnections back for this run; the next run asks again.
    auto holiday = meter::CheckIfAMIHoliday(ctx, h, portal, date);
    if (!holiday) {
      log.Error("failed checking for an AMI holiday, no disconnects for the portal in this run",
                {clog::Str("portal", portal), clog::Str("current date", date),
                 clog::Err(holiday.error())});
      continue;
    }
    if (holiday->IsHoliday) {
      log.Info("current day is set as a holiday in Vantu will not preform disconnects",
               {clog::Str("portal", portal)});
      continue;
    }
    std::string start_problem, end_problem;
    const Schedule schedule = DiscoSchedule(cfg, now, &start_problem, &end_problem);
    if (!start_problem.empty()) log.Error(start_problem, {clog::Err(cfg.DiscoDeadline)});
    if (!end_problem.empty()) log.Error(end_problem, {clog::Err(cfg.DiscoDeadline)});
    // Each continue here moves on to the next portal, while the break leaves just the switch and
    // goes on to the fetch.
    switch (schedule) {
      case Schedule::kWeekend:
        log.Info(
            "current day is a weekend, currently configured to not do weekend discos for portal",
            {clog::Str("portal", portal)});
        continue;
      case Schedule::kBeforeDeadline:
        log.Info("system set to PENDINGDISCO, but we have not reached the disconnect deadline yet",
                 {clog::Str("portal", portal), clog::Str("deadline", cfg.DiscoDeadline),
                  clog::Str("time", core::FormatRFC3339(now_tp))});
        continue;
      case Schedule::kOutsideRange:
        log.Info("system set to DISCORANGE, but we are outside the disconnection range",
                 {clog::Str("portal", portal), clog::Str("time now", core::FormatRFC3339(now_tp)),
                  clog::Str("range", cfg.DiscoDeadline)});
        continue;
      case Schedule::kSend:
        break;
    }
    auto meters = database::GetMetersByStateAndPortal(h, portal, kPendingDisco);
    if (!meters) {
      log.Error("failed fetching list of meters to disconnect", {clog::Err(meters.error())});
      continue;
    }
    log.Debug("count of matching meters",
              {clog::Str("meter state", kPendingDisco),
               clog::Int("count", static_cast<int64_t>(meters->size()))});
    if (meters->empty()) continue;
    log.Debug("disconnecting pending meters",
              {clog::Int("meter count", static_cast<int64_t>(meters->size())),
               clog::Str("disco deadline", cfg.DiscoDeadline)});
    // One request per communication type, in the order each first occurs.
    std::vector<std::string> coms;
    for (const auto& m : *meters) {
      if (!comTypeInList(coms, m.Com)) coms.push_back(m.Com);
    }
    for (const auto& com : coms) {
      if (stop.stop_requested()) break;
      std::vector<std::string> group;
      for (const auto& m : *meters) {
        if (m.Com == com) group.push_back(m.SerialNumber);
      }
      // Each send is bounded by the pipe wait, so a type whose pipe has no
      // reader holds up the other groups and portals only that long.
      auto done = meter::Disconnect(ctx, h, "system", group, portal, "", true);
      if (!done) {
        // Nothing of the group was kept or sent: its meters wait in
        // "PENDINGDISCO" for the next run, and so do the portal's others.
        log.Error("failed disconnecting pending meters, the portal waits for the next run",
                  {clog::Str("portal", portal), clog::Count("meter count", group.size()),
                   clog::Raw("meter list", clog::TextsHead(group)), clog::Err(done.error())});
        // Leaves the portal's remaining groups but not the pass; what earlier groups added to the
        // count stays.
        break;
      }
      const meter::Data& data = *done;
      // Errors reported inside a completed call do not end the portal: the states it did update
      // are still counted below, and the next group follows.
      if (data.ErrorCount != 0) {
        log.Error("errors occurred while disconnecting pending meters",
                  {clog::Count("meter count", group.size()),
                   clog::Raw("meter list", clog::TextsHead(group)),
                   clog::Raw("error", data.LogObject())});
      }
      log.Debug("pending meter disconnections send out",
                {clog::Int("disconnect count", data.StatesUpdated)});
      sent += data.StatesUpdated;
    }
  }
  return sent;
}

// The static context is built from the settings of the first call and reused by later ones.
// Without a pool the call does nothing, and the number sent is dropped because the pass logs its
// own failures.
core::Status meterPending(const Settings& s, std::stop_token stop) {
  // One context (one correlation ID) for the life of the task.
  static const core::Context ctx = TaskContext(s);
  if (s.db) (void)MeterPendingPass(ctx, *s.db, LocalZone(), stop);
  return {};
}

}  // namespace tasks
