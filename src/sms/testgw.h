// The test gateway: sends nothing, gives the first six rows fixed message ids
// and fails messages to the two test subscriber numbers.
#pragma once

#include "sms/gateway.h"

namespace sms::testgw {

class SMSGateway : public Gateway {
 public:
  explicit SMSGateway(config::SMSConfig cfg) : cfg_(std::move(cfg)) {}
  // Sets APIID (fixed id of rows 1 to 6, else empty) and FromNum (`from`),
  // then the shared number check.
  bool Validate(const core::Context& ctx, database::SMS& message) override;
  // Fails ("failed trying to send message to <ToNum>", MomsGID "failed to
  // send SMS message") when ToNum holds an optional "+", an optional "1",
  // three digits and a test number anywhere; else succeeds.
  core::Status Send(const core::Context& ctx, database::SMS& message) override;

 private:
  config::SMSConfig cfg_;
};

}  // namespace sms::testgw
