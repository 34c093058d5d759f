// JsonWriter streams compact JSON in the exact bytes clients expect:
// "<", ">", "&", U+2028 and U+2029 escaped as \u003c and so on, invalid UTF-8
// as U+FFFD, floats in their shortest round-tripping form (1, 0.1, 1e-7,
// 1e+21), times as RFC 3339. Commas are placed automatically.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/time.h"

namespace core {

class JsonWriter {
 public:
  JsonWriter() = default;
  // A writer for a record's log form: a text longer than kLoggedText bytes
  // is written as its first bytes, cut at a character boundary, and " ...
  // (N bytes more)" (core/text_cut.h), so that a line logging a record stays
  // small whatever a caller put in its texts.
  static JsonWriter ForLog();

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  // 64-bit float. NaN and infinities make the writer fail
  // ("json: unsupported value: NaN", "json: unsupported value: +Inf").
  // The writer keeps going after a failure; the first error is kept.
  JsonWriter& Double(double value);
  // 32-bit float field: shortest digits of the float itself (3.3f -> 3.3).
  JsonWriter& Float(float value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  JsonWriter& Time(TimePoint value);  // FormatRFC3339, quoted
  // Appends an already-encoded JSON value.
  JsonWriter& Raw(std::string_view json);
  // A text value written in pieces (a long text that is never held whole):
  // BeginString, then any number of StringPiece (each escaped as String
  // escapes; a piece must not end inside a UTF-8 sequence), then EndString.
  JsonWriter& BeginString();
  JsonWriter& StringPiece(std::string_view piece);
  JsonWriter& EndString();

  // Shorthands for one member.
  JsonWriter& Field(std::string_view key, std::string_view value) { return Key(key).String(value); }
  JsonWriter& Field(std::string_view key, const char* value) { return Key(key).String(value); }
  JsonWriter& Field(std::string_view key, const std::string& value) {
    return Key(key).String(value);
  }
  JsonWriter& Field(std::string_view key, int64_t value) { return Key(key).Int(value); }
  JsonWriter& Field(std::string_view key, int value) { return Key(key).Int(value); }
  JsonWriter& Field(std::string_view key, uint64_t value) { return Key(key).Uint(value); }
  JsonWriter& Field(std::string_view key, bool value) { return Key(key).Bool(value); }
  JsonWriter& Field(std::string_view key, double value) { return Key(key).Double(value); }
  JsonWriter& Field(std::string_view key, float value) { return Key(key).Float(value); }
  JsonWriter& Field(std::string_view key, TimePoint value) { return Key(key).Time(value); }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  // Empties the text written so far (after it was passed on) and goes on
  // where it was: a long value is written in pieces.
  void ClearBuffer() { out_.clear(); }

  // Room for this many bytes of text before the writer grows its buffer.
  void Reserve(size_t bytes);

  // Appends the quoted, escaped form of a text to out.
  static void AppendQuoted(std::string& out, std::string_view value);
  // The same for a log line: a text longer than max bytes is written as its
  // first bytes, cut at a character boundary, and " ... (N bytes more)"
  // inside the quotes (core/text_cut.h). Only the bytes kept are read.
  static void AppendQuotedCut(std::string& out, std::string_view value, size_t max);
  // Go's float64 text: strconv.FormatFloat(v, 'f' or 'e', -1, 64) as encoding/json lays it out.
  static std::string FormatDouble(double value);
  static std::string FormatFloat(float value);

 private:
  void Separate();
  std::string out_;
  std::string error_;
  bool need_comma_ = false;
  bool after_key_ = false;
  size_t cut_ = 0;  // texts kept whole when 0
};

// Fields that a JSON form leaves out when they hold their zero value.
inline void OmitEmpty(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}
inline void OmitEmpty(JsonWriter& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}

}  // namespace core
