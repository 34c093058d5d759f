#include "start_database.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "clog/clog.h"
#include "database/privileges.h"
#include "database/schema_steps.h"
#include "database/start_wait.h"
#include "database/stop_text.h"

namespace app {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Stops start-up on a failure of the database, saying what the operator
// must do where it is theirs to mend (a privilege or the login refused the
// service's user, a database the server does not have).
[[noreturn]] void FatalDatabase(db::Pool& pool, const core::Error& err) {
  // A database refused to a user that holds a role granting it, but not as
  // its default role: that role is named. Asked in vain, the grant is.
  if (db::IsDatabaseRefusal(err)) {
    if (auto role = database::RoleForDatabase(pool.params()); role && *role) {
      clog::Fatal(database::StopText(err, pool.params().database, &**role));
    }
  }
  clog::Fatal(database::StopText(err, pool.params().database));
}

// Opens the pool of the "master" database and tests it once.
}  // namespace

std::unique_ptr<db::Pool> OpenMaster(const config::Config& cfg, int pool_size, int lock_wait_s,
                                     int idle_tx_s) {
  config::DatabaseConfig master;
  if (auto it = cfg.Database.find("master"); it != cfg.Database.end()) master = it->second;
  if (Lower(master.Driver) != "mysql") {
    clog::Fatal("sql: unknown driver \"" + master.Driver + "\" (forgotten import?)");
  }
  db::ConnParams p;
  p.host = master.Host;
  p.port = static_cast<int>(master.Port);
  p.user = master.User;
  p.password = master.Passwd;
  p.database = master.Name;
  p.time_zone = master.TimeZone;
  p.pool_size = pool_size;
  // No statement of the service runs for minutes: a connection that stays
  // silent that long is dead.
  p.rw_timeout_s = 300;
  // A request of several statements leases one connection.
  p.thread_affinity = true;
  p.lock_wait_s = lock_wait_s;
  p.idle_tx_s = idle_tx_s;
  auto pool = db::Pool::Open(p);
  if (!pool) clog::Fatal(pool.error().message());
  if (auto st = (*pool)->Ping(); !st) FatalDatabase(**pool, st.error());
  return std::move(*pool);
}

namespace {

// The wait of a start-up check for a database that cannot be read yet
// (bound), saying once that it waits for the check of what.
database::StartWait StartupWait(std::chrono::milliseconds bound, std::string_view what) {
  database::StartWait wait;
  wait.bound = bound;
  wait.on_wait = [bound = wait.bound, what = std::string(what)](const core::Error& err) {
    clog::Process().Warn("waiting for the database to answer the check of " + what,
                         {clog::Int("wait_ms", bound.count()), clog::Err(err)});
  };
  return wait;
}

// Stops start-up when the server refuses the service's user a privilege it
// needs on the release's tables (or SELECT on the record of the schema
// steps), naming each table and privilege: otherwise the first request that
// needs one would meet the refusal, long after the start.
void CheckPrivileges(db::Pool& pool, std::chrono::milliseconds bound) {
  const database::StartWait wait = StartupWait(bound, "the privileges of the service's user");
  database::PrivilegeReport report;
  auto asked = database::AwaitAnswer(wait, "check the privileges of the service's user", [&] {
    auto r = database::CheckPrivileges(pool, database::ReleaseTables());
    if (!r) return core::Status(core::Fail(r.error()));
    report = std::move(*r);
    return core::Status{};
  });
  if (!asked) FatalDatabase(pool, asked.error());
  if (!report.refused.empty()) clog::Fatal(database::StopText(report));
}

// A database that lacks a schema step of this release would fail the code
// that reads what the step adds, row by row and long after the start: it is
// refused here, naming the steps. A cluster node that has not yet joined the
// primary component answers the ping but no query: the checks wait for it
// (60 s, VANTU_SCHEMA_WAIT_MS for tests), as requests would answer 503 until
// it joins; a privilege the database refuses stops start-up at once, after
// the steps (a table a missing step would create is the steps' to tell). A
// step whose content the database was given in another form (a step mended
// since, or a rollback to an older release) is only reported:
// scripts/schema.sh applies the release's form.
}  // namespace

void CheckDatabase(db::Pool& pool, std::chrono::milliseconds wait_bound) {
  const database::StartWait wait = StartupWait(wait_bound, "its schema steps");
  auto changed = database::AwaitSchemaSteps(pool, database::ShippedSchemaSteps(), wait);
  if (!changed) {
    // A record the user may not read: the privileges it lacks are named all together.
    if (db::IsTableRefusal(changed.error())) CheckPrivileges(pool, wait_bound);
    FatalDatabase(pool, changed.error());
  }
  if (!changed->empty()) {
    std::string names;
    for (const auto& n : *changed) names += (names.empty() ? "" : ", ") + n;
    clog::Process().Warn(
        "the database was given other contents of schema steps than this release ships; "
        "scripts/schema.sh applies the release's",
        {clog::Str("steps", names)});
  }
  CheckPrivileges(pool, wait_bound);
}

}  // namespace app
