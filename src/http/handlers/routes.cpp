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

#include <functional>
#include <string>
#include <utility>

#include "http/handlers/trouble.h"
#include "http/request_log.h"

namespace handlers {
namespace {

// A heavy request holds the place it took on its header while it runs; a
// streamed answer keeps it until its body is produced.
void ServeHeavy(http::Request& req, http::Reply& reply, const std::function<void()>& serve) {
  serve();
  if (reply.stream) {
    reply.stream = [place = req.heavy_place, produce = std::move(reply.stream)](
                       http::BodyWriter& out) { return produce(out); };
  }
}

}  // namespace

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
  open(kCallbackPath, meterHandlers);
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
