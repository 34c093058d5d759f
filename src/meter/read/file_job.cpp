#include "meter/read/file_job.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/context.h"
#include "database/database.h"
#include "database/readimports.h"
#include "db/db.h"
#include "meter/read/import.h"

namespace meter::read::detail {

bool Pause(const std::stop_token& stop, std::chrono::milliseconds pause) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

void HandBack(const clog::Logger& log, db::Pool& pool, const Kept& k) {
  const int64_t total = k.rec.TotalReads;
  log.Warn("meter read import stopped, the rest is kept for the next start",
           {clog::Int("import", k.rec.ID), clog::Int("reads", total),
            clog::Int("reads stored", k.rec.StoredReads),
            clog::Int("reads left", total - k.rec.StoredReads),
            clog::Int("states left", total - k.rec.StateReads)});
  if (auto st = database::ReleaseReadImport(pool, k.rec.ID, k.claim.by); !st) {
    log.Warn("meter read import not handed back: it is taken up once its claim lapses",
             {clog::Int("import", k.rec.ID), clog::Err(st.error())});
  }
}

namespace {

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
        total_(static_cast<int64_t>(k.reads->size())) {}

  // Runs the file (its turn has come, its readings loaded); true once it
  // is finished and forgotten.
  bool Run() {
    LogProcessing(ctx_, *k_.reads);
    auto pause = kFirstPause;
    // Where the last stop left the job: a stop there again (the database
    // took a write, but still not the work) is not logged again.
    std::optional<std::pair<int64_t, int64_t>> stopped_at;
    for (;;) {
      std::optional<core::Error> cause = Step();
      if (done_) return true;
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

  // Stores what is left, applies the state words, then forgets the file.
  // The failure of the database's own that ended it early, if one did.
  std::optional<core::Error> Step() {
    if (stored() < total_) {
      Data d = StoreMeterReads(
          ctx_, pool_, *k_.reads, k_.scope, own_.get_token(), static_cast<size_t>(stored()),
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
        ctx_, pool_, *k_.reads, k_.scope, own_.get_token(), static_cast<size_t>(states()),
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

  bool Remains() {
    HandBack(log_, pool_, k_);
    return false;
  }

  bool TakenOver() {
    log_.Warn("meter read import taken over by another instance, leaving it",
              {clog::Int("import", k_.rec.ID), clog::Int("reads stored here", stored())});
    return false;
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

}  // namespace

bool RunFileJob(const core::Context& ctx, db::Pool& pool, Kept& k, const std::stop_token& stop) {
  return Job(ctx, pool, k, stop).Run();
}

}  // namespace meter::read::detail
