/*
 * Turns a send_method word into a new gateway by walking a constant table of words and maker
 * functions; smsfinder and smsfinderHttp build the same class from the settings they are given.
 */
#include <utility>

#include "sms/aloglobal.h"
#include "sms/clickatell.h"
#include "sms/elmar.h"
#include "sms/gateway.h"
#include "sms/smsfinder.h"
#include "sms/synermaxx.h"
#include "sms/teleios.h"
#include "sms/testgw.h"
#include "sms/twilio.h"
#include "sms/ucantel.h"

namespace sms {
namespace {

// One instantiation per gateway type gives a plain function whose address fits Entry's pointer and
// whose result already has the interface type.
template <class G>
std::unique_ptr<Gateway> Make(const config::SMSConfig& cfg) {
  return std::make_unique<G>(cfg);
}

struct Entry {
  std::string_view word;
  std::unique_ptr<Gateway> (*make)(const config::SMSConfig&);
};

// One entry per gateway word.
constexpr Entry kGateways[] = {
    {"test", Make<testgw::SMSGateway>},
    {"twilio", Make<twilio::SMSGateway>},
    {"teleios", Make<teleios::SMSGateway>},
    {"ucantel", Make<ucantel::SMSGateway>},
    {"aloglobal", Make<aloglobal::SMSGateway>},
    {"smsfinder", Make<smsfinder::SMSGateway>},
    {"smsfinderHttp", Make<smsfinder::SMSGateway>},
    {"synermaxx", Make<synermaxx::SMSGateway>},
    {"clickatell", Make<clickatell::SMSGateway>},
    {"elmar-rest", Make<elmar::SMSGateway>},
};

}  // namespace

std::unique_ptr<Gateway> NewGateway(std::string_view send_method, const config::SMSConfig& cfg) {
  for (const Entry& e : kGateways) {
    // Case counts: "Twilio" matches no entry and ends at nullptr.
    if (e.word == send_method) return e.make(cfg);
  }
  return nullptr;
}

}  // namespace sms
