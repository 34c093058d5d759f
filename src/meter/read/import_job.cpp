#include "meter/read/import_job.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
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
#include "meter/read/import.h"
#include "meter/read/import_jobs.h"

namespace meter::read {
namespace {

using namespace std::chrono_literals;

// How long a job that the database stopped waits before it tries again:
// the first pause, doubled up to the longest for as long as the database
// fails it with no progress between.
constexpr std::chrono::milliseconds kFirstPause = 250ms;
constexpr std::chrono::milliseconds kLongestPause = 4s;
// How often a job whose turn has not come asks whether the earlier file on
// its meters has ended, at most (a file of this process ends its wait at once).
constexpr std::chrono::milliseconds kLongestTurnPause = 1s;
// A renewal of the claims that fails is tried again this many times in all,
// after a pause that starts here and doubles.
constexpr int kRenewAttempts = 4;
constexpr std::chrono::milliseconds kFirstRenewPause = 100ms;

// Whether the file of a job is kept: opened by the request once the file is
// kept (with its place in the order of acceptance) or could not be; a job
// that started before waits for it.
class Gate {
 public:
  void Open(bool kept) {
    {
      std::lock_guard lock(mu_);
      kept_ = kept;
    }
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return kept_.has_value(); });
    return *kept_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> kept_;
};

// One kept file, the claim its job holds on it, and its place among the
// files on its meters.
struct Kept {
  database::ReadImport rec;  // its ID and place are set before the gate opens
  database::Claim claim;
  ReadFile reads;
  Scope scope;
  std::unique_ptr<MeterQueue::Place> place;
  Gate gate;
};

std::string Instance(const core::Context& ctx) {
  return config::InstanceName(config::FromContext(ctx));
}

std::chrono::milliseconds LeaseOf(const core::Context& ctx) {
  return config::LeaseLength(config::FromContext(ctx));
}

// Sleeps for `pause` unless a stop comes first; false on a stop.
bool Pause(const std::stop_token& stop, std::chrono::milliseconds pause) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

// What a job does once the database answers again.
enum class Then { kGoOn, kStop, kNotOurs };

// Waits, pausing longer each time, until the database takes the job's
// writes again (a write of no row into each table the job writes, and its
// progress under its claim), so that the rest of the file is planned again
// only once it can be stored. `pause` is the first pause, and becomes the
// next.
Then AwaitDatabase(db::Pool& pool, const Kept& k, const std::stop_token& stop,
                   std::chrono::milliseconds& pause) {
  for (;; pause = std::min(2 * pause, kLongestPause)) {
    if (!Pause(stop, pause)) return Then::kStop;
    auto ours =
        database::ReadImportWritable(pool, k.rec.ID, k.claim, k.rec.StoredReads, k.rec.StateReads);
    if (!ours) continue;  // not yet
    pause = std::min(2 * pause, kLongestPause);
    return *ours ? Then::kGoOn : Then::kNotOurs;
  }
}

class Job {
  // The two phases of a job, each with its own position.
  enum Phase { kStoring = 0, kApplying = 1 };

 public:
  Job(const core::Context& ctx, db::Pool& pool, Kept& k, const std::stop_token& stop)
      : log_(clog::From(ctx)),
        ctx_(ctx),
        pool_(pool),
        k_(k),
        stop_(stop),
        forward_(stop, [this] { own_.request_stop(); }),
        total_(static_cast<int64_t>(k.reads.size())) {}

  void Run() {
    // A file that could not be kept (its request answered the failure) is
    // left alone.
    if (!k_.gate.Wait()) return;
    if (!AwaitTurn()) return Remains();
    LogProcessing(ctx_, k_.reads);
    auto pause = kFirstPause;
    // Where the last stop left the job: a stop there again (the database
    // took a write, but still not the work) is not logged again.
    std::optional<std::pair<int64_t, int64_t>> stopped_at;
    for (;;) {
      std::optional<core::Error> cause = Step();
      if (done_) return;
      if (!ours_) return TakenOver();
      if (!cause) return Remains();  // a stop
      const std::pair<int64_t, int64_t> at{stored(), states()};
      if (at != stopped_at) {
        log_.Warn("meter read import stopped by the database, the rest is kept until it answers",
                  {clog::Int("import", k_.rec.ID), clog::Int("reads stored", stored()),
                   clog::Int("reads left", total_ - stored()),
                   clog::Int("states left", total_ - states()), clog::Err(*cause)});
        if (stopped_at) pause = kFirstPause;  // it got on in between
        stopped_at = at;
      }
      stopped_ = true;
      switch (AwaitDatabase(pool_, k_, stop_, pause)) {
        case Then::kStop:
          return Remains();
        case Then::kNotOurs:
          return TakenOver();
        case Then::kGoOn:
          break;
      }
    }
  }

