#include "meter/read/import.h"

#include <algorithm>
#include <exception>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "clog/clog.h"
#include "core/context.h"
#include "database/database.h"
#include "database/meters.h"
#include "database/trinity.h"
#include "life/life.h"
#include "meter/coms.h"

namespace meter::read {
namespace {

// Readings per batch: one transaction, one duplicate query.
constexpr size_t kBatchReads = 5000;

// The registry's answer for one serial number.
struct Links {
  bool found = false;
  database::MeterLinks links;
  core::Error error;  // the lookup's error when not found
};

std::string_view StateFromWord(std::string_view word) {
  if (word == "connected") return "CONNECTED";
  if (word == "disconnected") return "DISCONNECTED";
  if (word == "unknown") return "UNKNOWN";
  return {};
}

}  // namespace

std::string LogHead(const ReadFile& reads) {
  std::vector<std::string> head;
  (void)reads.Each(0, [&head](size_t, database::MeterReads& part) {
    for (const auto& r : part) {
      if (head.size() == clog::kListHead) return false;
      head.push_back(r.LogObject());
    }
    return head.size() < clog::kListHead;
  });
  return clog::JsonHead(head.size(), head.size(), [&head](size_t i) { return head[i]; });
}

namespace {

// A file's readings in a line: their number, and at debug level the first
// of them (a file of 100,000 readings would otherwise put some 40 MB into
// each such line).
void LogReads(const clog::Logger& log, std::string_view msg, std::string_view key,
              const ReadFile& reads) {
  if (log.Enabled(clog::Level::kDebug)) {
    log.LogLazy(clog::Level::kDebug, msg, [&] {
      return std::vector<clog::Field>{clog::Count("count", reads.size()),
                                      clog::Raw(key, LogHead(reads))};
    });
  } else {
    log.Info(msg, {clog::Count("count", reads.size())});
  }
}

class Importer {
 public:
  Importer(const core::Context& ctx, db::Pool& pool, const Scope& scope, const Ready& ready,
           const database::WriteGuard& guard)
      : ctx_(ctx),
        log_(clog::From(ctx)),
        pool_(pool),
        scope_(scope),
        ready_(ready),
        guard_(guard),
        writer_(ctx, pool, guard) {}

  // The batches go to the writer one after another: each is made ready
  // while the one before it is written.
  Data Run(const ReadFile& file, const std::stop_token& stop, size_t from, const Progress& done) {
    RunBatches(file, stop, from, done);
    writer_.Flush();
    data_.Stopped = stalled_;
    data_.Lost = lost_;
    return data_;
  }

