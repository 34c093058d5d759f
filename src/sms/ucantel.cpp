/*
 * Sends a message as one GET with everything in the query string, then judges the answer by its
 * text as well as its status. Validate only runs the shared number check. Send stores the
 * reordered reference fields in MomsGID on acceptance and the whole body on a rejection; other
 * failures leave it alone.
 */
#include "sms/ucantel.h"

#include <vector>

#include "core/urlenc.h"
#include "sms/http_gateway.h"
#include "sms/number_check.h"

namespace sms::ucantel {
namespace {

// Empty fields are kept, so positions stay fixed: "a;;b" gives "a", "" and "b". An empty string
// gives one empty field, never an empty vector.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

}  // namespace

bool SMSGateway::Validate(const core::Context& ctx, database::SMS& message) {
  return CheckNumber(ctx, message, cfg_, kCheckNumberWarn);
}

core::Status SMSGateway::Send(const core::Context& ctx, database::SMS& message) {
  const clog::Logger& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) log.Debug("message to send", {MessageField(message)});
  // The URL is built in two halves around the password, so that the debug line below can join them
  // without it and log an empty "pass=".
  const std::string head =
      cfg_.URL + "?msisdn=" + message.ToNum + "&user=" + cfg_.User + "&type=SMS&pass=";
  const std::string tail = "&text=" + core::QueryEscape(message.Reply);
  outbound::Request req;
  req.url = head + cfg_.Passwd + tail;
  if (log.Enabled(clog::Level::kDebug)) log.Debug("Ucantel URL", {clog::Str("url", head + tail)});
  auto res = Exchange(req);
  if (!res) return core::Fail(res.error());
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("ucantel response", {clog::StrCut("body", res->body)});
  }
  if (res->status == 200 || res->status == 202) {
    // A 200 or 202 is not enough, since a rejection can arrive with the same status.
    if (res->body.find("Accepted for delivery") != std::string::npos) {
      // Missing fields stay empty: the gateway took the message.
      auto f = Split(res->body, ';');
      f.resize(std::max<size_t>(f.size(), 4));
      // "Accepted for delivery;A;B;C" is stored as "B A C"; without the resize a shorter answer
      // would be read past its end.
      message.MomsGID = f[2] + " " + f[1] + " " + f[3];
      return {};
    }
    log.Error("SMS message rejected by gateway",
              {MessageField(message), clog::StrCut("response", res->body)});
    message.MomsGID = res->body;
    return core::Fail(core::ErrorKind::kUnavailable, "SMS message rejected by Ucantel gateway");
  }
  log.Error("failed to deliver SMS message to Ucantel gateway",
            {clog::Int("http_status_code", res->status), MessageField(message),
             clog::StrCut("response", res->body)});
  return core::Fail(core::ErrorKind::kUnavailable,
                    "failed to deliver SMS message to Ucantel gateway");
}

}  // namespace sms::ucantel