 private:
  int64_t& stored() { return k_.rec.StoredReads; }
  int64_t& states() { return k_.rec.StateReads; }

  // Waits until no file accepted before this one that shares a meter with
  // it is still at work: first the files of this process (the queue), then
  // those of every instance (the database), asked again each time the one
  // found has ended. False on a stop.
  bool AwaitTurn() {
    if (!k_.place->Wait(stop_)) return false;
    bool told = false;
    auto pause = kFirstPause;
    for (;;) {
      auto earlier = database::EarlierReadImport(pool_, k_.rec.ID, k_.rec.Seq.value_or(0));
      if (earlier && !*earlier) return true;
      if (!told) {
        told = true;
        if (earlier) {
          log_.Info("meter read import waits for an earlier file on its meters",
                    {clog::Int("import", k_.rec.ID), clog::Int("earlier import", **earlier)});
        } else {
          log_.Warn("meter read import waits for the database to tell its turn",
                    {clog::Int("import", k_.rec.ID), clog::Err(earlier.error())});
        }
      }
      // Asked again after each pause: the earlier file may have ended, been
      // set aside, or taken a place that shares none of these meters.
      if (!Pause(stop_, pause)) return false;
      pause = std::min(2 * pause, kLongestTurnPause);
    }
  }

  // Stores what is left, applies the state words, then forgets the file.
  // The failure of the database's own that ended it early, if one did.
  std::optional<core::Error> Step() {
    if (stored() < total_) {
      Data d = StoreMeterReads(
          ctx_, pool_, k_.reads, k_.scope, own_.get_token(), static_cast<size_t>(stored()),
          [this](size_t next) {
            stored() = static_cast<int64_t>(next);
            GotOn();
            Record(kStoring);
          },
          Ready(), Guard(kStoring));
      imported_.ReadsImported += d.ReadsImported;
      imported_.NewMeters += d.NewMeters;
      if (d.Lost) ours_ = false;
      if (d.Stopped || stored() < total_) return d.Stopped;
      log_.Info("meter reads imported", {clog::Int("reads imported", imported_.ReadsImported),
                                         clog::Int("new meters", imported_.NewMeters)});
    }
    auto applied = ParseMeterState(
        ctx_, pool_, k_.reads, k_.scope, own_.get_token(), static_cast<size_t>(states()),
        [this](size_t next) {
          if (static_cast<int64_t>(next) != states()) GotOn();
          states() = static_cast<int64_t>(next);
          Record(kApplying);
        },
        Guard(kApplying));
    if (!applied && database::IsNotOurs(applied.error())) ours_ = false;
    if (!applied && ours_) return applied.error();
    if (states() < total_ || !ours_) return std::nullopt;
    if (auto st = database::DeleteReadImport(pool_, k_.rec.ID); !st) {
      if (db::IsDatabaseCause(st.error())) return st.error();
      log_.Error("failed removing finished meter read import", {clog::Err(st.error())});
    }
    GotOn();
    done_ = true;
    return std::nullopt;
  }

  // The job got on after the database stopped it: a write of its work
  // succeeded.
  void GotOn() {
    if (!stopped_) return;
    stopped_ = false;
    log_.Info("meter read import taken up again",
              {clog::Int("import", k_.rec.ID), clog::Int("reads stored", stored()),
               clog::Int("states applied", states())});
  }

  // Each write of the job is made only while its claim holds the file (its
  // ID is known once the gate opens, before any write): its last statement
  // extends the claim while it is the job's, with the progress the write
  // carries (a whole batch of readings, a state word), and holds the file's
  // row only from there to the commit. The position of the other phase
  // stays as it is meanwhile. The guard of the batches runs on the writer's
  // thread.
  database::WriteGuard Guard(Phase phase) {
    const int64_t other = phase == kStoring ? states() : stored();
    return [this, phase, other](db::Database& tx, std::optional<int64_t> at) -> core::Result<bool> {
      if (!at) return database::HoldReadImport(tx, k_.rec.ID, k_.claim);
      const bool storing = phase == kStoring;
      auto held = database::SetReadImportProgress(tx, k_.rec.ID, k_.claim, storing ? *at : other,
                                                  storing ? other : *at);
      if (held && *held) {
        std::atomic<int64_t>& carried = carried_[phase];
        int64_t seen = carried.load();
        while (seen < *at && !carried.compare_exchange_weak(seen, *at)) {
        }
      }
      return held;
    };
  }

