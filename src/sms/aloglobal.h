// The Alo Global gateway: per message an authentication request for a token,
// then the send request authorised by it.
#pragma once

#include <string>

#include "sms/gateway.h"

namespace sms::aloglobal {

class SMSGateway : public Gateway {
 public:
  explicit SMSGateway(config::SMSConfig cfg) : cfg_(std::move(cfg)) {}
  bool Validate(const core::Context& ctx, database::SMS& message) override;
  core::Status Send(const core::Context& ctx, database::SMS& message) override;

 private:
  [[nodiscard]] core::Status authiticate(const core::Context& ctx);
  config::SMSConfig cfg_;
  std::string authToken;  // of this attempt only; never logged
};

}  // namespace sms::aloglobal