 private:
  void RunBatches(const ReadFile& file, const std::stop_token& stop, size_t from,
                  const Progress& done) {
    // The readings go to the store in time order (readings of one instant
    // in the file's order), so that each is measured against the reading
    // before it in time however the file is ordered (a backfill, a file
    // sorted by meter), and each batch holds readings of one stretch of time.
    // Positions (`from`, the progress) count in this order, which is the same
    // for the same readings, so a resumed file goes on where it stopped.
    const size_t total = file.size();
    std::vector<uint32_t> order(total);
    std::iota(order.begin(), order.end(), uint32_t{0});
    const auto earlier = [&file](uint32_t a, uint32_t b) { return file.Time(a) < file.Time(b); };
    const bool in_order = std::is_sorted(order.begin(), order.end(), earlier);

    database::MeterReads batch;
    std::vector<size_t> rows;  // each reading's position in the file
    size_t first = from;       // position of the batch's first reading
    batch.reserve(std::min(kBatchReads, total > from ? total - from : 0));
    // Stores the batch, which holds the readings up to position `end`.
    auto run = [&](size_t end) {
      if (stop.stop_requested()) {
        // Each batch is one transaction: what is stored ends at a whole batch.
        writer_.Flush();
        log_.Warn("meter read import stopped between batches",
                  {clog::Int("reads done", static_cast<int64_t>(first)),
                   clog::Int("reads left", static_cast<int64_t>(total - first))});
        return false;
      }
      if (!StoreBatch(batch, rows, end, done)) return false;
      first = end;
      batch = writer_.Spare();
      batch.reserve(std::min(kBatchReads, total - end));
      rows.clear();
      return true;
    };
    auto unreadable = [&](const core::Error& e) {
      log_.Error("failed reading kept meter reads", {clog::Err(e)});
    };

    if (in_order) {
      // Time order is file order: the batches are read straight off the file.
      order = {};
      bool going = true;
      auto st = file.Each(from, [&](size_t at, database::MeterReads& part) {
        for (size_t k = 0; k < part.size(); ++k) {
          batch.push_back(std::move(part[k]));
          rows.push_back(at + k);
          if (batch.size() == kBatchReads && !(going = run(first + kBatchReads))) return false;
        }
        return true;
      });
      if (!st) {
        unreadable(st.error());
        return;
      }
      if (going && !batch.empty()) run(total);
      return;
    }

    // Otherwise each reading is put, in one pass over the file, into the
    // kept form of its batch, and each batch is put in time order when its
    // turn comes.
    std::stable_sort(order.begin(), order.end(), earlier);
    std::vector<uint32_t> rank(total);
    for (size_t j = 0; j < total; ++j) rank[order[j]] = static_cast<uint32_t>(j);
    order = {};
    const size_t batches = total > from ? (total - from + kBatchReads - 1) / kBatchReads : 0;
    std::vector<database::ReadsEncoder> kept(batches);
    std::vector<std::vector<uint32_t>> where(batches);  // file positions, in file order
    auto st = file.Each(0, [&](size_t at, database::MeterReads& part) {
      for (size_t k = 0; k < part.size(); ++k) {
        const size_t j = rank[at + k];
        if (j < from) continue;
        const size_t b = (j - from) / kBatchReads;
        kept[b].Add(part[k]);
        where[b].push_back(static_cast<uint32_t>(at + k));
      }
      return true;
    });
    rank = {};
    if (!st) {
      unreadable(st.error());
      return;
    }
    database::MeterReads got;
    std::vector<size_t> idx;
    for (size_t b = 0; b < batches; ++b) {
      got.clear();
      if (auto dec = database::DecodeReads(kept[b].Take(), got); !dec) {
        unreadable(dec.error());
        break;
      }
      idx.resize(got.size());
      std::iota(idx.begin(), idx.end(), size_t{0});
      std::stable_sort(idx.begin(), idx.end(), [&got](size_t x, size_t y) {
        return got[x].BillingTimestamp < got[y].BillingTimestamp;
      });
      for (size_t k : idx) {
        batch.push_back(std::move(got[k]));
        rows.push_back(where[b][k]);
      }
      where[b] = {};
      if (!run(std::min(total, first + kBatchReads))) break;
    }
  }

  static bool Skipped(const database::MeterRead& r) {
    return core::IsZeroTime(r.BillingTimestamp) || (r.SumForwardActive == 0 && r.UsageDiff == 0);
  }

