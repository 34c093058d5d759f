#include "validation/phone.h"

#include <phonenumbers/logger.h>
#include <phonenumbers/phonenumberutil.h>

#include "clog/clog.h"
#include "config/config.h"

namespace validation {
namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

const PhoneNumberUtil& Util() {
  static PhoneNumberUtil* util = [] {
    PhoneNumberUtil* u = PhoneNumberUtil::GetInstance();
    u->SetLogger(new i18n::phonenumbers::NullLogger());  // the library's own lines are not ours
    return u;
  }();
  return *util;
}

const char* ParseErrorText(PhoneNumberUtil::ErrorType err) {
  switch (err) {
    case PhoneNumberUtil::INVALID_COUNTRY_CODE_ERROR:
      return "invalid country code";
    case PhoneNumberUtil::NOT_A_NUMBER:
      return "the phone number supplied is not a number";
    case PhoneNumberUtil::TOO_SHORT_AFTER_IDD:
      return "the string supplied is too short to be a phone number";
    case PhoneNumberUtil::TOO_SHORT_NSN:
      return "the string supplied is too short to be a phone number";
    case PhoneNumberUtil::TOO_LONG_NSN:
      return "the string supplied is too long to be a phone number";
    default:
      return "unknown parse error";
  }
}

}  // namespace

core::Result<std::string> ValidatePhoneNum(const core::Context& ctx, std::string_view portal,
                                           std::string_view number) {
  const config::Config& cfg = config::FromContext(ctx);
  const clog::Logger& log = clog::From(ctx);

  std::string digits;
  for (char c : number) {
    if (c >= '0' && c <= '9') digits += c;
  }

  const PhoneNumberUtil& util = Util();
  auto sms = cfg.Coms.SMS.find(std::string(portal));
  if (sms != cfg.Coms.SMS.end()) {
    for (const std::string& region : sms->second.RegionCode) {
      if (log.Enabled(clog::Level::kDebug)) {
        log.Debug("trying to validate phone number for region",
                  {clog::Str("phone_number", digits), clog::Str("region", region)});
      }
      PhoneNumber parsed;
      auto err = util.Parse(digits, region, &parsed);
      if (err != PhoneNumberUtil::NO_PARSING_ERROR) {
        log.Warn("failed to parse the provided phone number",
                 {clog::Str("num", digits), clog::Str("region_code", region),
                  clog::Err(ParseErrorText(err))});
        continue;
      }
      if (util.IsValidNumber(parsed)) return digits;
    }
  }
  return core::Fail(core::ErrorKind::kInvalid,
                    "\"" + digits + "\" does not appear to be a valid phone number");
}

}  // namespace validation
