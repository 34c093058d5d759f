// A batch of meter reads that the database refused for a value of its own
// readings: the refused readings found by halving, each stored on its own.
#include "database/meterread_writer.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace database {

// InsertMeterRead for each reading marked, in the given order. Once one
// fails for the database, the rest are not tried and fail with it.
void MeterReadWriter::Impl::OneByOne(const MeterReads& reads, const std::vector<size_t>& order,
                                     std::vector<core::Status>& out,
                                     const std::vector<bool>& todo) {
  for (size_t i : order) {
    if (!todo[i]) continue;
    if (stalled) {
      out[i] = core::Fail(*stalled);
      continue;
    }
    out[i] = StoreAlone(reads[i]);
    if (!out[i]) Stalls(out[i].error());
  }
}

// InsertMeterRead of one reading, in a transaction with the guard (last)
// when there is one.
core::Status MeterReadWriter::Impl::StoreAlone(const MeterRead& r) {
  if (!guard) return InsertMeterRead(ctx, pool, r);
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    if (auto st = InsertMeterRead(ctx, tx, r); !st) return st;
    return CheckGuard(guard, tx);
  });
  if (!done) return core::Fail(std::move(done.error().error));
  return {};
}

// Stores the readings of positions [from, to) of todo (the batch's
// readings in time order) as a batch of their own, in one transaction.
// False when that is refused: what its plan changed is undone. Their
// statuses go to out.
bool MeterReadWriter::Impl::TrySpan(const Batch& b, const std::vector<size_t>& todo, size_t from,
                                    size_t to, std::vector<core::Status>& out) {
  Batch span;
  span.boundary = b.boundary;
  span.reads.reserve(to - from);
  for (size_t j = from; j < to; ++j) {
    span.reads.push_back(b.reads[todo[j]]);
    span.reads.back().Portal = *b.portal[todo[j]];
  }
  span.written = Plan(span);
  Write(span);
  if (!span.written) {
    span.undo.Apply();
    Stalls(span.written.error());
    return false;
  }
  std::vector<core::Status> got(span.reads.size());
  for (const auto& [k, err] : span.refused) got[k] = core::Fail(err);
  if (std::find(span.one_by_one.begin(), span.one_by_one.end(), true) != span.one_by_one.end()) {
    OneByOne(span.reads, span.order, got, span.one_by_one);
  }
  for (size_t k = 0; k < got.size(); ++k) out[todo[from + k]] = std::move(got[k]);
  return true;
}

// A batch refused for a value of its own readings (the transaction rolled
// back, its plan undone): the refused readings are found by halving
// (Refused), each stored on its own through InsertMeterRead so that its
// failure is its own. Each reading is stored once, in time order,
// measured against the reading stored before it; a refused reading costs
// a few transactions (a logarithm of the batch), and each reading is
// tried in a logarithm of the batch's transactions at most, however many
// readings of the batch are refused.
void MeterReadWriter::Impl::Split(Batch& b, std::vector<core::Status>& out) {
  std::vector<size_t> todo;  // the readings of the plan, in time order
  todo.reserve(b.reads.size());
  for (size_t i : b.order) {
    if (!b.one_by_one[i]) todo.push_back(i);
  }
  size_t next = 0;  // the readings before it are decided
  if (!todo.empty()) Refused(b, todo, 0, todo.size(), next, out);
  // What the database's failure left untried fails with it.
  for (size_t j = next; j < todo.size() && stalled; ++j) out[todo[j]] = core::Fail(*stalled);
}

// Stores [from, to) of todo, which was refused as a whole. Its first
// refused reading is found by halving the part that holds it (a first
// half stored whole leaves the second refused; a first half refused
// leaves the second to try later) and goes on its own; then the rest of
// the part is tried whole, once. Refused again, each half left for later
// is tried whole in turn (the last is refused when those before it were
// stored) and a refused one is searched the same way, within itself. So a
// reading meets one such search per halving of what holds it.
void MeterReadWriter::Impl::Refused(const Batch& b, const std::vector<size_t>& todo, size_t from,
                                    size_t to, size_t& next, std::vector<core::Status>& out) {
  std::vector<std::pair<size_t, size_t>> later;  // right to left
  size_t pos = from, hi = to;                    // [pos, hi) is refused
  while (hi - pos > 1) {
    const size_t mid = pos + (hi - pos) / 2;
    if (TrySpan(b, todo, pos, mid, out)) {
      next = pos = mid;
      continue;
    }
    if (stalled) return;
    later.emplace_back(mid, hi);
    hi = mid;
  }
  const size_t i = todo[pos];
  out[i] = StoreAlone(b.reads[i]);
  if (!out[i] && Stalls(out[i].error())) return;
  if (out[i]) meters.erase(b.reads[i].SerialNumber);  // read again: stored on its own
  next = ++pos;
  if (pos == to) return;
  if (later.size() > 1) {
    if (TrySpan(b, todo, pos, to, out)) {
      next = to;
      return;
    }
    if (stalled) return;
  }
  // What is left of [pos, to) is refused as a whole: known once it was tried.
  bool rest_refused = later.size() > 1;
  for (size_t k = later.size(); k-- > 0;) {
    const auto [lo, up] = later[k];
    if (k > 0 || !rest_refused) {
      if (TrySpan(b, todo, lo, up, out)) {
        next = up;
        continue;
      }
      if (stalled) return;
      rest_refused = false;
    }
    Refused(b, todo, lo, up, next, out);
    if (stalled) return;
  }
}

}  // namespace database
