// The SMSFinder gateway: an HTTP mode ("smsfinderHttp": one GET per message)
// and a socket mode ("smsfinder": a short JSON exchange on a TCP connection,
// with an optional authentication step).
#pragma once

#include <chrono>

#include "sms/gateway.h"

namespace sms::smsfinder {

class SMSGateway : public Gateway {
 public:
  explicit SMSGateway(config::SMSConfig cfg) : cfg_(std::move(cfg)) {}
  bool Validate(const core::Context& ctx, database::SMS& message) override;
  core::Status Send(const core::Context& ctx, database::SMS& message) override;

 private:
  [[nodiscard]] core::Status sendViaHTTP(const core::Context& ctx, database::SMS& message);
  [[nodiscard]] core::Status sendViaSocket(const core::Context& ctx, database::SMS& message);
  config::SMSConfig cfg_;
};

// The socket mode's limits: 60 s to connect, then one deadline a minute
// later for the whole exchange. Tests shorten them.
struct SocketLimits {
  std::chrono::milliseconds connect{60000};
  std::chrono::milliseconds deadline{60000};
};
void SetSocketLimitsForTest(SocketLimits limits);

}  // namespace sms::smsfinder