  // One batch, which ends before position `end`: the readings that are
  // stored go to the writer together; rows[k] is the file position of
  // batch[k]. Their outcome is counted and logged, and `done` told `end`,
  // once the writer has them stored. False: the run may not write.
  bool StoreBatch(database::MeterReads& batch, std::vector<size_t>& rows, size_t end,
                  const Progress& done) {
    Prefetch(batch);
    if (!asked_) {
      asked_ = true;
      allowed_ = !ready_ || ready_();
    }
    if (!allowed_) return false;
    size_t kept = 0;
    for (size_t k = 0; k < batch.size(); ++k) {
      if (Skipped(batch[k]) || !Prepare(batch[k])) {
        // The database could not tell this reading's meter, or the work is
        // no longer the run's: the batch is not stored, and the run ends
        // before it.
        if (stalled_ || lost_) return false;
        continue;
      }
      if (kept != k) {
        batch[kept] = std::move(batch[k]);
        rows[kept] = rows[k];
      }
      ++kept;
    }
    batch.resize(kept);
    rows.resize(kept);
    // The batch's transaction records `end` as the progress when it stores
    // the whole batch at once.
    writer_.Submit(
        std::move(batch),
        [this, rows = std::move(rows), end, &done](const database::MeterReads& stored,
                                                   std::vector<core::Status>& results) {
          // A batch counts, and the progress passes it, only when none of its
          // readings failed for the database: otherwise it is stored again
          // (what of it was stored is then dropped as duplicates), and so is
          // every batch after it.
          int64_t imported = 0;
          for (size_t k = 0; k < results.size(); ++k) {
            if (results[k]) {
              ++imported;
              continue;
            }
            const auto& err = results[k].error();
            if (database::IsNotOurs(err)) {
              lost_ = true;
              progress_stopped_ = true;
              continue;
            }
            if (db::IsDatabaseCause(err)) {
              if (!stalled_) stalled_ = err;
              progress_stopped_ = true;
              continue;
            }
            log_.Error("failed inserting read into meterreads table",
                       {clog::Err(err), clog::Int("row", static_cast<int64_t>(rows[k] + 1)),
                        clog::Raw("read", stored[k].LogObject())});
          }
          if (progress_stopped_) return;
          data_.ReadsImported += imported;
          if (done) done(end);
        },
        static_cast<int64_t>(end));
    return !stalled_ && !lost_;
  }

  // The registry's links of the serial numbers first seen in the batch, in
  // one query per 64, and what is stored of those meters.
  void Prefetch(const database::MeterReads& batch) {
    std::vector<std::string> serials;
    for (const auto& r : batch) {
      if (Skipped(r)) continue;
      if (links_.try_emplace(r.SerialNumber).second) serials.push_back(r.SerialNumber);
    }
    if (serials.empty()) return;
    auto got = database::GetAccountLocIDFromMeters(pool_, serials);
    std::vector<std::string> known;  // as the readings will be stored
    for (size_t k = 0; k < serials.size(); ++k) {
      Links& l = links_[serials[k]];
      if (got[k]) {
        l.found = true;
        l.links = std::move(*got[k]);
        if (scope_.Allows(l.links.Portal)) {
          known.push_back(l.links.SerialNumber.empty() ? serials[k] : l.links.SerialNumber);
        }
      } else {
        l.error = got[k].error();
      }
    }
    writer_.Preload(known);
  }

  // The lookup, creation and portal steps of one reading: false when the
  // reading is dropped (logged here).
  bool Prepare(database::MeterRead& r) {
    const Links& l = Lookup(r);
    if (!l.found) return false;
    if (!scope_.Allows(l.links.Portal)) {
      log_.Warn("meter belongs to another portal than the caller's, skipping read",
                {clog::StrCut("serialnumber", r.SerialNumber),
                 clog::StrCut("meter portal", l.links.Portal)});
      return false;
    }
    if (!r.Portal.empty() && r.Portal != l.links.Portal) {
      log_.Warn(
          "portal given from the request does not match portal from meter record, using "
          "portal from meter",
          {clog::StrCut("request portal", r.Portal), clog::StrCut("meter portal", l.links.Portal)});
    }
    r.Portal = l.links.Portal;
    r.Account = l.links.Account;
    r.LocID = l.links.LocID;
    // The reading joins its meter's history under the meter's own spelling:
    // the registry finds "m1" for meter "M1", the reads compare byte for byte.
    if (!l.links.SerialNumber.empty()) r.SerialNumber = l.links.SerialNumber;
    return true;
  }

