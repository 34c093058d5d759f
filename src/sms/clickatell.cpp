/*
 * Sends an SMS as a single GET whose query holds the key, the number and the text, then reads the
 * outcome from the JSON reply. Send builds the address, passes it to Exchange, decodes the entries
 * into msgResponse values and judges the first one. An empty list or a positive error code becomes
 * a kUnavailable error with the reason in message.MomsGID; otherwise that field receives the
 * gateway's message id. ResponseLog turns the decoded entries back into JSON for the debug log.
 */
#include "sms/clickatell.h"

#include <optional>
#include <vector>

#include "core/json_in.h"
#include "core/json_writer.h"
#include "core/urlenc.h"
#include "sms/http_gateway.h"
#include "sms/number_check.h"

namespace sms::clickatell {
namespace {

struct msgResponse {
  std::string APIMessageID;
  bool Accepted = false;
  std::string ToNum;
  int64_t ErrorCode = 0;
  // Error and ErrDesc are optional so that an unset text stays distinct from an empty one:
  // ResponseLog writes null for the first and "" for the second.
  std::optional<std::string> Error;
  std::optional<std::string> ErrDesc;
};

// The gateway's answer for a log line: its entries' count and the first of
// them, texts cut (a peer may answer anything).
std::string ResponseLog(const std::vector<msgResponse>& list) {
  core::JsonWriter w = core::JsonWriter::ForLog();
  // The count is that of the whole list, while the array after it is limited by kListHead, so a
  // log line can show fewer entries than it counts.
  w.BeginObject().Field("messages_count", static_cast<int64_t>(list.size())).Key("messages");
  // The callback returns one finished JSON object per index, and Raw inserts the resulting array
  // as JSON rather than quoting it as a string.
  w.Raw(clog::JsonHead(list.size(), clog::kListHead, [&list](size_t i) {
    const msgResponse& m = list[i];
    core::JsonWriter e = core::JsonWriter::ForLog();
    e.BeginObject()
        .Field("apiMessageId", m.APIMessageID)
        .Field("accepted", m.Accepted)
        .Field("to", m.ToNum)
        .Field("errorCode", m.ErrorCode);
    e.Key("error");
    m.Error ? e.String(*m.Error) : e.Null();
    e.Key("errorDescripton");
    m.ErrDesc ? e.String(*m.ErrDesc) : e.Null();
    e.EndObject();
    return e.Take();
  }));
  w.EndObject();
  return w.Take();
}

}  // namespace

bool SMSGateway::Validate(const core::Context& ctx, database::SMS& message) {
  return CheckNumber(ctx, message, cfg_, kCheckNumberError);
}

core::Status SMSGateway::Send(const core::Context& ctx, database::SMS& message) {
  const clog::Logger& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) log.Debug("message to send", {MessageField(message)});
  // Everything after the key is built once and used for both the real address and the logged one.
  // The text is escaped because a character such as "&" in it would otherwise start a new
  // parameter.
  const std::string tail = "&to=" + message.ToNum + "&content=" + core::QueryEscape(message.Reply);
  outbound::Request req;
  req.url = cfg_.ClickatellURL + "?apiKey=" + cfg_.APIID + tail;
  if (log.Enabled(clog::Level::kDebug)) {
    // The key is left out here on purpose: for number 123 and text "hi" the line shows
    // "?apiKey=&to=123&content=hi". Logging req.url instead would write the key to the log.
    log.Debug("clickatell url", {clog::Str("url", cfg_.ClickatellURL + "?apiKey=" + tail)});
  }
  // The request keeps the defaults of outbound::Request: method GET, no body, 10 s to connect and
  // 60 s in total. On failure message.MomsGID is left as it was.
  auto res = Exchange(req);
  if (!res) return core::Fail(res.error());

  std::vector<msgResponse> messages;
  auto st = core::DecodeJson(res->body, core::JsonStyle::kStream, "clickatell.clickatelResponse",
                             [&messages](core::JsonObject& o) {
                               o.List("messages", "clickatell.msgResponse", messages,
                                      [](core::JsonObject& e, msgResponse& m) {
                                        e.Field("apiMessageId", m.APIMessageID);
                                        e.Field("accepted", m.Accepted);
                                        e.Field("to", m.ToNum);
                                        e.Field("errorCode", m.ErrorCode, "int");
                                        e.Field("error", m.Error);
                                        e.Field("errorDescripton", m.ErrDesc);
                                      });
                             });
  if (!st) return core::Fail(core::Wrap(st.error(), "failed to parse JSON object"));
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("clickatell response", {clog::Raw("response", ResponseLog(messages))});
  }
  // The check has to precede messages.front(), which is undefined on an empty vector.
  if (messages.empty()) {
    // The gateway took nothing that it reports: a failed attempt, tried again.
    message.MomsGID = "no message entry in gateway reply";
    log.Error("failed trying to send message via Clickatell",
              {clog::StrCut("error_msg", message.MomsGID)});
    return core::Fail(core::ErrorKind::kUnavailable,
                      "failed trying to send message via Clickatell: no message entry in gateway "
                      "reply");
  }
  const msgResponse& first = messages.front();
  // The error code alone decides. It starts at 0 in msgResponse, and 0 goes on to the success
  // path; accepted is read for the log and has no part in the decision.
  if (first.ErrorCode > 0) {
    // A null or unset error becomes an empty text, so code 5 without one records "error code: 5
    // message: " with nothing after it.
    const std::string text = first.Error.value_or("");
    log.Error("failed trying to send message via Clickatell",
              {clog::Int("error_code", first.ErrorCode), clog::StrCut("error_msg", text)});
    message.MomsGID = "error code: " + std::to_string(first.ErrorCode) + " message: " + text;
    return core::Fail(core::ErrorKind::kUnavailable,
                      "failed trying to send message via Clickatell, Clickatell code: " +
                          std::to_string(first.ErrorCode) + " message " + text);
  }
  message.MomsGID = first.APIMessageID;
  return {};
}

}  // namespace sms::clickatell
