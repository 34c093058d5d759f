// Pieces the HTTP gateways share: the log field of a message and the two
// wrappings of a failed request.
#pragma once

#include <string_view>

#include "clog/clog.h"
#include "database/sms.h"
#include "outbound/http_client.h"

namespace sms {

inline clog::Field MessageField(const database::SMS& m) {
  return clog::Raw("message", m.LogObject());
}

// A request that could not be built ("failed to make new request: %w") or
// sent ("failed to make request: %w").
core::Error RequestError(const core::Error& e);

// Sends req after checking its address; the failures come wrapped as
// RequestError says.
[[nodiscard]] core::Result<outbound::Response> Exchange(const outbound::Request& req);

}  // namespace sms
