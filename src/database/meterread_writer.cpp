// The batch writer of meter reads (MeterReadWriter): each batch planned in
// the calling thread, written on the writer's own thread while the next is
// planned, and told; a failure of the database stops it for good.
#include "database/meterread_writer.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clog/clog.h"
#include "database/meterread_sql.h"

namespace database {

// Notes a failure of the database's own (db::IsDatabaseCause), or a guard
// that found the work no longer the writer's (IsNotOurs): from then on the
// writer writes nothing, and every reading it is given fails with it, so
// that no reading is stored after one that the database could not take
// (each reading is measured against the one before it in time).
bool MeterReadWriter::Impl::Stalls(const core::Error& err) {
  if (!db::IsDatabaseCause(err) && !IsNotOurs(err)) return false;
  if (!stalled) stalled = err;
  return true;
}

// Writes the planned rows in one transaction, the guard last, with the
// batch's progress when the transaction stores every reading of the batch
// (run again from the start after a deadlock: the rows are the same, the
// server stored none of them).
void MeterReadWriter::Impl::Write(Batch& b) noexcept {
  if (!b.written || b.planned == 0) return;
  b.tried = true;
  try {
    const bool whole =
        std::find(b.one_by_one.begin(), b.one_by_one.end(), true) == b.one_by_one.end();
    auto stored = db::InTx(pool, [&](db::Tx& h) -> core::Status {
      uint64_t affected = 0;
      for (const db::BulkRows& values : b.rows) {
        auto res = h.ExecBulk(detail::kInsertRead, values);
        if (!res) return core::Fail(res.error());
        affected += res->rows_affected;
      }
      // A row the database dropped was stored by another writer meanwhile.
      if (affected != b.planned) {
        return core::Fail(core::Error("a reading was stored meanwhile by another writer"));
      }
      // Last: the work is still the writer's (else nothing of this is stored).
      return CheckGuard(guard, h, whole ? b.progress : std::nullopt);
    });
    if (!stored) b.written = core::Fail(std::move(stored.error().error));
  } catch (const std::exception& e) {
    b.written = core::Fail(core::Error(std::string("failed storing meter reads: ") + e.what()));
  }
  b.rows.clear();
}

// What this writer knew of the batch's meters is read again later.
void MeterReadWriter::Impl::Forget(const Batch& b) {
  for (const auto& r : b.reads) meters.erase(r.SerialNumber);
}

// Tells the batch's outcome: the readings its plan set apart as refused
// fail with what the database would say; a write refused all the same
// (rolled back) is split to find the readings refused, each part planned
// again (so each failure is reported for its own reading); after a plan
// that failed every reading is stored on its own;
// readings of meters whose state could not be read are stored on their own.
void MeterReadWriter::Impl::Finish(Batch& b) {
  std::vector<core::Status> out(b.reads.size());
  const auto any_alone = [&b] {
    return std::find(b.one_by_one.begin(), b.one_by_one.end(), true) != b.one_by_one.end();
  };
  if (!b.written && Stalls(b.written.error())) {
    // Not a reading's fault: no reading is tried on its own.
    for (auto& st : out) st = core::Fail(*stalled);
  } else if (!b.written && b.tried) {
    clog::From(ctx).Warn(
        "a batch of meter reads was refused, looking for the refused reading",
        {clog::Int("reads", static_cast<int64_t>(b.reads.size())), clog::Err(b.written.error())});
    b.undo.Apply();
    Split(b, out);
    if (any_alone()) OneByOne(b.reads, b.order, out, b.one_by_one);
  } else if (!b.written) {
    clog::From(ctx).Warn(
        "storing a batch of meter reads one by one",
        {clog::Int("reads", static_cast<int64_t>(b.reads.size())), clog::Err(b.written.error())});
    Forget(b);
    OneByOne(b.reads, b.order, out, std::vector<bool>(b.reads.size(), true));
  } else {
    for (const auto& [i, err] : b.refused) out[i] = core::Fail(err);
    if (any_alone()) OneByOne(b.reads, b.order, out, b.one_by_one);
  }
  if (b.done) b.done(b.reads, out);
  b.reads.clear();
  if (b.reads.capacity() > spare.capacity()) spare = std::move(b.reads);
}

// Waits for the batch being written (if any) and finishes it. False when
// it was not written whole.
bool MeterReadWriter::Impl::FinishInflight() {
  if (!inflight) return true;
  WaitInflight();
  std::unique_ptr<Batch> b = std::move(inflight);
  const bool whole = b->written.has_value();
  Finish(*b);
  return whole;
}

// The writer's thread: writes each batch handed to it.
void MeterReadWriter::Impl::Loop() {
  std::unique_lock lock(mu);
  for (;;) {
    cv.wait(lock, [this] { return task != nullptr || quit; });
    if (task == nullptr) return;
    Batch* b = task;
    lock.unlock();
    Write(*b);
    lock.lock();
    task = nullptr;
    cv.notify_all();
  }
}

// Waits for the writer's thread to be done with the batch being written.
void MeterReadWriter::Impl::WaitInflight() {
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return task == nullptr; });
}

