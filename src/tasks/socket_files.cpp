#include "tasks/socket_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clog/clog.h"
#include "connector/ami/coms.h"
#include "connector/connector.h"
#include "core/context.h"
#include "database/stop_text.h"
#include "meter/coms.h"
#include "tasks/background.h"

namespace tasks {
namespace {

// mkdir -p with mode 0755 for every directory it makes; an existing
// directory is accepted as it is.
core::Status MakeDirAll(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) == 0) continue;
    const int e = errno;
    struct stat sb {};
    if (e == EEXIST && ::stat(part.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) continue;
    return core::Fail("mkdir " + part + ": " +
                      (e == EEXIST ? std::string("not a directory") : std::strerror(e)));
  }
  return {};
}

}  // namespace

core::Status CreateSocketFiles(const core::Context& ctx, db::Database& h) {
  const clog::Logger& log = clog::From(ctx);
  const std::string dir = connector::PipeDir(ctx);

  if (auto st = MakeDirAll(dir); !st) {
    log.Fatal("failed creating directory for socket files", {clog::Err(st.error())});
    return st;
  }

  auto coms = meter::SupportedComs(ctx, h);
  if (!coms) {
    // A privilege the database refuses is told as start-up tells it.
    log.Fatal("failed fetching list of supported com types",
              {clog::Str("error", database::StopText(coms.error(), h.pool().params().database))});
    return core::Fail(coms.error());
  }
  const ami::Coms managed = ami::ManagedComs(ctx, h);
  for (const auto& [name, com] : *coms) {
    if (std::find(managed.begin(), managed.end(), name) == managed.end()) continue;
    if (!connector::IsPlainComName(name)) {
      log.Error("com type name can not name a pipe file, no pipe made",
                {clog::Str("com-type", name)});
      continue;
    }
    if (auto st = connector::MakePipe(connector::PipePath(dir, name), true); !st) {
      std::string line =
          "failed creating socket file for " + name + " connector, err: " + st.error().message();
      clog::Printf(line);
      return core::Fail(st.error().kind(), line);
    }
  }
  return {};
}

core::Status createSocketFiles(const Settings& s, std::stop_token) {
  core::Context ctx = TaskContext(s);
  if (!s.db) return {};
  if (auto st = CreateSocketFiles(ctx, *s.db); !st) {
    // The failure is logged above, at the fatal level or on the process log;
    // the service does not run on without its pipes.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return {};
}

}  // namespace tasks
