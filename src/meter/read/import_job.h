// The background job of an accepted meter-read file. The file is kept in
// the database before it is answered and until its job has stored every
// reading and applied every state word, so a stop, a crash or the
// database's trouble loses none: the job ends between batches at a stop and
// logs what remains; where the database fails it (db::IsDatabaseCause) the
// job stops at that batch, its progress and the rest kept, waits until the
// database answers and goes on from there. Readings stored twice are
// dropped as duplicates by the read store. Files that share a meter are
// stored one after the other, in the order they were accepted, on every
// instance of the database: each kept file has its place on each of its
// meters (the meters whose readings it may store), and a job stores
// nothing while an earlier kept file on one of them is unfinished. A file
// whose turn has not come waits in the process's MeterQueue as a small
// record (no thread, no readings: its job loads them when its turn comes);
// the end of a file of this process lets its waiters go on at once, the
// files of other instances are asked about every half second. At most a
// few jobs run at once.
//
// Each kept file is held by the claim of one job of one instance (its
// token and the end of its lease in the file's row); the instance renews the
// claims of its jobs while they run or wait. A file that nobody holds (its
// claim handed back at a stop, or lapsed: its instance died or lost the
// database past the lease) is taken up by the next pass of any instance.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "core/result.h"
#include "database/meterreads.h"
#include "meter/read/meter_queue.h"
#include "meter/read/read_file.h"
#include "meter/read/scope.h"

namespace core {
struct Context;
}
namespace db {
class Pool;
}

namespace meter::read {

// Keeps the parsed file of `party`, claimed by a new job of this instance,
// and starts the job on the context's executor; the job keeps the context
// (configuration, correlation ID, caller). A file that is kept while the
// service is stopping is handed back for the next start. Error: the file
// could not be kept ("failed to keep meter read import: %w").
[[nodiscard]] core::Status AcceptImport(const core::Context& ctx, db::Pool& pool, ReadFile reads,
                                        const Scope& scope, std::string party);

// One pass over the kept files: renews the claims of this instance's jobs,
// then takes up every kept file that nobody holds (or that a job of this
// instance held and has left), oldest first, each in a job of its own; a
// file keeps its place in the order of acceptance. `base` gives the
// configuration and runtime; each job takes the correlation ID and caller of
// the request that sent its file. Error: the kept files could not be listed.
[[nodiscard]] core::Status TakeUpImports(const core::Context& base, db::Pool& pool,
                                         std::stop_token stop);

}  // namespace meter::read
