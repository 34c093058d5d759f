// The Twilio gateway: a form post per message with basic authentication; a
// number that no region code accepts is looked up at Twilio first.
#pragma once

#include <string>
#include <string_view>

#include "sms/gateway.h"

namespace sms::twilio {

class SMSGateway : public Gateway {
 public:
  explicit SMSGateway(config::SMSConfig cfg) : cfg_(std::move(cfg)) {}
  bool Validate(const core::Context& ctx, database::SMS& message) override;
  core::Status Send(const core::Context& ctx, database::SMS& message) override;

 private:
  [[nodiscard]] core::Status twilioVerifyNumber(const core::Context& ctx,
                                                const database::SMS& message);
  config::SMSConfig cfg_;
};

// "+" and the number, unless it already starts with "+" and at least seven
// digits, blanks, "-", "(", ")", "+" or ".".
std::string formatNumberTwilio(std::string_view number);

}  // namespace sms::twilio
