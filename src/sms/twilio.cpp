/*
 * Checks a destination number and posts the message as a form to Twilio. Validate trusts the
 * shared number check first and asks the lookup API, through twilioVerifyNumber, only about
 * numbers that check turns down. Send then posts the message and judges the outcome from both the
 * HTTP status and the decoded twilioResponse. Lookup and post use the same user and password from
 * the settings.
 */
#include "sms/twilio.h"

#include <re2/re2.h>

#include "core/json_in.h"
#include "core/urlenc.h"
#include "sms/http_gateway.h"
#include "sms/number_check.h"

namespace sms::twilio {
namespace {

struct twilioResponse {
  // Stays 0 when the answer names no error code, which Send reads as no error.
  int64_t Code = 0;
  std::string Msg;
  std::string Status;
};

}  // namespace

std::string formatNumberTwilio(std::string_view number) {
  // Anchored at the start only, so whatever follows the matched characters is not examined. "+1
  // 204 555 0123" is returned unchanged, while "12045550123" becomes "+12045550123".
  static const RE2 re("^\\+[\\d\\s-\\(\\)\\+\\.]{7,17}", RE2::Quiet);
  if (re.ok() && RE2::PartialMatch(number, re)) return std::string(number);
  return "+" + std::string(number);
}

bool SMSGateway::Validate(const core::Context& ctx, database::SMS& message) {
  if (CheckNumber(ctx, message, cfg_, kCheckNumberError)) return true;
  // The new form stays in the message even when the lookup then refuses the number.
  message.ToNum = formatNumberTwilio(message.ToNum);
  // In debug mode the number counts as invalid without a request to Twilio.
  if (cfg_.TwilioDebug) return false;
  if (auto st = twilioVerifyNumber(ctx, message); !st) {
    clog::From(ctx).Error("number failed validation with twilio will not attempt to send message",
                          {MessageField(message), clog::Err(st.error())});
    return false;
  }
  return true;
}

core::Status SMSGateway::twilioVerifyNumber(const core::Context& ctx,
                                            const database::SMS& message) {
  const clog::Logger& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("verifing phone number via twilio",
              {clog::Raw("gateway", config::LogObject(cfg_)), MessageField(message)});
  }
  auto parts = outbound::SplitURL(cfg_.TwilioLookupURL);
  if (!parts) {
    log.Error("failid to parse URL for twilio phone number lookup API.",
              {clog::Err(parts.error())});
    return core::Fail(core::Wrap(parts.error(), "failed to format request"));
  }
  std::string path = parts->path;
  // The number becomes the last path segment: "/Lookup" and "/Lookup/" give the same result, and
  // an empty path becomes "/". Escaping matters because an accepted form may hold blanks. A query
  // in the setting is put back after the number.
  if (path.empty() || path.back() != '/') path += '/';
  path += core::PathEscape(message.ToNum);
  outbound::Request req;
  req.url = parts->origin + path + (parts->query.empty() ? "" : "?" + parts->query);
  req.basic_auth = outbound::BasicAuth{cfg_.User, cfg_.Passwd};
  auto res = Exchange(req);
  if (!res) return core::Fail(res.error());
  // The status alone decides; the body of the lookup answer is not read.
  if (res->status == 200 || res->status == 202) return {};
  return core::Fail(
      core::ErrorKind::kUnavailable,
      "twilio lookup API returned with " + std::to_string(res->status) + ": " + res->status_text);
}

core::Status SMSGateway::Send(const core::Context& ctx, database::SMS& message) {
  const clog::Logger& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) log.Debug("message to send", {MessageField(message)});
  outbound::Request req;
  req.method = "POST";
  // The parts are joined without a separator, so the URL setting has to end in "/" for the user to
  // be a path segment of its own.
  req.url = cfg_.URL + cfg_.User + "/Messages.json";
  req.body = core::EncodeForm(
      {{"To", {message.ToNum}}, {"From", {message.FromNum}}, {"Body", {message.Reply}}});
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.basic_auth = outbound::BasicAuth{cfg_.User, cfg_.Passwd};
  auto res = Exchange(req);
  if (!res) return core::Fail(res.error());

  twilioResponse r;
  // Decoded before the status is judged, because a refusal carries its code and message in the
  // body. A body that does not parse fails the send and leaves MomsGID untouched.
  auto st = core::DecodeJson(res->body, core::JsonStyle::kStream, "twilio.twilioResponse",
                             [&r](core::JsonObject& o) {
                               o.Field("error_code", r.Code, "int");
                               o.Field("error_message", r.Msg);
                               o.Field("status", r.Status);
                             });
  if (!st) return core::Fail(core::Wrap(st.error(), "failed to parse response"));
  // Both conditions are needed: a 201 whose error_code is 5 is a failure, and so is a 200 without
  // any code.
  if (res->status == 201 && r.Code <= 0) {
    // What is stored is the status text of the answer, not a message id; on failure the code and
    // message are appended to it.
    message.MomsGID = r.Status;
    return {};
  }
  log.Error("failed trying to send message via Twilio",
            {clog::Int("twilio_code", r.Code), clog::StrCut("twilio_message", r.Msg)});
  message.MomsGID = r.Status + " error code:" + std::to_string(r.Code) + " message: " + r.Msg;
  return core::Fail(core::ErrorKind::kUnavailable,
                    "failed trynig to send message via Twilio, Twilio code: " +
                        std::to_string(r.Code) + " message " + r.Msg);
}

}  // namespace sms::twilio
