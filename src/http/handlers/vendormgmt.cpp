/*
 * Handles the money side of vendor groups: payments received and returned, sales batches, and the
 * switch of vend mode. vendorMgmtHandlers sends a request through the sub-path table to its
 * handler, while vendorBatchClose stands outside the table and does its own logging and method
 * check. The handlers share one shape: read the query or body, check the portal or user it names,
 * make one call into vendors, then write the error or the result. They keep no state between
 * requests; the database and the caller come in through env and req.
 */
#include "http/handlers/vendormgmt.h"

#include <nlohmann/json.hpp>
#include <string>

#include "core/json_in.h"
#include "core/json_writer.h"
#include "database/systemusers.h"
#include "database/vendors.h"
#include "http/handlers/helpers.h"
#include "http/handlers/money_json.h"
#include "http/handlers/portal_access.h"
#include "systemusers/user.h"
#include "vendors/batch.h"
#include "vendors/payment.h"
#include "vendors/returns.h"
#include "vendors/vendmode.h"

namespace handlers {
namespace {

// Each row ties an exact path to its one method and handler. "/vendormgmt/batch/close" here closes
// the batch of one user, whereas "/vendormgmt/batch-close", served by vendorBatchClose, works on a
// whole portal; the two must not be mixed up.
constexpr SubPath kVendorMgmtSubPaths[] = {
    {"/vendormgmt/batch/get", "GET", vendorBatchInfo},
    {"/vendormgmt/batch/close", "GET", closeVendorBatch},
    {"/vendormgmt/payment/receive", "POST", receiveVendorPayment},
    {"/vendormgmt/payment/return", "POST", returnVendorPayment},
    {"/vendormgmt/change-vend-mode", "POST", changeVendorVendMode},
};

// Also sent when the JSON is well formed but a required amount is missing; only the log tells the
// two cases apart.
constexpr std::string_view kBadBody =
    "failed to parse JSON from request body, possibly invalid JSON";

// This body carries its own portal, which nothing here checks, so whoever decodes it must pass
// p.Portal through allowPortal before acting on it.
core::Status DecodeExternal(std::string_view body, vendors::ExternalVendorPayment& p) {
  return core::DecodeJson(body, core::JsonStyle::kStream, "main.ExternalVendorPayment",
                          [&](core::JsonObject& o) {
                            o.Field("portal", p.Portal);
                            o.Field("vendor_number", p.VendorNumber);
                            o.Field("from_ip", p.FromIP);
                            o.Field("amount", p.Amount);
                            o.Field("comment", p.Comment);
                            o.Field("over_payment", p.OverPayment);
                          });
}

// The payments object: login -> amount. A login given twice keeps its first
// place and its last amount, as a decoded map would.
core::Status DecodePayments(const core::JsonValue& v,
                            std::vector<std::pair<std::string, double>>& out) {
  // A null counts as no payments and succeeds with out untouched; any other value that is not an
  // object is an error.
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "json: cannot unmarshal " + std::string(v.type_name()) +
                          " into Go struct field InternalVendorPayment.payments of type "
                          "map[string]float64");
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Whole numbers and fractions both pass and are stored as double, so 50 becomes 50.0, but a
    // quoted "50" is refused. Entries read before the bad one stay in out, so the caller must drop
    // the result on an error.
    if (!it.value().is_number()) {
      return core::Fail(core::ErrorKind::kInvalid,
                        "json: cannot unmarshal " + std::string(it.value().type_name()) +
                            " into Go struct field InternalVendorPayment.payments of type float64");
    }
    const double amount = it.value().get<double>();
    bool seen = false;
    // A linear search keeps the order of arrival, which a map keyed by login would lose. If the
    // loop meets a=5, b=7, a=9, the third step overwrites the first entry and out ends as a=9,
    // b=7.
    for (auto& [login, value] : out) {
      if (login == it.key()) {
        value = amount;
        seen = true;
      }
    }
    if (!seen) out.emplace_back(it.key(), amount);
  }
  return {};
}

// There is no portal field in this body: the group was already found in the caller's own portal,
// and it is handed to the payment call together with the body. An error from DecodePayments is
// returned through the "payments" field callback.
core::Status DecodeInternal(std::string_view body, vendors::InternalVendorPayment& p) {
  return core::DecodeJson(
      body, core::JsonStyle::kStream, "main.InternalVendorPayment", [&](core::JsonObject& o) {
        o.Field("from_ip", p.FromIP);
        o.Field("comment", p.Comment);
        o.Field("over_payment", p.OverPayment);
        o.Custom("payments",
                 [&p](const core::JsonValue& v) { return DecodePayments(v, p.Payments); });
        o.Field("vendor_number", p.VendorNumber);
      });
}

}  // namespace

void vendorMgmtHandlers(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  LogHandling(log, req, req.URL());
  serveSubPath(kVendorMgmtSubPaths, req.path, log, env, req, reply);
}

