#include "sms/elmar.h"

#include <cstdio>

#include "core/json_in.h"
#include "core/json_writer.h"
#include "core/uuid.h"
#include "sms/http_gateway.h"
#include "sms/number_check.h"

namespace sms::elmar {
namespace {

struct elmarData {
  std::string Status;
  std::string MessageID;
  std::string ClientMessageID;
  std::string ToPhoneNumber;
  std::string ErrorCode;
  std::string ErrorMessage;

  std::string Literal() const {
    return "elmar.elmarData{Status:" + GoQuote(Status) + ", MessageID:" + GoQuote(MessageID) +
           ", ClientMessageID:" + GoQuote(ClientMessageID) +
           ", ToPhoneNumber:" + GoQuote(ToPhoneNumber) + ", ErrorCode:" + GoQuote(ErrorCode) +
           ", ErrorMessage:" + GoQuote(ErrorMessage) + "}";
  }
  std::string LogObject() const {
    core::JsonWriter w;
    w.BeginObject().Field("status", Status);
    if (!MessageID.empty()) w.Field("messageID", MessageID);
    w.Field("clientMessageID", ClientMessageID);
    if (!ToPhoneNumber.empty()) w.Field("toPhoneNumber", ToPhoneNumber);
    if (!ErrorCode.empty()) w.Field("errorCode", ErrorCode);
    if (!ErrorMessage.empty()) w.Field("errorMessage", ErrorMessage);
    w.EndObject();
    return w.Take();
  }
};

// The length of the UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8Len(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string GoQuote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    char buf[8];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else if (const size_t n = Utf8Len(text, i); n > 0) {
          out.append(text.substr(i, n));
          i += n;
          continue;
        } else {
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        }
    }
    ++i;
  }
  return out + "\"";
}

bool SMSGateway::Validate(const core::Context& ctx, database::SMS& message) {
  return CheckNumber(ctx, message, cfg_, kCheckNumberError);
}

core::Status SMSGateway::Send(const core::Context& ctx, database::SMS& message) {
  const clog::Logger& log = clog::From(ctx);
  if (message.APIID.empty()) message.APIID = core::NewUUID();
  core::JsonWriter body;
  body.BeginObject()
      .Field("messageText", message.Reply)
      .Field("clientMessageID", message.APIID)
      .Field("toPhoneNumber", message.ToNum)
      .EndObject();
  std::string json = body.Take();
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("message to send to Elmar", {clog::Raw("message", json)});
  }
  outbound::Request req;
  req.method = "POST";
  req.url = cfg_.URL + "/messaging/sms";
  req.body = std::move(json);
  req.headers = {{"X-Auth-AccessToken", cfg_.APIID}, {"Content-Type", "application/json"}};
  if (auto st = outbound::CheckURL(req.url); !st) {
    log.Error("Failed creating new request object", {MessageField(message), clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to make new request"));
  }
  auto res = outbound::Do(req);
  if (!res) {
    log.Error("Failed sending request to Elmar API",
              {MessageField(message), clog::Err(res.error())});
    return core::Fail(core::Wrap(res.error(), "failed sending request to elmar API"));
  }
  elmarData d;
  auto st = core::DecodeJson(res->body, core::JsonStyle::kUnmarshal, "elmar.elmarData",
                             [&d](core::JsonObject& o) {
                               o.Field("status", d.Status);
                               o.Field("messageID", d.MessageID);
                               o.Field("clientMessageID", d.ClientMessageID);
                               o.Field("toPhoneNumber", d.ToPhoneNumber);
                               o.Field("errorCode", d.ErrorCode);
                               o.Field("errorMessage", d.ErrorMessage);
                             });
  if (!st) {
    log.Error("Failed to decode response body", {clog::Str("response body", res->body),
                                                 MessageField(message), clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to decode response body"));
  }
  if (res->status == 200 || res->status == 202) {
    message.MomsGID = d.MessageID;
    if (d.Status == "failed") {
      // The gateway says the message was not delivered: a failed attempt,
      // tried again until the attempt limit.
      log.Warn(
          "Elmar API reported failure when attempting to deliver the SMS message",
          {MessageField(message), clog::Str("ELMAR status", d.Status),
           clog::Str("ELMAR message ID", d.MessageID), clog::Str("ELMAR error code", d.ErrorCode),
           clog::Str("ELMAR error message", d.ErrorMessage)});
      return core::Fail(core::ErrorKind::kUnavailable,
                        "Elmar API reported failure when attempting to deliver the SMS message");
    }
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("results of SMS request", {clog::Raw("res", d.LogObject())});
    }
    return {};
  }
  return core::Fail(core::ErrorKind::kUnavailable, "remote server returned with " +
                                                       std::to_string(res->status) + ": " +
                                                       res->status_text + ". msg: " + d.Literal());
}

}  // namespace sms::elmar
