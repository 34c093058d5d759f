// The job of one kept meter-read file whose turn has come (file_job.cpp):
// it stores the readings left, applies their state words and forgets the
// file, waits while the database fails it, and hands the file back at a
// stop. The driver around it (import_job.cpp) takes kept files up and
// gives them their turns.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "clog/clog.h"
#include "database/claims.h"
#include "database/readimports.h"
#include "meter/read/read_file.h"
#include "meter/read/scope.h"

namespace core {
struct Context;
}
namespace db {
class Pool;
}

namespace meter::read::detail {

// How long a job that the database stopped waits before it tries again:
// the first pause, doubled up to the longest for as long as the database
// fails it with no progress between.
inline constexpr std::chrono::milliseconds kFirstPause = std::chrono::milliseconds(250);
inline constexpr std::chrono::milliseconds kLongestPause = std::chrono::seconds(4);

// One kept file and the claim its job holds on it. Its readings are in
// memory only while its job runs (or is about to, for a file just accepted).
struct Kept {
  database::ReadImport rec;
  database::Claim claim;
  Scope scope;
  std::optional<ReadFile> reads;
  bool looked = false;  // the earlier files on its meters were looked up
};

// Sleeps for `pause` unless a stop comes first; false on a stop.
bool Pause(const std::stop_token& stop, std::chrono::milliseconds pause);

// A stop: the rest of the file waits for the next start, or for another
// instance.
void HandBack(const clog::Logger& log, db::Pool& pool, const Kept& k);

// Runs the file (its turn has come, its readings loaded); true once it
// is finished and forgotten.
bool RunFileJob(const core::Context& ctx, db::Pool& pool, Kept& k, const std::stop_token& stop);

}  // namespace meter::read::detail