  // Records the progress under the job's claim, which it renews; a claim
  // another instance has taken ends the job. A position that a write
  // carried already (or a later one) is not recorded again.
  void Record(Phase phase) {
    if (!ours_) return;
    if ((phase == kStoring ? stored() : states()) <= carried_[phase].load()) return;
    auto held = database::SetReadImportProgress(pool_, k_.rec.ID, k_.claim, stored(), states());
    if (!held) {
      // A later run then redoes a little more; duplicates are dropped.
      log_.Error("failed recording meter read import progress", {clog::Err(held.error())});
    } else if (!*held) {
      ours_ = false;
      own_.request_stop();
    }
  }

  // A stop: the rest waits for the next start, or for another instance.
  void Remains() {
    log_.Warn("meter read import stopped, the rest is kept for the next start",
              {clog::Int("import", k_.rec.ID), clog::Int("reads", total_),
               clog::Int("reads stored", stored()), clog::Int("reads left", total_ - stored()),
               clog::Int("states left", total_ - states())});
    if (auto st = database::ReleaseReadImport(pool_, k_.rec.ID, k_.claim.by); !st) {
      log_.Warn("meter read import not handed back: it is taken up once its claim lapses",
                {clog::Int("import", k_.rec.ID), clog::Err(st.error())});
    }
  }

  void TakenOver() {
    log_.Warn("meter read import taken over by another instance, leaving it",
              {clog::Int("import", k_.rec.ID), clog::Int("reads stored here", stored())});
  }

  const clog::Logger& log_;
  const core::Context& ctx_;
  db::Pool& pool_;
  Kept& k_;
  const std::stop_token& stop_;
  std::stop_source own_;  // asked to stop by a stop, or when the claim is lost
  std::stop_callback<std::function<void()>> forward_;
  const int64_t total_;
  Data imported_;
  bool ours_ = true;
  bool done_ = false;
  bool stopped_ = false;  // by the database, and no write of the work succeeded since
  // Per phase, the furthest position that a write of the job carried under
  // its claim (a commit that then failed only makes a crash redo a batch,
  // whose readings are dropped as duplicates).
  std::atomic<int64_t> carried_[2] = {-1, -1};
};

// Puts the job of a kept file on the executor; false when the executor
// takes no more jobs. The job leaves the process's jobs when it ends.
bool Start(const core::Context& ctx, db::Pool& pool, std::shared_ptr<Kept> k) {
  core::Executor* ex = ctx.Rt().executor;
  const std::string name = "meter read import " + ctx.rq_id;
  auto job = [ctx, &pool, k](std::stop_token stop) {
    try {
      Job(ctx, pool, *k, stop).Run();
    } catch (const std::exception& e) {
      clog::From(ctx).Error("meter read import stopped", {clog::Err(e.what())});
    }
    k->place.reset();
    ImportJobs::Process().Remove(k->claim.by);
    return core::Status{};
  };
  return ex && ex->Run(name, std::move(job));
}

// Takes up one kept file that its claim `seen_by` no longer holds: claims
// it for a new job and starts the job. False when the database failed the
// pass (it ends there).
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
  auto parts = database::GetReadImportParts(pool, rec.ID);
  core::Result<ReadFile> reads = parts ? ReadFile::FromParts(std::move(*parts))
                                       : core::Result<ReadFile>(core::Fail(parts.error()));
  // Parts lost or damaged into other readings: the positions recorded no
  // longer name the same readings, so the file is left as it is.
  if (reads && static_cast<int64_t>(reads->size()) != rec.TotalReads) {
    reads = core::Fail("malformed kept meter reads: " + std::to_string(reads->size()) +
                       " readings kept of " + std::to_string(rec.TotalReads));
  }
  if (!reads) {
    log.Error("failed resuming meter read import",
              {clog::Int("import", rec.ID), clog::Err(reads.error())});
    // Unreadable for now: the claim is left to lapse, and the file is taken
    // up again. Unreadable for good: set aside, held as long as this runs;
    // it stores nothing, so it keeps no file on its meters waiting.
    if (db::IsDatabaseCause(reads.error())) {
      ImportJobs::Process().Remove(k->claim.by);
      return false;
    }
    if (auto st = database::SetAsideReadImport(pool, rec.ID); !st) {
      // Not set aside, it would hold back the files on its meters (or every
      // later file, kept by an earlier version) as long as this runs: handed
      // back, so that a later pass tries again.
      log.Error("failed setting aside meter read import", {clog::Err(st.error())});
      ImportJobs::Process().Remove(k->claim.by);
      if (auto back = database::ReleaseReadImport(pool, rec.ID, k->claim.by); !back) {
        log.Warn("meter read import not handed back: it is taken up once its claim lapses",
                 {clog::Int("import", rec.ID), clog::Err(back.error())});
      }
      return !db::IsDatabaseCause(st.error());
    }
    return true;
  }
  std::vector<std::string> meters = reads->Meters();
  if (!rec.Seq) {
    // Kept by an earlier version: its meters are listed now, and it goes
    // before the files kept since.
    auto seq = database::ListReadImportMeters(pool, rec.ID, meters);
    if (!seq || !*seq) {
      ImportJobs::Process().Remove(k->claim.by);
      if (!seq) log.Error("failed taking up meter read import", {clog::Err(seq.error())});
      return seq || !db::IsDatabaseCause(seq.error());
    }
    rec.Seq = **seq;
  }
  k->place = MeterQueue::Process().Join(std::move(meters), *rec.Seq);
  k->gate.Open(true);
  k->scope.portal = rec.ScopePortal;
  k->reads = std::move(*reads);
  k->rec = std::move(rec);
  log.Info("resuming meter read import",
           {clog::Int("import", k->rec.ID), clog::Int("reads", k->rec.TotalReads),
            clog::Int("reads stored", k->rec.StoredReads),
            clog::Int("states applied", k->rec.StateReads)});
  if (!Start(ctx, pool, k)) {
    (void)database::ReleaseReadImport(pool, k->rec.ID, k->claim.by);
    ImportJobs::Process().Remove(k->claim.by);
    return false;
  }
  return true;
}

}  // namespace

