#include "http/handlers/auth.h"

#include <memory>
#include <vector>

#include "access/access.h"
#include "database/systemusers.h"
#include "db/db.h"
#include "http/handlers/auth_header.h"
#include "http/request_log.h"
#include "systemusers/user.h"

namespace handlers {
namespace {

// A failed user lookup that says nothing about the credentials: the store
// could not be read. A missing or wrong credential is a no-rows answer.
bool StoreFailure(const core::Error& e) { return !e.Is(core::ErrorKind::kNoRows); }

core::Error NoDatabase() { return core::Error(core::ErrorKind::kUnavailable, "no database"); }

// The token scheme: "token" (exactly), white space, login ":" token. Sets
// user on success; err holds the reason of a failed look-up, failure the
// error of a store that could not be read.
bool CheckTokenAuth(const Env& env, const clog::Logger& log, std::string_view header,
                    database::SystemUser& user, std::string& err, core::Error& failure) {
  const TokenCredentials creds = ParseTokenAuth(header);
  log.Debug("authentication header line",
            {clog::Int("pieces", static_cast<int64_t>(creds.pieces))});
  if (creds.parts > 0) {
    log.Debug("parts slice", {clog::Int("parts", static_cast<int64_t>(creds.parts))});
  }
  if (!creds.ok) {
    err = std::string(creds.error);
    return false;
  }
  std::string_view login = creds.login, token = creds.token;

  if (access_rules::IsSystemLogin(login)) {
    log.Debug("logging in as \"system\" user");
    const std::string& configured = env.cfg ? env.cfg->SystemUserToken : std::string();
    if (configured.empty() || !database::SecretEqual(token, configured)) {
      err = std::string(database::kErrInvalidCredentials);
      return false;
    }
    user = access_rules::SystemCaller(token);
    return true;
  }

  if (env.db == nullptr) {
    failure = NoDatabase();
    err = failure.message();
    return false;
  }
  auto found = database::SearchUser(*env.db, login, "", token);
  if (!found) {
    err = found.error().message();
    if (StoreFailure(found.error())) failure = found.error();
    return false;
  }
  if (found->Login.empty()) {
    err = std::string(database::kErrNoSuchUser);
    return false;
  }
  user = std::move(*found);
  return true;
}

}  // namespace

bool checkBasicAuth(const Env& env, const core::Context& ctx, std::string_view login,
                    std::string_view password, database::SystemUser& user, core::Error& failure) {
  const auto& log = clog::From(ctx);
  if (env.db == nullptr) {
    failure = NoDatabase();
    log.Error("search user failed", {clog::StrCut("user", login), clog::Err(failure)});
    return false;
  }
  auto found = database::SearchUser(*env.db, login, password, "");
  if (!found) {
    log.Error("search user failed", {clog::StrCut("user", login), clog::Err(found.error())});
    if (StoreFailure(found.error())) failure = found.error();
    return false;
  }
  log.Info("got back from SearchUser", {clog::Raw("user", found->LogObject())});
  if (found->Login.empty()) {
    log.Error("auth check failed with error", {clog::Err(database::kErrNoSuchUser)});
    return false;
  }
  user = std::move(*found);
  return true;
}

bool Authenticate(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  log.LogLazy(clog::Level::kDebug, "checking user authentication",
              [&req] { return http::RequestFields(req, {}, {.method = {}, .uri = {}}); });

  const std::string_view header = req.Header("Authorization");
  database::SystemUser user;
  bool ok = false;
  core::Error failure;
  std::string login, password;
  const bool basic = ParseBasicAuth(header, login, password);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("got from header", {clog::StrCut("user", login), clog::Bool("OK", basic)});
  }
  if (basic) {
    ok = checkBasicAuth(env, req.ctx, login, password, user, failure);
  } else {
    std::string err;
    ok = CheckTokenAuth(env, log, header, user, err, failure);
    if (ok) {
      if (log.Enabled(clog::Level::kDebug)) {
        log.Debug("got back from SearchUser", {clog::Raw("user", user.LogObject())});
      }
    } else {
      log.Error("auth check failed with error", {clog::Err(err)});
    }
  }

  if (!ok && !failure.message().empty()) {
    // Not a refusal of the caller: the credentials could not be checked. A
    // cause of the database's (also an error of its own, such as a missing
    // table) is noted, and the route's guard answers it as what it is: rows
    // held by others are the database being busy, anything else an outage.
    // Any other failure (a stored row that cannot be read) would meet the
    // caller again however often it asked: no cause to send again.
    const bool unreachable = failure.Is(core::ErrorKind::kUnavailable);
    const bool cause = db::IsDatabaseCause(failure);
    log.Error("credentials could not be checked",
              {clog::Bool("unreachable", unreachable), clog::Bool("database_cause", cause)});
    if (!cause) {
      http::WriteError(req, reply, 500, http::kCodeFailed, "failed checking credentials");
      return false;
    }
    db::NoteCause(failure);
    http::WriteError(req, reply, 503, http::kCodeFailed, "failed checking credentials");
    return false;
  }
  if (!ok) {
    log.Warn("authentication failed");
    http::WriteError(req, reply, 401, http::kCodeAuthFailed, "Invalid credentials");
    return false;
  }
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("authentication successful", {clog::Raw("user", user.LogObject())});
  }
  req.ctx.login = user.Login;
  req.ctx.user = std::make_shared<const database::SystemUser>(std::move(user));
  return true;
}

bool NeedsLookup(std::string_view header) {
  std::string login, password;
  if (ParseBasicAuth(header, login, password)) return true;
  const TokenCredentials creds = ParseTokenAuth(header);
  return creds.ok && !access_rules::IsSystemLogin(creds.login);
}

http::Handler authCheck(const Env& env, http::Handler next) {
  return [&env, next = std::move(next)](http::Request& req, http::Reply& reply) {
    // Checked on the header already (the body was read only after).
    if (req.caller_checked || Authenticate(env, req, reply)) next(req, reply);
  };
}

void authTestHandler(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const auto& user = systemusers::Get(req.ctx);
  log.Info("handling request for /auth-test", {clog::Raw("user", user.LogObject())});
  http::WriteData(req, reply, 200,
                  [](core::JsonWriter& w) { w.BeginObject().Field("status", "OK").EndObject(); });
}

}  // namespace handlers
