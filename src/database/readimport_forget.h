// Forgetting the meters of a kept meter-read file, shared by the order's
// steps that end a file (readimport_order.cpp, readimport_counters.cpp).
#pragma once

#include <cstdint>
#include <functional>

#include "core/result.h"
#include "db/db.h"

namespace database::detail {

// Forgets the meters of the kept file `id`, a chunk of them a transaction:
// the chunk's counters locked, the file's rows of them deleted, then the
// counters no kept file names any more. The file's other steps (`last`) run
// in the transaction of its last chunk (alone when it lists no meters).
[[nodiscard]] core::Status ForgetReadImportMeters(db::Pool& pool, int64_t id,
                                                  const std::function<core::Status(db::Tx&)>& last);

}  // namespace database::detail
