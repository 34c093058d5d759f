/*
 * Decides whether a party's next file must be refused for its backlog. A process-wide,
 * mutex-guarded memory of recent refusals is asked first, and the database count runs only when
 * that has no live entry. Only refusals are remembered, so a party below its bounds is counted
 * afresh on each call.
 */
#include "meter/read/backlog.h"

#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "config/config.h"
#include "core/context.h"

namespace meter::read {
namespace {

using Clock = std::chrono::steady_clock;

// How long a party found at its bound is refused without a count.
constexpr std::chrono::seconds kRefusalKept{1};
// Parties remembered at most (past it the oldest refusals go first).
constexpr size_t kRefusalsKept = 4096;

// The parties found at their bounds lately, with what they had kept then.
class Refusals {
 public:
  static Refusals& Process() {
    static Refusals* r = new Refusals();  // never destroyed: requests may run at exit
    return *r;
  }

  // Marks only the returned copy as remembered. A hit does not extend the entry, so a client that
  // keeps sending is still counted anew once the second is over.
  std::optional<BacklogFull> Seen(const std::string& party) {
    std::lock_guard lock(mu_);
    auto it = by_party_.find(party);
    if (it == by_party_.end()) return std::nullopt;
    if (Clock::now() >= it->second.until) {
      by_party_.erase(it);
      return std::nullopt;
    }
    BacklogFull seen = it->second.full;
    seen.remembered = true;
    return seen;
  }

  void Note(const BacklogFull& full) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    // Expired entries go first; if none had expired, one live entry gives way. Losing it costs
    // that party just one more count.
    if (by_party_.size() >= kRefusalsKept) {
      for (auto it = by_party_.begin(); it != by_party_.end();) {
        it = it->second.until <= now ? by_party_.erase(it) : std::next(it);
      }
      if (by_party_.size() >= kRefusalsKept) by_party_.erase(by_party_.begin());
    }
    by_party_[full.party] = Entry{full, now + kRefusalKept};
  }

 private:
  struct Entry {
    BacklogFull full;
    Clock::time_point until;
  };
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> by_party_;
};

}  // namespace

std::string PartyOf(const core::Context& ctx, const Scope& scope, std::string_view portal) {
  database::ReadImport rec;
  rec.Login = ctx.login;
  // The scope's own portal wins over the parameter; with neither, ScopePortal stays unset and the
  // record carries the login alone.
  if (scope.portal) {
    rec.ScopePortal = scope.portal;
  } else if (!portal.empty()) {
    rec.ScopePortal = std::string(portal);
  }
  return database::PartyOf(rec);
}

core::Result<std::optional<BacklogFull>> BacklogRefusal(const core::Context& ctx, db::Pool& pool,
                                                        std::string party) {
  if (auto seen = Refusals::Process().Seen(party)) return seen;
  const config::Config& cfg = config::FromContext(ctx);
  auto backlog = database::ReadImportBacklogOf(pool, party, config::ReadBacklogFiles(cfg));
  if (!backlog) return core::Fail(core::Wrap(backlog.error(), "failed to keep meter read import"));
  // Reaching either bound is enough: with a bound of 10 files, 9 kept files pass and 10 are
  // refused.
  if (backlog->files < config::ReadBacklogFiles(cfg) &&
      backlog->reads < config::ReadBacklogReads(cfg)) {
    return std::optional<BacklogFull>();
  }
  BacklogFull full{std::move(party), *backlog};
  Refusals::Process().Note(full);
  return std::optional<BacklogFull>(std::move(full));
}

}  // namespace meter::read
