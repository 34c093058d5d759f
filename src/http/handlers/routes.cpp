#include "http/handlers/ami_control.h"
#include "http/handlers/arrears.h"
#include "http/handlers/auth.h"
#include "http/handlers/balance_adj.h"
#include "http/handlers/customers.h"
#include "http/handlers/email.h"
#include "http/handlers/fcm.h"
#include "http/handlers/handlers.h"
#include "http/handlers/importer.h"
#include "http/handlers/location.h"
#include "http/handlers/messages.h"
#include "http/handlers/meters.h"
#include "http/handlers/sms.h"
#include "http/handlers/sts.h"
#include "http/handlers/systemusers.h"
#include "http/handlers/tariff.h"
#include "http/handlers/transactions.h"
#include "http/handlers/units.h"
#include "http/handlers/vantucards.h"
#include "http/handlers/vendormgmt.h"
#include "http/handlers/vendorreport.h"
#include "http/handlers/wallet.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "access/access.h"
#include "database/systemusers.h"
#include "db/db.h"
#include "http/client_addr.h"
#include "http/gate.h"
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

// A heavy request holds the place it took on its header while it runs; a
// streamed answer keeps it until its body is produced.
void ServeHeavy(http::Request& req, http::Reply& reply, const std::function<void()>& serve) {
  serve();
  if (reply.stream) {
    reply.stream = [place = req.heavy_place, produce = std::move(reply.stream)](
                       http::BodyWriter& out) { return produce(out); };
  }
}

// Seconds a caller is asked to wait after the database could not be used.
constexpr std::string_view kRetryAfterDatabase = "5";

// One text per cause, whatever the route: rows held by others past every run
// of the unit of work (a conflict, a lock wait, a silent end of the
// transaction each time), or a database that could not be reached or used.
constexpr std::string_view kDatabaseBusy = db::kBusyText;
constexpr std::string_view kDatabaseUnavailable = "database unavailable, try again later";
constexpr std::string_view kOutcomeUnknown =
    "the outcome of this request is unknown: the database did not confirm the commit of its "
    "change, which may have been stored; check whether it was stored before sending it again";

// The answer to a request that failed while the database could not take it:
// the caller is not at fault, whatever the handler made of the failure (an
// unknown portal, a failed query, a file refused, its own 503 with its own
// words), so every route answers a cause with the same status and text. A
// commit whose outcome is unknown is no refusal either. Success answers stand.
// A privilege the database refused the service's user is the operator's to
// grant: the log says which, in the server's words.
bool TroubleAnswer(http::Request& req, http::Reply& reply, const db::TroubleWatch& watch) {
  const db::Trouble seen = watch.seen();
  if (seen == db::Trouble::kNone || !reply.written || reply.status < 400) return false;
  const int before = reply.status;
  reply.headers.clear();
  if (seen == db::Trouble::kUnknownOutcome) {
    http::WriteError(req, reply, 500, http::kCodeFailed, kOutcomeUnknown);
  } else {
    http::WriteError(req, reply, 503, http::kCodeFailed,
                     seen == db::Trouble::kBusy ? kDatabaseBusy : kDatabaseUnavailable);
    reply.Set("Retry-After", kRetryAfterDatabase);
  }
  const clog::Logger& log = clog::From(req.ctx);
  const clog::Field status = clog::Int("status", reply.status);
  const clog::Field handler_status = clog::Int("handler_status", before);
  const clog::Field busy = clog::Bool("busy", seen == db::Trouble::kBusy);
  const clog::Field unknown = clog::Bool("outcome_unknown", seen == db::Trouble::kUnknownOutcome);
  if (const core::Error* refused = watch.refused()) {
    log.Error("answered for the database",
              {status, handler_status, busy, unknown, clog::Bool("privilege_refused", true),
               clog::Err(*refused)});
  } else {
    log.Error("answered for the database", {status, handler_status, busy, unknown});
  }
  return true;
}

// Where a streamed body goes, with the answer to a failure found before it
// started (Replace) seen as TroubleAnswer sees a whole answer.
class TroubleWriter : public http::BodyWriter {
 public:
  TroubleWriter(http::BodyWriter& out, http::Request& req, const db::TroubleWatch& watch)
      : out_(out), req_(req), watch_(watch) {}
  bool Write(std::string_view bytes) override { return out_.Write(bytes); }
  bool Started() const override { return out_.Started(); }
  bool Replace(http::Reply answer) override {
    TroubleAnswer(req_, answer, watch_);
    return out_.Replace(std::move(answer));
  }

 private:
  http::BodyWriter& out_;
  http::Request& req_;
  const db::TroubleWatch& watch_;
};

