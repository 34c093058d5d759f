// Logging: the plain process log (start-up and stop lines) and the
// structured logger whose lines carry the correlation ID of their request or
// task. Never pass a password, PIN, token, Authorization value or DSN. Every
// line, of either log, takes at most kMaxLine bytes and writes DEL (0x7f) as
// \u007f, as JSON writes the other control bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/text_cut.h"

namespace clog {

// One structured field: a key and its value as encoded JSON.
struct Field {
  std::string key;
  std::string json;
};

Field Str(std::string_view key, std::string_view value);
Field Int(std::string_view key, int64_t value);
Field Bool(std::string_view key, bool value);
Field Num(std::string_view key, double value);
Field Raw(std::string_view key, std::string json);  // value already encoded
// "error": the message, cut past kCutError bytes as AtMost cuts (an error
// may quote what a caller sent: a parser's, a check's).
Field Err(const core::Error& err);
Field Err(std::string_view message);

// A text for a log line that must stay small (whatever a caller sent): up to
// max bytes of it, cut at a character boundary and followed by " ... (N bytes
// more)" when it is longer.
std::string AtMost(std::string_view text, size_t max);
// The bytes of a caller's text (a file's cell, a field of a message) that a
// log line keeps: the text may be most of a file.
inline constexpr size_t kCutText = core::kLoggedText;
// AtMost(text, kCutText).
std::string Cut(std::string_view text);
// The bytes of an error's message that a log line keeps.
inline constexpr size_t kCutError = 1024;
// Str(key, Cut(value)), escaped straight from the text without a copy of it.
// JSON escapes a byte that is not UTF-8 or a control character to six bytes,
// so the field holds at most about 1.5 KiB however long the text is.
Field StrCut(std::string_view key, std::string_view value);

// A list for a log line that must stay small (whatever a caller sent): its
// first max items of count as a JSON array, item(i) giving item i's encoded
// JSON. The line gives the whole count beside it.
std::string JsonHead(size_t count, size_t max, const std::function<std::string(size_t)>& item);
// The entries of a list that a line gives beside its count.
inline constexpr size_t kListHead = 10;
// JsonHead of a list of records: the first kListHead in their log form.
template <class List>
std::string LogHead(const List& list) {
  return JsonHead(list.size(), kListHead, [&list](size_t i) { return list[i].LogObject(); });
}
// JsonHead of a list of texts, each cut (StrCut).
std::string TextsHead(size_t count, const std::function<std::string_view(size_t)>& text);
// The same of a list whose items are texts (std::string, std::string_view).
template <class List>
std::string TextsHead(const List& list) {
  return TextsHead(list.size(), [&list](size_t i) { return std::string_view(list[i]); });
}
// Int(key, count) for a list's size.
Field Count(std::string_view key, size_t count);

// The most bytes one line of the log takes, its line feed included, at
// either preset and any level. A line whose fields would pass it is written
// with its largest fields cut (core/text_cut.h's " ... (N bytes more)", the
// bytes of the field's JSON left out), still one JSON object in production.
// It is the last guard: a line that lists what grows with its input logs a
// count and its first entries (JsonHead), built only when written.
inline constexpr size_t kMaxLine = 16 << 10;

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };

using Fields = std::initializer_list<Field>;

class Logger {
 public:
  Logger() = default;
  explicit Logger(std::vector<Field> base) : base_(std::move(base)) {}

  void Debug(std::string_view msg, Fields fields = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::kDebug, msg, fields, loc);
  }
  void Info(std::string_view msg, Fields fields = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::kInfo, msg, fields, loc);
  }
  void Warn(std::string_view msg, Fields fields = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::kWarn, msg, fields, loc);
  }
  void Error(std::string_view msg, Fields fields = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::kError, msg, fields, loc);
  }
  // A line at the fatal level. It does not end the process: the caller does,
  // right after (a failure the service cannot run without).
  void Fatal(std::string_view msg, Fields fields = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::kFatal, msg, fields, loc);
  }
  void Log(Level level, std::string_view msg, Fields fields, std::source_location loc) const {
    if (Admit(level, msg)) Write(level, msg, fields.begin(), fields.end(), loc);
  }
  // A line whose fields cost something to make: make() (returning a
  // std::vector<Field>) runs only when the line is written, that is when its
  // level is on and the sampler lets it through.
  template <class Make>
  void LogLazy(Level level, std::string_view msg, Make&& make,
               std::source_location loc = std::source_location::current()) const {
    if (!Admit(level, msg)) return;
    const std::vector<Field> fields = make();
    Write(level, msg, fields.data(), fields.data() + fields.size(), loc);
  }
  bool Enabled(Level level) const;

  // A logger with more fields on every line.
  Logger With(Fields fields) const;

 private:
  // True when a line of this level and message is to be written (the level
  // is on; in production, the sampler counts it and lets it through).
  bool Admit(Level level, std::string_view msg) const;
  // The line up to its fields: level, time, caller, message, "pid", "exe".
  std::string Head(Level level, std::string_view msg, std::source_location loc) const;
  void Write(Level level, std::string_view msg, const Field* first, const Field* last,
             std::source_location loc) const;

  std::vector<Field> base_;
};

// Builds the process logger once (development preset when debug, else the
// production preset); later calls keep the first preset.
void Init(bool debug);

// Sends structured lines to this file descriptor instead of stderr (tests).
void SetOutputFdForTest(int fd);
// Switches the preset of the process logger (tests of both presets).
void SetDebugForTest(bool debug);

// The process logger (built with the production preset if Init was not called).
const Logger& Process();

// The logger for a correlation ID and optional session ID.
std::shared_ptr<const Logger> NewLogger(std::string_view rq_id, std::string_view session_id = {});

// The logger of a context: its own, else the process logger.
const Logger& From(const core::Context& ctx);

// A new context for a background task: fresh correlation ID, the
// configuration, clock and runtime record of base, its own logger.
core::Context NewTaskContext(const core::Context& base);

// Plain process log, Go's log format: "2006/01/02 15:04:05 message" in local
// time; a message that would pass kMaxLine is cut.
void Printf(std::string_view message);
// Writes the message and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace clog
