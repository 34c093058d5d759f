// Requests to the outside AMI/AMR connector: one JSON line per request,
// written into the named pipe of the meters' communication type.
//
// Pipes live in <base>/vantu/<fifo_prefix>-ext (or .../vantu/ext without a
// prefix), one "<com type>.fifo" per communication type; the base directory
// is the runtime record's pipe_base_dir (the process's TMPDIR), /tmp when empty.
// A write never blocks for good: the pipe is opened without blocking and the
// open is retried while no connector has the pipe open for reading, up to
// the runtime record's pipe_wait (5 s by default); then Send fails. Writing
// the line (a full pipe, the turn behind other writers of the same pipe in
// this process) has the same bound again. The pipe is closed after each line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "connector/commands.h"
#include "core/result.h"

namespace config {
struct Config;
}
namespace db {
class Database;
class Tx;
}  // namespace db
namespace database {
struct Meter;
}
namespace core {
struct Context;
class JsonWriter;
}  // namespace core

namespace connector {

// One meter addressed by a request (not the row of table meters).
struct Meter {
  std::string SerialNumber;
  std::string ID;  // device id
  std::string Server;

  void WriteJson(core::JsonWriter& w) const;
};

// One command for the connector. Account, LocID and Meter are parallel lists:
// entry i of each belongs to the same meter.
struct Request {
  std::string ReqID;
  std::vector<std::string> Account;
  std::vector<std::string> LocID;
  std::vector<connector::Meter> Meter;
  Command Cmd;
  float Units = 0;  // credit for ADDCREDIT and SETCREDIT

  // The compact JSON object (without the newline).
  void WriteJson(core::JsonWriter& w) const;
  // The line written into the pipe: the JSON object and "\n".
  std::string Line() const;
  // The log form: the lists' size and first entries, texts cut (a request
  // may address every meter a caller named).
  std::string LogObject() const;

  // Writes the line into the pipe of communication type `com`.
  // Errors: "can not send commands to meters without AMI/AMR com type" ("none"),
  // "invalid com type name %q: not a plain file name", "failed to parse JSON: %w",
  // "failed to open socket for writing: %w" (also when no connector reads
  // within the pipe wait), "failed to (re)create socket file: %w",
  // "failed to write request: %w".
  [[nodiscard]] core::Status Send(const core::Context& ctx, std::string_view com) const;
};

// A request with a new request id (a version-4 UUID) and nothing else.
Request New();

// Sends a request whose mq rows are written already, into the pipe of `com`.
// A command that could not be sent (no connector reading the pipe, the com
// type "none" or one that names no pipe, ...) is over at once: every mq row of
// the request is closed ("DONE", result "FAIL"), so neither a callback nor
// the expiry waits for it. A failure to close them is logged ("failed
// updating mq record"). Returns the error of Send.
[[nodiscard]] core::Status SendQueued(const core::Context& ctx, db::Database& h, const Request& req,
                                      std::string_view com);

// Writes the open mq row of one meter of the request (portal, account, serial
// number, command, now, device id, server, "system", request id); the
// database error is returned unchanged.
[[nodiscard]] core::Status AddToMQ(db::Database& h, const Request& req,
                                   const database::Meter& meter);

// The same row inside the caller's transaction.
// Error: "failed to add the request to MQ: %w".
[[nodiscard]] core::Status AddToMQTx(db::Tx& tx, const Request& req, const database::Meter& meter);

// True when the name can become a pipe file name: not empty, no "/", no "..",
// no NUL byte.
bool IsPlainComName(std::string_view com);

// The pipe directory for a base directory and a fifo_prefix, cleaned lexically.
std::string PipeDirFor(std::string_view tmpdir, std::string_view fifo_prefix);
// The pipe directory of a context: the base from its runtime record, the
// prefix from its configuration.
std::string PipeDir(const core::Context& ctx);
// The pipe of a communication type inside dir. The name must be plain.
std::string PipePath(std::string_view dir, std::string_view com);

// Makes the FIFO at path with permissions 0644 (less the umask). A path that
// exists already counts as success when `keep_existing`.
[[nodiscard]] core::Status MakePipe(const std::string& path, bool keep_existing);

}  // namespace connector
