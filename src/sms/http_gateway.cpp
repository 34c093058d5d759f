/*
 * Runs one gateway request in a fixed order, address check before sending, and words the failure
 * of either step by its error kind alone.
 */
#include "sms/http_gateway.h"

namespace sms {

core::Error RequestError(const core::Error& e) {
  return core::Wrap(
      e, e.Is(core::ErrorKind::kInvalid) ? "failed to make new request" : "failed to make request");
}

core::Result<outbound::Response> Exchange(const outbound::Request& req) {
  if (auto st = outbound::CheckURL(req.url); !st) return core::Fail(RequestError(st.error()));
  auto res = outbound::Do(req);
  if (!res) return core::Fail(RequestError(res.error()));
  return res;
}

}  // namespace sms
