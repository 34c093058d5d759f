#include "meter/read/import_job.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "clog/clog.h"
#include "core/context.h"
#include "core/executor.h"
#include "database/readimports.h"
#include "meter/read/import.h"

namespace meter::read {
namespace {

// Whether the file of a job is kept: opened by the request once the file is
// kept or could not be; a job that started before waits for it to write.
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

// One kept file and its place among the files on its meters.
struct Kept {
  database::ReadImport rec;  // its ID is set before the gate opens
  ReadFile reads;
  Scope scope;
  std::unique_ptr<MeterQueue::Place> place;
  Gate gate;
};

void Run(const core::Context& ctx, db::Pool& pool, Kept& k, const std::stop_token& stop) {
  const auto& log = clog::From(ctx);
  const auto total = static_cast<int64_t>(k.reads.size());
  int64_t& stored = k.rec.StoredReads;
  int64_t& states = k.rec.StateReads;
  auto record = [&] {
    if (auto st = database::SetReadImportProgress(pool, k.rec.ID, stored, states); !st) {
      // The next start then redoes a little more; duplicates are dropped.
      log.Error("failed recording meter read import progress", {clog::Err(st.error())});
    }
  };
  auto remains = [&] {
    log.Warn("meter read import stopped, the rest is kept for the next start",
             {clog::Int("import", k.rec.ID), clog::Int("reads", total),
              clog::Int("reads stored", stored), clog::Int("reads left", total - stored),
              clog::Int("states left", total - states)});
  };
  // What the job does before the file is kept only reads; a file that could
  // not be kept (its request answered the failure) is left alone.
  if (!k.place->Wait(stop)) return k.gate.Wait() ? remains() : void();
  if (stored < total) {
    Data d = InsertMeterReads(
        ctx, pool, k.reads, k.scope, stop, static_cast<size_t>(stored),
        [&](size_t next) {
          stored = static_cast<int64_t>(next);
          record();
        },
        [&k] { return k.gate.Wait(); });
    if (!k.gate.Wait()) return;
    log.Info("meter reads imported",
             {clog::Int("reads imported", d.ReadsImported), clog::Int("new meters", d.NewMeters)});
    if (stored < total) return remains();
  }
  if (!k.gate.Wait()) return;
  ParseMeterState(ctx, pool, k.reads, k.scope, stop, static_cast<size_t>(states), [&](size_t next) {
    states = static_cast<int64_t>(next);
    record();
  });
  if (states < total) return remains();
  if (auto st = database::DeleteReadImport(pool, k.rec.ID); !st) {
    log.Error("failed removing finished meter read import", {clog::Err(st.error())});
  }
}

// Puts the job of a kept file on the executor; false when the executor
// takes no more jobs (the file then waits for the next start).
bool Start(const core::Context& ctx, db::Pool& pool, std::shared_ptr<Kept> k) {
  core::Executor* ex = ctx.Rt().executor;
  const std::string name = "meter read import " + ctx.rq_id;
  auto job = [ctx, &pool, k](std::stop_token stop) {
    try {
      Run(ctx, pool, *k, stop);
    } catch (const std::exception& e) {
      clog::From(ctx).Error("meter read import stopped", {clog::Err(e.what())});
    }
    k->place.reset();
    return core::Status{};
  };
  return ex && ex->Run(name, std::move(job));
}

}  // namespace

core::Status AcceptImport(const core::Context& ctx, db::Pool& pool, ReadFile reads,
                          const Scope& scope) {
  auto k = std::make_shared<Kept>();
  k->rec.RqID = ctx.rq_id;
  k->rec.Login = ctx.login;
  k->rec.ScopePortal = scope.portal;
  reads.Seal();
  const auto total = static_cast<int64_t>(reads.size());
  k->rec.TotalReads = total;
  k->place = MeterQueue::Process().Join(reads.Meters());
  k->reads = std::move(reads);
  k->scope = scope;
  // The job starts while the file is kept: it reads what it needs first and
  // writes nothing before the gate opens.
  const bool started = Start(ctx, pool, k);
  auto id = database::InsertReadImport(pool, k->rec, total, k->reads.parts());
  if (!id) {
    k->gate.Open(false);
    return core::Fail(id.error());
  }
  k->rec.ID = *id;
  k->gate.Open(true);
  if (!started) {
    clog::From(ctx).Warn("meter read import kept for the next start: the service is stopping",
                         {clog::Int("import", *id)});
  }
  return {};
}

core::Status ResumeImports(const core::Context& base, db::Pool& pool, std::stop_token stop,
                           std::unique_ptr<MeterQueue::Hold> hold) {
  const auto& plog = clog::From(base);
  auto kept = database::ListReadImports(pool);
  if (!kept) {
    plog.Error("failed resuming meter read imports", {clog::Err(kept.error())});
    return core::Fail(kept.error());
  }
  for (auto& rec : *kept) {
    if (stop.stop_requested()) break;
    core::Context ctx = base;
    ctx.rq_id = rec.RqID;
    ctx.login = rec.Login;
    ctx.logger = clog::NewLogger(rec.RqID);
    const auto& log = clog::From(ctx);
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
      continue;
    }
    auto k = std::make_shared<Kept>();
    k->gate.Open(true);
    k->place = MeterQueue::Process().Resume(reads->Meters(), *hold);
    k->scope.portal = rec.ScopePortal;
    k->reads = std::move(*reads);
    k->rec = std::move(rec);
    log.Info("resuming meter read import",
             {clog::Int("import", k->rec.ID), clog::Int("reads", k->rec.TotalReads),
              clog::Int("reads stored", k->rec.StoredReads),
              clog::Int("states applied", k->rec.StateReads)});
    if (!Start(ctx, pool, k)) break;
  }
  return {};
}

}  // namespace meter::read