  // The registry's links of the reading's meter, creating the meter when the
  // registry lacks it and the reading names a portal.
  const Links& Lookup(const database::MeterRead& r) {
    auto [it, fresh] = links_.try_emplace(r.SerialNumber);
    Links& l = it->second;
    if (l.found) return l;
    if (fresh || !l.error.Is(core::ErrorKind::kNoRows)) Fetch(r.SerialNumber, l);
    if (l.found || Stalls(l.error)) return l;
    log_.Info("could not look up information for the meter, possible new meter",
              {clog::StrCut("serialnumber", r.SerialNumber), clog::Err(l.error)});
    if (r.Portal.empty() || r.Portal == database::kUnassigned) {
      log_.Warn("portal not provided, skipping read", {clog::Raw("read", r.LogObject())});
      return l;
    }
    if (!scope_.Allows(r.Portal)) {
      log_.Warn("reading names another portal than the caller's, skipping read",
                {clog::Raw("read", r.LogObject())});
      return l;
    }
    // The registry is asked again before a meter is made: another writer
    // may have made it since the first look.
    if (!fresh) {
      Fetch(r.SerialNumber, l);
      if (l.found || Stalls(l.error)) return l;
    }
    // Each reading may name its own source: the communication type goes by it.
    auto com = com_by_source_.find(r.Source);
    if (com == com_by_source_.end()) {
      auto got = ComForSource(ctx_, pool_, r.Source);
      if (!got) {
        Stalls(got.error());
        return l;
      }
      com = com_by_source_.emplace(r.Source, std::move(*got)).first;
    }
    if (auto st = createMeterFromRead(ctx_, pool_, r, com->second, guard_); !st) {
      if (Stalls(st.error())) return l;
      log_.Error("failed to create new meter from meter read file, skipping read",
                 {clog::Raw("read", r.LogObject()), clog::Err(st.error())});
      return l;
    }
    ++data_.NewMeters;
    l.found = true;
    l.links = database::MeterLinks{r.Portal, std::string(database::kUnassigned),
                                   std::string(database::kUnassigned), r.SerialNumber};
    return l;
  }

  // Notes a failure of the database's own, or the work found no longer the
  // run's: the run ends before the reading it met, which stays to be stored.
  bool Stalls(const core::Error& err) {
    if (database::IsNotOurs(err)) {
      lost_ = true;
      return true;
    }
    if (!db::IsDatabaseCause(err)) return false;
    if (!stalled_) stalled_ = err;
    return true;
  }

  void Fetch(const std::string& serial, Links& l) {
    auto got = database::GetAccountLocIDFromMeter(pool_, serial);
    if (got) {
      l.found = true;
      l.links = std::move(*got);
    } else {
      l.error = got.error();
    }
  }