void MeterReadWriter::Impl::Submit(MeterReads reads, Done done, std::optional<int64_t> progress) {
  auto b = std::make_unique<Batch>();
  b->reads = std::move(reads);
  b->done = std::move(done);
  b->progress = progress;
  b->written = stalled ? core::Status(core::Fail(*stalled)) : Plan(*b);
  // The batch written before this one, told once this one is on its way.
  std::unique_ptr<Batch> before;
  if (inflight) {
    WaitInflight();
    if (inflight->written) {
      before = std::move(inflight);
      // Readings it left to store one by one go first: one the database
      // fails stops this batch too.
      if (std::find(before->one_by_one.begin(), before->one_by_one.end(), true) !=
          before->one_by_one.end()) {
        Finish(*before);
        before.reset();
        if (stalled) b->written = core::Fail(*stalled);
      }
    } else {
      // The plan went on from rows that were not stored: it is undone
      // before the batch before is stored as it can be, and made again
      // from what is stored then.
      const bool planned = b->written.has_value();
      b->undo.Apply();
      FinishInflight();
      // Nothing is written after a batch the database could not take.
      if (stalled) {
        b->written = core::Fail(*stalled);
      } else if (planned) {
        auto again = std::make_unique<Batch>();
        again->reads = std::move(b->reads);
        again->done = std::move(b->done);
        again->progress = b->progress;
        b = std::move(again);
        b->written = Plan(*b);
      }
    }
  }
  if (b->written && b->planned > 0) {
    if (!thread.joinable()) thread = std::thread([this] { Loop(); });
    inflight = std::move(b);
    std::lock_guard lock(mu);
    task = inflight.get();
    cv.notify_all();
  }
  if (before) Finish(*before);
  if (b) Finish(*b);  // not handed over: stored one by one, or nothing to write
}

std::vector<core::Status> MeterReadWriter::Impl::Store(const MeterReads& reads) {
  std::vector<core::Status> out;
  auto b = std::make_unique<Batch>();
  b->reads = reads;
  b->done = [&out](const MeterReads&, std::vector<core::Status>& st) { out = std::move(st); };
  FinishInflight();
  b->written = stalled ? core::Status(core::Fail(*stalled)) : Plan(*b);
  Write(*b);
  Finish(*b);
  return out;
}

MeterReadWriter::Impl::~Impl() {
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return task == nullptr; });
    quit = true;
    cv.notify_all();
  }
  if (thread.joinable()) thread.join();
}

MeterReadWriter::MeterReadWriter(const core::Context& ctx, db::Pool& pool, WriteGuard guard)
    : impl_(std::make_unique<Impl>(ctx, pool, std::move(guard))) {}
MeterReadWriter::~MeterReadWriter() = default;

std::vector<core::Status> MeterReadWriter::Store(const MeterReads& reads) {
  return impl_->Store(reads);
}

void MeterReadWriter::Submit(MeterReads reads, Done done, std::optional<int64_t> progress) {
  impl_->Submit(std::move(reads), std::move(done), progress);
}

void MeterReadWriter::Flush() { impl_->FinishInflight(); }

void MeterReadWriter::Preload(const std::vector<std::string>& serials) { impl_->Preload(serials); }

MeterReads MeterReadWriter::Spare() { return std::move(impl_->spare); }

}  // namespace database