core::Status AcceptImport(const core::Context& ctx, db::Pool& pool, ReadFile reads,
                          const Scope& scope) {
  auto k = std::make_shared<Kept>();
  k->rec.RqID = ctx.rq_id;
  k->rec.Login = ctx.login;
  k->rec.ScopePortal = scope.portal;
  k->claim = database::NewClaim(Instance(ctx), LeaseOf(ctx));
  reads.Seal();
  const auto total = static_cast<int64_t>(reads.size());
  k->rec.TotalReads = total;
  k->reads = std::move(reads);
  k->scope = scope;
  std::vector<std::string> meters = k->reads.Meters();
  // The claim is the process's before it can be seen. The job starts while
  // the file is kept, and waits for it: its place comes with the commit.
  ImportJobs::Process().Add(k->claim.by, 0);
  const bool started = Start(ctx, pool, k);
  auto kept = database::InsertReadImport(pool, k->rec, total, k->reads.parts(), meters, k->claim);
  if (!kept) {
    k->gate.Open(false);
    if (!started) ImportJobs::Process().Remove(k->claim.by);
    return core::Fail(kept.error());
  }
  k->rec.ID = kept->id;
  k->rec.Seq = kept->seq;
  if (started) ImportJobs::Process().Add(k->claim.by, kept->id);
  if (started) k->place = MeterQueue::Process().Join(std::move(meters), kept->seq);
  k->gate.Open(true);
  if (!started) {
    clog::From(ctx).Warn("meter read import kept for the next start: the service is stopping",
                         {clog::Int("import", kept->id)});
    (void)database::ReleaseReadImport(pool, kept->id, k->claim.by);
    ImportJobs::Process().Remove(k->claim.by);
  }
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
  auto kept = database::ListReadImports(pool);
  if (!kept) {
    plog.Error("failed taking up kept meter read imports", {clog::Err(kept.error())});
    return core::Fail(kept.error());
  }
  const std::string instance = Instance(base);
  for (auto& rec : *kept) {
    if (stop.stop_requested()) break;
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
