#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "access/access.h"
#include "http/client_addr.h"
#include "http/envelope.h"
#include "http/gate.h"
#include "http/handlers/auth.h"
#include "http/handlers/env.h"
#include "http/handlers/trouble.h"
#include "http/request_log.h"

namespace handlers {
namespace {

// The heavy requests: their memory or time grows with a portal or a file.
// An upload counts only from a size on (announced by its header, or any
// chunked one): a cashier's one-line top-up file is no heavier than any
// other write, and must not wait behind the cap.
constexpr uint64_t kHeavyUpload = 64 << 10;
struct RoutePath {
  std::string_view path;  // exact, or every path below it when it ends in "/"
  std::string_view method;
  bool Matches(std::string_view p) const {
    return path.ends_with('/') ? p.starts_with(path) : p == path;
  }
};
constexpr RoutePath kHeavyRoutes[] = {
    {"/transactions/dump", "GET"},           {"/transactions/adjust", "POST"},
    {"/meters/get-meters", "GET"},           {"/vendor/report", "GET"},
    {"/meters/reads/insert", "POST"},        {"/file-importer/trinity/", "POST"},
    {"/file-importer/balance-adj/", "POST"}, {"/file-importer/trinity/get-keys", "GET"},
};
// The routes that take a file (CSV or JSON, up to the server's body limit);
// every other route takes a small body at most.
constexpr RoutePath kFileRoutes[] = {
    {"/transactions/adjust", ""},
    {"/meters/reads/insert", ""},
    {"/file-importer/trinity/", ""},
    {"/file-importer/balance-adj/", ""},
    {"/customers/reconcile-unit-wallet", ""},
    {"/meters/com-types/validate-mlpp", ""},
};

bool IsHeavy(const http::Request& req, const http::Admission::Announced& announced) {
  for (const auto& h : kHeavyRoutes) {
    if (req.method != h.method) continue;
    if (req.method == "POST" && !announced.chunked && announced.length < kHeavyUpload) continue;
    if (h.Matches(req.path)) return true;
  }
  return false;
}

bool IsFileRoute(std::string_view path) {
  for (const auto& f : kFileRoutes) {
    if (f.Matches(path)) return true;
  }
  return false;
}

// Whom a heavy request's place counts against: the caller's portal (the
// built-in caller is a party of its own), or, without credentials, the
// client's address (see ClientKey).
http::HeavyGate::Caller HeavyCaller(const http::Request& req, const http::TrustedProxies& trusted) {
  if (req.ctx.user) {
    if (access_rules::IsSystem(*req.ctx.user)) return {"system", false, true};
    return {"portal:" + req.ctx.user->Portal, false, false};
  }
  return {http::ClientKey(req, trusted), true, false};
}

// What a request refused for want of room is told: its party's own share
// (heavy places, the memory or the spool budget) is full, the instance is
// full, or it cannot hold request bodies on disk now.
constexpr std::string_view kHeavyShareTaken =
    "too many heavy requests of this caller at once: its share of the heavy places is taken, "
    "try again later";
constexpr std::string_view kShareTaken =
    "too many request bodies of this caller at once: its share of the room for them is taken, "
    "try again later";
constexpr std::string_view kServiceBusy = "service busy, try again later";
constexpr std::string_view kNoRoomForBodies =
    "the service cannot hold request bodies now, try again later";

// What is decided on a request's header, before its body is read: the
// body limit of its route, its caller's credentials on a protected route
// (when a body follows, or a heavy place depends on who asks), and its heavy
// place.
class RouteAdmission : public http::Admission {
 public:
  RouteAdmission(const Env& env, const http::Router& router, AdmissionLimits limits)
      : env_(env), router_(router), limits_(std::move(limits)) {}

