/*
 * Sends a message as one JSON POST and turns the answer into a status. Validate leaves the
 * decision to the shared number check; Send builds the body, posts it and reads the answer, in
 * which DecodeState reduces the communication state to the three values Send branches on. State 1
 * alone stores the gateway's id in the message; every other outcome returns a failure and leaves
 * MomsGID as it was.
 */
#include "sms/teleios.h"

#include <nlohmann/json.hpp>

#include "core/json_in.h"
#include "core/json_writer.h"
#include "sms/http_gateway.h"
#include "sms/number_check.h"

namespace sms::teleios {
namespace {

// The communication state: 1 sent, 7 not delivered, anything else 0.
core::Status DecodeState(const core::JsonValue& v, int64_t& state) {
  // An explicit null counts as 0, so it ends in Send's unknown-state failure and not in a parse
  // error.
  if (v.is_null()) {
    state = 0;
    return {};
  }
  std::string kind;
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    state = n == 1 || n == 7 ? n : 0;
    return {};
  }
  // A fraction is refused even when its value is whole: 1.0 is held as a float, so it fails with
  // "number 1.0" in the text and does not count as sent.
  if (v.is_number_float()) {
    kind = "number " + v.dump();
  } else if (v.is_string()) {
    kind = "string";
  } else if (v.is_boolean()) {
    kind = "bool";
  } else if (v.is_array()) {
    kind = "array";
  } else {
    kind = "object";
  }
  return core::Fail(core::ErrorKind::kInvalid, "failed to parse JSON: json: cannot unmarshal " +
                                                   kind + " into Go value of type int");
}

}  // namespace

bool SMSGateway::Validate(const core::Context& ctx, database::SMS& message) {
  return CheckNumber(ctx, message, cfg_, kCheckNumberWarn);
}

core::Status SMSGateway::Send(const core::Context& ctx, database::SMS& message) {
  const clog::Logger& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) log.Debug("message to send", {MessageField(message)});
  core::JsonWriter body;
  body.BeginObject()
      .Field("Source", cfg_.From)
      .Field("Destination", message.ToNum)
      .Field("Message", message.Reply)
      .EndObject();
  outbound::Request req;
  req.method = "POST";
  req.url = cfg_.URL;
  req.body = body.Take();
  // The URL is checked before the exchange, so a bad setting is reported apart from a network
  // failure.
  if (auto st = outbound::CheckURL(req.url); !st) {
    log.Error("Failed creating new request object", {MessageField(message), clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to make request"));
  }
  auto res = outbound::Do(req);
  if (!res) {
    log.Error("failed sending request to SMS gateway",
              {MessageField(message), clog::Err(res.error())});
    return core::Fail(core::Wrap(res.error(), "failed sending request"));
  }
  // Any other status fails before the body is looked at, 201 and 204 included.
  if (res->status != 200 && res->status != 202) {
    return core::Fail(
        core::ErrorKind::kUnavailable,
        "remote server returned with " + std::to_string(res->status) + ": " + res->status_text);
  }
  // Starts at 0, so an answer that lacks the field is an unknown state and never a success.
  int64_t state = 0;
  std::string detail, id;
  auto st = core::DecodeJson(
      res->body, core::JsonStyle::kStream, "teleios.response", [&](core::JsonObject& o) {
        o.Custom("CommunicationState",
                 [&state](const core::JsonValue& v) { return DecodeState(v, state); });
        o.Field("Detail", detail);
        o.Field("MessageID", id);
      });
  if (!st) {
    log.Error("failed to decode response body", {clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to parse reposne body"));
  }
  if (state == 1) {
    message.MomsGID = id;
    return {};
  }
  // Detail goes to the log only; the returned error carries a fixed text.
  if (state == 7) {
    log.Error("the message could not be delivered", {clog::StrCut("details", detail)});
    return core::Fail(core::ErrorKind::kUnavailable, "the message could not be delivered");
  }
  log.Warn("Teleios API returned with an unknown communication state",
           {clog::StrCut("details", detail)});
  return core::Fail(core::ErrorKind::kUnavailable,
                    "Teleios API returned with an unknown communication state");
}

}  // namespace sms::teleios
