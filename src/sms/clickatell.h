// The Clickatell gateway: one GET per message with the API key, the number
// and the text in the query; the first entry of the JSON answer decides.
#pragma once

#include "sms/gateway.h"

namespace sms::clickatell {

class SMSGateway : public Gateway {
 public:
  explicit SMSGateway(config::SMSConfig cfg) : cfg_(std::move(cfg)) {}
  bool Validate(const core::Context& ctx, database::SMS& message) override;
  core::Status Send(const core::Context& ctx, database::SMS& message) override;

 private:
  config::SMSConfig cfg_;
};

}  // namespace sms::clickatell
