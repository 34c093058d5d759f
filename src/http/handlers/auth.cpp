#include "http/handlers/auth.h"

#include <memory>
#include <vector>

#include "access/access.h"
#include "database/systemusers.h"
#include "systemusers/user.h"

namespace handlers {
namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding; line breaks are skipped. False on any other
// malformation.
bool DecodeBase64(std::string_view in, std::string& out) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) return false;
  out.clear();
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    uint32_t acc = 0;
    for (int k = 0; k < 4; ++k) {
      int v = 0;
      if (k >= 4 - pad) {
        v = 0;
      } else {
        v = Base64Value(clean[i + static_cast<size_t>(k)]);
        if (v < 0) return false;
      }
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    out += static_cast<char>((acc >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((acc >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(acc & 0xff);
  }
  return true;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Basic credentials of an Authorization value: "Basic " in any case, then
// Base64 of login ":" password (the password may hold colons).
bool ParseBasicAuth(std::string_view header, std::string& login, std::string& password) {
  constexpr std::string_view kPrefix = "Basic ";
  if (header.size() < kPrefix.size() || !EqualFoldAscii(header.substr(0, kPrefix.size()), kPrefix))
    return false;
  std::string decoded;
  if (!DecodeBase64(header.substr(kPrefix.size()), decoded)) return false;
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  login = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> SplitColons(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(':', start);
    if (c == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, c - start));
    start = c + 1;
  }
}

// The token scheme: "token" (exactly), white space, login ":" token. Sets
// user on success; err holds the reason of a failed look-up.
bool CheckTokenAuth(const Env& env, const clog::Logger& log, std::string_view header,
                    database::SystemUser& user, std::string& err) {
  auto pieces = Fields(header);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("authentication header line",
              {clog::Int("pieces", static_cast<int64_t>(pieces.size()))});
  }
  if (pieces.empty() || pieces[0] != "token") {
    err = "unsupported authorization scheme";
    return false;
  }
  if (pieces.size() < 2) {
    err = "no credentials given";
    return false;
  }
  auto parts = SplitColons(pieces[1]);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("parts slice", {clog::Int("parts", static_cast<int64_t>(parts.size()))});
  }
  if (parts.size() < 2) {
    err = "malformed token credentials";
    return false;
  }
  std::string_view login = parts[0], token = parts[1];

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
    err = "no database";
    return false;
  }
  auto found = database::SearchUser(*env.db, login, "", token);
  if (!found) {
    err = found.error().message();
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
                    std::string_view password, database::SystemUser& user) {
  const auto& log = clog::From(ctx);
  if (env.db == nullptr) {
    log.Error("search user failed", {clog::Str("user", login), clog::Err("no database")});
    return false;
  }
  auto found = database::SearchUser(*env.db, login, password, "");
  if (!found) {
    log.Error("search user failed", {clog::Str("user", login), clog::Err(found.error())});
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

http::Handler authCheck(const Env& env, http::Handler next) {
  return [&env, next = std::move(next)](http::Request& req, http::Reply& reply) {
    const auto& log = getLogger(env, req);
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("checking user authentication",
                {clog::Str("UserAgent", req.UserAgent()), clog::Str("IP", req.remote_addr)});
    }

    const std::string_view header = req.Header("Authorization");
    database::SystemUser user;
    bool ok = false;
    std::string login, password;
    const bool basic = ParseBasicAuth(header, login, password);
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("got from header", {clog::Str("user", login), clog::Bool("OK", basic)});
    }
    if (basic) {
      ok = checkBasicAuth(env, req.ctx, login, password, user);
    } else {
      std::string err;
      ok = CheckTokenAuth(env, log, header, user, err);
      if (ok) {
        if (log.Enabled(clog::Level::kDebug)) {
          log.Debug("got back from SearchUser", {clog::Raw("user", user.LogObject())});
        }
      } else {
        log.Error("auth check failed with error", {clog::Err(err)});
      }
    }

    if (!ok) {
      log.Warn("authentication failed");
      http::WriteError(req, reply, 401, http::kCodeAuthFailed, "Invalid credentials");
      return;
    }
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("authentication successful", {clog::Raw("user", user.LogObject())});
    }
    req.ctx.login = user.Login;
    req.ctx.user = std::make_shared<const database::SystemUser>(std::move(user));
    next(req, reply);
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
