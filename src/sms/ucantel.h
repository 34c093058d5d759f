// The Ucantel gateway: one GET per message; an answer that says "Accepted for
// delivery" gives the message reference in its ";"-separated fields.
#pragma once

#include "sms/gateway.h"

namespace sms::ucantel {

class SMSGateway : public Gateway {
 public:
  explicit SMSGateway(config::SMSConfig cfg) : cfg_(std::move(cfg)) {}
  bool Validate(const core::Context& ctx, database::SMS& message) override;
  core::Status Send(const core::Context& ctx, database::SMS& message) override;

 private:
  config::SMSConfig cfg_;
};

}  // namespace sms::ucantel
