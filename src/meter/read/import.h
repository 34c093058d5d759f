// The meter-read import task: stores the readings of one parsed file, creates
// the meters that the registry lacks, then brings the meters' connection
// states in line with the readings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "database/meterreads.h"
#include "meter/read/read_file.h"
#include "meter/read/scope.h"

namespace core {
struct Context;
}
namespace db {
class Pool;
}

namespace meter::read {

// Told, as a run goes on, the position of the first reading not yet done.
using Progress = std::function<void(size_t next)>;

// The tally of one run.
struct Data {
  int64_t ReadsImported = 0;  // readings stored without an error, in batches told done
  int64_t NewMeters = 0;      // meters created from readings
  // The failure of the database's own (db::IsDatabaseCause) that ended the
  // run early; the readings from the last position told on are not all stored.
  std::optional<core::Error> Stopped;
  // The guard found the work no longer the run's (another instance took
  // the file over): the run ended there without writing more.
  bool Lost = false;
};

// Stores the readings in file order, in batches (one transaction each) with
// the rules of database::InsertMeterRead. A reading with a zero billing time,
// or with a forward register of 0 and no usagediff, is skipped. Each
// reading's meter is looked up by serial number once per run; a meter the
// registry lacks is created (createMeterFromRead) when the reading names a
// portal, else the reading is dropped. A reading is stored under its meter's
// portal, account and location. A failure of a reading's own (a value the
// database refuses) concerns that reading: it is logged with the reading's
// position in the file ("row", counted from 1) and the run goes on. A
// failure of the database's own (db::IsDatabaseCause: unreached, lost, a
// refused privilege, a missing table, a read-only or full server), met by a
// lookup, a meter's creation or a write, is no reading's fault: the run ends
// there (Data::Stopped), and `done` is told no position past a batch that
// the database did not store whole, so a run from the last position told
// stores the rest, each reading once (what of a batch was stored is dropped
// as duplicates). Readings of meters outside the scope are skipped. A stop
// request is looked at before each batch: the run then ends with the
// batches stored so far, never half a batch. The run starts at reading
// `from` (a file resumed after a stop); `done` is told the next position
// after each batch is stored. What the run reads first (the registry, the
// stored readings of the first batch's meters) it reads before it asks
// `ready`, once, ahead of its first write; false ends the run without a
// write. Each write (a batch, a meter's creation) runs `guard` last in its
// transaction, a whole batch with the position after it as its progress:
// once it says the work is no longer the run's, that write is rolled back,
// nothing more is written and the run ends (Data::Lost) without telling
// `done` past the batches stored before. Never fails.
using Ready = std::function<bool()>;
Data InsertMeterReads(const core::Context& ctx, db::Pool& pool, const ReadFile& reads,
                      const Scope& scope = {}, std::stop_token stop = {}, size_t from = 0,
                      const Progress& done = {}, const Ready& ready = {},
                      const database::WriteGuard& guard = {});

// InsertMeterReads without its first line ("processing meter reads", which
// LogProcessing writes): for a job that may run over the rest of its file
// again after the database stopped it, and says so once.
Data StoreMeterReads(const core::Context& ctx, db::Pool& pool, const ReadFile& reads,
                     const Scope& scope = {}, std::stop_token stop = {}, size_t from = 0,
                     const Progress& done = {}, const Ready& ready = {},
                     const database::WriteGuard& guard = {});
void LogProcessing(const core::Context& ctx, const ReadFile& reads);

// Creates the meter of a reading whose serial number the registry lacks:
// portal from the reading, account and location "unassigned", ID and serial
// number from the reading, name from its meter name, communication type
// `com`. One transaction on the pool, the guard's check last. Error:
// "failed to create new meter: %w".
[[nodiscard]] core::Status createMeterFromRead(const core::Context& ctx, db::Pool& pool,
                                               const database::MeterRead& read,
                                               std::string_view com,
                                               const database::WriteGuard& guard = {});

// The log form of a file's first readings (clog::kListHead of them): an
// array of their log objects.
std::string LogHead(const ReadFile& reads);

// The communication type of a meter created from readings of `source`: the
// first type that meter::ComLookup gives, "none" when it gives none. Error:
// the lookup's failure of the database's own (nothing is decided on it).
[[nodiscard]] core::Result<std::string> ComForSource(const core::Context& ctx, db::Database& h,
                                                     std::string_view source);

// Sets each meter's meterstate from the state words of its readings
// ("connected", "disconnected", "unknown"), in list order, unless the meter
// is already in that state or a command is under way on it ("CONNECTING",
// "DISCONNECTING"); each change and its audit note "update" are one
// transaction. A stop request ends the run before the next reading. The run
// starts at reading `from`; `done` is told the next position every five
// thousand readings, at a stop and at the end. A reading whose meter cannot
// be read or changed for a reason of its own is logged and skipped; a
// failure of the database's own ends the run at that reading (`done` is
// told its position: a run from there applies it) and is returned. Each
// change's transaction runs `guard` last, with the position after its
// reading as its progress: once it says the work is no longer the run's,
// the run ends there with database::NotOurs, the change not made and `done`
// not told.
[[nodiscard]] core::Status ParseMeterState(const core::Context& ctx, db::Pool& pool,
                                           const ReadFile& reads, const Scope& scope = {},
                                           std::stop_token stop = {}, size_t from = 0,
                                           const Progress& done = {},
                                           const database::WriteGuard& guard = {});

}  // namespace meter::read
