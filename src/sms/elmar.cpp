/*
 * Sends an SMS as one JSON POST and judges the reply by its HTTP status and then by the status
 * field in its body. Send makes sure the message has an id of its own, writes the body, checks the
 * address, runs the exchange and decodes the reply into elmarData. Address, transport and decoding
 * failures each return early with their own wrapped error. A reply with 200 or 202 stores the
 * gateway's id in message.MomsGID, even if its body then reports a failure.
 */
#include "sms/elmar.h"

#include "core/json_in.h"
#include "core/json_writer.h"
#include "core/quote.h"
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

  // Gives all six fields in quotes, empty ones included, for the error text of an unexpected HTTP
  // status.
  std::string Literal() const {
    return "elmar.elmarData{Status:" + core::Quote(Status) +
           ", MessageID:" + core::Quote(MessageID) +
           ", ClientMessageID:" + core::Quote(ClientMessageID) +
           ", ToPhoneNumber:" + core::Quote(ToPhoneNumber) +
           ", ErrorCode:" + core::Quote(ErrorCode) + ", ErrorMessage:" + core::Quote(ErrorMessage) +
           "}";
  }
  // Gives the reply as JSON for the debug log and drops four of the fields when they are empty;
  // status and clientMessageID are written regardless. Status "ok" with ClientMessageID "c1" and
  // nothing else gives {"status":"ok","clientMessageID":"c1"}.
  std::string LogObject() const {
    core::JsonWriter w = core::JsonWriter::ForLog();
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

}  // namespace

bool SMSGateway::Validate(const core::Context& ctx, database::SMS& message) {
  return CheckNumber(ctx, message, cfg_, kCheckNumberError);
}

core::Status SMSGateway::Send(const core::Context& ctx, database::SMS& message) {
  const clog::Logger& log = clog::From(ctx);
  // The id is stored in the message itself and made only if missing, so sending the same message
  // object again repeats its clientMessageID. It must be set before write runs, which reads it.
  if (message.APIID.empty()) message.APIID = core::NewUUID();
  // One writer of the fields serves both the request body and the log entry, so a field added here
  // appears in both. They differ only in the JsonWriter passed in.
  auto write = [&message](core::JsonWriter& w) {
    w.BeginObject()
        .Field("messageText", message.Reply)
        .Field("clientMessageID", message.APIID)
        .Field("toPhoneNumber", message.ToNum)
        .EndObject();
  };
  core::JsonWriter body;
  write(body);
  std::string json = body.Take();
  // The entry is built inside the callback with a separate log writer, so the body already taken
  // into json is not affected.
  log.LogLazy(clog::Level::kDebug, "message to send to Elmar", [&write] {
    core::JsonWriter shown = core::JsonWriter::ForLog();
    write(shown);
    return std::vector<clog::Field>{clog::Raw("message", shown.Take())};
  });
  outbound::Request req;
  req.method = "POST";
  req.url = cfg_.URL + "/messaging/sms";
  req.body = std::move(json);
  // Two different APIID values are in play: the one from cfg_ is the access token in this header,
  // the one from the message is the clientMessageID in the body.
  req.headers = {{"X-Auth-AccessToken", cfg_.APIID}, {"Content-Type", "application/json"}};
  // A malformed address is caught before Do so that it gets its own error text and log line.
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
  // Decoding precedes the status check, so an error page that is not JSON ends here and not in the
  // last return; the log line keeps the start of the body, cut to length.
  if (!st) {
    log.Error("Failed to decode response body", {clog::StrCut("response body", res->body),
                                                 MessageField(message), clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to decode response body"));
  }
  if (res->status == 200 || res->status == 202) {
    // Set before the test for "failed" so that the gateway's id is kept for that outcome too.
    message.MomsGID = d.MessageID;
    // Only this exact text counts as a failure; with 200 or 202, another status value, including
    // an empty one, goes on to success.
    if (d.Status == "failed") {
      // The gateway says the message was not delivered: a failed attempt,
      // tried again until the attempt limit.
      log.Warn("Elmar API reported failure when attempting to deliver the SMS message",
               {MessageField(message), clog::StrCut("ELMAR status", d.Status),
                clog::StrCut("ELMAR message ID", d.MessageID),
                clog::StrCut("ELMAR error code", d.ErrorCode),
                clog::StrCut("ELMAR error message", d.ErrorMessage)});
      return core::Fail(core::ErrorKind::kUnavailable,
                        "Elmar API reported failure when attempting to deliver the SMS message");
    }
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("results of SMS request", {clog::Raw("res", d.LogObject())});
    }
    return {};
  }
  // status_text already begins with the code, so a 404 reads "remote server returned with 404: 404
  // Not Found. msg: " followed by the decoded fields. message.MomsGID is not changed on this path.
  return core::Fail(core::ErrorKind::kUnavailable, "remote server returned with " +
                                                       std::to_string(res->status) + ": " +
                                                       res->status_text + ". msg: " + d.Literal());
}

}  // namespace sms::elmar
