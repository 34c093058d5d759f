// The answer envelope {"error":code,"error_message":text,"data":value} with
// its fixed headers, the plain-text answer, and the method check.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json_writer.h"
#include "http/request.h"

namespace http {

inline constexpr std::string_view kApiVersion = "v11.10.0";
inline constexpr std::string_view kBuildDate = "2021-08-16";

// Envelope codes.
inline constexpr int16_t kCodeOK = 0;
inline constexpr int16_t kCodeAuthFailed = 100;
inline constexpr int16_t kCodeNotAuthorized = 101;
inline constexpr int16_t kCodeBadBody = 200;
inline constexpr int16_t kCodeBadParam = 201;
inline constexpr int16_t kCodeFailed = 300;

using DataWriter = std::function<void(core::JsonWriter&)>;

struct Response {
  int16_t Error = 0;
  std::string ErrorMsg;  // left out when empty; a database's own message is cut off (CallerText)
  DataWriter Data;       // left out when absent
};

// Writes the envelope with every answer header; a HEAD request gets no body.
// A value that JSON cannot hold gives a plain-text 500 with the encoder's text.
void writeResponse(Request& req, Reply& reply, int status, const Response& envelope);

// The same with the envelope already encoded (EncodeEnvelope).
void writeEncoded(Request& req, Reply& reply, int status, std::string body);

// Shorthands.
void WriteError(Request& req, Reply& reply, int status, int16_t code, std::string_view message);
void WriteData(Request& req, Reply& reply, int status, DataWriter data);

// The plain-text answer: "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the message and a line feed.
void WritePlain(Reply& reply, int status, std::string_view message);

// True when the method is exactly want; else logs "method not allowed",
// answers 405 "Method %s is not allowed for this endpoint" and returns false.
bool checkRequestMethod(Request& req, Reply& reply, std::string_view want);

// The envelope as JSON text (false when a value cannot be encoded; then out holds the error).
bool EncodeEnvelope(const Response& envelope, std::string& out);

// JSON written while it goes out: the writer's text is passed to the
// connection whenever it holds a flush size or more, so the first piece
// leaves only once that much is written (a failure found before then can
// still change the answer: BodyWriter::Replace).
class JsonStream {
 public:
  static constexpr size_t kFlushBytes = 16 * 1024;
  explicit JsonStream(BodyWriter& out) : out_(out) {}
  core::JsonWriter& w() { return w_; }
  BodyWriter& out() { return out_; }
  // Passes the text on when it holds kFlushBytes (always with force); false
  // once the connection is gone or a value could not be encoded.
  bool Flush(bool force = false);
  uint64_t bytes() const { return bytes_; }  // passed on so far
  // Starts the data over (a failure found before anything was passed on,
  // such as a failed read that leaves an empty list): true when nothing was
  // passed on yet; the writer then stands where the data begins.
  bool Reset();
  // The envelope's head, up to where the data begins.
  void Begin();

 private:
  BodyWriter& out_;
  core::JsonWriter w_;
  uint64_t bytes_ = 0;
};

// Writes data's value inside the envelope; false: the answer cannot be completed.
using StreamedData = std::function<bool(JsonStream&)>;

// The envelope {"error":0,"data":...} with every answer header, its data
// written by `data` on a work thread while the body goes out (a HEAD
// request gets the headers only). Logs "writing response" with the body's
// size once it is out.
void StreamData(Request& req, Reply& reply, int status, StreamedData data);

}  // namespace http
