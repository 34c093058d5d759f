/*
 * Repeats a start-up check while the database cannot answer it, and hands back the check's own
 * result on success or on a failure that waiting cannot mend.
 */
#include "database/start_wait.h"

#include <algorithm>
#include <string>
#include <thread>

#include "db/db.h"

namespace database {
namespace {

// "60 s", or "300 ms" for a wait not in whole seconds.
std::string Span(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

}  // namespace

core::Status AwaitAnswer(const StartWait& wait, std::string_view what,
                         const std::function<core::Status()>& check) {
  const auto deadline = std::chrono::steady_clock::now() + wait.bound;
  // The check runs before the deadline is looked at, so it runs at least once even with a bound of
  // 0.
  for (bool told = false;; told = true) {
    auto checked = check();
    // A privilege refused is the operator's to grant: no wait mends it.
    if (checked || !db::IsDatabaseCause(checked.error()) ||
        db::IsPrivilegeRefusal(checked.error())) {
      return checked;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return core::Fail(core::Error(checked.error().kind(), "the database could not be read to " +
                                                                std::string(what) + " (waited " +
                                                                Span(wait.bound) +
                                                                "): " + checked.error().message()));
    }
    if (!told && wait.on_wait) wait.on_wait(checked.error());
    // The last pause is cut to end at the deadline, which leaves one final check there: with a
    // bound of 2500 ms and a pause of 1000 ms, quick checks start at about 0, 1000, 2000 and 2500
    // ms.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(wait.pause, deadline - now));
  }
}

}  // namespace database
