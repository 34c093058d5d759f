// The Teleios gateway: one JSON POST per message to the endpoint as given; the
// answer's communication state decides.
#pragma once

#include "sms/gateway.h"

namespace sms::teleios {

class SMSGateway : public Gateway {
 public:
  explicit SMSGateway(config::SMSConfig cfg) : cfg_(std::move(cfg)) {}
  bool Validate(const core::Context& ctx, database::SMS& message) override;
  core::Status Send(const core::Context& ctx, database::SMS& message) override;

 private:
  config::SMSConfig cfg_;
};

}  // namespace sms::teleios