  Plan Look(http::Request& req, const Announced& announced) override {
    Plan plan;
    const auto found = router_.Find(req.path, {});
    // A path the router redirects is answered so on its header, whatever
    // route its cleaned form reaches: no body is ever read for it.
    if (!found.redirect.empty()) {
      plan.on_header = true;
      return plan;
    }
    plan.body_limit = IsFileRoute(req.path) ? limits_.file_body : limits_.small_body;
    const bool guarded = found.handler != nullptr && env_.protected_routes.contains(found.pattern);
    plan.heavy = env_.heavy != nullptr && found.handler != nullptr && IsHeavy(req, announced);
    // A small body that came with its header holds nothing more: the
    // handler's own check suffices (one hand-over to the pool, not two).
    plan.check = guarded && ((announced.Any() && !announced.arrived) || plan.heavy);
    plan.check_here = plan.check && !NeedsLookup(req.Header("Authorization"));
    return plan;
  }

  bool Check(http::Request& req, http::Reply& reply) override {
    db::TroubleWatch watch;
    if (!Authenticate(env_, req, reply)) {
      TroubleAnswer(req, reply, watch);
      return false;
    }
    req.caller_checked = true;
    return true;
  }

  http::HeavyGate::Caller Party(const http::Request& req) override {
    return HeavyCaller(req, limits_.trusted);
  }

  // A request refused on its header for want of room. Its party's own share
  // (a quarter of the heavy places or of a budget, the crowd's half) is the
  // caller's to wait for: 429, which no balancer counts against the
  // instance. Places or bytes taken by parties within their shares, or a
  // disk that cannot hold bodies, are the instance's: 503.
  //
  // The connector's callback is the exception: the connector sends its
  // results again on a 503 and knows no 429, so its own share is answered
  // 503 there too.
  void Busy(http::Request& req, http::Reply& reply, const Shortage& why) override {
    // The log says whose share it was; the answer is the caller's (429)
    // but on the callback.
    const bool own = why.own_share && req.path != kCallbackPath;
    const auto& log = getLogger(env_, req);
    int64_t wait_s = 1;
    std::string_view msg;
    std::string_view text = own ? kShareTaken : kServiceBusy;
    switch (why.what) {
      case Refusal::kHeavy:
        msg = why.own_share ? "heavy request beyond its party's share of the heavy places"
                            : "too many heavy requests at once";
        wait_s = std::max<int64_t>(
            1, std::chrono::ceil<std::chrono::seconds>(env_.heavy->wait()).count());
        if (own) text = kHeavyShareTaken;
        break;
      case Refusal::kMemory:
        msg = why.own_share ? "request body beyond its party's share of the memory budget"
                            : "request body beyond what the memory budget has free";
        break;
      case Refusal::kSpool:
        msg = why.own_share ? "request body beyond its party's share of the spool budget"
                            : "request body beyond what the spool budget has free";
        break;
      case Refusal::kDisk:
        msg = why.cause.empty() ? std::string_view("a request body's file could not be made")
                                : why.cause;
        text = kNoRoomForBodies;
        break;
    }
    log.LogLazy(clog::Level::kWarn, msg, [&] {
      std::vector<clog::Field> fields = http::RequestFields(req, {}, http::kUriOnly);
      if (why.what == Refusal::kHeavy) {
        fields.push_back(clog::Int("cap", static_cast<int64_t>(env_.heavy->limit())));
      }
      if (!why.detail.empty()) fields.push_back(clog::Err(why.detail));
      return fields;
    });
    http::WriteError(req, reply, own ? 429 : 503, http::kCodeFailed, text);
    reply.Set("Retry-After", std::to_string(wait_s));
  }

  http::HeavyGate& Gate() override { return *env_.heavy; }

  std::string Peer(const std::string& remote_addr) override {
    if (!limits_.trusted.empty() && limits_.trusted.Contains(remote_addr)) return "";
    http::Request req;
    req.remote_addr = remote_addr;
    return http::ClientKey(req, limits_.trusted);
  }

 private:
  const Env& env_;
  const http::Router& router_;
  const AdmissionLimits limits_;
};

}  // namespace

std::shared_ptr<http::Admission> admission(const Env& env, const http::Router& router,
                                           AdmissionLimits limits) {
  return std::make_shared<RouteAdmission>(env, router, std::move(limits));
}

}  // namespace handlers
