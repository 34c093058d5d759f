// What a party has accepted of meter-read files and not yet done, and the
// bound past which its next file is refused. The party of a file is the
// portal it is sent for (the caller's own portal, else its `portal`
// parameter), else its caller. The backlog is counted in the database, so
// the bound holds across instances; a party found at its bound is refused
// again without a count for a second (a client that sends again at once
// costs no count each time), a party below it is counted at every file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "database/readimports.h"
#include "meter/read/scope.h"

namespace core {
struct Context;
}
namespace db {
class Pool;
}

namespace meter::read {

// A file refused for its party's backlog: the party, and what it has kept
// and not yet done.
struct BacklogFull {
  std::string party;
  database::ReadImportBacklog backlog;
  // Refused again from the memory of a count within the last second (not
  // logged again: a client that sends again at once would write a line a
  // request).
  bool remembered = false;
};
// Seconds a party refused for its backlog is asked to wait: its bound of
// small files is stored within a few seconds, and a client that waits
// longer leaves the jobs idle meanwhile.
inline constexpr int kBacklogRetryAfterSeconds = 1;

// The party of a file sent by the context's caller with this scope and the
// `portal` parameter (empty: none).
std::string PartyOf(const core::Context& ctx, const Scope& scope, std::string_view portal);

// Whether `party` is at the bounds of its backlog (read_backlog_files,
// read_backlog_reads): then what it has kept. A party with nothing kept is
// never refused. Files of one party accepted at the same moment may pass
// the bound by the few being kept then. Error: the count could not be read
// ("failed to keep meter read import: %w").
[[nodiscard]] core::Result<std::optional<BacklogFull>> BacklogRefusal(const core::Context& ctx,
                                                                      db::Pool& pool,
                                                                      std::string party);

}  // namespace meter::read