void receiveVendorPayment(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const auto& caller = systemusers::Get(req.ctx);
  const std::string vendor_number = req.Query("vendor_number");
  if (vendor_number.empty()) {
    log.Error("no vendor number provided");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "no vendor_number provided in API call");
    return;
  }
  // The group has to be found before the body is decoded, because its External flag decides which
  // of the two body shapes is expected. The portal is the caller's, not a query parameter, so a
  // number from another portal is not searched for.
  auto group = database::getVendor(*env.db, caller.Portal, vendor_number);
  if (!group) {
    log.Error("failed to lookup vendor group information",
              {clog::Str("portal", caller.Portal), clog::StrCut("vendor_number", vendor_number),
               clog::Err(group.error())});
    http::WriteError(req, reply, 400, http::kCodeBadParam,
                     "failed to lookup vendor group information, possibly invalid vendor_number "
                     "given");
    return;
  }

  // Filled by whichever branch runs; a branch that cannot decode its body or may not use the
  // portal returns first, so the test after the branches sees the outcome of a real payment call.
  core::Result<vendors::ProcessedPayments> done;
  if (group->External) {
    vendors::ExternalVendorPayment body;
    if (auto st = DecodeExternal(req.body, body); !st) {
      log.Error("failed to parse JSON from request body", {clog::Err(st.error())});
      http::WriteError(req, reply, 400, http::kCodeBadParam, kBadBody);
      return;
    }
    // The body names the group paid: a portal of the caller's own.
    if (!allowPortal(req, reply, body.Portal)) return;
    done = vendors::ProcessExtVendorPayment(req.ctx, *env.db, body);
  } else {
    vendors::InternalVendorPayment body;
    if (auto st = DecodeInternal(req.body, body); !st) {
      log.Error("failed to parse JSON from request body", {clog::Err(st.error())});
      http::WriteError(req, reply, 400, http::kCodeBadParam, kBadBody);
      return;
    }
    done = vendors::ProcessIntVendorPayment(req.ctx, *env.db, *group, body);
  }
  if (!done) {
    log.Error("failed to process vendor payment", {clog::Err(done.error())});
    // The failure still carries a data value, an empty ProcessedPayments, so a client can read the
    // same structure as on success. The message includes the text of the processing error, so
    // wording chosen in vendors reaches the caller.
    http::writeResponse(
        req, reply, 400,
        http::Response{http::kCodeFailed,
                       "failed to process vendor payment: " + done.error().message(),
                       [](core::JsonWriter& w) { vendors::ProcessedPayments{}.WriteJson(w); }});
    return;
  }
  answer(log, req, reply, 200,
         http::Response{http::kCodeOK, "", [&done](core::JsonWriter& w) { done->WriteJson(w); }});
}

