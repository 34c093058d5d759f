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

// One kept file and its place among the files on its meters. A newly
// accepted file's job starts while the file is being kept: until the kept
// row exists (kept_id) no progress is recorded, and the job ends only once
// the keeping is over; a file that could not be kept ends its job early
// (the caller was told it failed; readings stored by then are dropped as
// duplicates when the caller sends the file again).
struct Kept {
  database::ReadImport rec;  // rec.ID: see kept_id
  database::MeterReads reads;
  Scope scope;
  std::unique_ptr<MeterQueue::Place> place;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<int64_t> kept_id;  // the kept row's ID, once it exists
  bool keeping = false;            // the file is still being kept
  std::stop_source dropped;        // the file could not be kept

  // The kept row's ID: at once when known, else (wait) after the keeping.
  std::optional<int64_t> KeptId(bool wait) {
    std::unique_lock lk(mu);
    if (wait) cv.wait(lk, [&] { return !keeping; });
    return kept_id;
  }
  void Keeping() {
    std::lock_guard lk(mu);
    keeping = true;
  }
  void KeptAs(std::optional<int64_t> id) {
    {
      std::lock_guard lk(mu);
      keeping = false;
      kept_id = id;
    }
    cv.notify_all();
    if (!id) dropped.request_stop();
  }
};

void Run(const core::Context& ctx, db::Pool& pool, Kept& k, const std::stop_token& service_stop) {
  const auto& log = clog::From(ctx);
  const auto total = static_cast<int64_t>(k.reads.size());
  int64_t& stored = k.rec.StoredReads;
  int64_t& states = k.rec.StateReads;
  // Stops with the service, or when the file could not be kept.
  std::stop_source stopping;
  std::stop_callback on_service(service_stop, [&] { stopping.request_stop(); });
  std::stop_callback on_dropped(k.dropped.get_token(), [&] { stopping.request_stop(); });
  const std::stop_token stop = stopping.get_token();
  auto record = [&] {
    const auto id = k.KeptId(false);
    if (!id) return;  // not kept yet: a resumed run starts earlier, duplicates are dropped
    if (auto st = database::SetReadImportProgress(pool, *id, stored, states); !st) {
      // The next start then redoes a little more; duplicates are dropped.
      log.Error("failed recording meter read import progress", {clog::Err(st.error())});
    }
  };
  auto remains = [&] {
    if (k.dropped.stop_requested()) return;  // the caller was told
    log.Warn("meter read import stopped, the rest is kept for the next start",
             {clog::Int("import", k.KeptId(false).value_or(0)), clog::Int("reads", total),
              clog::Int("reads stored", stored), clog::Int("reads left", total - stored),
              clog::Int("states left", total - states)});
  };
  if (!k.place->Wait(stop)) return remains();
  if (stored < total) {
    Data d = InsertMeterReads(ctx, pool, k.reads, k.scope, stop, static_cast<size_t>(stored),
                              [&](size_t next) {
                                stored = static_cast<int64_t>(next);
                                record();
                              });
    log.Info("meter reads imported",
             {clog::Int("reads imported", d.ReadsImported), clog::Int("new meters", d.NewMeters)});
    if (stored < total) return remains();
  }
  // State words only for a file that is kept (readings stored twice are
  // dropped; a state change is not undone).
  if (!k.KeptId(true)) return;
  ParseMeterState(ctx, pool, k.reads, k.scope, stop, static_cast<size_t>(states), [&](size_t next) {
    states = static_cast<int64_t>(next);
    record();
  });
  if (states < total) return remains();
  if (auto st = database::DeleteReadImport(pool, *k.KeptId(false)); !st) {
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

core::Status AcceptImport(const core::Context& ctx, db::Pool& pool, database::MeterReads reads,
                          const Scope& scope) {
  auto k = std::make_shared<Kept>();
  k->rec.RqID = ctx.rq_id;
  k->rec.Login = ctx.login;
  k->rec.ScopePortal = scope.portal;
  k->rec.TotalReads = static_cast<int64_t>(reads.size());
  k->place = MeterQueue::Process().Join(reads);
  k->reads = std::move(reads);
  k->scope = scope;
  // The job stores readings while the file is kept; the answer waits for
  // the keeping only.
  k->Keeping();
  const bool started = Start(ctx, pool, k);
  auto id = database::InsertReadImport(pool, k->rec, k->reads);
  if (!id) {
    k->KeptAs(std::nullopt);
    return core::Fail(id.error());
  }
  k->KeptAs(*id);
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
    auto reads = database::GetReadImportReads(pool, rec.ID);
    if (!reads) {
      log.Error("failed resuming meter read import",
                {clog::Int("import", rec.ID), clog::Err(reads.error())});
      continue;
    }
    auto k = std::make_shared<Kept>();
    k->place = MeterQueue::Process().Resume(*reads, *hold);
    k->scope.portal = rec.ScopePortal;
    k->reads = std::move(*reads);
    k->rec = std::move(rec);
    k->kept_id = k->rec.ID;
    log.Info("resuming meter read import",
             {clog::Int("import", k->rec.ID), clog::Int("reads", k->rec.TotalReads),
              clog::Int("reads stored", k->rec.StoredReads),
              clog::Int("states applied", k->rec.StateReads)});
    if (!Start(ctx, pool, k)) break;
  }
  return {};
}

}  // namespace meter::read
