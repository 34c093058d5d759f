// One SMS gateway behind one interface, chosen per message by the portal's
// send_method word.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "config/config.h"
#include "core/context.h"
#include "core/result.h"
#include "database/sms.h"

namespace sms {

// A gateway made for one message and dropped after the attempt. Validate
// runs first and may rewrite the message's ToNum (in memory only); Send runs
// only when Validate answered true and may set MomsGID and APIID. Each
// gateway bounds its own time (connect and exchange limits), so one attempt
// cannot hold delivery up for good.
class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual bool Validate(const core::Context& ctx, database::SMS& message) = 0;
  [[nodiscard]] virtual core::Status Send(const core::Context& ctx, database::SMS& message) = 0;
};

// Makes the gateway a send_method word names (matched exactly), or nullptr
// for a word that names none.
using GatewayFactory =
    std::function<std::unique_ptr<Gateway>(std::string_view send_method, const config::SMSConfig&)>;

// The gateways of this service, by their words: "test", "twilio", "teleios",
// "ucantel", "aloglobal", "smsfinder", "smsfinderHttp", "synermaxx",
// "clickatell", "elmar-rest".
std::unique_ptr<Gateway> NewGateway(std::string_view send_method, const config::SMSConfig& cfg);

}  // namespace sms