void vendorBatchInfo(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const auto& caller = systemusers::Get(req.ctx);
  log.Info("getting current batch information for user", {clog::Raw("user", caller.LogObject())});
  const std::string portal = req.Query("portal");
  // The portal only has to exist. It does not select the batch, which is looked up from the
  // caller, so naming another portal does not show another user's figures.
  if (const PortalCheck known = portalExists(env, req, portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return;
  }
  auto info = vendors::GetBatchForVendor(req.ctx, *env.db, caller);
  if (!info) {
    http::WriteError(req, reply, 500, http::kCodeFailed, info.error().message());
    return;
  }
  answer(log, req, reply, 200,
         http::Response{http::kCodeOK, "", [&info](core::JsonWriter& w) { info->WriteJson(w); }});
}

void closeVendorBatch(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  // Held as a value of its own, not a reference to the request's user, because it is replaced
  // below when another user is named.
  database::SystemUser cashier = systemusers::Get(req.ctx);
  const std::string portal = req.Query("portal");
  const std::string login = req.Query("user");
  // Both parameters are needed to name another user. With only one of them, or neither, this block
  // is skipped and the caller's own batch is closed.
  if (!portal.empty() && !login.empty()) {
    if (const PortalCheck known = portalExists(env, req, portal); !known) {
      known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", portal)});
      http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
      return;
    }
    auto user = database::GetSystemUser(*env.db, portal, login);
    if (!user) {
      log.Error("invalid user given", {clog::StrCut("user", login), clog::Err(user.error())});
      http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal, or user login given");
      return;
    }
    // Another user's batch: only its group's administrator (or "system").
    auto allowed = access_rules::CloseBatchOf(callerOf(req), *user);
    if (!allowed) {
      writeRefusal(req, reply, allowed);
      return;
    }
    // Moved only after CloseBatchOf has read the user; from here on *user must not be used.
    cashier = std::move(*user);
  }
  auto closed = vendors::CloseBatch(req.ctx, *env.db, cashier);
  if (!closed) {
    http::WriteError(req, reply, 500, http::kCodeFailed, closed.error().message());
    return;
  }
  answer(log, req, reply, 200, http::Response{http::kCodeOK, "", [&closed](core::JsonWriter& w) {
                                                closed->WriteJson(w);
                                              }});
}

// Reached without the sub-path table, so the method check that serveSubPath makes for the others
// has to be made here.
void vendorBatchClose(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  LogHandling(log, req, "/vendormgmt/batch-close");
  if (req.method != "GET") {
    log.Error("method not allowed", {clog::StrCut("got", req.method), clog::Str("want", "GET")});
    http::WritePlain(reply, 405, "Method " + req.method + " is not allowod");
    return;
  }
  const std::string portal = req.Query("portal");
  if (const PortalCheck known = portalExists(env, req, portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return;
  }
  // Existing is not enough here: the call below works on the batches of the whole portal, so the
  // caller must also be allowed to act in it. Its failure is answered with a fixed text, and the
  // cause goes to the log only.
  if (!allowPortal(req, reply, portal)) return;
  auto closed = vendors::BatchProcessing(req.ctx, *env.db, portal);
  if (!closed) {
    log.Error("error while batch closing vendor batches", {clog::Err(closed.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed,
                     "error while batch closing vendor batches");
    return;
  }
  answer(log, req, reply, 200, http::Response{http::kCodeOK, "", [&closed](core::JsonWriter& w) {
                                                closed->WriteJson(w);
                                              }});
}

void returnVendorPayment(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  vendors::VendorPaymentReturn body;
  // Kept apart from body so that a missing amount can be told from an amount of zero: zero leaves
  // the optional set and goes on to vendors::Returns, while no amount is refused below.
  std::optional<currency::Money> amount;
  auto decoded = core::DecodeJson(req.body, core::JsonStyle::kStream,
                                  "management.VendorPaymentReturn", [&](core::JsonObject& o) {
                                    o.Field("portal", body.Portal);
                                    o.Field("vendor_number", body.VendorNumber);
                                    MoneyField(o, "amount", amount);
                                    o.Field("fee_perc", body.FeePerc);
                                    o.Field("fixed_fee", body.FixedFee);
                                    o.Field("comment", body.Comment);
                                    o.Field("from_ip", body.FromIP);
                                  });
  // The return cannot run without its amount.
  if (!decoded || !amount) {
    // Valid JSON without an amount logs "no amount given"; a decoding failure logs the decoder's
    // own message. The error is read only when decoding failed, since a successful result has
    // none.
    log.Error(
        "failed to parse JSON from request body",
        {clog::Err(decoded ? std::string_view("no amount given") : decoded.error().message())});
    http::WriteError(req, reply, 400, http::kCodeBadParam, kBadBody);
    return;
  }
  body.Amount = *amount;
  // The portal is known only once the body is decoded, and it must be checked before
  // vendors::Returns charges anything back.
  if (!allowPortal(req, reply, body.Portal)) return;
  if (auto st = vendors::Returns(req.ctx, *env.db, body); !st) {
    log.Error("failed to process vendor payment return", {clog::Err(st.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed,
                     "failed to process vendor payment return: " + st.error().message());
    return;
  }
  answer(log, req, reply, 200, http::Response{});
}

void changeVendorVendMode(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  vendors::VendingModeChange body;
  // Optionals outside body, so that the check after decoding can see whether each figure was
  // really sent. A body with "current" but no "new" is refused, even though its JSON is valid.
  std::optional<currency::Money> current, next;
  auto decoded = core::DecodeJson(
      req.body, core::JsonStyle::kStream, "management.VendingModeChange", [&](core::JsonObject& o) {
        o.Field("portal", body.Portal);
        o.Field("vendor_number", body.VendorNumber);
        o.Field("new_vend_mode", body.NewVendMode);
        o.Object("Balance", "management.Balance", [&](core::JsonObject& b) {
          MoneyField(b, "current", current);
          MoneyField(b, "new", next);
          // Goes straight into body and is not part of the check below, so a request that leaves
          // it out is not refused for that.
          MoneyField(b, "outstanding", body.Balance.Outstanding);
        });
      });
  // The conversion cannot run without its current and new figures.
  if (!decoded || !current || !next) {
    log.Error("failed to parse JSON from request body",
              {clog::Err(decoded ? std::string_view("current or new amount missing")
                                 : decoded.error().message())});
    http::WriteError(req, reply, 400, http::kCodeBadParam, kBadBody);
    return;
  }
  body.Balance.Current = *current;
  body.Balance.New = *next;
  // Has to come before the conversion: the portal comes from the body, and the call below changes
  // the group in it.
  if (!allowPortal(req, reply, body.Portal)) return;
  if (auto st = vendors::ChangeVendorVendingMode(req.ctx, *env.db, body); !st) {
    log.Error("failed to process vending mode change request", {clog::Err(st.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed,
                     "failed to process vending mode change request: " + st.error().message());
    return;
  }
  answer(log, req, reply, 200, http::Response{});
}

}  // namespace handlers
