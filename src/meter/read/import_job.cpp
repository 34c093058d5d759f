#include "meter/read/import_job.h"

#include <malloc.h>
#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "clog/clog.h"
#include "config/config.h"
#include "core/context.h"
#include "core/executor.h"
#include "database/claims.h"
#include "database/readimports.h"
#include "db/db.h"
#include "meter/read/file_job.h"
#include "meter/read/import_jobs.h"

namespace meter::read {
namespace {

using namespace std::chrono_literals;

using detail::HandBack;
using detail::Kept;
using detail::kFirstPause;
using detail::kLongestPause;
using detail::Pause;

// How often the files this process waits for, of other instances, are
// asked whether they have ended (a file of this process ends its waiters'
// wait at once).
constexpr std::chrono::milliseconds kTurnPoll = 500ms;
// A renewal of the claims that fails is tried again this many times in all,
// after a pause that starts here and doubles.
constexpr int kRenewAttempts = 4;
constexpr std::chrono::milliseconds kFirstRenewPause = 100ms;
// A file of fewer readings holds little memory: its job ends without a trim
// of the allocator's arenas. A trim flushes the address mappings of every
// thread of the process; small files ending by the hundred a second would
// spend the process's time there.
constexpr int64_t kTrimFromReads = 10000;
// Chunks of counters left by an earlier version that one pass removes.
constexpr int kPurgeChunksPerPass = 20;

std::string Instance(const core::Context& ctx) {
  return config::InstanceName(config::FromContext(ctx));
}

std::chrono::milliseconds LeaseOf(const core::Context& ctx) {
  return config::LeaseLength(config::FromContext(ctx));
}

// The meters a file is ordered on: those whose readings it may store. For
// a caller with a portal, not the meters the registry holds under another
// portal (their readings are skipped); a serial number the registry lacks
// may become the caller's meter, and is kept.
core::Result<std::vector<std::string>> OrderedMeters(db::Pool& pool,
                                                     std::vector<std::string> meters,
                                                     const Scope& scope) {
  if (!scope.portal || meters.empty()) return meters;
  auto theirs = database::OtherPortalMeters(pool, *scope.portal, meters);
  if (!theirs) return core::Fail(theirs.error());
  if (theirs->empty()) return meters;
  std::vector<std::string> out;
  out.reserve(meters.size() - theirs->size());
  std::set_difference(meters.begin(), meters.end(), theirs->begin(), theirs->end(),
                      std::back_inserter(out));
  return out;
}

// Lists the meters of a file kept by a version before any order, from its
// kept parts (no claim needed), and gives it its seq; the seq, unset when
// the file is gone. A file that cannot be read is set aside: it stores
// nothing, so it holds no file back.
core::Result<std::optional<int64_t>> ListEarlierFile(const clog::Logger& log, db::Pool& pool,
                                                     const database::ReadImport& rec) {
  auto parts = database::GetReadImportParts(pool, rec.ID);
  if (!parts) return core::Fail(parts.error());
  auto reads = ReadFile::FromParts(std::move(*parts));
  if (!reads) {
    log.Error("failed listing meters of meter read import, setting it aside",
              {clog::Int("import", rec.ID), clog::Err(reads.error())});
    if (auto st = database::SetAsideReadImport(pool, rec.ID); !st) return core::Fail(st.error());
    return database::ListReadImportMeters(pool, rec.ID, {});
  }
  auto meters = OrderedMeters(pool, reads->Meters(), Scope{rec.ScopePortal});
  if (!meters) return core::Fail(meters.error());
  return database::ListReadImportMeters(pool, rec.ID, *meters);
}

bool Start(const core::Context& ctx, db::Pool& pool, std::shared_ptr<Kept> k);
void PollTurns(const core::Context& ctx, db::Pool& pool);

// What became of a file's turn.
enum class Turn { kGo, kWait, kStop };

// Looks up the unfinished files before this one on its meters, on each the
// nearest, once: a file ends only once the files before it have (it waits
// for its own nearest ones before it stores, and is set aside only at its
// turn), so when those this one waited for have ended, every file before it
// has. Again while files of an earlier version are kept (such a file, listed
// since, may go before it, and one that cannot be read is set aside as it is
// listed). Lists the meters of files kept before any order first. Waits for
// the database while it fails.
Turn LookUp(const clog::Logger& log, db::Pool& pool, Kept& k, const std::stop_token& stop,
            std::vector<int64_t>& earlier) {
  auto pause = kFirstPause;
  bool told = false;
  for (;; pause = std::min(2 * pause, kLongestPause)) {
    core::Status st = [&]() -> core::Status {
      auto older = database::EarlierVersionFiles(pool);
      if (!older) return core::Fail(older.error());
      if (k.looked && !*older) return {};
      if (*older) {
        auto unlisted = database::UnlistedReadImports(pool);
        if (!unlisted) return core::Fail(unlisted.error());
        for (const auto& rec : *unlisted) {
          auto listed = ListEarlierFile(log, pool, rec);
          if (!listed) return core::Fail(listed.error());
        }
      }
      auto got = database::EarlierReadImports(pool, k.rec.ID, k.rec.Seq.value_or(0), *older);
      if (!got) return core::Fail(got.error());
      earlier = std::move(*got);
      k.looked = true;
      return {};
    }();
    if (st) return earlier.empty() ? Turn::kGo : Turn::kWait;
    if (!told) {
      told = true;
      log.Warn("meter read import waits for the database to tell its turn",
               {clog::Int("import", k.rec.ID), clog::Err(st.error())});
    }
    if (!Pause(stop, pause)) return Turn::kStop;
  }
}

// What became of loading a file's readings.
enum class Load { kLoaded, kStop, kSetAside, kGone };

// Loads the readings of a file whose turn has come. A file whose kept
// readings are not all there is set aside (malformed), unless another
// instance finished it (it is gone) or holds it now: then it is left.
Load LoadReads(const clog::Logger& log, db::Pool& pool, Kept& k, const std::stop_token& stop) {
  auto pause = kFirstPause;
  for (;; pause = std::min(2 * pause, kLongestPause)) {
    auto parts = database::GetReadImportParts(pool, k.rec.ID);
    core::Result<ReadFile> reads = parts ? ReadFile::FromParts(std::move(*parts))
                                         : core::Result<ReadFile>(core::Fail(parts.error()));
    if (reads && static_cast<int64_t>(reads->size()) != k.rec.TotalReads) {
      // Another instance may have finished the file (its parts went with
      // it) or taken it over since this one claimed it.
      auto by = database::ReadImportClaimant(pool, k.rec.ID);
      if (!by) {
        reads = core::Fail(by.error());
      } else if (!*by || **by != k.claim.by) {
        log.Info(*by ? "meter read import taken over by another instance, leaving it"
                     : "meter read import finished by another instance, leaving it",
                 {clog::Int("import", k.rec.ID)});
        return Load::kGone;
      } else {
        // Parts lost or damaged into other readings: the positions recorded
        // no longer name the same readings, so the file is left as it is.
        reads = core::Fail("malformed kept meter reads: " + std::to_string(reads->size()) +
                           " readings kept of " + std::to_string(k.rec.TotalReads));
      }
    }
    if (reads) {
      k.reads = std::move(*reads);
      return Load::kLoaded;
    }
    log.Error("failed resuming meter read import",
              {clog::Int("import", k.rec.ID), clog::Err(reads.error())});
    if (!db::IsDatabaseCause(reads.error())) {
      // Unreadable for good: set aside, its claim held as long as this runs
      // (so that it is logged once); it stores nothing, so it keeps no file
      // on its meters waiting.
      auto st = database::SetAsideReadImport(pool, k.rec.ID);
      if (st) return Load::kSetAside;
      log.Error("failed setting aside meter read import", {clog::Err(st.error())});
    }
    if (!Pause(stop, pause)) return Load::kStop;
  }
}

// A burst of small files leaves the allocator's arenas grown (their jobs end
// without a trim): once no job runs and no file waits, the job of the last
// small file gives the free memory back.
void TrimWhenIdle(const MeterQueue& q, const Kept& k) {
  if (k.rec.TotalReads >= kTrimFromReads) return;  // its job is trimmed as it ends
  if (q.Running() == 0 && q.Waiting() == 0) malloc_trim(0);
}

// A file's turn, on a place among the running jobs: it waits (giving the
// place up) while an earlier file on its meters is unfinished, else its
// job runs.
void RunTurn(const core::Context& ctx, db::Pool& pool, const std::shared_ptr<Kept>& k,
             const std::stop_token& stop) {
  const auto& log = clog::From(ctx);
  MeterQueue& q = MeterQueue::Process();
  std::vector<int64_t> earlier;
  const Turn turn = LookUp(log, pool, *k, stop, earlier);
  if (turn == Turn::kWait) {
    k->reads.reset();
    log.Info("meter read import waits for an earlier file on its meters",
             {clog::Int("import", k->rec.ID), clog::Int("earlier import", earlier.front()),
              clog::Count("earlier imports", earlier.size())});
    q.Wait(
        k->rec.ID, database::PartyOf(k->rec), std::move(earlier),
        [ctx, &pool, k] { return Start(ctx, pool, k); },
        [ctx, &pool, k] {
          HandBack(clog::From(ctx), pool, *k);
          ImportJobs::Process().Remove(k->claim.by);
        });
    PollTurns(ctx, pool);
    q.Leave(k->rec.ID, false);
    return;
  }
  bool ended = false;
  Load load = Load::kStop;
  if (turn != Turn::kStop) load = k->reads ? Load::kLoaded : LoadReads(log, pool, *k, stop);
  if (load == Load::kLoaded) {
    ended = detail::RunFileJob(ctx, pool, *k, stop);
  } else if (load == Load::kStop) {
    HandBack(log, pool, *k);
  }
  k->reads.reset();
  const bool set_aside = load == Load::kSetAside;
  if (!set_aside) ImportJobs::Process().Remove(k->claim.by);
  // A file another instance took over has not ended: its waiters learn of
  // its end from the poll.
  q.Leave(k->rec.ID, ended || set_aside);
  TrimWhenIdle(q, *k);
}

// Puts the turn of a kept file on the executor, on a place the queue gave;
// false when the executor takes no more jobs (the file is handed back).
bool Start(const core::Context& ctx, db::Pool& pool, std::shared_ptr<Kept> k) {
  core::Executor* ex = ctx.Rt().executor;
  const std::string name = "meter read import " + ctx.rq_id;
  auto job = [ctx, &pool, k](std::stop_token stop) {
    try {
      RunTurn(ctx, pool, k, stop);
    } catch (const std::exception& e) {
      clog::From(ctx).Error("meter read import stopped", {clog::Err(e.what())});
      ImportJobs::Process().Remove(k->claim.by);
      MeterQueue::Process().Leave(k->rec.ID, false);
    }
    return core::Status{};
  };
  const bool started = k->rec.TotalReads < kTrimFromReads ? ex && ex->RunShort(name, std::move(job))
                                                          : ex && ex->Run(name, std::move(job));
  if (started) return true;
  clog::From(ctx).Warn("meter read import kept for the next start: the service is stopping",
                       {clog::Int("import", k->rec.ID)});
  (void)database::ReleaseReadImport(pool, k->rec.ID, k->claim.by);
  ImportJobs::Process().Remove(k->claim.by);
  return false;
}

// The poll of the files this process waits for that it does not run: one
// job while any file waits, asking every kTurnPoll; at a stop it hands the
// waiting files back.
void PollTurns(const core::Context& ctx, db::Pool& pool) {
  if (!MeterQueue::Process().StartPoll()) return;
  core::Executor* ex = ctx.Rt().executor;
  auto poll = [ctx, &pool](std::stop_token stop) {
    MeterQueue& q = MeterQueue::Process();
    ImportJobs& jobs = ImportJobs::Process();
    while (!stop.stop_requested() && !q.PollIdle()) {
      std::vector<int64_t> theirs;
      for (int64_t id : q.Awaited()) {
        if (!jobs.Runs(id)) theirs.push_back(id);
      }
      if (!theirs.empty()) {
        auto left = database::UnfinishedReadImports(pool, theirs);
        if (left) {
          std::sort(left->begin(), left->end());
          std::vector<int64_t> ended;
          std::set_difference(theirs.begin(), theirs.end(), left->begin(), left->end(),
                              std::back_inserter(ended));
          q.Ended(ended);
        }
      }
      if (!Pause(stop, kTurnPoll)) break;
    }
    if (stop.stop_requested()) q.DropAll();
    return core::Status{};
  };
  if (!ex || !ex->Run("meter read import turns", std::move(poll))) MeterQueue::Process().DropAll();
}

// Starts the turn of a kept file held by this process: at once when a place
// is free, else it waits for one.
void Enter(const core::Context& ctx, db::Pool& pool, const std::shared_ptr<Kept>& k) {
  MeterQueue& q = MeterQueue::Process();
  if (q.TakePlace()) {
    if (!Start(ctx, pool, k)) q.Leave(k->rec.ID, false);
    return;
  }
  k->reads.reset();
  q.Wait(
      k->rec.ID, database::PartyOf(k->rec), {}, [ctx, &pool, k] { return Start(ctx, pool, k); },
      [ctx, &pool, k] {
        HandBack(clog::From(ctx), pool, *k);
        ImportJobs::Process().Remove(k->claim.by);
      });
  PollTurns(ctx, pool);
}

// Takes up one kept file that its claim `seen_by` no longer holds: claims
// it and starts its turn. False when the database failed the pass (it ends
// there).
bool TakeUp(const core::Context& base, db::Pool& pool, database::ReadImport rec, bool free) {
  core::Context ctx = base;
  ctx.rq_id = rec.RqID;
  ctx.login = rec.Login;
  ctx.logger = clog::NewLogger(rec.RqID);
  const auto& log = clog::From(ctx);
  auto k = std::make_shared<Kept>();
  k->claim = database::NewClaim(Instance(base), LeaseOf(base));
  ImportJobs::Process().Add(k->claim.by, rec.ID);
  auto taken = database::ClaimReadImport(pool, rec.ID, rec.ClaimedBy, free, k->claim);
  if (!taken || !*taken) {
    ImportJobs::Process().Remove(k->claim.by);
    if (!taken) log.Error("failed taking up meter read import", {clog::Err(taken.error())});
    return taken || !db::IsDatabaseCause(taken.error());
  }
  k->scope.portal = rec.ScopePortal;
  k->rec = std::move(rec);
  log.Info("resuming meter read import",
           {clog::Int("import", k->rec.ID), clog::Int("reads", k->rec.TotalReads),
            clog::Int("reads stored", k->rec.StoredReads),
            clog::Int("states applied", k->rec.StateReads)});
  Enter(ctx, pool, k);
  return true;
}

// Counters of meters that no kept file names, which an earlier version left
// (it kept every counter for good): each process's passes remove them, a
// few chunks a pass, until none is left.
void PurgeCounters(const clog::Logger& log, db::Pool& pool, const std::stop_token& stop) {
  static std::mutex mu;
  static std::optional<std::string> after = std::string();  // unset: done
  std::lock_guard lock(mu);
  for (int n = 0; n < kPurgeChunksPerPass && after && !stop.stop_requested(); ++n) {
    auto next = database::PurgeReadImportCounters(pool, *after);
    if (!next) {
      log.Warn("failed removing counters of meter read imports", {clog::Err(next.error())});
      return;
    }
    after = std::move(*next);
  }
}

}  // namespace

core::Status AcceptImport(const core::Context& ctx, db::Pool& pool, ReadFile reads,
                          const Scope& scope, std::string party) {
  auto k = std::make_shared<Kept>();
  k->rec.RqID = ctx.rq_id;
  k->rec.Login = ctx.login;
  k->rec.ScopePortal = scope.portal;
  k->rec.Party = std::move(party);
  k->claim = database::NewClaim(Instance(ctx), LeaseOf(ctx));
  reads.Seal();
  const auto total = static_cast<int64_t>(reads.size());
  k->rec.TotalReads = total;
  k->scope = scope;
  auto meters = OrderedMeters(pool, reads.Meters(), scope);
  if (!meters) return core::Fail(core::Wrap(meters.error(), "failed to keep meter read import"));
  // The claim is the process's before it can be seen.
  ImportJobs::Process().Add(k->claim.by, 0);
  auto kept = database::InsertReadImport(pool, k->rec, total, reads.parts(), *meters, k->claim);
  if (!kept) {
    ImportJobs::Process().Remove(k->claim.by);
    return core::Fail(kept.error());
  }
  k->rec.ID = *kept;
  k->rec.Seq = database::kPlacedSeq + *kept;
  ImportJobs::Process().Add(k->claim.by, *kept);
  k->reads = std::move(reads);
  Enter(ctx, pool, k);
  return {};
}

core::Status TakeUpImports(const core::Context& base, db::Pool& pool, std::stop_token stop) {
  const auto& plog = clog::From(base);
  ImportJobs& jobs = ImportJobs::Process();
  // The renewal passes over a file whose job is writing its last statement
  // (which extends the claim itself); one that fails is tried again in the
  // same pass, so that a moment's trouble does not let a claim lapse.
  if (auto held = jobs.Held(); !held.empty()) {
    auto pause = kFirstRenewPause;
    for (int attempt = 1;; ++attempt, pause *= 2) {
      auto renewed = database::RenewReadImportClaims(pool, held, LeaseOf(base));
      if (renewed) break;
      if (attempt == kRenewAttempts || !Pause(stop, pause)) {
        plog.Error("failed renewing meter read import claims",
                   {clog::Int("attempts", attempt), clog::Err(renewed.error())});
        break;
      }
    }
  }
  PurgeCounters(plog, pool, stop);
  auto kept = database::ListReadImports(pool);
  if (!kept) {
    plog.Error("failed taking up kept meter read imports", {clog::Err(kept.error())});
    return core::Fail(kept.error());
  }
  const std::string instance = Instance(base);
  for (auto& rec : *kept) {
    if (stop.stop_requested()) break;
    if (!rec.Seq) {
      // Kept by a version before any order: its meters are listed now,
      // whoever holds it, and it goes before the files kept since.
      auto seq = ListEarlierFile(plog, pool, rec);
      if (!seq) {
        plog.Error("failed listing meters of meter read import", {clog::Err(seq.error())});
        if (db::IsDatabaseCause(seq.error())) break;
        continue;
      }
      if (!*seq) continue;  // gone
      rec.Seq = **seq;
    }
    if (jobs.Runs(rec.ID)) continue;
    // A claim of this process that no job holds any more: the job ended
    // before it forgot the file (its answer never came, say).
    const bool left =
        database::ClaimOfThisProcess(rec.ClaimedBy, instance) && !jobs.Holds(rec.ClaimedBy);
    if (!rec.Free && !left) continue;
    const bool free = rec.Free;
    if (!TakeUp(base, pool, std::move(rec), free)) break;
  }
  return {};
}

}  // namespace meter::read
