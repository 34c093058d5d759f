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

#include <string>
#include <utility>

#include "access/access.h"
#include "database/systemusers.h"
#include "db/db.h"
#include "http/gate.h"

namespace handlers {
namespace {

// The heavy requests: their memory or time grows with a portal or a file.
// An upload counts only from a size on: a cashier's one-line top-up file is
// no heavier than any other write, and must not wait behind the cap.
constexpr size_t kHeavyUpload = 64 << 10;
struct HeavyRoute {
  std::string_view path;  // exact, or every path below it when it ends in "/"
  std::string_view method;
};
constexpr HeavyRoute kHeavyRoutes[] = {
    {"/transactions/dump", "GET"},           {"/transactions/adjust", "POST"},
    {"/meters/get-meters", "GET"},           {"/vendor/report", "GET"},
    {"/meters/reads/insert", "POST"},        {"/file-importer/trinity/", "POST"},
    {"/file-importer/balance-adj/", "POST"}, {"/file-importer/trinity/get-keys", "GET"},
};

bool IsHeavy(const http::Request& req) {
  for (const auto& h : kHeavyRoutes) {
    if (req.method != h.method) continue;
    if (req.method == "POST" && req.body.size() < kHeavyUpload) continue;
    if (h.path.ends_with('/') ? req.path.starts_with(h.path) : req.path == h.path) return true;
  }
  return false;
}

// Whom a heavy request's place counts against: the caller's portal (the
// built-in caller is a party of its own), or, without credentials, the
// client's address.
http::HeavyGate::Caller HeavyCaller(const http::Request& req) {
  if (req.ctx.user) {
    if (access_rules::IsSystem(*req.ctx.user)) return {"system", false};
    return {"portal:" + req.ctx.user->Portal, false};
  }
  std::string_view addr = req.remote_addr;
  if (auto colon = addr.rfind(':'); colon != std::string_view::npos) addr = addr.substr(0, colon);
  return {"addr:" + std::string(addr), true};
}

// Runs a heavy request within the cap: it waits briefly for a place, else
// is answered 503 with Retry-After. A streamed answer keeps its place until
// its body is produced.
void ServeHeavy(const Env& env, http::Request& req, http::Reply& reply,
                const std::function<void()>& serve) {
  auto place = env.heavy->Enter(HeavyCaller(req));
  if (!place) {
    const auto& log = getLogger(env, req);
    log.Warn(
        "too many heavy requests at once",
        {clog::Str("URI", req.URL()), clog::Int("cap", static_cast<int64_t>(env.heavy->limit()))});
    const auto wait_s =
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(env.heavy->wait()).count());
    http::WriteError(req, reply, 503, http::kCodeFailed, "service busy, try again later");
    reply.Set("Retry-After", std::to_string(wait_s));
    return;
  }
  serve();
  if (reply.stream) {
    reply.stream = [place = std::move(place), produce = std::move(reply.stream)](
                       http::BodyWriter& out) { return produce(out); };
  }
}

// Seconds a caller is asked to wait after the database could not be used.
constexpr std::string_view kRetryAfterDatabase = "5";

constexpr std::string_view kDatabaseUnavailable = "database unavailable, try again later";
constexpr std::string_view kOutcomeUnknown =
    "the outcome of this request is unknown: the connection to the database was lost while "
    "its change was being committed; check whether it was stored before sending it again";

// The answer to a request that failed while the database could not be
// reached or used: the caller is not at fault, whatever the handler made of
// the failure (an unknown portal, a failed query). A commit whose outcome is
// unknown is no refusal either. Success answers stand.
bool TroubleAnswer(http::Request& req, http::Reply& reply, db::Trouble seen) {
  if (seen == db::Trouble::kNone || !reply.written || reply.status < 400) return false;
  const int before = reply.status;
  if (seen == db::Trouble::kUnknownOutcome) {
    reply.headers.clear();
    http::WriteError(req, reply, 500, http::kCodeFailed, kOutcomeUnknown);
  } else {
    if (before != 503) {
      reply.headers.clear();
      http::WriteError(req, reply, 503, http::kCodeFailed, kDatabaseUnavailable);
    }
    reply.Set("Retry-After", kRetryAfterDatabase);
  }
  clog::From(req.ctx).Error("answered for the database",
                            {clog::Int("status", reply.status), clog::Int("handler_status", before),
                             clog::Bool("outcome_unknown", seen == db::Trouble::kUnknownOutcome)});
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
    TroubleAnswer(req_, answer, watch_.seen());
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
      TroubleAnswer(req, reply, watch.seen());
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

}  // namespace

void LogHandling(const clog::Logger& log, const http::Request& req, std::string_view what) {
  std::string msg = "handling request for ";
  msg.append(what);
  log.LogLazy(clog::Level::kInfo, msg, [&req] {
    return std::vector<clog::Field>{clog::Str("user", req.ctx.login),
                                    clog::Str("method", req.method), clog::Str("URI", req.URL()),
                                    clog::Str("IP", req.remote_addr),
                                    clog::Str("UserAgent", req.UserAgent())};
  });
}

void routes(Env& env, http::Router& router) {
  using Fn = void (*)(const Env&, http::Request&, http::Reply&);
  auto bind = [&env](Fn fn) -> http::Handler {
    return [&env, fn](http::Request& req, http::Reply& reply) {
      if (env.heavy && IsHeavy(req)) {
        ServeHeavy(env, req, reply, [&] { fn(env, req, reply); });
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
    router.Handle(pattern, Guard(authCheck(env, bind(fn))));
  };
  // Lookups of one record that only read a few rows (the caller's and the
  // record's): they wait on no lock, pipe or outside party, so the I/O
  // thread that read the request may answer it over a database connection
  // of its own, without a hand-over to the work pool and back. Each is also
  // served under its resource's pattern, by the same handler.
  auto protect_read = [&](const char* pattern, Fn fn) {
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
