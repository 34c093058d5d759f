// The background job of an accepted meter-read file. The file is kept in
// the database before it is answered and until its job has stored every
// reading and applied every state word, so a stop or a crash loses none: a
// stop ends the job between batches and logs what remains, and the next
// start resumes each kept file from its first reading not yet stored
// (readings stored twice are dropped as duplicates by the read store). Jobs
// of files that share a meter run one after the other, in the order the
// files were accepted (MeterQueue).
#pragma once

#include <memory>
#include <stop_token>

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

// Keeps the parsed file and starts its job on the context's executor; the
// job keeps the context (configuration, correlation ID, caller). A file that
// is kept while the service is stopping is left for the next start. Error:
// the file could not be kept ("failed to keep meter read import: %w").
[[nodiscard]] core::Status AcceptImport(const core::Context& ctx, db::Pool& pool, ReadFile reads,
                                        const Scope& scope);

// Starts the jobs of every kept file, oldest first, ahead of the files
// accepted after `hold` was taken (dropped at the end). `base` gives the
// configuration and runtime; each job takes the correlation ID and caller
// of the request that sent its file.
[[nodiscard]] core::Status ResumeImports(const core::Context& base, db::Pool& pool,
                                         std::stop_token stop,
                                         std::unique_ptr<MeterQueue::Hold> hold);

}  // namespace meter::read
