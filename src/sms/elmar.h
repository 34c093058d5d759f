// The ELMAR gateway: one JSON POST per message with an access-token header.
#pragma once

#include <string>
#include <string_view>

#include "sms/gateway.h"

namespace sms::elmar {

class SMSGateway : public Gateway {
 public:
  explicit SMSGateway(config::SMSConfig cfg) : cfg_(std::move(cfg)) {}
  bool Validate(const core::Context& ctx, database::SMS& message) override;
  core::Status Send(const core::Context& ctx, database::SMS& message) override;

 private:
  config::SMSConfig cfg_;
};

}  // namespace sms::elmar
