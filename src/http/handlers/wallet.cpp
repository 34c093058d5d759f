/*
 * Answers wallet requests: walletHandler hands a request to one of two handlers by its path, and
 * both put the portal parameter through the same two checks, portalKnown and then allowPortal,
 * before any wallet work starts. The first check that refuses ends the request. After that, one
 * handler passes the reply on to be streamed, while the other runs the payment to its end and then
 * answers.
 */
#include "http/handlers/wallet.h"

#include <string>

#include "arrears/paydown.h"
#include "database/portals.h"
#include "http/handlers/helpers.h"
#include "http/handlers/portal_access.h"
#include "wallet/balance.h"

namespace handlers {
namespace {

constexpr SubPath kWalletSubPaths[] = {
    {"/wallet/apply-to-arrears", "GET", applyWalletToArrears},
    {"/wallet/get-all-wallet-balances", "GET", accountsWithPositiveWallet},
};

}  // namespace

void walletHandler(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  LogHandling(log, req, req.URL());
  std::string_view path = req.path;
  // Without a '?' find gives npos, and substr then keeps the whole path.
  path = path.substr(0, path.find('?'));
  serveSubPath(kWalletSubPaths, path, log, env, req, reply);
}

void accountsWithPositiveWallet(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  // A missing parameter reads as an empty string, so it meets the same check as an unknown portal.
  const std::string portal = req.Query("portal");
  if (const PortalCheck known = portalKnown(env, portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return;
  }
  // Nothing is written to reply here on a refusal: that answer is left to allowPortal.
  if (!allowPortal(req, reply, portal)) return;
  // The list goes out while it is read; the failure answer is made first.
  http::Reply failed;
  http::WriteError(req, failed, 400, http::kCodeFailed,
                   "failed to get list of customers with positive wallet balance");
  streamPositiveWallets(env, req, reply, portal,
                        "failed to get list of customers with positive wallet balance",
                        std::move(failed));
}

void applyWalletToArrears(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const std::string portal = req.Query("portal");
  if (const PortalCheck known = portalKnown(env, portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return;
  }
  if (!allowPortal(req, reply, portal)) return;
  // The payment ends before an answer is written, so a failure can still become a 400. The error's
  // own text goes to the log, and the client gets a fixed sentence.
  if (auto st =
          arrears::ApplyAccountWalletsToArrears(req.ctx, *env.db, portal, callerOf(req).Login);
      !st) {
    log.Error("failed to apply wallet balances to account arrears balances",
              {clog::Err(st.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed,
                     "failed to apply account wallet balances towards owed arrears");
    return;
  }
  answer(log, req, reply, 200, http::Response{});
}

}  // namespace handlers
