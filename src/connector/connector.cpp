/*
 * Sends commands to connector processes as JSON lines through named pipes, one pipe for each
 * communication type. New gives a request its id, AddToMQ or AddToMQTx records it in the queue
 * under that id, and Send writes it. SendQueued joins the two sides by marking the record FAIL
 * when the write fails, so the record has to be stored first. Send waits a bounded time for a
 * reader, for its turn among the writers of this process and for room in the pipe.
 */
#include "connector/connector.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "clog/clog.h"
#include "config/config.h"
#include "core/context.h"
#include "core/json_writer.h"
#include "core/uuid.h"
#include "database/meters.h"
#include "database/mq.h"

namespace connector {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kNoneCom = "none";

// The system's text of an errno value, first letter in lower case as the
// other error texts of the service.
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  // Only an ASCII capital is changed: "No such file or directory" becomes "no such file or
  // directory".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Lexical clean of a slash-separated path: repeated separators, "." elements
// and a trailing separator go, ".." removes the element before it.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The bound includes p.size(), so a trailing slash yields one last empty element, which is
  // skipped. The loop still ends, because pos is then p.size() + 1.
  while (pos <= p.size()) {
    size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    std::string_view elem = p.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A leading ".." is kept in a relative path and dropped at the root: "../a/.." gives "..",
      // and "/a/../../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

// Writes a duration without trailing zeros: 2000 ms is "2s" and 1500 ms is "1.5s". Adding 1000
// before cutting the first digit keeps leading zeros, so 50 ms goes through "1050" and "050" to
// "0.05s".
std::string Seconds(milliseconds d) {
  auto ms = d.count();
  std::string s = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string f = std::to_string(1000 + ms % 1000).substr(1);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "s";
}

// Writers of one pipe take turns inside this process: a line longer than the
// atomic pipe-write size goes in as several pieces, and no other line may
// land between them.
std::timed_mutex& PipeTurn(const std::string& path) {
  // The map only grows, and each mutex is held by pointer, so the returned reference stays valid
  // after map_mu is released. map_mu guards the lookup only; it is not held while a writer waits
  // for its turn.
  static std::mutex map_mu;
  static std::map<std::string, std::unique_ptr<std::timed_mutex>> turns;
  std::lock_guard lk(map_mu);
  auto& m = turns[path];
  if (!m) m = std::make_unique<std::timed_mutex>();
  return *m;
}

core::Error OpenError(int e, const std::string& name, milliseconds wait) {
  // This is what a non-blocking open for writing gives while no process has the pipe open for
  // reading. It is the one error Send waits on, hence the waiting time in this message alone.
  if (e == ENXIO) {
    return core::Error(core::ErrorKind::kUnavailable,
                       "no connector is reading " + name + " (waited " + Seconds(wait) + ")");
  }
  return core::Error(core::ErrorKind::kUnavailable, "open " + name + ": " + ErrnoText(e));
}

}  // namespace

void Meter::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  if (!SerialNumber.empty()) w.Field("serial_number", SerialNumber);
  if (!ID.empty()) w.Field("id", ID);
  if (!Server.empty()) w.Field("server", Server);
  w.EndObject();
}

void Request::WriteJson(core::JsonWriter& w) const {
  auto list = [&w](std::string_view key, const std::vector<std::string>& v) {
    // An empty account or locid list is left out altogether, whereas an empty meter list below is
    // written as null.
    if (v.empty()) return;
    w.Key(key).BeginArray();
    for (const auto& s : v) w.String(s);
    w.EndArray();
  };
  w.BeginObject();
  w.Field("req_id", ReqID);
  list("account", Account);
  list("locid", LocID);
  w.Key("meter");
  if (Meter.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& m : Meter) m.WriteJson(w);
    w.EndArray();
  }
  w.Field("command", Cmd.String());
  if (Units != 0) w.Key("units").Float(Units);
  w.EndObject();
}

// Shows the count and the first few meters, so that a request for very many meters still makes a
// short log line.
std::string Request::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject().Field("req_id", ReqID);
  auto texts = [&w](std::string_view key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    w.Key(key).Raw(clog::TextsHead(v));
  };
  texts("account", Account);
  texts("locid", LocID);
  w.Field("meter_count", static_cast<int64_t>(Meter.size()));
  w.Key("meter").Raw(clog::JsonHead(Meter.size(), clog::kListHead, [this](size_t i) {
    core::JsonWriter m = core::JsonWriter::ForLog();
    Meter[i].WriteJson(m);
    return m.Take();
  }));
  w.Field("command", Cmd.String());
  if (Units != 0) w.Key("units").Float(Units);
  w.EndObject();
  return w.Take();
}