  const core::Context& ctx_;
  const clog::Logger& log_;
  db::Pool& pool_;
  const Scope& scope_;
  const Ready& ready_;
  const database::WriteGuard& guard_;
  bool asked_ = false;    // ready_ was asked
  bool allowed_ = false;  // and allowed the run to write
  database::MeterReadWriter writer_;
  // The database's failure that ends the run, and whether a batch told the
  // progress no further because of it.
  std::optional<core::Error> stalled_;
  bool lost_ = false;  // the guard found the work no longer the run's
  bool progress_stopped_ = false;
  std::unordered_map<std::string, Links> links_;
  std::unordered_map<std::string, std::string> com_by_source_;
  Data data_;
};

}  // namespace

core::Result<std::string> ComForSource(const core::Context& ctx, db::Database& h,
                                       std::string_view source) {
  auto coms = meter::ComLookup(ctx, h, source);
  if (coms && !coms->empty()) return (*coms)[0].Com;
  if (!coms && db::IsDatabaseCause(coms.error())) return core::Fail(coms.error());
  clog::From(ctx).Warn(
      "meter source type not found, possibly unsupported source type, defaulting "
      "to none");
  return std::string("none");
}

core::Status createMeterFromRead(const core::Context& ctx, db::Pool& pool,
                                 const database::MeterRead& r, std::string_view com,
                                 const database::WriteGuard& guard) {
  const auto& log = clog::From(ctx);
  database::Meter m;
  m.Portal = r.Portal;
  m.Account = database::kUnassigned;
  m.LocID = database::kUnassigned;
  m.ID = r.SerialNumber;
  m.SerialNumber = r.SerialNumber;
  m.Name = r.MeterName;
  m.Com = com;
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("new meter information", {clog::Raw("new meter", m.LogObject())});
  }
  auto fail = [](const core::Error& e) {
    return core::Fail(core::Wrap(e, "failed to create new meter"));
  };
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    auto inserted = database::InsertMeter(tx, m, false);
    // The registry's insert leaves the name out; the new meter gets it here.
    core::Status named = inserted && !m.Name.empty()
                             ? database::SetMeterName(tx, m.Portal, m.SerialNumber, m.Name)
                             : core::Status{};
    if (!inserted || !named) {
      const core::Error& err = inserted ? named.error() : inserted.error();
      log.Error("failed inserting new meter record",
                {clog::Raw("meter", m.LogObject()), clog::Err(err)});
      return core::Fail(err);
    }
    // Last: the work is still the run's (else nothing of this is stored).
    return database::CheckGuard(guard, tx);
  });
  if (!done) {
    const database::TxFailure& f = done.error();
    if (f.step == database::TxStep::kBegin) {
      log.Error("failed starting new transaction to insert meter from meter read",
                {clog::Err(f.error)});
    } else if (f.step == database::TxStep::kCommit) {
      log.Error("failed committing transaction to the database", {clog::Err(f.error)});
    }
    return fail(f.error);
  }
  return {};
}

void LogProcessing(const core::Context& ctx, const ReadFile& reads) {
  LogReads(clog::From(ctx), "processing meter reads", "reads", reads);
}

Data StoreMeterReads(const core::Context& ctx, db::Pool& pool, const ReadFile& reads,
                     const Scope& scope, std::stop_token stop, size_t from, const Progress& done,
                     const Ready& ready, const database::WriteGuard& guard) {
  Importer importer(ctx, pool, scope, ready, guard);
  return importer.Run(reads, stop, from, done);
}

Data InsertMeterReads(const core::Context& ctx, db::Pool& pool, const ReadFile& reads,
                      const Scope& scope, std::stop_token stop, size_t from, const Progress& done,
                      const Ready& ready, const database::WriteGuard& guard) {
  LogProcessing(ctx, reads);
  return StoreMeterReads(ctx, pool, reads, scope, stop, from, done, ready, guard);
}