// Runs a route's handler (with its authentication check) and answers a
// failure met while the database could not be used as such.
http::Handler Guard(http::Handler serve) {
  return [serve = std::move(serve)](http::Request& req, http::Reply& reply) {
    {
      db::TroubleWatch watch;
      serve(req, reply);
      TroubleAnswer(req, reply, watch);
    }
    if (!reply.stream) return;
    // The body is produced later, on another thread, when the request may be
    // gone: what an answer needs of it goes along.
    auto answering = std::make_shared<http::Request>();
    answering->method = req.method;
    answering->ctx = req.ctx;
    reply.stream = [answering, produce = std::move(reply.stream)](http::BodyWriter& out) {
      db::TroubleWatch watch;
      TroubleWriter guarded(out, *answering, watch);
      return produce(guarded);
    };
  };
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
// The connector posts its results here.
constexpr std::string_view kCallbackPath = "/meters/ami-control/callback";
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
  void Busy(http::Request& req, http::Reply& reply, const Shortage& shortage) override {
    Shortage why = shortage;
    if (req.path == kCallbackPath) why.own_share = false;
    const auto& log = getLogger(env_, req);
    int64_t wait_s = 1;
    std::string_view msg;
    std::string_view text = why.own_share ? kShareTaken : kServiceBusy;
    switch (why.what) {
      case Refusal::kHeavy:
        msg = why.own_share ? "heavy request beyond its party's share of the heavy places"
                            : "too many heavy requests at once";
        wait_s = std::max<int64_t>(
            1, std::chrono::ceil<std::chrono::seconds>(env_.heavy->wait()).count());
        if (why.own_share) text = kHeavyShareTaken;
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
    http::WriteError(req, reply, why.own_share ? 429 : 503, http::kCodeFailed, text);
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

void LogHandling(const clog::Logger& log, const http::Request& req, std::string_view what) {
  std::string msg = "handling request for ";
  // what is the request's URL on some routes: cut as its field is.
  if (what.size() <= clog::kCutText) {
    msg.append(what);
  } else {
    msg.append(clog::Cut(what));
  }
  log.LogLazy(clog::Level::kInfo, msg,
              [&req] { return http::RequestFields(req, {clog::Str("user", req.ctx.login)}); });
}

void routes(Env& env, http::Router& router) {
  using Fn = void (*)(const Env&, http::Request&, http::Reply&);
  auto bind = [&env](Fn fn) -> http::Handler {
    return [&env, fn](http::Request& req, http::Reply& reply) {
      if (req.heavy_place) {
        ServeHeavy(req, reply, [&] { fn(env, req, reply); });
        return;
      }
      fn(env, req, reply);
    };
  };
  auto open = [&](const char* pattern, Fn fn) { router.Handle(pattern, Guard(bind(fn))); };
  // Routes that answer from memory alone, on the server's I/O thread.
  auto inline_open = [&](const char* pattern, Fn fn) {
    router.Handle(pattern, bind(fn), http::Runs::kInline);
  };
  auto protect = [&](const char* pattern, Fn fn) {
    env.protected_routes.emplace(pattern);
    router.Handle(pattern, Guard(authCheck(env, bind(fn))));
  };
  // Lookups of one record that only read a few rows (the caller's and the
  // record's): they wait on no lock, pipe or outside party, so the I/O
  // thread that read the request may answer it over a database connection
  // of its own, without a hand-over to the work pool and back. Each is also
  // served under its resource's pattern, by the same handler.
  auto protect_read = [&](const char* pattern, Fn fn) {
    env.protected_routes.emplace(pattern);
    router.Handle(pattern, Guard(authCheck(env, bind(fn))), http::Runs::kShortRead);
  };

  // The route table. A resource is registered here once its handler exists;
  // until then its paths fall to "/".
  protect("/arrears/", arrearsHandlers);
  protect("/file-importer/balance-adj/", balanceAdjFileImportHandler);
  protect("/tariff/", tariffHandlers);
  protect("/messaging/sms/", smsHandlers);
  protect("/messaging/fcm/", fcmHandlers);
  protect("/messaging/", mesasgeHandlers);
  protect("/transactions/", transactionHandlers);
  protect("/location/", locationHandlers);
  protect("/units/list", unitListHandler);
  protect("/customers/", customersHandler);
  protect_read("/customers/get-customer", customersHandler);
  protect("/wallet/", walletHandler);
  protect("/vantucards/", vantuCardsHandler);
  protect("/vendor/report", vendorReportHandler);
  protect("/vendormgmt/batch-close", vendorBatchClose);
  protect("/vendormgmt/", vendorMgmtHandlers);
  open("/meters/com-types/get-supported", meterHandlers);
  open("/meters/ami-control/callback", meterHandlers);
  open("/meters/ami-control/is-holiday", meterHandlers);
  open("/meters/get-meters", meterHandlers);
  protect("/meters/ami-control/", amiControlHandler);
  protect("/meters/", meterHandlers);
  protect_read("/meters/get-meter", meterHandlers);
  protect("/meters/coms/sts/", stsCommandHandler);
  protect("/sts/", stsCommandHandler);
  protect("/file-importer/trinity/get-keys", getImportKeyMappings);
  protect("/file-importer/trinity/", trinityFileImportHandler);
  protect("/systemuser/", systemUserHandlers);
  protect("/messaging/email/", emailHandlers);
  protect("/auth-test", authTestHandler);
  inline_open("/health-check", healthCheckHandler);
  inline_open("/", rootHandler);
}

}  // namespace handlers
