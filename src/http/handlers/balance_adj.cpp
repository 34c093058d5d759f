/*
 * Runs a balance import from a CSV request body, chosen by the path element after "balance-adj".
 * The handler checks method, permission and portal before it indexes the body, gathers everything
 * in an AdjRequest and calls the kTargets function of that name. A target function writes no reply
 * itself: it returns an AdjAnswer, which the handler sends as a plain refusal, a streamed arrears
 * result or an ordinary success. The wallet targets share processWalletAdj and differ only in the
 * WalletOp they pass to it.
 */
#include "http/handlers/balance_adj.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/access.h"
#include "adjust/wallet_adj.h"
#include "arrears/import.h"
#include "core/column_text.h"
#include "core/csv.h"
#include "core/strconv.h"
#include "database/portals.h"
#include "http/handlers/helpers.h"
#include "http/handlers/portal_access.h"
#include "http/request_log.h"

namespace handlers {
namespace {

constexpr std::string_view kPerm = "trinity";
constexpr std::string_view kDefaultDebitCOA = "1100";
constexpr std::string_view kDefaultCreditCOA = "9100";
constexpr size_t kCOAChars = 64;

// What a target's operation is given.
struct AdjRequest {
  std::string portal;
  std::string login;
  std::string debit_coa;
  std::string credit_coa;
  bool fkeys = false;
  // For "/file-importer/balance-adj/currency/fund" this holds just "fund"; a trailing slash would
  // add an empty element after it.
  std::vector<std::string> rest;              // the path elements after the target
  // The target functions hand the file on with std::move, so it must not be used once one of them
  // has run.
  std::shared_ptr<const core::CsvFile> file;  // the body, kept as its text
};

// The answer of one target: the status and its envelope.
struct AdjAnswer {
  // 200 sends the handler down its success path; with any other value the envelope is written as
  // it stands.
  int status = 200;
  // Not written when the status is 200 and arrears is set: the import's result is streamed
  // instead.
  http::Response envelope;
  // An arrears import's result: its summaries grow with the file, so the
  // answer goes out while they are written.
  std::shared_ptr<const arrears::ImportData> arrears;
};

using TargetFn = AdjAnswer (*)(const Env& env, http::Request& req, AdjRequest& adj);

// Fills in missing ledger codes, checks both and only then starts the import, so a bad code stops
// the request before any row is handled. The defaults are stored in adj itself and pass through
// the same check as given codes.
AdjAnswer processArrearsAdj(const Env& env, http::Request& req, AdjRequest& adj) {
  const auto& log = getLogger(env, req);
  if (adj.debit_coa.empty()) {
    adj.debit_coa = kDefaultDebitCOA;
    log.Debug("no debit COA given, falling back to default COA",
              {clog::StrCut("debit COA", adj.debit_coa)});
  }
  if (adj.credit_coa.empty()) {
    adj.credit_coa = kDefaultCreditCOA;
    log.Debug("no credit COA given, falling back to default COA",
              {clog::StrCut("credit COA", adj.credit_coa)});
  }
  // Each code is written with the arrears' ledger legs (gl.coa).
  for (const auto& [name, code] :
       {std::pair<std::string_view, const std::string&>{"debit", adj.debit_coa},
        {"credit", adj.credit_coa}}) {
    // The debit code is checked first, so when both are bad the answer names "debit".
    if (auto st = core::CheckColumnText(name, code, kCOAChars); !st) {
      log.Error("invalid COA given", {clog::StrCut(name, code), clog::Err(st.error())});
      return {400,
              http::Response{http::kCodeBadParam,
                             "invalid '" + std::string(name) + "' given, " + st.error().message(),
                             nullptr}};
    }
  }
  // Takes the file out of adj. An import failure of whatever cause is answered with 400 here,
  // unlike the wallet targets, which tell an unavailable database apart.
  auto data = arrears::Import(req.ctx, *env.db, adj.portal, adj.login, adj.debit_coa,
                              adj.credit_coa, adj.fkeys, std::move(adj.file));
  if (!data) {
    log.Error("error while importing new arrears",
              {clog::Err(core::Wrap(data.error(), "failed to process arrears"))});
    return {400, http::Response{http::kCodeFailed,
                                "failed importing new arrears, error: " + data.error().message(),
                                nullptr}};
  }
  AdjAnswer ok{200, http::Response{http::kCodeOK, "", nullptr}};
  // Shared ownership lets the result move into the handler's streaming callback and live as long
  // as that callback does, without a copy of the summaries.
  ok.arrears = std::make_shared<arrears::ImportData>(std::move(*data));
  return ok;
}

// The kind of a wallet target: the path element after the target, "fund" or
// "debit" exactly. Otherwise the refusal is the answer.
std::optional<adjust::AdjType> KindOf(const Env& env, http::Request& req, const AdjRequest& adj,
                                      AdjAnswer& refusal) {
  // A missing element becomes an empty kind, which matches neither word and is refused like any
  // other text. Elements after the first are not looked at.
  const std::string kind = adj.rest.empty() ? std::string() : adj.rest.front();
  if (kind == "fund") return adjust::AdjType::kFund;
  if (kind == "debit") return adjust::AdjType::kDebit;
  getLogger(env, req).Warn("invalid adjustment type given by user",
                           {clog::StrCut("adj_type", kind)});
  refusal = {400, http::Response{http::kCodeBadParam,
                                 "invalid adjustment type given, only 'fund' and 'debit' allowed",
                                 nullptr}};
  return std::nullopt;
}

// A wallet operation and the texts of its failure.
struct WalletOp {
  // Funding and debiting use the same function: the kind travels inside the Adjustment.
  core::Result<wallet::Data> (*run)(const core::Context&, db::Pool&, const adjust::Adjustment&);
  std::string_view logged;   // the error line
  std::string_view wrapped;  // its error's context
  std::string_view message;  // the answer's text, before the error
};

// The common course of the wallet targets: settle the kind, run the operation on the whole file,
// turn its result or error into an answer. A bad kind returns before the file is moved, so nothing
// has run by then.
AdjAnswer processWalletAdj(const Env& env, http::Request& req, AdjRequest& adj,
                           const WalletOp& op) {
  AdjAnswer refusal;
  const auto kind = KindOf(env, req, adj, refusal);
  if (!kind) return refusal;
  // adj.file is given up here; portal and login stay readable in adj.
  const adjust::Adjustment batch{adj.portal, adj.login, *kind, std::move(adj.file)};
  auto data = op.run(req.ctx, *env.db, batch);
  if (!data) {
    getLogger(env, req).Error(op.logged, {clog::Err(core::Wrap(data.error(), op.wrapped))});
    // The database could not take the batch (busy or cut off): nothing is
    // stored and the caller is not at fault. The route's guard answers it
    // as every route answers that cause (its text, Retry-After).
    const int status = data.error().Is(core::ErrorKind::kUnavailable) ? 503 : 400;
    // op.message already ends in "error: ", so the cause is appended without a separator.
    return {status, http::Response{http::kCodeFailed,
                                   std::string(op.message) + data.error().message(), nullptr}};
  }
  // The envelope's writer runs after this function has returned. It therefore captures a shared
  // owner of the result; a reference to the local data would dangle.
  auto result = std::make_shared<wallet::Data>(std::move(*data));
  return {200, http::Response{http::kCodeOK, "",
                              [result](core::JsonWriter& w) { result->WriteJson(w); }}};
}

AdjAnswer processCurrencyWalletAdj(const Env& env, http::Request& req, AdjRequest& adj) {
  return processWalletAdj(
      env, req, adj,
      {adjust::CurrencyWalletAdj, "error while importing currency wallet adjustments",
       "failed to process currency wallet adjustment",
       "failed importing currency wallet adjustments, error: "});
}

AdjAnswer processUnitWalletAdj(const Env& env, http::Request& req, AdjRequest& adj) {
  return processWalletAdj(env, req, adj,
                          {adjust::UnitWalletAdj, "error while importing unit wallet adjustments",
                           "failed to process unit wallet adjustment",
                           "failed importing unit wallet credit adjustments, error: "});
}

// The older name of the unit target.
AdjAnswer processUnitWalletAdjOld(const Env& env, http::Request& req, AdjRequest& adj) {
  getLogger(env, req).Warn("depricated wallet adjustment target specified",
                           {clog::Str("target", "unitwallet")});
  // The answer is the same as for "units", the "fund" or "debit" element included; only the
  // warning above sets the old name apart.
  return processUnitWalletAdj(env, req, adj);
}

// The targets served.
struct Target {
  std::string_view name;
  TargetFn fn;
};
// Names are compared exactly, so "Units" is not served. A new target needs a row here and a
// function that returns its answer instead of writing it.
constexpr Target kTargets[] = {
    {"arrears", processArrearsAdj},
    {"currency", processCurrencyWalletAdj},
    {"units", processUnitWalletAdj},
    {"unitwallet", processUnitWalletAdjOld},
};

// Keeps empty elements, so the result has at least one: "/a//b" gives "", "a", "", "b", and an
// empty path gives a single empty string.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    const size_t slash = path.find('/', from);
    out.emplace_back(
        path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return out;
}

}  // namespace

void balanceAdjFileImportHandler(const Env& env, http::Request& req, http::Reply& reply) {
  // Declared first so that it is destroyed last, after adj and the other locals below have let go
  // of what they hold.
  const MemoryBack give_back;
  const auto& log = getLogger(env, req);
  log.LogLazy(clog::Level::kInfo, "handeling request for /file-importer/balance-adj/", [&req] {
    return http::RequestFields(req, {clog::Str("User", req.ctx.login)}, {.method = "Method"});
  });
  if (!http::checkRequestMethod(req, reply, "POST")) return;
  const database::SystemUser& caller = callerOf(req);
  access_rules::StoreFacts facts(*env.db);
  // The permission is settled before the query or the body is looked at, so a caller without it
  // gets the same answer whatever else the request holds.
  if (!access_rules::Holds(facts, caller, kPerm)) {
    log.Error("user nat authorized to use the arrears importer",
              {clog::Str("user", caller.Login), clog::Str("perm", kPerm)});
    writeNotAuthorized(req, reply);
    return;
  }

  AdjRequest adj;
  std::string target;
  {
    // A named local, because SplitPath reads a view of it. Without a '?' find returns npos and
    // substr keeps the whole text.
    const std::string uri = req.URL();
    const std::vector<std::string> parts =
        SplitPath(std::string_view(uri).substr(0, uri.find('?')));
    // Only the first "balance-adj" element counts. "/file-importer/balance-adj/units/debit" splits
    // into "", "file-importer", "balance-adj", "units", "debit": i stops at 2, target is "units"
    // and rest holds "debit". A path that ends at "balance-adj" leaves target empty.
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i] != "balance-adj") continue;
      if (i + 1 < parts.size()) target = parts[i + 1];
      if (i + 2 < parts.size())
        adj.rest.assign(parts.begin() + static_cast<std::ptrdiff_t>(i + 2), parts.end());
      break;
    }
  }
  log.Debug("wallet adjustment target", {clog::StrCut("target", target)});
  log.LogLazy(clog::Level::kDebug, "query params", [&req] {
    return std::vector<clog::Field>{clog::Raw("params", queryParamsJson(req.raw_query))};
  });

  adj.portal = req.Query("portal");
  // An unknown portal is answered here with 400; whether this caller may use a known one is a
  // separate question, left to allowPortal below.
  if (const PortalCheck known = portalKnown(env, adj.portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", adj.portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return;
  }
  if (!allowPortal(req, reply, adj.portal)) return;
  // The login passed to the import is the caller's own and can't be set by a parameter.
  adj.login = caller.Login;
  // Either code may still be empty here. Only the arrears target reads the codes and the foreign
  // key flag, and it fills in the defaults itself.
  adj.debit_coa = req.Query("debit");
  adj.credit_coa = req.Query("credit");
  adj.fkeys = core::IsTrueFlag(req.Query("foreignkeys"));

  // The body is kept as its text and read in runs of rows.
  auto records =
      core::CsvFile::Index(req.body.text(), [](size_t, const core::CsvRecord&) { return true; });
  // Drops the request's hold on the body. From here on the rows are reached through records, so
  // nothing below may read req.body.
  req.body = {};
  if (!records) {
    log.Error("failed parsing request body, contents not valid CSV?",
              {clog::Raw("records", "null"), clog::Err(records.error())});
    http::WriteError(req, reply, 400, http::kCodeBadParam,
                     "failed parsing request body, contents not valid CSV?");
    return;
  }
  // A body can be valid CSV and still hold no rows; that case gets its own message.
  if (records->empty()) {
    log.Error("empty file or no file given", {clog::Raw("records", "[]")});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "empty file or no file given");
    return;
  }
  adj.file = std::make_shared<const core::CsvFile>(std::move(*records));
  // The fields read adj.file, so this has to come before the target call, which moves the file
  // away.
  log.LogLazy(clog::Level::kDebug, "parsed params", [&] {
    return std::vector<clog::Field>{clog::StrCut("portal", adj.portal),
                                    clog::StrCut("target", target),
                                    clog::StrCut("debit COA", adj.debit_coa),
                                    clog::StrCut("credit COA", adj.credit_coa),
                                    clog::Bool("foreign keys", adj.fkeys),
                                    clog::Count("records_count", adj.file->size()),
                                    clog::Raw("file contents", core::CsvRecordsJson(*adj.file))};
  });

  for (const auto& t : kTargets) {
    if (t.name != target) continue;
    AdjAnswer ans = t.fn(env, req, adj);
    // A target's refusal is sent with its own status and envelope; only 200 reaches the two
    // success forms below.
    if (ans.status != 200) {
      http::writeResponse(req, reply, ans.status, ans.envelope);
      return;
    }
    if (ans.arrears) {
      // The callback owns the result. WriteJson is given js.Flush, so finished output can leave in
      // pieces instead of being built up whole.
      http::StreamData(req, reply, 200, [data = std::move(ans.arrears)](http::JsonStream& js) {
        return data->WriteJson(js.w(), [&js] { return js.Flush(); });
      });
      return;
    }
    answer(log, req, reply, 200, ans.envelope);
    return;
  }
  // Reached when no name matched, an empty target included. The body has been parsed by then, so a
  // request with both a bad target and bad CSV is told about the CSV.
  log.Error("unsupported target given", {clog::StrCut("target", target)});
  http::WriteError(req, reply, 400, http::kCodeBadBody,
                   "target \"" + target + "\" is not supported");
}

}  // namespace handlers
