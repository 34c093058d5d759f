/*
 * Builds JSON answers whole or in pieces, and plain-text ones for failures. WriteError and
 * WriteData fill a Response, writeResponse encodes it through EncodeEnvelope, and writeEncoded
 * puts headers and body on the Reply. StreamData sets the same headers but leaves a function in
 * reply.stream that writes the envelope through a JsonStream while the body goes out. A value that
 * JSON cannot hold leads to the plain-text 500, which a streamed answer can still become only
 * before its first piece has left.
 */
#include "http/envelope.h"

#include "clog/clog.h"
#include "core/caller_text.h"

namespace http {

namespace {

// Bytes of JSON text an answer's buffer starts with.
constexpr size_t kEnvelopeReserve = 2048;

}  // namespace

bool EncodeEnvelope(const Response& env, std::string& out) {
  core::JsonWriter w;
  // Most answers are a record or two: room for them at once.
  w.Reserve(kEnvelopeReserve);
  w.BeginObject();
  w.Key("error").Int(env.Error);
  // A database's own message never reaches a caller, whichever route wrapped
  // it; a message that was nothing else says so.
  std::string_view message = core::CallerText(env.ErrorMsg);
  if (message.empty() && !env.ErrorMsg.empty()) message = "database error";
  if (!message.empty()) w.Key("error_message").String(message);
  // An empty function leaves the key out; a writer that puts null still gives "data":null.
  if (env.Data) {
    w.Key("data");
    env.Data(w);
  }
  w.EndObject();
  // Checked after the last write, so it covers what env.Data wrote too. On failure out holds the
  // error text, never half an envelope.
  if (!w.ok()) {
    out = w.error();
    return false;
  }
  out = w.Take();
  return true;
}

void writeResponse(Request& req, Reply& reply, int status, const Response& env) {
  const auto& log = clog::From(req.ctx);
  std::string body;
  if (!EncodeEnvelope(env, body)) {
    log.Error("error writing response to client", {clog::Err(body)});
    // The status asked for is dropped here: a 200 whose data cannot be encoded goes out as 500.
    WritePlain(reply, 500, body);
    return;
  }
  writeEncoded(req, reply, status, std::move(body));
}

void writeEncoded(Request& req, Reply& reply, int status, std::string body) {
  reply.status = status;
  reply.Set("Content-Type", "application/json; charset=utf-8");
  reply.Set("Connection", "keep-alive");
  reply.Set("X-Vantu-Media-Type", std::string("vantu.").append(kApiVersion));
  reply.Set("Cache-Control", "max-age=0, private, must-revalidate");
  reply.Set("X-Content-Type-Options", "nosniff");
  // A code without a reason phrase keeps the space: 299 gives "299 ".
  reply.Set("Status", std::to_string(status) + " " + std::string(ReasonPhrase(status)));
  if (req.method == "HEAD") {
    reply.body.clear();
  } else {
    reply.body = std::move(body);
  }
  reply.written = true;
}

bool JsonStream::Flush(bool force) {
  if (!w_.ok()) return false;
  const std::string& text = w_.str();
  // Without force, 16383 bytes stay in the writer and 16384 go out; true for text held back only
  // means that nothing failed.
  if (text.empty() || (!force && text.size() < kFlushBytes)) return true;
  if (!out_.Write(text)) return false;
  bytes_ += text.size();
  w_.ClearBuffer();
  return true;
}

bool JsonStream::Reset() {
  if (bytes_ > 0) return false;
  // A fresh writer also drops any encoding error and the arrays or objects left open by the failed
  // attempt.
  w_ = core::JsonWriter();
  Begin();
  return true;
}

void JsonStream::Begin() { w_.BeginObject().Key("error").Int(kCodeOK).Key("data"); }

void StreamData(Request& req, Reply& reply, int status, StreamedData data) {
  // The empty body is only a placeholder: this call is for the status and headers.
  writeEncoded(req, reply, status, std::string());
  if (req.method == "HEAD") return;
  auto logger = req.ctx.logger;
  // Runs after this call has set up the reply, so it carries its own logger and data and does not
  // touch req.
  reply.stream = [logger, data = std::move(data)](BodyWriter& out) {
    JsonStream js(out);
    js.Begin();
    // False from a writer without error abandons the answer; false caused by an encoding error
    // goes on to the 500 below.
    if (!data(js) && js.w().ok()) return false;
    js.w().EndObject();
    if (!js.w().ok()) {
      // A value JSON cannot hold: the plain-text 500 with the encoder's text,
      // when nothing went out yet.
      if (logger) logger->Error("error writing response to client", {clog::Err(js.w().error())});
      Reply failed;
      WritePlain(failed, 500, js.w().error());
      return out.Replace(std::move(failed));
    }
    // The rest may be smaller than kFlushBytes, so it leaves only with force.
    if (!js.Flush(true)) return false;
    if (logger) {
      logger->Info("writing response",
                   {clog::Int("response_bytes", static_cast<int64_t>(js.bytes()))});
    }
    return true;
  };
}

void WriteError(Request& req, Reply& reply, int status, int16_t code, std::string_view message) {
  Response env;
  env.Error = code;
  env.ErrorMsg = std::string(message);
  writeResponse(req, reply, status, env);
}

void WriteData(Request& req, Reply& reply, int status, DataWriter data) {
  Response env;
  env.Data = std::move(data);
  writeResponse(req, reply, status, env);
}

void WritePlain(Reply& reply, int status, std::string_view message) {
  reply.status = status;
  // Headers set earlier must go, or a JSON Content-Type or Status could remain beside the new
  // status.
  reply.headers.clear();
  reply.Set("Content-Type", "text/plain; charset=utf-8");
  reply.Set("X-Content-Type-Options", "nosniff");
  reply.body = std::string(message);
  reply.body += '\n';
  reply.written = true;
}

bool checkRequestMethod(Request& req, Reply& reply, std::string_view want) {
  if (req.method == want) return true;
  clog::From(req.ctx).Error("method not allowed",
                            {clog::StrCut("got", req.method), clog::Str("want", want)});
  WritePlain(reply, 405, "Method " + req.method + " is not allowed for this endpoint");
  return false;
}

}  // namespace http
