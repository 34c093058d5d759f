/*
 * Sends an SMS in two HTTP exchanges: one trades user and password for a token, the next posts the
 * message with that token. Send runs authiticate first, which leaves the token in authToken, and
 * newReq then puts it into the Authorization header. Both exchanges go through Post, which handles
 * addresses and transport failures but leaves the HTTP status to its caller. Replies are decoded
 * before their status is judged, because the same JSON may carry either the result or the
 * gateway's error. message.MomsGID takes the gateway's id on success and a failure text on some of
 * the failures.
 */
#include "sms/aloglobal.h"

#include <vector>

#include "core/json_in.h"
#include "core/json_writer.h"
#include "sms/http_gateway.h"
#include "sms/number_check.h"

namespace sms::aloglobal {
namespace {

constexpr std::string_view kAuthPath = "/auth/1/session";
// newReq compares its path with this constant to decide whether the token is sent, so a further
// authorised path would need its own condition there.
constexpr std::string_view kSendPath = "/sms/2/text/single";

struct reqErr {
  std::string MessageID;
  std::string Text;
};

// Fills e from two nested objects: {"requestError":{"serv_execpt":{"message_id":"A","text":"B"}}}
// gives MessageID "A" and Text "B". Both decoders call it beside their own fields, so one pass
// reads a success or an error. e is captured by reference and must outlive the decoding.
void BindReqErr(core::JsonObject& o, reqErr& e) {
  o.Object("requestError", "aloglobal.reqErr", [&e](core::JsonObject& r) {
    r.Object("serv_execpt", "aloglobal.servExecpt", [&e](core::JsonObject& s) {
      s.Field("message_id", e.MessageID);
      s.Field("text", e.Text);
    });
  });
}

outbound::Request newReq(const config::SMSConfig& cfg, const std::string& token,
                         std::string_view path, std::string body) {
  outbound::Request req;
  req.method = "POST";
  req.url = cfg.URL + std::string(path);
  req.body = std::move(body);
  req.headers = {{"Content-Type", "application/json;charset=UTF-8"}};
  // The authentication request also receives the token argument, possibly one left from an earlier
  // attempt, and this condition keeps it out of the headers.
  if (path == kSendPath) req.headers.emplace_back("Authorization", "IBSSO " + token);
  return req;
}

// Sends a request of this gateway: a request that cannot be built fails with
// "failed creating new request: %w", a transport failure with transport_text.
core::Result<outbound::Response> Post(const clog::Logger& log, const outbound::Request& req,
                                      std::string_view transport_log,
                                      std::string_view transport_text) {
  // Checking the address first gives a malformed one its own error text, apart from failures of
  // the network.
  if (auto st = outbound::CheckURL(req.url); !st) {
    log.Error("failed creating new request object", {clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed creating new request"));
  }
  auto res = outbound::Do(req);
  if (!res) {
    log.Error(transport_log, {clog::Err(res.error())});
    return core::Fail(core::Wrap(res.error(), transport_text));
  }
  // An answer with an error status such as 401 is returned as a success here, so callers must
  // check status themselves.
  return res;
}

}  // namespace

bool SMSGateway::Validate(const core::Context& ctx, database::SMS& message) {
  return CheckNumber(ctx, message, cfg_, kCheckNumebrWarn);
}

// Stores a new token in authToken only after a decoded reply with status 200; on a failure the
// member keeps its former value, so the caller has to stop on an error rather than go on with it.
core::Status SMSGateway::authiticate(const core::Context& ctx) {
  const clog::Logger& log = clog::From(ctx);
  log.Debug("authentication details", {clog::Str("auth", cfg_.User)});
  core::JsonWriter body;
  body.BeginObject().Field("username", cfg_.User).Field("password", cfg_.Passwd).EndObject();
  auto res =
      Post(log, newReq(cfg_, authToken, kAuthPath, body.Take()),
           "failed authenticating with Alo Global API", "failed authenticating with Alo Global");
  if (!res) return core::Fail(res.error());
  std::string token;
  reqErr err;
  auto st = core::DecodeJson(res->body, core::JsonStyle::kUnmarshal, "aloglobal.authRes",
                             [&](core::JsonObject& o) {
                               o.Field("token", token);
                               BindReqErr(o, err);
                             });
  // Decoding comes before the status check, so a reply that is not JSON is reported as a parsing
  // failure even when its status is an error.
  if (!st) {
    log.Error("failed to decode response body", {clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed parsing JSON"));
  }
  if (res->status == 200) {
    authToken = token;
    return {};
  }
  log.Error("failed to successfully authenticate with API",
            {clog::Int("http_code", res->status), clog::StrCut("http_status", res->status_text),
             clog::StrCut("msg_id", err.MessageID), clog::StrCut("msg_text", err.Text)});
  // The gateway's own id and text go to the log above; the returned error stays general.
  return core::Fail(core::ErrorKind::kUnavailable,
                    "failed to successfully authenticate with SMS API");
}

// Authenticates anew for each message, then sends it. A transport or decoding failure of the send
// request returns without touching message.MomsGID, so its earlier value remains.
core::Status SMSGateway::Send(const core::Context& ctx, database::SMS& message) {
  const clog::Logger& log = clog::From(ctx);
  if (auto st = authiticate(ctx); !st) {
    message.MomsGID = "error: failed to authiticate with SMS Gateway";
    return st;
  }
  log.Debug("auth token received");
  // The level is checked first so that the message field is not built when debug logging is off.
  if (log.Enabled(clog::Level::kDebug)) log.Debug("message to send", {MessageField(message)});
  core::JsonWriter body;
  body.BeginObject()
      .Field("from", cfg_.From)
      .Field("to", message.ToNum)
      .Field("text", message.Reply)
      .EndObject();
  auto res =
      Post(log, newReq(cfg_, authToken, kSendPath, body.Take()),
           "failed sending message to Alo Global API", "failed sending request to Alo Global");
  if (!res) return core::Fail(res.error());
  std::vector<std::string> ids;
  reqErr err;
  auto st = core::DecodeJson(
      res->body, core::JsonStyle::kUnmarshal, "aloglobal.msgEnv", [&](core::JsonObject& o) {
        // Each entry of the list is reduced to its messageId string, so ids has one element per
        // entry.
        o.List("messages", "aloglobal.msgRes", ids,
               [](core::JsonObject& m, std::string& id) { m.Field("messageId", id); });
        BindReqErr(o, err);
      });
  if (!st) {
    log.Error("failed to decode response body", {clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to parse JSON object"));
  }
  if (res->status == 200) {
    // This must come before ids.front() below, which is undefined on an empty vector.
    if (ids.empty()) {
      // No entry to take an id from: a failed attempt, tried again.
      message.MomsGID = "no message entry in gateway reply";
      log.Error("failed trying to send message via Alo Global API",
                {clog::Int("http_code", res->status), clog::StrCut("http_status", res->status_text),
                 clog::Str("msg_id", ""), clog::StrCut("msg_text", message.MomsGID)});
      return core::Fail(core::ErrorKind::kUnavailable,
                        "failed trying to send message via Alo Global: no message entry in "
                        "gateway reply");
    }
    // One recipient is sent, so the first entry is the one used: ids "a1" and "b2" store "a1".
    message.MomsGID = ids.front();
    return {};
  }
  log.Error("failed trying to send message via Alo Global API",
            {clog::Int("http_code", res->status), clog::StrCut("http_status", res->status_text),
             clog::StrCut("msg_id", err.MessageID), clog::StrCut("msg_text", err.Text)});
  // With MessageID "E1" and Text "bad" the message records "error id: E1 message: bad", the same
  // details that the returned error carries.
  message.MomsGID = "error id: " + err.MessageID + " message: " + err.Text;
  return core::Fail(core::ErrorKind::kUnavailable,
                    "failed trying to send message via Alo Global, error id: " + err.MessageID +
                        " message: " + err.Text);
}

}  // namespace sms::aloglobal
