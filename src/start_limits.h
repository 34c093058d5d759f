// The limits start-up sets from the settings and the machine: where request
// bodies wait and how many bytes of them are held at once, and the one line
// that says what was taken.
#pragma once

#include <cstdint>

#include "config/config.h"
#include "core/machine_limits.h"
#include "core/result.h"
#include "http/gate.h"
#include "http/server_options.h"

namespace app {

// Bytes of a request body held in memory before it goes on to the spool.
inline constexpr uint64_t kDefaultBodyBuffer = 1ull << 20;

// Sets the body buffer, the spool (for bodies larger than the buffer, when
// some route takes them; sized for the uploads the `heavy_places` let run at
// once) and the memory budget of request bodies, for bodies of `largest`
// bytes at most. The default memory budget is a 32nd of the machine's
// memory, and at least room for the largest body held in memory in one
// party's quarter. Fails naming the setting or the folder that cannot serve;
// warnings go to the log.
[[nodiscard]] core::Status SetBodyLimits(http::ServerOptions& so, const config::Config& cfg,
                                         uint64_t largest, const core::MachineLimits& machine,
                                         uint64_t heavy_places);

// The one line start-up writes of what it took from the machine and the
// limits it set from that, once they are all decided: a field each, so a
// limit added later is a field more here.
void LogLimits(const core::MachineLimits& machine, const config::Config& cfg,
               const http::ServerOptions& so, const http::HeavyGate& heavy, uint64_t file_limit);

}  // namespace app
