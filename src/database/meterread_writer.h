// The batch writer of meter reads (MeterReadWriter::Impl), shared by its
// files: meterread_writer.cpp (the batches on their way: planned, written
// on the writer's thread, told), meterread_writer_plan.cpp (the meters'
// stored state and the plan of a batch) and meterread_writer_split.cpp (a
// refused batch split to find the refused readings). Not for other callers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "database/meterread_rules.h"
#include "database/meterreads.h"
#include "db/db.h"

namespace database {

struct MeterReadWriter::Impl {
  // One batch on its way: the readings, their plan, the rows to insert and
  // the outcome.
  struct Batch {
    MeterReads reads;
    Done done;
    std::vector<size_t> order;        // order[j]: the reading taken j-th
    std::vector<std::string> filled;  // portals taken from the registry
    std::vector<const std::string*> portal;
    std::vector<bool> one_by_one;  // readings of meters whose state could not be read
    // Readings (their index) whose rows the database would refuse, with
    // what it would say: not written, told failed.
    std::vector<std::pair<size_t, core::Error>> refused;
    std::vector<db::BulkRows> rows;  // a slice of the rows per execution
    uint64_t planned = 0;            // rows planned
    std::string boundary;            // the seven-day boundary it was planned with
    readrules::PlanUndo undo;        // what its plan changed in the meters' states
    bool tried = false;              // its rows went to the database
    core::Status written;            // the plan's or the write's failure
    // The caller's position after the batch, which its transaction records
    // through the guard when it stores the whole batch at once.
    std::optional<int64_t> progress;
  };

  core::Context ctx;
  db::Pool& pool;
  WriteGuard guard;
  std::unordered_map<std::string, readrules::MeterState> meters;
  std::unordered_map<std::string, readrules::Limits> limits;
  std::optional<readrules::RowRules> rules;  // the table's columns, once read
  // The batch being written on the writer's thread (started with the first
  // such batch): `task` while the thread has it.
  std::unique_ptr<Batch> inflight;
  MeterReads spare;                    // the emptied list of a batch told
  std::optional<core::Error> stalled;  // the database's failure that stopped the writer
  std::mutex mu;
  std::condition_variable cv;
  Batch* task = nullptr;
  bool quit = false;
  std::thread thread;

  Impl(const core::Context& c, db::Pool& p, WriteGuard g) : ctx(c), pool(p), guard(std::move(g)) {}

  // The stored state of the meters and the plan of a batch
  // (meterread_writer_plan.cpp).
  const readrules::Limits& LimitsFor(const std::string& portal);
  const readrules::RowRules* Rules();
  core::Status Load(Database& h, const std::vector<const std::string*>& serials,
                    const std::string& boundary);
  core::Status Plan(Batch& b);
  void Preload(const std::vector<std::string>& serials);

  // A refused batch, split to find the refused readings
  // (meterread_writer_split.cpp).
  void OneByOne(const MeterReads& reads, const std::vector<size_t>& order,
                std::vector<core::Status>& out, const std::vector<bool>& todo);
  core::Status StoreAlone(const MeterRead& r);
  bool TrySpan(const Batch& b, const std::vector<size_t>& todo, size_t from, size_t to,
               std::vector<core::Status>& out);
  void Split(Batch& b, std::vector<core::Status>& out);
  void Refused(const Batch& b, const std::vector<size_t>& todo, size_t from, size_t to,
               size_t& next, std::vector<core::Status>& out);

  // The batches on their way (meterread_writer.cpp).
  bool Stalls(const core::Error& err);
  void Write(Batch& b) noexcept;
  void Forget(const Batch& b);
  void Finish(Batch& b);
  bool FinishInflight();
  void Loop();
  void WaitInflight();
  void Submit(MeterReads reads, Done done, std::optional<int64_t> progress);
  std::vector<core::Status> Store(const MeterReads& reads);
  ~Impl();
};

}  // namespace database
