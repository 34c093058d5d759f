/*
 * Runs one vendor report for a system user and streams its CSV text as a single JSON string. The
 * handler checks the method, report ID, portal, access and user first, while a plain error answer
 * is still possible. It then hands StreamData a callback that reads the rows and writes them piece
 * by piece. That callback may run after the handler has returned, so it owns copies of what it
 * needs.
 */
#include "http/handlers/vendorreport.h"

#include <string>

#include "core/json_writer.h"
#include "database/portals.h"
#include "database/systemusers.h"
#include "http/handlers/helpers.h"
#include "http/handlers/portal_access.h"
#include "vendors/report.h"

namespace handlers {

void vendorReportHandler(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  LogHandling(log, req, "/vendor/report");
  if (!http::checkRequestMethod(req, reply, "GET")) return;
  const std::string id = req.Query("report");
  if (id.empty()) {
    log.Error("no report ID given");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "report ID is required");
    return;
  }
  const std::string portal = req.Query("portal");
  if (const PortalCheck known = portalExists(env, req, portal); !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return;
  }
  if (!allowPortal(req, reply, portal)) return;
  const std::string login = req.Query("login");
  if (login.empty()) {
    log.Error("no user login given");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "system login is required");
    return;
  }
  auto user = database::GetSystemUser(*env.db, portal, login);
  if (!user) {
    log.Error("system user not found", {clog::StrCut("portal", portal),
                                        clog::StrCut("login", login), clog::Err(user.error())});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid system user given");
    return;
  }
  // The dates are passed on as given, without a check here, and *user is moved from, so it must
  // not be read afterwards.
  const vendors::Report report{id, std::move(*user), req.Query("from_date"), req.Query("to_date")};
  // The CSV text goes out, as one JSON text, while the rows are read. A run
  // that fails before anything went out answers 500; after, the answer is
  // cut short.
  http::Request failed_req;  // what the failure answer needs of the request
  failed_req.method = req.method;
  http::StreamData(
      req, reply, 200,
      [ctx = req.ctx, db = env.db, report, failed_req](http::JsonStream& js) mutable {
        // Tells a reader that went away from a report that failed: both end RunReportEach with an
        // error, but after a failed flush there is nobody left to answer, so the callback just
        // stops.
        bool gone = false;
        js.w().BeginString();
        auto st =
            vendors::RunReportEach(ctx, *db, report, [&](std::string_view csv) -> core::Status {
              js.w().StringPiece(csv);
              if (js.Flush()) return {};
              gone = true;
              return core::Fail("the answer could not be written");
            });
        if (gone) return false;
        if (!st) {
          clog::From(ctx).Error("failed to run the requested report", {clog::Err(st.error())});
          // Once bytes are out, the 200 status cannot be taken back, so returning false cuts the
          // body short. At zero bytes the whole answer can still be swapped for the 500 below.
          if (js.bytes() > 0) return false;
          http::Reply failed;
          http::writeResponse(
              failed_req, failed, 500,
              http::Response{http::kCodeFailed, "failed to run the requested report",
                             [](core::JsonWriter& w) { w.String(""); }});
          return js.out().Replace(std::move(failed));
        }
        js.w().EndString();
        return true;
      });
}

}  // namespace handlers
