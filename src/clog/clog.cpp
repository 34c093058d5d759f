/*
 * Builds size-bounded log lines, structured ones through Logger and plain ones through Printf, and
 * sends both through WriteAll to the same descriptor. A structured line must first pass Admit,
 * which applies the level and the sampler; Write then takes an open JSON object from Head, has
 * AppendFitted fill the remaining room with fields, and closes it. Field values are encoded when a
 * Field is made, so the line only joins them. The preset, the descriptor and the encoded process
 * members live in one State that St() builds on first use, so Init chooses the preset only if it
 * runs before the first line.
 */
#include "clog/clog.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <span>

#include "clog/line_bound.h"
#include "core/json_writer.h"
#include "core/text_cut.h"
#include "core/time.h"
#include "core/uuid.h"

namespace clog {
namespace {

struct State {
  bool debug = false;
  int fd = 2;
  std::string fixed;  // "pid" and "exe" members, encoded
  std::mutex write_mu;
};

// Production sampling: per level and message, the first 100 lines of each
// second, then every 100th. Messages are hashed into a fixed set of counters
// (two messages may share one), so logging takes no lock.
struct SampleSlot {
  std::atomic<int64_t> second{0};
  std::atomic<uint64_t> count{0};
};
constexpr size_t kSampleSlots = 4096;
SampleSlot g_samples[kSampleSlots];

std::once_flag g_once;
// Null until the first St() call; read it through St(), which waits for Build to finish.
State* g_state = nullptr;
std::atomic<bool> g_debug_requested{false};

// "/usr/bin/app" and "app/" both give "app"; "/" stays as it is, and an empty name gives ".".
std::string ExeName() {
  std::string path = program_invocation_name ? program_invocation_name : "";
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  if (slash != std::string::npos && path.size() > 1) path = path.substr(slash + 1);
  return path;
}

void Build(bool debug) {
  auto* s = new State();  // lives for the process
  s->debug = debug;
  std::string fixed = "\"pid\":" + std::to_string(getpid()) + ",\"exe\":";
  core::JsonWriter::AppendQuoted(fixed, ExeName());
  s->fixed = std::move(fixed);
  g_state = s;
}

State& St() {
  std::call_once(g_once, [] { Build(g_debug_requested.load()); });
  return *g_state;
}

const char* LevelName(Level l, bool upper) {
  switch (l) {
    case Level::kDebug:
      return upper ? "DEBUG" : "debug";
    case Level::kInfo:
      return upper ? "INFO" : "info";
    case Level::kWarn:
      return upper ? "WARN" : "warn";
    case Level::kError:
      return upper ? "ERROR" : "error";
    case Level::kFatal:
      return upper ? "FATAL" : "fatal";
  }
  return "info";
}

std::string Caller(const std::source_location& loc) {
  std::string_view f = loc.file_name();
  // Keep the last two path elements ("http/server.cpp").
  auto last = f.rfind('/');
  // "src/http/server.cpp" has its last slashes at 8 and 3, so it becomes "http/server.cpp"; a path
  // with a single slash is kept whole.
  if (last != std::string_view::npos && last > 0) {
    auto prev = f.rfind('/', last - 1);
    if (prev != std::string_view::npos) f = f.substr(prev + 1);
  }
  return std::string(f) + ":" + std::to_string(loc.line());
}

// Counts the line as well as judging it, so call it once per line. Of 350 equal messages within
// one second, numbers 1 to 100, 200 and 300 pass: 102 lines.
bool Sampled(Level level, std::string_view msg) {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  // The level goes into the hash, so the same text at two levels is normally counted apart.
  uint64_t h = 1469598103934665603ULL ^ static_cast<uint64_t>(level);  // FNV-1a
  for (char c : msg) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  SampleSlot& slot = g_samples[h % kSampleSlots];
  int64_t seen = slot.second.load(std::memory_order_relaxed);
  // Of the threads that see the old second, one wins the exchange and resets the count. Another
  // may add to it just before the reset, so the limits are approximate under contention.
  if (seen != now && slot.second.compare_exchange_strong(seen, now, std::memory_order_relaxed)) {
    slot.count.store(0, std::memory_order_relaxed);
  }
  uint64_t n = slot.count.fetch_add(1, std::memory_order_relaxed) + 1;
  return n <= 100 || (n - 100) % 100 == 0;
}

// Writes the bytes; the caller holds s.write_mu.
void WriteLocked(State& s, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // write() may take only part of the bytes, hence the loop. An interrupted call is retried;
    // after another error the rest of the line is dropped and the caller is not told.
    ssize_t n = ::write(s.fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void WriteAll(State& s, const std::string& line) {
  // Held for the whole line, so that lines from two threads do not mix even when one needs several
  // writes.
  std::lock_guard lock(s.write_mu);
  WriteLocked(s, line);
}

}  // namespace

Field Str(std::string_view key, std::string_view value) {
  std::string j;
  core::JsonWriter::AppendQuoted(j, value);
  return Field{std::string(key), std::move(j)};
}
Field Int(std::string_view key, int64_t value) {
  return Field{std::string(key), std::to_string(value)};
}
Field Bool(std::string_view key, bool value) {
  return Field{std::string(key), value ? "true" : "false"};
}
Field Num(std::string_view key, double value) {
  core::JsonWriter w;
  w.Double(value);
  // A number the writer refuses becomes null, which keeps the line valid JSON.
  return Field{std::string(key), w.ok() ? w.Take() : "null"};
}
Field Raw(std::string_view key, std::string json) {
  // An empty value would leave a key with nothing after its colon. Other text is taken as given,
  // so the caller must pass valid JSON.
  return Field{std::string(key), json.empty() ? std::string("null") : std::move(json)};
}

std::string AtMost(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // The cut may fall below max to spare a character: "aéz" is 4 bytes, and with max 2 it keeps 1
  // and reports 3 more. The note comes on top of max.
  const size_t cut = core::CutPoint(text, max);
  std::string out(text.substr(0, cut));
  core::AppendLeftOut(out, text.size() - cut);
  return out;
}

std::string Cut(std::string_view text) { return AtMost(text, kCutText); }

namespace {

// Str(key, AtMost(value, max)), escaped straight from the text.
Field CutField(std::string_view key, std::string_view value, size_t max) {
  std::string j;
  core::JsonWriter::AppendQuotedCut(j, value, max);
  return Field{std::string(key), std::move(j)};
}

}  // namespace

Field StrCut(std::string_view key, std::string_view value) {
  return CutField(key, value, kCutText);
}
Field Err(const core::Error& err) { return CutField("error", err.message(), kCutError); }
Field Err(std::string_view message) { return CutField("error", message, kCutError); }

std::string JsonHead(size_t count, size_t max, const std::function<std::string(size_t)>& item) {
  std::string out = "[";
  for (size_t i = 0; i < count && i < max; ++i) {
    if (i > 0) out += ',';
    out += item(i);
  }
  out += ']';
  return out;
}

std::string TextsHead(size_t count, const std::function<std::string_view(size_t)>& text) {
  return JsonHead(count, kListHead, [&text](size_t i) {
    std::string j;
    core::JsonWriter::AppendQuotedCut(j, text(i), kCutText);
    return j;
  });
}

Field Count(std::string_view key, size_t count) { return Int(key, static_cast<int64_t>(count)); }

void Init(bool debug) {
  // Stored before St(), since Build reads it there.
  g_debug_requested.store(debug);
  St();
}

// Changes the descriptor without taking write_mu, so no other thread may be logging at the time.
// Printf's lines move with it.
void SetOutputFdForTest(int fd) { St().fd = fd; }

void SetDebugForTest(bool debug) { St().debug = debug; }

bool Logger::Enabled(Level level) const { return St().debug || level >= Level::kInfo; }

// Order matters here: a debug line that is off and a fatal line both settle the answer before
// Sampled, so neither uses up a counter. Enabled looks at the level alone and counts nothing.
bool Logger::Admit(Level level, std::string_view msg) const {
  const State& s = St();
  if (s.debug) return true;
  // Fatal lines are never sampled away.
  return level >= Level::kInfo && (level >= Level::kFatal || Sampled(level, msg));
}

void Logger::Write(Level level, std::string_view msg, const Field* first, const Field* last,
                   std::source_location loc) const {
  std::string line = Head(level, msg, loc);
  constexpr size_t kEnd = 2;  // "}\n"
  // Guards the unsigned subtraction, which would wrap if the head alone filled the line. A head of
  // 300 bytes leaves 16384 - 300 - 2 = 16082 for the fields.
  const size_t room = line.size() + kEnd < kMaxLine ? kMaxLine - line.size() - kEnd : 0;
  // The logger's own fields come before those of the call. Each is written with a leading comma,
  // which is why Head ends without one.
  AppendFitted(line, base_, std::span<const Field>(first, last), room);
  line += "}\n";
  WriteAll(St(), line);
}

std::string Logger::Head(Level level, std::string_view msg, std::source_location loc) const {
  State& s = St();
  std::string line;
  line.reserve(256);
  // A message is the code's own text; one that names a caller's value is cut.
  if (s.debug) {
    // Development preset: readable text, then the fields as one JSON object.
    auto now = std::chrono::system_clock::now();
    line = core::FormatRFC3339In(std::chrono::time_point_cast<std::chrono::milliseconds>(now),
                                 core::DisplayZone());
    line += '\t';
    line += LevelName(level, true);
    line += '\t';
    line += Caller(loc);
    line += '\t';
    line += msg.size() > kCutError ? AtMost(msg, kCutError) : std::string(msg);
    line += "\t{";
    line += s.fixed;
  } else {
    auto now = std::chrono::system_clock::now();
    double ts = std::chrono::duration<double>(now.time_since_epoch()).count();
    line = "{\"level\":\"";
    line += LevelName(level, false);
    line += "\",\"ts\":";
    line += core::JsonWriter::FormatDouble(ts);
    line += ",\"caller\":";
    core::JsonWriter::AppendQuoted(line, Caller(loc));
    line += ",\"msg\":";
    core::JsonWriter::AppendQuotedCut(line, msg, kCutError);
    line += ',';
    line += s.fixed;
  }
  // Done before Write measures the head, because a DEL grows from one byte to six. The fields are
  // escaped later, by AppendFitted.
  EscapeDel(line);
  return line;
}

// Works on a copy, so this logger is unchanged. Keys are not compared: one given again is added a
// second time.
Logger Logger::With(Fields fields) const {
  Logger l = *this;
  for (const auto& f : fields) l.base_.push_back(f);
  return l;
}

const Logger& Process() {
  // Never deleted, so it can still be used while static objects are destroyed at exit.
  static const Logger* plain = new Logger();
  return *plain;
}

std::shared_ptr<const Logger> NewLogger(std::string_view rq_id, std::string_view session_id) {
  std::vector<Field> base;
  if (!rq_id.empty()) base.push_back(Str("rqID", rq_id));
  if (!session_id.empty()) base.push_back(Str("sessionID", session_id));
  return std::make_shared<const Logger>(std::move(base));
}

const Logger& From(const core::Context& ctx) {
  // The reference is to the logger the context holds, so it must not outlive that ownership.
  if (ctx.logger) return *ctx.logger;
  return Process();
}

core::Context NewTaskContext(const core::Context& base) {
  core::Context ctx;
  ctx.config = base.config;
  ctx.clock = base.clock;
  ctx.runtime = base.runtime;
  // Set before NewLogger, which puts this ID on the task's lines.
  ctx.rq_id = core::NewCorrelationID();
  ctx.logger = NewLogger(ctx.rq_id);
  return ctx;
}

void Printf(std::string_view message) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // Room for the stamp, the note of what was cut and the line feed.
  constexpr size_t kRoom = kMaxLine - 64;
  // The budget counts a DEL as the six bytes it becomes. For 100000 of them, 16320 / 6 keeps 2720
  // and the note reports 97280 more.
  const size_t keep = LogCut(message, kRoom);
  AppendLogBytes(line, message.substr(0, keep));
  if (keep < message.size()) core::AppendLeftOut(line, message.size() - keep);
  line.push_back('\n');
  WriteAll(St(), line);
}

void Fatal(std::string_view message) {
  Printf(message);
  std::fflush(stderr);
  // Ends at once, without exit handlers or static destructors, so stderr is flushed by hand first.
  // The message itself has already gone out through write().
  std::_Exit(1);
}

}  // namespace clog
