// The Synermaxx gateway: a POST whose form travels in the query; an answer
// that begins with "ACK" means the message was taken.
#pragma once

#include "sms/gateway.h"

namespace sms::synermaxx {

class SMSGateway : public Gateway {
 public:
  explicit SMSGateway(config::SMSConfig cfg) : cfg_(std::move(cfg)) {}
  bool Validate(const core::Context& ctx, database::SMS& message) override;
  core::Status Send(const core::Context& ctx, database::SMS& message) override;

 private:
  config::SMSConfig cfg_;
};

}  // namespace sms::synermaxx