core::Status ParseMeterState(const core::Context& ctx, db::Pool& pool, const ReadFile& reads,
                             const Scope& scope, std::stop_token stop, size_t from,
                             const Progress& done, const database::WriteGuard& guard) {
  const auto& log = clog::From(ctx);
  LogReads(log, "updating meterstate for meters", "meters", reads);
  // What this run knows of each meter: looked up once per serial number,
  // its state followed through the changes made here. Serial numbers that
  // differ only in letter case find the same meter, which is kept once.
  struct Lookup {
    int64_t uniq = 0;  // 0: not found
    core::Error error;
  };
  std::unordered_map<std::string, Lookup> lookups;
  std::unordered_map<int64_t, database::Meter> meters;
  // Applies one reading's state word; a failure of the database's own is
  // returned (the reading stays to be applied), any other is logged.
  auto apply = [&](const database::MeterRead& r, size_t at) -> core::Status {
    if (r.MeterState.empty()) return {};
    const std::string_view state = StateFromWord(r.MeterState);
    if (state.empty()) {
      log.Warn("invalid meter state supplied, skipping", {clog::Raw("read record", r.LogObject())});
      return {};
    }
    auto [it, fresh] = lookups.try_emplace(r.SerialNumber);
    Lookup& k = it->second;
    if (fresh || (k.uniq != 0 && !meters.contains(k.uniq))) {
      auto got = database::GetMeter(pool, r.SerialNumber, "");
      k.uniq = 0;
      if (got) {
        k.uniq = got->Uniq;
        meters.try_emplace(got->Uniq, std::move(*got));
      } else if (db::IsDatabaseCause(got.error())) {
        lookups.erase(it);
        return core::Fail(got.error());
      } else {
        k.error = got.error();
      }
    }
    if (k.uniq == 0) {
      log.Error("failed to get meter information",
                {clog::StrCut("SerialNumber", r.SerialNumber), clog::Err(k.error)});
      return {};
    }
    database::Meter& m = meters.at(k.uniq);
    if (!scope.Allows(m.Portal)) {
      log.Warn(
          "meter belongs to another portal than the caller's, skipping state",
          {clog::StrCut("SerialNumber", r.SerialNumber), clog::StrCut("meter portal", m.Portal)});
      return {};
    }
    if (m.MeterState == state || m.MeterState == "CONNECTING" || m.MeterState == "DISCONNECTING") {
      return {};
    }
    auto note = life::NewNote(m.Portal, m.Account, m.LocID, m.SerialNumber, "update");
    if (note) {  // a meter without a portal gets no note
      note->Description = "Updating meter state for " + r.SerialNumber + " from " + m.MeterState +
                          " to " + std::string(state) + " to match read";
    }
    // The state and its note together: a change the database could not
    // finish is applied again whole.
    int64_t changed = 0;
    auto stored = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
      auto set = database::SetMeterStateFromRead(tx, r.SerialNumber, m.MeterState, state,
                                                 scope.portal.value_or(""));
      if (!set) return core::Fail(set.error());
      changed = *set;
      if (changed != 0 && note) {
        // A note refused for a value of its own is logged there; the change stands.
        auto noted = life::RecordLifeNote(ctx, tx, *note);
        if (!noted && db::IsDatabaseCause(noted.error())) return noted;
      }
      // Last: the work is still the run's, and it got past this reading.
      return database::CheckGuard(guard, tx, static_cast<int64_t>(at + 1));
    });
    if (!stored) {
      const core::Error& err = stored.error().error;
      if (db::IsDatabaseCause(err) || database::IsNotOurs(err)) return core::Fail(err);
      log.Error("failed to update meter state",
                {clog::StrCut("SerialNumber", r.SerialNumber), clog::Err(err)});
      return {};
    }
    if (changed == 0) {
      // The state moved meanwhile (a command, its callback): look again at the
      // next reading.
      log.Info("meter state changed meanwhile, leaving it",
               {clog::StrCut("SerialNumber", r.SerialNumber)});
      meters.erase(k.uniq);
      return {};
    }
    m.MeterState = state;
    return {};
  };
  bool stopped = false;
  core::Status failed;
  auto st = reads.Each(from, [&](size_t at, database::MeterReads& part) {
    for (size_t k = 0; k < part.size(); ++k) {
      const size_t i = at + k;
      if (done && i > from && (i - from) % kBatchReads == 0) done(i);
      if (stop.stop_requested()) {
        if (done) done(i);
        log.Warn("meter state update stopped, the rest of the readings are not applied");
        stopped = true;
        return false;
      }
      failed = apply(part[k], i);
      if (!failed) {
        // The database could not take it: this reading and the rest wait;
        // or the work is another's now, which goes on from its own place.
        if (done && !database::IsNotOurs(failed.error())) done(i);
        return false;
      }
    }
    return true;
  });
  if (!failed) return failed;
  if (stopped) return {};
  if (!st) {
    log.Error("failed reading kept meter reads", {clog::Err(st.error())});
    return {};
  }
  if (done) done(reads.size());
  return {};
}

}  // namespace meter::read