// Gives the same bytes that Send writes; the newline marks the end of the request.
std::string Request::Line() const {
  core::JsonWriter w;
  WriteJson(w);
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

// The new id is what later ties the line in the pipe to its queue record.
Request New() {
  Request r;
  r.ReqID = core::NewUUID();
  return r;
}

// The caller gets the result of the send itself. If marking the record fails too, that is only
// logged and does not replace the first error.
core::Status SendQueued(const core::Context& ctx, db::Database& h, const Request& req,
                        std::string_view com) {
  auto sent = req.Send(ctx, com);
  if (sent) return sent;
  if (auto st = database::UpdateMqRecord(h, req.ReqID, "%", "FAIL"); !st) {
    clog::From(ctx).Error("failed updating mq record",
                          {clog::StrCut("UUID", req.ReqID), clog::Err(st.error())});
  }
  return sent;
}

core::Status AddToMQ(db::Database& h, const Request& req, const database::Meter& meter) {
  return database::AddToMQ(h, database::MQRequest{req.ReqID, req.Cmd.String()}, meter);
}

// Stores the same record as AddToMQ but through the caller's transaction, so it stands or falls
// with the caller's other changes.
core::Status AddToMQTx(db::Tx& tx, const Request& req, const database::Meter& meter) {
  return database::AddToMQTx(tx, database::MQRequest{req.ReqID, req.Cmd.String()}, meter);
}

// The name becomes part of a file path. A slash could lead to another directory, and a NUL would
// end the path early in the system call. Two dots are refused anywhere, so "a..b" is no valid name
// either.
bool IsPlainComName(std::string_view com) {
  return !com.empty() && com.find('/') == std::string_view::npos &&
         com.find('\0') == std::string_view::npos && com.find("..") == std::string_view::npos;
}

// With both arguments empty the result is "/tmp/vantu/ext"; "/var/tmp/" and "a" give
// "/var/tmp/vantu/a-ext", the doubled slash being removed by CleanPath.
std::string PipeDirFor(std::string_view tmpdir, std::string_view fifo_prefix) {
  std::string base = tmpdir.empty() ? std::string("/tmp") : std::string(tmpdir);
  std::string leaf = fifo_prefix.empty() ? std::string("ext") : std::string(fifo_prefix) + "-ext";
  return CleanPath(base + "/vantu/" + leaf);
}

std::string PipeDir(const core::Context& ctx) {
  return PipeDirFor(ctx.Rt().pipe_base_dir, config::FromContext(ctx).FifoPrefix);
}

std::string PipePath(std::string_view dir, std::string_view com) {
  return CleanPath(std::string(dir) + "/" + std::string(com) + ".fifo");
}

// With keep_existing a path that already exists counts as success, which covers another process
// making the pipe at the same moment. The directory must be there already, as mkfifo does not
// create it.
core::Status MakePipe(const std::string& path, bool keep_existing) {
  if (::mkfifo(path.c_str(), 0644) == 0) return {};
  // Saved at once, because later library calls may change errno.
  int e = errno;
  if (e == EEXIST && keep_existing) return {};
  return core::Fail(core::ErrorKind::kInternal, ErrnoText(e));
}

core::Status Request::Send(const core::Context& ctx, std::string_view com) const {
  const clog::Logger& log = clog::From(ctx);
  if (com == kNoneCom) {
    log.Error("attempt to send command to meter with \"none\" comtype set",
              {clog::Raw("request", LogObject()), clog::StrCut("com-type", com)});
    return core::Fail(core::ErrorKind::kInvalid,
                      "can not send commands to meters without AMI/AMR com type");
  }
  if (!IsPlainComName(com)) {
    std::string quoted;
    core::JsonWriter::AppendQuoted(quoted, com);
    log.Error("refusing com type name as pipe file name", {clog::StrCut("com-type", com)});
    return core::Fail(core::ErrorKind::kInvalid,
                      "invalid com type name " + quoted + ": not a plain file name");
  }
  const std::string path = PipePath(PipeDir(ctx), com);
  const std::string name = std::string(com) + ".fifo";

  core::JsonWriter w;
  WriteJson(w);
  // The line is rendered and checked before the pipe is opened, so a request that cannot be
  // written as JSON never touches it.
  if (!w.ok()) return core::Fail(core::ErrorKind::kInvalid, "failed to parse JSON: " + w.error());
  std::string line = w.Take();
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("writing command to connector FiFo file",
              {clog::Str("cmd", LogObject()), clog::StrCut("connector", com)});
  }
  line.push_back('\n');

  // Open without blocking; while nobody reads the pipe (ENXIO), retry until
  // the wait is over.
  const milliseconds wait = std::max(milliseconds(0), ctx.Rt().pipe_wait);
  const auto deadline = Steady::now() + wait;
  bool recreated = false;
  milliseconds pause{5};
  int fd = -1;
  for (;;) {
    // O_NONBLOCK makes the open return at once where it would otherwise hang until a reader comes,
    // and it also lets a full pipe answer EAGAIN below. O_CLOEXEC keeps the descriptor out of
    // programs started meanwhile.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    // Done at most once for each call, so a path that keeps disappearing ends in an error and not
    // in an endless loop. A pipe just made has no reader yet, so the next round normally goes on
    // to the wait below.
    if (e == ENOENT && !recreated) {
      if (auto st = MakePipe(path, true); !st) {
        log.Error("failed to re-create the socket file", {clog::Err(st.error())});
        return core::Fail(core::Wrap(st.error(), "failed to (re)create socket file"));
      }
      recreated = true;
      continue;
    }
    const auto now = Steady::now();
    if (e == ENXIO && now < deadline) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
      // The cast above cuts off fractions, so the extra millisecond avoids sleeps of 0 just before
      // the deadline. The pauses grow 5, 10, 20, 40, 80 and then stay at 100 ms.
      std::this_thread::sleep_for(std::min(pause, left + milliseconds(1)));
      pause = std::min(pause * 2, milliseconds(100));
      continue;
    }
    core::Error err = OpenError(e, name, wait);
    log.Error("failed opening pipe file for writing", {clog::Err(err)});
    return core::Fail(core::Wrap(
        err, recreated ? "failed to write request" : "failed to open socket for writing"));
  }

  // Write the whole line. A full pipe (EAGAIN) is waited for within the
  // same bound, and so is the turn behind other writers of this pipe.
  const auto write_deadline = Steady::now() + wait;
  // Not locked yet, because the wait for the turn must be bounded. Once taken, it is held until
  // the function returns, so that all pieces of this line go in together.
  std::unique_lock turn(PipeTurn(path), std::defer_lock);
  size_t off = 0;
  // Not getting the turn in time is treated like a pipe that stayed full: the loop is skipped and
  // the error says that the connector does not read.
  int write_errno = turn.try_lock_until(write_deadline) ? 0 : EAGAIN;
  while (write_errno == 0 && off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n > 0) {
      // A write may take only part of a long line; the next round continues after the bytes
      // already accepted.
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      auto left = std::chrono::duration_cast<milliseconds>(write_deadline - Steady::now());
      if (left.count() <= 0) {
        write_errno = EAGAIN;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      // Waits at most 100 ms at a time, so the deadline is looked at again regularly even if the
      // pipe stays full.
      int pr = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 100)));
      // An error or hang-up without room to write means that the reading end is gone, so waiting
      // longer would not help.
      if (pr > 0 && (p.revents & (POLLERR | POLLHUP)) && !(p.revents & POLLOUT)) {
        write_errno = EPIPE;
        break;
      }
      continue;
    }
    // A write of 0 bytes sets no errno, so it is reported as EIO; retrying it could loop forever.
    write_errno = n < 0 ? errno : EIO;
    break;
  }
  ::close(fd);
  // The descriptor is closed by now, so neither the error path nor the normal one has to release
  // it.
  if (write_errno != 0) {
    core::Error err(
        core::ErrorKind::kUnavailable,
        write_errno == EAGAIN
            ? "write " + name + ": the connector does not read (waited " + Seconds(wait) + ")"
            : "write " + name + ": " + ErrnoText(write_errno));
    log.Error("failed writing to pipe file", {clog::Err(err)});
    return core::Fail(core::Wrap(err, "failed to write request"));
  }
  return {};
}

}  // namespace connector
