/*
 * Hands one message to Synermaxx as a single POST and judges the outcome by the response text.
 * Send encodes the form, puts it on the configured address, runs the request through Exchange and
 * keeps the answer in message.MomsGID.
 */
#include "sms/synermaxx.h"

#include "core/urlenc.h"
#include "sms/http_gateway.h"
#include "sms/number_check.h"

namespace sms::synermaxx {

bool SMSGateway::Validate(const core::Context& ctx, database::SMS& message) {
  return CheckNumber(ctx, message, cfg_, kCheckNumebrWarn);
}

core::Status SMSGateway::Send(const core::Context& ctx, database::SMS& message) {
  const clog::Logger& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) log.Debug("message to send", {MessageField(message)});
  const std::string form = core::EncodeForm({{"user", {cfg_.User}},
                                             {"pass", {cfg_.Passwd}},
                                             {"mobilenum", {message.ToNum}},
                                             {"fullmesg", {message.Reply}},
                                             {"originator", {cfg_.APIID}},
                                             {"company", {"quenlar"}}});
  // The query of the address is replaced by the form (the address is never
  // logged: it carries the password).
  auto parts = outbound::SplitURL(cfg_.URL);
  // An address that cannot be split fails here, before any request is made.
  if (!parts) return core::Fail(RequestError(parts.error()));
  outbound::Request req;
  req.method = "POST";
  req.url = parts->origin + parts->path + "?" + form;
  auto res = Exchange(req);
  if (!res) return core::Fail(res.error());
  // Stored before the verdict, so a refused message carries the gateway's answer too.
  message.MomsGID = res->body;
  // Searching back from position 0 matches only at the start: "ACK 1" passes, "NACK" does not. The
  // HTTP status is logged but decides nothing.
  if (res->body.rfind("ACK", 0) == 0) return {};
  log.Error("failed trying to send message",
            {clog::Int("HTTP Status Code", res->status), clog::StrCut("body", res->body)});
  return core::Fail(core::ErrorKind::kUnavailable,
                    "failed trying to send message via Synermaxx, error: " + res->body);
}

}  // namespace sms::synermaxx
