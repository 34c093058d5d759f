#include "http/handlers/transactions.h"

#include <memory>
#include <string>
#include <vector>

#include "access/access.h"
#include "adjust/file.h"
#include "core/csv.h"
#include "core/json_in.h"
#include "core/json_writer.h"
#include "database/portals.h"
#include "database/systemusers.h"
#include "db/db.h"
#include "http/handlers/helpers.h"
#include "http/handlers/portal_access.h"
#include "transaction/dump.h"
#include "transaction/reverse.h"

namespace handlers {
namespace {

struct TransactionPath {
  std::string_view path;    // compared exactly
  std::string_view method;  // the one method served
  std::string_view perm;    // permission word; empty: none needed
  Fn handler;
};

// The sub-paths of "/transactions/".
constexpr TransactionPath kTransactionPaths[] = {
    {"/transactions/dump", "GET", "transdump", dumpTransactonDetails},
    {"/transactions/adjust", "POST", "bulkadj", transactionAdj},
    {"/transactions/reverse", "POST", "", transactionReversal},
};

}  // namespace

void transactionHandlers(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  LogHandling(log, req, req.URL());
  for (const auto& sub : kTransactionPaths) {
    if (sub.path != req.path) continue;
    if (!http::checkRequestMethod(req, reply, sub.method)) return;
    if (!sub.perm.empty()) {
      access_rules::StoreFacts facts(*env.db);
      const database::SystemUser& caller = callerOf(req);
      if (!access_rules::Holds(facts, caller, sub.perm)) {
        log.Error("attempt to use " + std::string(sub.path) + " by unauthorized user",
                  {clog::Raw("offender", caller.LogObject())});
        http::WriteError(req, reply, 401, http::kCodeFailed, "not authorized to do this");
        return;
      }
    }
    sub.handler(env, req, reply);
    return;
  }
  http::WritePlain(reply, 404, "404 page not found");
}

void dumpTransactonDetails(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  const std::string portal = req.Query("portal");
  if (const PortalCheck known = portalKnown(env, portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid or missing portal");
    return;
  }
  // Only the built-in caller dumps any portal; everyone else its own.
  if (!allowPortal(req, reply, portal)) return;
  const std::string end_text = req.Query("end_date");
  if (end_text.empty()) {
    log.Error("no end date given for transaction dump");
    http::WriteError(req, reply, 400, http::kCodeBadParam,
                     "no end datetime given for transaction dump");
    return;
  }
  auto end = core::ParseRFC3339(end_text);
  if (!end) {
    log.Error("invalid datetime value given",
              {clog::StrCut("datetime", end_text), clog::Err(end.error())});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid datetime value given");
    return;
  }
  // The rows go out as they are read; a failed fetch gives an empty dump
  // (null), or is answered as the database's when the database failed it
  // (never as an empty dump), unless rows already went out: then the answer
  // is cut short.
  http::StreamData(req, reply, 200,
                   [ctx = req.ctx, db = env.db, portal, end = *end,
                    answering = AnsweringRequest(req)](http::JsonStream& js) {
                     size_t n = 0;
                     bool gone = false;
                     auto st = dump::TransactionExportEach(
                         ctx, *db, portal, end, [&](const dump::Tran& t) -> core::Status {
                           if (n++ == 0) js.w().BeginArray();
                           t.WriteJson(js.w());
                           if (js.Flush()) return {};
                           gone = true;
                           return core::Fail("the answer could not be written");
                         });
                     if (gone) return false;
                     if (!st && db::IsDatabaseCause(st.error())) {
                       return AnswerUnread(js, answering, "failed to export transactions");
                     }
                     if (!st) {
                       if (!js.Reset()) return false;
                       n = 0;
                     }
                     if (n == 0) {
                       js.w().Null();
                     } else {
                       js.w().EndArray();
                     }
                     return true;
                   });
}

void transactionReversal(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  transaction::ReverseTrans body;
  auto decoded = core::DecodeJson(req.body, core::JsonStyle::kStream, "transaction.ReverseTrans",
                                  [&](core::JsonObject& o) {
                                    o.Field("portal", body.Portal);
                                    o.Field("id", body.ID);
                                    o.Field("life_note", body.LifeNote);
                                  });
  if (!decoded) {
    log.Error("failed to read POST body", {clog::Err(decoded.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed,
                     "failed to read POST body, possible malformatted JSON");
    return;
  }
  log.Info("reversing transaction", {clog::Raw("transaction", body.LogObject())});
  if (const PortalCheck known = portalExists(env, req, body.Portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", body.Portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid or missing portal");
    return;
  }
  // Only the built-in caller reverses in any portal; everyone else in its own.
  if (!allowPortal(req, reply, body.Portal)) return;
  if (body.ID == 0) {
    log.Error("no/invalid transaction ID given");
    http::WriteError(req, reply, 400, http::kCodeBadParam,
                     "no or invalid transaction ID given for reversal");
    return;
  }
  if (body.LifeNote.empty()) {
    log.Error("no reversal reason given");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "a reversal reason must be provided");
    return;
  }
  auto done = transaction::Reverse(req.ctx, *env.db, body);
  if (!done) {
    http::writeResponse(
        req, reply, 400,
        http::Response{http::kCodeFailed,
                       "failed to reverse the given transaction: " + done.error().message(),
                       [](core::JsonWriter& w) { transaction::ReversedTran{}.WriteJson(w); }});
    return;
  }
  http::WriteData(req, reply, 200, [&done](core::JsonWriter& w) { done->WriteJson(w); });
}

void transactionAdj(const Env& env, http::Request& req, http::Reply& reply) {
  const MemoryBack give_back;
  const auto& log = getLogger(env, req);
  const database::SystemUser& caller = callerOf(req);
  const std::string portal = req.Query("portal");
  if (const PortalCheck known = portalExists(env, req, portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid or missing portal");
    return;
  }
  // Only the built-in caller adjusts any portal; everyone else its own.
  if (!allowPortal(req, reply, portal)) return;
  // The body is kept as its text and read in runs of rows.
  auto records =
      core::CsvFile::Index(req.body.text(), [](size_t, const core::CsvRecord&) { return true; });
  req.body = {};
  if (!records) {
    records = core::Fail(core::Wrap(records.error(), "failed to read CSV"));
  } else if (records->empty()) {
    records = core::Fail(core::ErrorKind::kInvalid, "empty file or no file given");
  } else if (const auto header = records->Read(0, 1); header.front().size() < 5) {
    // Every data row is read as five cells; a shorter header gives every record fewer.
    records =
        core::Fail(core::ErrorKind::kInvalid,
                   "header has " + std::to_string(header.front().size()) + " columns, 5 needed");
  }
  if (!records) {
    log.Error("failed to read CSV from post", {clog::Err(records.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed,
                     "failed to read POST body, possible malformatted CSV");
    return;
  }
  auto file = std::make_shared<const core::CsvFile>(std::move(*records));
  log.LogLazy(clog::Level::kDebug, "request body", [&] {
    return std::vector<clog::Field>{clog::Count("records_count", file->size()),
                                    clog::Raw("body", core::CsvRecordsJson(*file))};
  });
  // The first record is the header, whatever it holds.
  auto res = std::make_shared<adjustment::Res>(
      adjustment::ProcessAdjustment(req.ctx, *env.db, caller, portal, file));
  if (res->Error) {
    // A line of bounded size, whatever the file: how many rows it had and its
    // first rows (their texts cut short, as is the error, which may repeat a
    // cell of the file); the rows themselves are in the request's file.
    log.LogLazy(clog::Level::kError, "failed processing account adjustments", [&] {
      return std::vector<clog::Field>{
          clog::Int("adjustment_rows", static_cast<int64_t>(file->size() - 1)),
          clog::Raw("adjustment_data", adjustment::AdjustmentsLogHead(*file)),
          clog::Err(*res->Error)};
    });
    http::WriteError(req, reply, 400, http::kCodeFailed,
                     "failed processing account adjustment, " + res->Error->message());
    return;
  }
  // One line per applied row: the answer goes out while it is written.
  http::StreamData(req, reply, 200, [res](http::JsonStream& js) {
    return res->WriteJson(js.w(), [&js] { return js.Flush(); });
  });
}

}  // namespace handlers
