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

namespace handlers {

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
    return [&env, fn](http::Request& req, http::Reply& reply) { fn(env, req, reply); };
  };
  auto open = [&](const char* pattern, Fn fn) { router.Handle(pattern, bind(fn)); };
  // Routes that answer from memory alone, on the server's I/O thread.
  auto inline_open = [&](const char* pattern, Fn fn) { router.Handle(pattern, bind(fn), true); };
  auto protect = [&](const char* pattern, Fn fn) {
    router.Handle(pattern, authCheck(env, bind(fn)));
  };
  (void)protect;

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
